// The example page and plain CORS requests in each engine against the real
// bridge, from allowed and refused origins.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { httpsPageScheme, selectedEngines } from './lib/engines.mjs';
import {
  BLANK_PAGE, WAIT_MS, siteDomain, startBridge, startHttpServer, startHttpsServer, waitFor,
} from './lib/harness.mjs';

const D = siteDomain();
const SITE_ORIGINS = [`https://${D}`, `https://www.${D}`, `https://staging.${D}`, `https://www.staging.${D}`];
const FOREIGN_SUBDOMAIN = `https://api.${D}`;
const HTTPS_ORIGINS = [...SITE_ORIGINS, FOREIGN_SUBDOMAIN];

let bridge;
let web;
let tls;
// Why the https pages cannot be served here, if they cannot.
let noTls = null;

before(async () => {
  bridge = await startBridge();
  web = await startHttpServer();
  try {
    tls = await startHttpsServer(D);
  } catch (e) {
    if (e.code !== 'EACCES') throw e;
    noTls = 'serving https pages on 127.0.0.1:443 needs root';
  }
});

after(async () => {
  await tls?.close();
  await web?.close();
  await bridge?.stop();
});

const localOrigins = () => [`http://localhost:${web.port}`, `http://127.0.0.1:${web.port}`];
const refusedLine = (origin) => `rejected WebSocket handshake, disallowed Origin: "${origin}"`;
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * In the example page: optionally types a filter and presses Scan, then
 * waits for the scan to end in a summary line or an error, and reads what
 * the page shows.
 */
async function examplePage({ filter, waitMs }) {
  const el = (id) => document.getElementById(id);
  if (filter) {
    el('vid').value = filter.vid;
    el('pid').value = filter.pid;
    el('summary').textContent = '';
    el('scan').click();
  }
  const deadline = Date.now() + waitMs;
  while (el('summary').textContent === '' && el('error').textContent === '') {
    if (Date.now() > deadline) throw new Error(`the scan did not end; status: ${el('status').textContent}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    state: el('status').dataset.state,
    status: el('status').textContent,
    version: el('version').textContent,
    error: el('error').textContent,
    summary: el('summary').textContent,
    rows: [...document.querySelectorAll('#ports tbody tr')].map((tr) => [...tr.cells].map((td) => td.textContent)),
  };
}

const pageState = (page, filter) => page.run(examplePage, { filter, waitMs: WAIT_MS });

/** Scans over a bare WebSocket from the page, without the client module. */
function rawScan(page, filter = {}) {
  return page.run(
    ({ port, filter }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/control.ws?session=raw-scan`);
        ws.onopen = () => ws.send(JSON.stringify({ cmd: 'scan_com_ports', id: 'raw', ...filter }));
        ws.onmessage = (e) => {
          ws.close();
          resolve(JSON.parse(e.data));
        };
        ws.onerror = () => reject(new Error('raw WebSocket failed'));
      }),
    { port: bridge.port, filter },
  );
}

const shown = (v) => (v === null || v === '' ? '—' : String(v));
const expectedRow = (p) => [
  p.com, shown(p.friendlyName), p.vid !== null ? `${p.vid}:${p.pid}` : '—', shown(p.interface),
  shown(p.manufacturer), shown(p.product), shown(p.serialNumber),
];

