// The Web Serial module's tests against the real bridge with pty-backed
// ports (lib/webserial-bridge-suite.mjs), in every engine of
// lib/engines.mjs. The ports live in a private mount namespace: root only.
import { describe } from 'node:test';
import { selectedEngines } from './lib/engines.mjs';
import { devicesUnavailable } from './lib/fake-serial-devices.mjs';
import { suiteEngine } from './lib/page-driver.mjs';
import { webSerialBridgeSuite } from './lib/webserial-bridge-suite.mjs';

const unavailable = devicesUnavailable();
if (unavailable) console.log(`# skipping the Web Serial cases on the real bridge: ${unavailable}`);

for (const engine of selectedEngines()) {
  describe(engine.name, { skip: unavailable ?? false }, () => webSerialBridgeSuite(suiteEngine(engine)));
}
