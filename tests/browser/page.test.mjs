// The example page and plain CORS requests in headless Chromium against the
// real bridge, from allowed and refused origins.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  BLANK_PAGE, WAIT_MS, launchBrowser, siteDomain, startBridge, startHttpServer, startHttpsServer, waitFor,
} from './lib/harness.mjs';

const D = siteDomain();
const SITE_ORIGINS = [`https://${D}`, `https://www.${D}`, `https://staging.${D}`, `https://www.staging.${D}`];
const FOREIGN_SUBDOMAIN = `https://api.${D}`;

let bridge;
let web;
let tls;
// Why the https pages cannot be served here, if they cannot.
let noTls = null;
let browser;

before(async () => {
  bridge = await startBridge();
  web = await startHttpServer();
  try {
    tls = await startHttpsServer(D);
  } catch (e) {
    if (e.code !== 'EACCES') throw e;
    noTls = 'serving https pages on 127.0.0.1:443 needs root';
  }
  const hosts = ['evil.test', ...[...SITE_ORIGINS, FOREIGN_SUBDOMAIN].map((o) => new URL(o).hostname)];
  browser = await launchBrowser(hosts);
  await grantLocalNetworkAccess();
});

// A real user answers the local network access prompt of a public https
// page; the test answers it in advance, for the https pages it serves.
async function grantLocalNetworkAccess() {
  for (const origin of [...SITE_ORIGINS, FOREIGN_SUBDOMAIN]) {
    await browser.context.grantPermissions(['local-network-access'], { origin });
  }
}

after(async () => {
  await browser?.close();
  await tls?.close();
  await web?.close();
  await bridge?.stop();
});

const localOrigins = () => [`http://localhost:${web.port}`, `http://127.0.0.1:${web.port}`];
const refusedLine = (origin) => `rejected WebSocket handshake, disallowed Origin: "${origin}"`;

/** Opens the example page from `origin` and waits for its first scan to end. */
async function openExample(origin) {
  const page = await browser.context.newPage();
  await page.goto(`${origin}/index.html?port=${bridge.port}`);
  // The first scan ends in a summary line or in an error.
  await page.waitForFunction(
    () => document.getElementById('summary').textContent !== '' || document.getElementById('error').textContent !== '',
    null, { timeout: WAIT_MS },
  );
  return page;
}

async function pageState(page) {
  return page.evaluate(() => ({
    state: document.getElementById('status').dataset.state,
    version: document.getElementById('version').textContent,
    error: document.getElementById('error').textContent,
    summary: document.getElementById('summary').textContent,
    rows: [...document.querySelectorAll('#ports tbody tr')].map((tr) => [...tr.cells].map((td) => td.textContent)),
  }));
}

