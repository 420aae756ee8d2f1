// The Web Serial module's tests against the stand-in bridge
// (lib/webserial-suite.mjs), in every engine of lib/engines.mjs. The same
// cases against the real bridge with pty-backed ports are in
// webserial-bridge.test.mjs; these keep what only a scripted bridge shows,
// such as exact bytes in flight, refusals and signals a pty cannot give.
import { describe } from 'node:test';
import { selectedEngines } from './lib/engines.mjs';
import { suiteEngine } from './lib/page-driver.mjs';
import { webSerialSuite } from './lib/webserial-suite.mjs';

const root = process.getuid?.() === 0;

for (const engine of selectedEngines()) {
  // WebKit's driver runs in a mount namespace of its own.
  const skip = engine.key === 'webkit' && !root ? 'WebKit needs root (its driver runs in a private mount namespace)' : false;
  describe(engine.name, { skip }, () => webSerialSuite(suiteEngine(engine)));
}
