// The one-line adoption (web/install.js) in every engine: a page of a site
// that serves the package under /rigvane-serial/ and loads install.js before
// its own scripts. What each of the page's scripts sees of navigator.serial,
// with and without the browser's own Web Serial, and the URL's settings.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { selectedEngines } from './lib/engines.mjs';
import { startFakeBridge } from './lib/fake-bridge.mjs';
import { suiteEngine } from './lib/page-driver.mjs';
import { startSite } from './lib/site.mjs';

// Runs in every script of the test pages: what navigator.serial is there.
const KIND_OF = `function kindOf(s) {
  if (!s) return 'none';
  return /\\[native code\\]/.test(Function.prototype.toString.call(s.requestPort)) ? 'native' : 'ours';
}`;

/**
 * An application's page: an early classic script, the one line, the
 * application's module, a deferred classic script, and a listener for
 * DOMContentLoaded; each records what it saw in window.__seen.
 */
function appPage(installQuery) {
  const install = installQuery === null ? '' : `<script type="module" src="/rigvane-serial/install.js${installQuery}"></script>`;
  return `<!doctype html><title>app</title>
<script>
  ${KIND_OF}
  window.__seen = [];
  window.addEventListener('error', (e) => __seen.push(['error', String(e.message)]));
  __seen.push(['classic', kindOf(navigator.serial)]);
  document.addEventListener('DOMContentLoaded', () => __seen.push(['DOMContentLoaded', kindOf(navigator.serial)]));
</script>
${install}
<script type="module" src="/app/main.js"></script>
<script defer src="/app/deferred.js"></script>`;
}

// The site's pages: /page?install=QUERY (no install.js without it).
const ROUTES = {
  '/page': (url) => appPage(url.searchParams.get('install')),
  '/app/main.js': () => `${KIND_OF}\n__seen.push(['module', kindOf(navigator.serial)]);\n`,
  '/app/deferred.js': () => `${KIND_OF}\n__seen.push(['deferred', kindOf(navigator.serial)]);\n`,
};

/** Waits in the page until it has loaded, then gives what its scripts saw. */
async function seen() {
  if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r, { once: true }));
  return window.__seen;
}

for (const engine of selectedEngines()) {
  const root = process.getuid?.() === 0;
  const skip = engine.key === 'webkit' && !root ? 'WebKit needs root (its driver runs in a private mount namespace)' : false;
  describe(`one-line adoption in ${engine.name}`, { skip }, () => {
    let site;
    let browser;
    let driver;
    let bridge;
    before(async () => {
      site = await startSite({ routes: ROUTES });
      // A bridge on a port of its own that lists one adapter, for ?port=.
      bridge = await startFakeBridge((request, send) =>
        send({
          cmd: request.cmd, id: request.id, status: 'ok', version: '1.0.1',
          ports: [{ com: '/dev/ttyUSB7', friendlyName: 'ttyUSB7', hardwareId: '', interface: 0, manufacturer: null,
            pid: '7523', product: 'USB Serial', serialNumber: null, vid: '1a86' }],
        }));
      browser = await suiteEngine(engine).launch();
      driver = await browser.newDriver();
    });
    after(async () => {
      try {
        await driver?.close();
        await browser?.close();
      } finally {
        await site?.close();
        await bridge?.close();
      }
    });

    const load = async (install) => {
      const query = install === null ? '' : `?install=${encodeURIComponent(install)}`;
      await driver.goto(`http://localhost:${site.port}/page${query}`);
      return Object.fromEntries(await driver.run(seen));
    };

    it('gives the application\'s first module navigator.serial, leaving a native one alone unless asked', async () => {
      const native = (await load(null)).classic;
      assert.equal(native, engine.hasWebSerial ? 'native' : 'none', 'the engine\'s own Web Serial');
      // [query of install.js, what every later script sees]
      const cases = [
        ['', native === 'native' ? 'native' : 'ours'],
        ['?replace', 'ours'],
        ['?replace=1', 'ours'],
        ['?replace=false', native === 'native' ? 'native' : 'ours'],
      ];
      for (const [query, expected] of cases) {
        const s = await load(query);
        assert.deepEqual(s, { classic: native, module: expected, deferred: expected, DOMContentLoaded: expected }, `install.js${query}`);
      }
    });

    it('reaches the bridge on the port the script URL names, and refuses a port that is none', async () => {
      await load(`?replace&port=${bridge.port}`);
      const info = await driver.run(async () => {
        navigator.serial.chooser = (ports) => ports[0] ?? null;
        return (await navigator.serial.requestPort()).getInfo();
      });
      assert.deepEqual(info, { usbVendorId: 0x1a86, usbProductId: 0x7523 });

      for (const bad of ['0', '65536', 'x', '']) {
        const s = await load(`?replace&port=${bad}`);
        assert.match(s.error ?? '', /is not a TCP port/, `port=${bad}`);
        assert.equal(s.module, (await load(null)).classic, `port=${bad}: navigator.serial left as it was`);
      }
    });
  });
}