for (const engine of selectedEngines()) {
  describe(`example page in ${engine.name}`, () => {
    let browser;

    before(async () => {
      browser = await engine.launch({
        hosts: ['evil.test', ...HTTPS_ORIGINS.map((o) => new URL(o).hostname)],
        siteCertificate: tls?.certificate,
        bridgeCertificate: bridge.servesTls ? fs.readFileSync(bridge.certificate, 'utf8') : null,
      });
      await browser.allowLocalNetwork(HTTPS_ORIGINS);
    });

    after(async () => {
      await browser?.close();
    });

    /** Opens the example page from `origin`; its first scan has ended once this resolves. */
    async function openExample(origin) {
      const page = await browser.open(`${origin}/index.html?port=${bridge.port}`);
      try {
        return { page, state: await pageState(page) };
      } catch (e) {
        await page.close();
        throw e;
      }
    }

    /**
     * Checks that nothing from what ran since `mark` reached the bridge: an
     * allowed page's connection afterwards leaves its record behind anything
     * earlier, and is the only connection and the only record of WsServer.
     */
    async function nothingReachedBridgeSince(mark) {
      const { page } = await openExample(localOrigins()[0]);
      await page.close();
      await waitFor('a later connection in the log', () => bridge.since(mark).includes('control client connected'));
      const log = bridge.since(mark);
      assert.equal(log.match(/control client connected/g).length, 1, log);
      assert.ok(!log.includes('WsServer'), log);
      assert.ok(!log.includes('control connection failed'), log);
    }

    describe('from a loopback origin', () => {
      for (const which of [0, 1]) {
        it(`shows the version and the machine's ports (${which ? '127.0.0.1' : 'localhost'})`, async () => {
          const { page, state } = await openExample(localOrigins()[which]);
          try {
            assert.equal(state.error, '');
            assert.equal(state.state, 'connected');
            assert.equal(state.version, '1.0.1');
            assert.match(state.status, new RegExp(`at ws://127\\.0\\.0\\.1:${bridge.port}/`));

            const reply = await rawScan(page);
            assert.equal(reply.status, 'ok');
            assert.deepEqual(state.rows, reply.ports.map(expectedRow));
            assert.match(state.summary, reply.ports.length ? new RegExp(`^${reply.ports.length} serial port`) : /^No serial ports/);

            // A filter nothing matches empties the table.
            const none = await pageState(page, { vid: 'ffff', pid: 'ffff' });
            assert.equal(none.error, '');
            assert.deepEqual(none.rows, []);
            assert.match(none.summary, /^No serial ports matching ffff:ffff/);

            // A USB port, if the machine has one, is found again by its ids,
            // written the way people do.
            const usb = reply.ports.find((p) => p.vid !== null);
            if (usb) {
              const filtered = await rawScan(page, { vid: usb.vid, pid: usb.pid });
              const hit = await pageState(page, { vid: `0x${usb.vid.toUpperCase()}`, pid: usb.pid });
              assert.deepEqual(hit.rows, filtered.ports.map(expectedRow));
            }

            // A malformed id is caught on the page, before anything is sent.
            const bad = await pageState(page, { vid: 'zz', pid: '' });
            assert.match(bad.error, /Vendor id must be 1 to 4 hex digits/);
            assert.deepEqual(bad.rows, []);
          } finally {
            await page.close();
          }
        });
      }
    });

    describe('from a refused origin', () => {
      it('reports the bridge as not reachable and the bridge logs the refusal', async () => {
        const origin = `http://evil.test:${web.port}`;
        const mark = bridge.log.length;
        const { page, state } = await openExample(origin);
        await page.close();
        assert.equal(state.state, 'error');
        assert.match(state.error, /^NOT_REACHABLE: .*not reachable or origin not allowed/);
        assert.equal(state.version, '–');
        assert.deepEqual(state.rows, []);
        await waitFor('refusal in the bridge log', () => bridge.since(mark).includes(refusedLine(origin)));
        assert.match(bridge.since(mark), new RegExp(`WARN\\s+WsServer: ${escaped(refusedLine(origin))}`));
      });
    });

    describe('from https origins', () => {
      for (const origin of SITE_ORIGINS) {
        it(`connects from ${origin}`, async (t) => {
          if (noTls) return t.skip(noTls);
          const { page, state } = await openExample(origin);
          await page.close();
          assert.equal(state.error, '');
          assert.equal(state.state, 'connected');
          assert.equal(state.version, '1.0.1');
          const scheme = httpsPageScheme(engine, bridge.servesTls);
          assert.match(state.status, new RegExp(`at ${scheme}://127\\.0\\.0\\.1:${bridge.port}/`));
        });
      }

      it(`is refused from ${FOREIGN_SUBDOMAIN}, and the bridge logs the refusal`, async (t) => {
        if (noTls) return t.skip(noTls);
        const mark = bridge.log.length;
        const { page, state } = await openExample(FOREIGN_SUBDOMAIN);
        await page.close();
        assert.equal(state.state, 'error');
        assert.match(state.error, /not reachable or origin not allowed/);
        await waitFor('refusal in the bridge log', () => bridge.since(mark).includes(refusedLine(FOREIGN_SUBDOMAIN)));
      });

      if (engine.blocksLoopbackWsFromHttps) {
        it('blocks a ws:// WebSocket to the bridge as mixed content', async (t) => {
          if (noTls) return t.skip(noTls);
          const mark = bridge.log.length;
          const page = await browser.open(`${SITE_ORIGINS[0]}${BLANK_PAGE}`);
          const outcome = await page.run((port) => new Promise((resolve) => {
            let ws;
            try {
              ws = new WebSocket(`ws://127.0.0.1:${port}/control.ws?session=mixed`);
            } catch (e) {
              resolve(e.name);
              return;
            }
            ws.onopen = () => resolve('open');
            ws.onerror = () => resolve('error');
          }), bridge.port);
          await page.close();
          assert.notEqual(outcome, 'open');
          await nothingReachedBridgeSince(mark);
        });
      }

      if (engine.asksBeforeLoopbackWebSocket) {
        it('cannot reach the bridge without the user\'s local network permission', async (t) => {
          if (noTls) return t.skip(noTls);
          await browser.denyLocalNetwork(HTTPS_ORIGINS);
          try {
            const mark = bridge.log.length;
            const { page, state } = await openExample(SITE_ORIGINS[0]);
            await page.close();
            assert.equal(state.state, 'error');
            assert.match(state.error, /not reachable or origin not allowed[^]*local network, allow it/);
            // The browser stopped both attempts: nothing arrived at the bridge.
            await nothingReachedBridgeSince(mark);
          } finally {
            await browser.allowLocalNetwork(HTTPS_ORIGINS);
          }
        });
      }
    });

    describe('CORS preflight of a fetch with a custom header', () => {
      // The fetch goes to the control path without upgrade fields: once the
      // preflight passes, the bridge's own refusal of that GET carries the
      // page's origin back, so the page can read it and the bridge logs it.
      // From https pages it goes over https where the engine lets nothing
      // else through.
      async function probe(origin) {
        const page = await browser.open(`${origin}${BLANK_PAGE}`);
        try {
          const scheme = origin.startsWith('https:') && engine.blocksLoopbackWsFromHttps ? 'https' : 'http';
          return await page.run(async (url) => {
            try {
              const res = await fetch(url, { headers: { 'X-Probe': 'yes' } });
              return { status: res.status, body: await res.text() };
            } catch (e) {
              return { error: e.name };
            }
          }, `${scheme}://127.0.0.1:${bridge.port}/control.ws?session=probe`);
        } finally {
          await page.close();
        }
      }

      const CASES = [
        { origin: () => `http://localhost:${web.port}`, name: 'http://localhost', allowed: true },
        { origin: () => SITE_ORIGINS[0], name: SITE_ORIGINS[0], allowed: true, https: true },
        { origin: () => `http://evil.test:${web.port}`, name: 'http://evil.test', allowed: false },
        { origin: () => FOREIGN_SUBDOMAIN, name: FOREIGN_SUBDOMAIN, allowed: false, https: true },
      ];
      for (const c of CASES) {
        it(`${c.allowed ? 'passes' : 'fails, before the request itself is sent,'} from ${c.name}`, async (t) => {
          if (c.https && noTls) return t.skip(noTls);
          const origin = c.origin();
          const mark = bridge.log.length;
          const result = await probe(origin);
          if (c.allowed) {
            assert.equal(result.error, undefined, `fetch from ${origin} failed: ${result.error}`);
            assert.equal(result.status, 400);
            assert.match(result.body, /WebSocket handshake/);
            await waitFor(`the GET from ${origin} in the bridge log`, () => bridge.since(mark).includes('control connection failed: '));
          } else {
            assert.equal(result.error, 'TypeError');
            // The GET never arrived.
            await nothingReachedBridgeSince(mark);
          }
        });
      }
    });
  });
}
