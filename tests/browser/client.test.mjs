// The client module in headless Chromium: replies matched by id and errors
// against the real bridge; time-outs and dropped connections against a
// stand-in that misbehaves on purpose.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startFakeBridge } from './lib/fake-bridge.mjs';
import { BLANK_PAGE, freePort, launchBrowser, startBridge, startHttpServer } from './lib/harness.mjs';

let bridge;
let fake;
let web;
let browser;
let page;

before(async () => {
  bridge = await startBridge();
  web = await startHttpServer();
  fake = await startFakeBridge((request, send, drop) => {
    if (request.cmd === 'drop') drop();
    else if (request.cmd === 'get_version') send({ audio: false, cmd: request.cmd, id: request.id, status: 'ok', version: 'fake' });
    // Anything else is left unanswered.
  });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(`http://localhost:${web.port}${BLANK_PAGE}`);
});

after(async () => {
  await browser?.close();
  await fake?.close();
  await web?.close();
  await bridge?.stop();
});

/** Runs `body` in the page with the client module as `m`; errors come back as {name, code, message}. */
function inPage(body, arg) {
  return page.evaluate(
    async ({ body, arg }) => {
      const m = await import('/rigvane-client.js');
      const settle = (p) => p.then(
        (value) => ({ value }),
        (e) => ({ error: { name: e.name, code: e.code, message: e.message } }),
      );
      return new Function('m', 'arg', 'settle', `return (async () => { ${body} })();`)(m, arg, settle);
    },
    { body, arg },
  );
}

describe('client module against the real bridge', () => {
  it('matches concurrent replies to their requests and turns error replies into errors', async () => {
    const r = await inPage(`
      const b = await m.RigvaneBridge.connect({ port: arg });
      const [version, ports, unknown, direct] = await Promise.all([
        settle(b.getVersion()),
        settle(b.scanComPorts({ vid: 'ffff', pid: 'ffff' })),
        settle(b.request('reboot')),
        settle(b.request('get_version', { vid: 'ignored' })),
      ]);
      let typeError = null;
      try { await b.scanComPorts({ vid: 0x1a86 }); } catch (e) { typeError = e.name; }
      b.close();
      return { version, ports, unknown, direct, typeError };
    `, bridge.port);
    assert.deepEqual(r.version, { value: { version: '1.0.1', audio: false } });
    assert.deepEqual(r.ports, { value: [] });
    assert.deepEqual(r.unknown, {
      error: { name: 'RigvaneBridgeError', code: 'UNKNOWN_COMMAND', message: 'Unrecognized cmd: reboot' },
    });
    assert.equal(r.direct.value.cmd, 'get_version');
    assert.equal(r.direct.value.version, '1.0.1');
    assert.equal(r.typeError, 'TypeError');
  });

  it('fires close and refuses requests once closed', async () => {
    const r = await inPage(`
      const b = await m.RigvaneBridge.connect({ port: arg });
      const closed = new Promise((resolve) => b.addEventListener('close', (e) => resolve(e.detail.code)));
      b.close();
      const code = await closed;
      return { code, connected: b.connected, after: await settle(b.getVersion()) };
    `, bridge.port);
    assert.equal(r.code, 1000);
    assert.equal(r.connected, false);
    assert.equal(r.after.error.code, 'NOT_CONNECTED');
  });

  it('reports a port where nothing listens as not reachable', async () => {
    const port = await freePort();
    const r = await inPage('return settle(m.RigvaneBridge.connect({ port: arg }));', port);
    assert.equal(r.error.code, 'NOT_REACHABLE');
    assert.match(r.error.message, new RegExp(`ws://127\\.0\\.0\\.1:${port}/control\\.ws is not reachable or origin not allowed`));
  });
});

describe('client module against a misbehaving bridge', () => {
  it('times out an unanswered request and keeps the connection usable', async () => {
    const r = await inPage(`
      const b = await m.RigvaneBridge.connect({ port: arg, timeoutMs: 300 });
      const silent = await settle(b.request('stall'));
      const later = await settle(b.getVersion({ timeoutMs: 10000 }));
      b.close();
      return { silent, later };
    `, fake.port);
    assert.equal(r.silent.error.code, 'TIMEOUT');
    assert.match(r.silent.error.message, /"stall" within 300 ms/);
    assert.deepEqual(r.later, { value: { version: 'fake', audio: false } });
  });

  it('rejects every waiting request when the connection drops', async () => {
    const r = await inPage(`
      const b = await m.RigvaneBridge.connect({ port: arg, timeoutMs: 0 });
      const closed = new Promise((resolve) => b.addEventListener('close', () => resolve(true)));
      const waiting = settle(b.request('stall'));
      const dropped = settle(b.request('drop'));
      return { waiting: await waiting, dropped: await dropped, closed: await closed };
    `, fake.port);
    assert.equal(r.waiting.error.code, 'CONNECTION_CLOSED');
    assert.equal(r.dropped.error.code, 'CONNECTION_CLOSED');
    assert.equal(r.closed, true);
  });
});
