// The browser engines every browser test runs in, with what each does
// differently. RIGVANE_BROWSERS (e.g. "chromium,webkit") picks some of them.
import * as chromium from './engines/chromium.mjs';
import * as firefox from './engines/firefox.mjs';
import * as webkit from './engines/webkit.mjs';

/**
 * Each engine's `launch({hosts, siteCertificate, bridgeCertificate})`
 * resolves to a browser with `open(url)` (a page with `goto(url)`,
 * `run(fn, arg)`, `press(key)` and `close()`; `fn` is a function without
 * free variables, or its source text, run in the page with the JSON value
 * `arg` and awaited; `key` is a KeyboardEvent.key name such as "Enter",
 * sent to whatever has the focus), `allowLocalNetwork(origins)`,
 * `denyLocalNetwork(origins)` and `close()`.
 */
export const ENGINES = [
  {
    key: 'chromium',
    name: 'Chromium',
    launch: chromium.launch,
    // Asks the user before a public https page reaches 127.0.0.1, for
    // WebSockets too.
    asksBeforeLoopbackWebSocket: true,
    blocksLoopbackWsFromHttps: false,
    trustsBridgeCertificate: false,
    // navigator.serial of its own, in secure contexts (localhost is one).
    hasWebSerial: true,
  },
  {
    key: 'firefox',
    name: 'Firefox ESR',
    launch: firefox.launch,
    // Its local network prompt leaves WebSockets out by default.
    asksBeforeLoopbackWebSocket: false,
    blocksLoopbackWsFromHttps: false,
    trustsBridgeCertificate: true,
    // navigator.serial of its own since 151 (asking the user per site).
    hasWebSerial: true,
  },
  {
    key: 'webkit',
    name: 'WebKitGTK',
    launch: webkit.launch,
    asksBeforeLoopbackWebSocket: false,
    // ws:// and http:// to 127.0.0.1 from an https page are mixed content
    // here, as in Safari: only wss:// with a trusted certificate gets through.
    blocksLoopbackWsFromHttps: true,
    trustsBridgeCertificate: true,
    hasWebSerial: false,
  },
];

export function selectedEngines() {
  const wanted = process.env.RIGVANE_BROWSERS;
  if (!wanted) return ENGINES;
  const keys = wanted.split(',').map((k) => k.trim()).filter(Boolean);
  const unknown = keys.filter((k) => !ENGINES.some((e) => e.key === k));
  if (unknown.length) throw new Error(`RIGVANE_BROWSERS names unknown engines: ${unknown.join(', ')}`);
  return ENGINES.filter((e) => keys.includes(e.key));
}

/**
 * The scheme an https page of the site reaches the bridge with in `engine`:
 * wss:// where the engine trusts the bridge's certificate and the bridge
 * serves TLS (and always where nothing else gets through), ws:// otherwise.
 */
export function httpsPageScheme(engine, bridgeServesTls) {
  if (engine.blocksLoopbackWsFromHttps) return 'wss';
  return engine.trustsBridgeCertificate && bridgeServesTls ? 'wss' : 'ws';
}