/** Scans over a bare WebSocket from the page, without the client module. */
function rawScan(page, filter = {}) {
  return page.evaluate(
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

async function scanWith(page, vid, pid) {
  await page.fill('#vid', vid);
  await page.fill('#pid', pid);
  await page.evaluate(() => (document.getElementById('summary').textContent = ''));
  await page.click('#scan');
  await page.waitForFunction(
    () => document.getElementById('summary').textContent !== '' || document.getElementById('error').textContent !== '',
    null, { timeout: WAIT_MS },
  );
  return pageState(page);
}

describe('example page from a loopback origin', () => {
  for (const which of [0, 1]) {
    it(`shows the version and the machine's ports (${which ? '127.0.0.1' : 'localhost'})`, async () => {
      const origin = localOrigins()[which];
      const page = await openExample(origin);
      try {
        const state = await pageState(page);
        assert.equal(state.error, '');
        assert.equal(state.state, 'connected');
        assert.equal(state.version, '1.0.1');

        const reply = await rawScan(page);
        assert.equal(reply.status, 'ok');
        assert.deepEqual(state.rows, reply.ports.map(expectedRow));
        assert.match(state.summary, reply.ports.length ? new RegExp(`^${reply.ports.length} serial port`) : /^No serial ports/);

        // A filter nothing matches empties the table.
        const none = await scanWith(page, 'ffff', 'ffff');
        assert.equal(none.error, '');
        assert.deepEqual(none.rows, []);
        assert.match(none.summary, /^No serial ports matching ffff:ffff/);

        // A USB port, if the machine has one, is found again by its ids,
        // written the way people do.
        const usb = reply.ports.find((p) => p.vid !== null);
        if (usb) {
          const filtered = await rawScan(page, { vid: usb.vid, pid: usb.pid });
          const hit = await scanWith(page, `0x${usb.vid.toUpperCase()}`, usb.pid);
          assert.deepEqual(hit.rows, filtered.ports.map(expectedRow));
        }

        // A malformed id is caught on the page, before anything is sent.
        const bad = await scanWith(page, 'zz', '');
        assert.match(bad.error, /Vendor id must be 1 to 4 hex digits/);
        assert.deepEqual(bad.rows, []);
      } finally {
        await page.close();
      }
    });
  }
});

describe('example page from a refused origin', () => {
  it('reports the bridge as not reachable and the bridge logs the refusal', async () => {
    const origin = `http://evil.test:${web.port}`;
    const mark = bridge.log.length;
    const page = await openExample(origin);
    try {
      const state = await pageState(page);
      assert.equal(state.state, 'error');
      assert.match(state.error, /^NOT_REACHABLE: .*not reachable or origin not allowed/);
      assert.equal(state.version, '–');
      assert.deepEqual(state.rows, []);
      await waitFor('refusal in the bridge log', () => bridge.since(mark).includes(refusedLine(origin)));
      assert.match(bridge.since(mark), new RegExp(`WARN\\s+WsServer: ${refusedLine(origin).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    } finally {
      await page.close();
    }
  });
});

describe('example page from https origins', () => {
  for (const origin of SITE_ORIGINS) {
    it(`connects from ${origin}`, async (t) => {
      if (noTls) return t.skip(noTls);
      const page = await openExample(origin);
      try {
        const state = await pageState(page);
        assert.equal(state.error, '');
        assert.equal(state.state, 'connected');
        assert.equal(state.version, '1.0.1');
      } finally {
        await page.close();
      }
    });
  }

  it(`is refused from ${FOREIGN_SUBDOMAIN}`, async (t) => {
    if (noTls) return t.skip(noTls);
    const mark = bridge.log.length;
    const page = await openExample(FOREIGN_SUBDOMAIN);
    try {
      const state = await pageState(page);
      assert.equal(state.state, 'error');
      assert.match(state.error, /not reachable or origin not allowed/);
      await waitFor('refusal in the bridge log', () => bridge.since(mark).includes(refusedLine(FOREIGN_SUBDOMAIN)));
    } finally {
      await page.close();
    }
  });

  it('cannot reach the bridge without the user\'s local network permission', async (t) => {
    if (noTls) return t.skip(noTls);
    const origin = SITE_ORIGINS[0];
    await browser.context.clearPermissions();
    try {
      const mark = bridge.log.length;
      const page = await openExample(origin);
      const state = await pageState(page);
      await page.close();
      assert.equal(state.state, 'error');
      assert.match(state.error, /not reachable or origin not allowed[^]*local network, allow it/);
      // The browser stopped it: nothing arrived at the bridge. A connection
      // from a loopback page afterwards shows the log is up to date.
      const later = await openExample(localOrigins()[0]);
      await later.close();
      await waitFor('a later connection in the log', () => bridge.since(mark).includes('control client connected'));
      assert.equal(bridge.since(mark).match(/control client connected/g).length, 1, bridge.since(mark));
      assert.ok(!bridge.since(mark).includes('WsServer'), bridge.since(mark));
    } finally {
      await grantLocalNetworkAccess();
    }
  });
});

describe('CORS preflight of a fetch with a custom header', () => {
  // The fetch goes to the control path without upgrade fields: once the
  // preflight passes, the bridge's own refusal of that GET carries the
  // page's origin back, so the page can read it and the bridge logs it.
  async function probe(origin) {
    const page = await browser.context.newPage();
    try {
      await page.goto(`${origin}${BLANK_PAGE}`);
      return await page.evaluate(async (port) => {
        try {
          const res = await fetch(`http://127.0.0.1:${port}/control.ws?session=probe`, { headers: { 'X-Probe': 'yes' } });
          return { status: res.status, body: await res.text() };
        } catch (e) {
          return { error: e.name };
        }
      }, bridge.port);
    } finally {
      await page.close();
    }
  }

  const allowed = () => [`http://localhost:${web.port}`, ...(noTls ? [] : [SITE_ORIGINS[0]])];
  const refused = () => [`http://evil.test:${web.port}`, ...(noTls ? [] : [FOREIGN_SUBDOMAIN])];

  it('passes from allowed origins', async () => {
    for (const origin of allowed()) {
      const mark = bridge.log.length;
      const result = await probe(origin);
      assert.equal(result.error, undefined, `fetch from ${origin} failed: ${result.error}`);
      assert.equal(result.status, 400, origin);
      assert.match(result.body, /WebSocket handshake/, origin);
      await waitFor(`the GET from ${origin} in the bridge log`, () => bridge.since(mark).includes('control connection failed: '));
    }
  });

  it('fails from refused origins, before the request itself is sent', async () => {
    for (const origin of refused()) {
      const mark = bridge.log.length;
      const result = await probe(origin);
      assert.equal(result.error, 'TypeError', origin);
      // A WebSocket from an allowed page afterwards leaves its record
      // behind anything the probe caused; the GET never arrived.
      const page = await openExample(localOrigins()[0]);
      await page.close();
      await waitFor('a later connection in the log', () => bridge.since(mark).includes('control client connected'));
      const log = bridge.since(mark);
      assert.ok(!log.includes(refusedLine(origin)), `the GET from ${origin} reached the bridge:\n${log}`);
      assert.ok(!log.includes('control connection failed'), log);
    }
  });
});
