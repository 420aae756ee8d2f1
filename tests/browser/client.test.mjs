// The client module in each engine: replies matched to their requests and
// errors against the real bridge, the scheme an https page reaches it with,
// and against a stand-in that misbehaves on purpose: time-outs, replies that
// come after their request's time-out, unreadable replies and dropped
// connections.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { httpsPageScheme, selectedEngines } from './lib/engines.mjs';
import { startFakeBridge } from './lib/fake-bridge.mjs';
import {
  BLANK_PAGE, freePort, siteDomain, startBridge, startHttpServer, startHttpsServer,
} from './lib/harness.mjs';

const SITE = `https://${siteDomain()}`;

let bridge;
let fake;
let web;
let tls;
// Why the https page cannot be served here, if it cannot.
let noTls = null;

before(async () => {
  bridge = await startBridge();
  web = await startHttpServer();
  try {
    tls = await startHttpsServer(siteDomain());
  } catch (e) {
    if (e.code !== 'EACCES') throw e;
    noTls = 'serving https pages on 127.0.0.1:443 needs root';
  }
  fake = await startFakeBridge(fakeAnswer);
});

after(async () => {
  await fake?.close();
  await tls?.close();
  await web?.close();
  await bridge?.stop();
});

// The stand-in answers each request once and in order, as the real bridge
// does, except that "stall" is never answered and "drop" drops the
// connection. A request with `hold` has its reply held back until the next
// request comes, so that it arrives after its own request timed out.
function fakeAnswer(request, send, drop, connection) {
  if (request.cmd === 'drop') return drop();
  if (request.cmd === 'stall') return undefined;
  let reply;
  if ('vid' in request && typeof request.vid !== 'string') {
    // Like the bridge's: no cmd and no id. The message names the request
    // so that the test can tell whose reply reached whom.
    reply = { code: 'BAD_JSON', message: `vid of request ${request.id} is not a string`, status: 'error' };
  } else if (request.cmd === 'garble') {
    reply = '{"status":"ok","id":';
  } else {
    reply = { audio: false, cmd: request.cmd, id: request.id, status: 'ok', version: `fake ${request.id}` };
  }
  connection.held ??= [];
  if (request.hold) {
    connection.held.push(reply);
    return undefined;
  }
  for (const late of connection.held.splice(0)) send(late);
  return send(reply);
}

/**
 * Runs `body(m, arg, settle)` in the page, `m` being the client module;
 * settle(promise) gives {value} or {error: {name, code, message}}.
 */
function inPage(page, body, arg) {
  return page.run(async ({ body, arg }) => {
    const m = await import(new URL('/rigvane-client.js', location.href).href);
    const settle = (p) => p.then(
      (value) => ({ value }),
      (e) => ({ error: { name: e.name, code: e.code, message: e.message } }),
    );
    return (0, eval)(`(${body})`)(m, arg, settle);
  }, { body: String(body), arg });
}

// Requests sent one after another on one connection, each with its time-out;
// `await` waits for the request's outcome before the next is sent. Each
// outcome is "ok <version>" or "<code>: <message>".
const ORDER_CASES = [
  {
    what: 'an error reply without id for a request that timed out',
    steps: [
      { cmd: 'scan_com_ports', params: { vid: 1, hold: true }, timeoutMs: 300, await: true },
      { cmd: 'get_version' },
    ],
    outcomes: [/^TIMEOUT: /, /^ok fake 2$/],
  },
  {
    what: 'an unreadable reply for a request that timed out',
    steps: [
      { cmd: 'garble', params: { hold: true }, timeoutMs: 300, await: true },
      { cmd: 'get_version' },
    ],
    outcomes: [/^TIMEOUT: /, /^ok fake 2$/],
  },
  {
    what: 'error replies without id for a timed-out request and the next one',
    steps: [
      { cmd: 'scan_com_ports', params: { vid: 1, hold: true }, timeoutMs: 300, await: true },
      { cmd: 'scan_com_ports', params: { vid: 2 } },
      { cmd: 'get_version' },
    ],
    outcomes: [/^TIMEOUT: /, /^BAD_JSON: vid of request 2 is not a string$/, /^ok fake 3$/],
  },
  {
    what: 'replies to requests waiting together, some without id',
    steps: [
      { cmd: 'scan_com_ports', params: { vid: 1, hold: true } },
      { cmd: 'get_version', params: { hold: true } },
      { cmd: 'garble', params: { hold: true } },
      { cmd: 'scan_com_ports', params: { vid: 4 } },
    ],
    outcomes: [/^BAD_JSON: vid of request 1 /, /^ok fake 2$/, /^BAD_REPLY: Unreadable reply/, /^BAD_JSON: vid of request 4 /],
  },
];

function sendInOrder(page, port, steps) {
  return inPage(page, async (m, { port, steps }, settle) => {
    const b = await m.RigvaneBridge.connect({ port, timeoutMs: 10000 });
    const outcomes = [];
    for (const step of steps) {
      const outcome = settle(b.request(step.cmd, step.params ?? {}, { timeoutMs: step.timeoutMs }));
      outcomes.push(outcome);
      if (step.await) await outcome;
    }
    const settled = await Promise.all(outcomes);
    b.close();
    return settled.map((o) => (o.error ? `${o.error.code}: ${o.error.message}` : `ok ${o.value.version}`));
  }, { port, steps });
}

const bridgeAddress = (scheme, port) => `${scheme}://127.0.0.1:${port}/control.ws`;

for (const engine of selectedEngines()) {
  describe(`client module in ${engine.name}`, () => {
    let browser;

    before(async () => {
      browser = await engine.launch({
        hosts: [new URL(SITE).hostname],
        siteCertificate: tls?.certificate,
        bridgeCertificate: bridge.servesTls ? fs.readFileSync(bridge.certificate, 'utf8') : null,
      });
      // A real user answers the local network prompt of the https page.
      await browser.allowLocalNetwork([SITE]);
    });

    after(async () => {
      await browser?.close();
    });

    describe('from an http page of localhost', () => {
      let page;
      before(async () => {
        page = await browser.open(`http://localhost:${web.port}${BLANK_PAGE}`);
      });
      after(async () => {
        await page?.close();
      });

      it('matches concurrent replies of the real bridge to their requests and turns error replies into errors', async () => {
        const r = await inPage(page, async (m, port, settle) => {
          const b = await m.RigvaneBridge.connect({ port });
          const [version, ports, unknown, direct] = await Promise.all([
            settle(b.getVersion()),
            settle(b.scanComPorts({ vid: 'ffff', pid: 'ffff' })),
            settle(b.request('reboot')),
            settle(b.request('get_version', { vid: 'ignored' })),
          ]);
          let typeError = null;
          try {
            await b.scanComPorts({ vid: 0x1a86 });
          } catch (e) {
            typeError = e.name;
          }
          b.close();
          return { url: b.url, version, ports, unknown, direct, typeError };
        }, bridge.port);
        assert.equal(r.url, bridgeAddress('ws', bridge.port));
        assert.deepEqual(r.version, { value: { version: '1.0.1', audio: false } });
        assert.deepEqual(r.ports, { value: [] });
        assert.deepEqual(r.unknown, {
          error: { name: 'RigvaneBridgeError', code: 'UNKNOWN_COMMAND', message: 'Unrecognized cmd: reboot' },
        });
        assert.equal(r.direct.value.cmd, 'get_version');
        assert.equal(r.direct.value.version, '1.0.1');
        assert.equal(r.typeError, 'TypeError');
      });

      it('places the real bridge\'s error replies without id among the others', async () => {
        // A non-string vid is the bridge's one error reply without an id.
        const r = await inPage(page, async (m, port, settle) => {
          const b = await m.RigvaneBridge.connect({ port });
          const replies = await Promise.all([
            settle(b.getVersion()),
            settle(b.request('scan_com_ports', { vid: 7 })),
            settle(b.getVersion()),
          ]);
          b.close();
          return replies.map((o) => (o.error ? o.error.code : o.value.version));
        }, bridge.port);
        assert.deepEqual(r, ['1.0.1', 'BAD_JSON', '1.0.1']);
      });

      it('fires close and refuses requests once closed', async () => {
        const r = await inPage(page, async (m, port, settle) => {
          const b = await m.RigvaneBridge.connect({ port });
          const closed = new Promise((resolve) => b.addEventListener('close', (e) => resolve(e.detail.code)));
          b.close();
          const code = await closed;
          return { code, connected: b.connected, after: await settle(b.getVersion()) };
        }, bridge.port);
        assert.equal(r.code, 1000);
        assert.equal(r.connected, false);
        assert.equal(r.after.error.code, 'NOT_CONNECTED');
      });

      it('reports a port where nothing listens as not reachable, over ws:// only', async () => {
        const port = await freePort();
        const r = await inPage(page, (m, port, settle) => settle(m.RigvaneBridge.connect({ port })), port);
        assert.equal(r.error.code, 'NOT_REACHABLE');
        assert.ok(
          r.error.message.startsWith(`RigvaneBridge at ${bridgeAddress('ws', port)} is not reachable or origin not allowed`),
          r.error.message,
        );
        assert.ok(!r.error.message.includes('certificate'), r.error.message);
      });

      it('times out a request the stand-in never answers and keeps the connection usable', async () => {
        const r = await inPage(page, async (m, port, settle) => {
          const b = await m.RigvaneBridge.connect({ port, timeoutMs: 300 });
          const silent = await settle(b.request('stall'));
          const later = await settle(b.getVersion({ timeoutMs: 10000 }));
          b.close();
          return { silent, later };
        }, fake.port);
        assert.equal(r.silent.error.code, 'TIMEOUT');
        assert.match(r.silent.error.message, /"stall" within 300 ms/);
        assert.deepEqual(r.later, { value: { version: 'fake 2', audio: false } });
      });

      describe('gives each reply of the stand-in to the request that caused it', () => {
        for (const c of ORDER_CASES) {
          it(c.what, async () => {
            const outcomes = await sendInOrder(page, fake.port, c.steps);
            assert.equal(outcomes.length, c.outcomes.length);
            c.outcomes.forEach((expected, i) => assert.match(outcomes[i], expected, `request ${i + 1}: ${outcomes.join(' | ')}`));
          });
        }
      });

      it('rejects every waiting request when the stand-in drops the connection', async () => {
        const r = await inPage(page, async (m, port, settle) => {
          const b = await m.RigvaneBridge.connect({ port, timeoutMs: 0 });
          const closed = new Promise((resolve) => b.addEventListener('close', () => resolve(true)));
          const waiting = settle(b.request('stall'));
          const dropped = settle(b.request('drop'));
          return { waiting: await waiting, dropped: await dropped, closed: await closed };
        }, fake.port);
        assert.equal(r.waiting.error.code, 'CONNECTION_CLOSED');
        assert.equal(r.dropped.error.code, 'CONNECTION_CLOSED');
        assert.equal(r.closed, true);
      });
    });

    describe(`from an https page of ${SITE}`, () => {
      let page;
      before(async () => {
        if (!noTls) page = await browser.open(`${SITE}${BLANK_PAGE}`);
      });
      after(async () => {
        await page?.close();
      });

      // wss:// comes first, ws:// if that fails: only WebKit needs wss://,
      // and only there is the bridge's certificate trusted.
      it(`reaches the bridge over ${engine.blocksLoopbackWsFromHttps ? 'wss:// with its certificate trusted' : 'wss:// or ws://'}`, async (t) => {
        if (noTls) return t.skip(noTls);
        const scheme = httpsPageScheme(engine, bridge.servesTls);
        const r = await inPage(page, async (m, port, settle) => {
          const connected = await settle(m.RigvaneBridge.connect({ port }));
          if (connected.error) return connected;
          const b = connected.value;
          const version = await settle(b.getVersion());
          b.close();
          return { url: b.url, version };
        }, bridge.port);
        assert.deepEqual(r, { url: bridgeAddress(scheme, bridge.port), version: { value: { version: '1.0.1', audio: false } } });
      });

      it('reports a port where nothing listens as not reachable, naming both schemes and the certificate step', async (t) => {
        if (noTls) return t.skip(noTls);
        const port = await freePort();
        const r = await inPage(page, (m, port, settle) => settle(m.RigvaneBridge.connect({ port })), port);
        assert.equal(r.error.code, 'NOT_REACHABLE');
        const both = `${bridgeAddress('wss', port)} or ${bridgeAddress('ws', port)}`;
        assert.ok(r.error.message.startsWith(`RigvaneBridge at ${both} is not reachable or origin not allowed`), r.error.message);
        assert.match(r.error.message, /local network/);
        assert.match(r.error.message, /Safari[^]*"RigvaneBridge --trust-certificate"/);
      });

      it('tries wss:// first and ws:// after it', async (t) => {
        if (noTls) return t.skip(noTls);
        // A listener that answers nothing and notes how each connection begins:
        // a TLS handshake (wss://) or an HTTP request (ws://).
        const kinds = [];
        const sockets = new Set();
        const server = net.createServer((socket) => {
          sockets.add(socket);
          socket.once('data', (d) => {
            const kind = d[0] === 0x16 ? 'tls' : 'http';
            if (kinds.at(-1) !== kind) kinds.push(kind);
            socket.destroy();
          });
          socket.on('error', () => {});
        });
        await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
        try {
          const r = await inPage(page, (m, port, settle) => settle(m.RigvaneBridge.connect({ port })), server.address().port);
          assert.equal(r.error.code, 'NOT_REACHABLE');
          // WebKit stops ws:// from an https page before it leaves the browser.
          assert.deepEqual(kinds, engine.blocksLoopbackWsFromHttps ? ['tls'] : ['tls', 'http']);
        } finally {
          for (const socket of sockets) socket.destroy();
          await new Promise((resolve) => server.close(resolve));
        }
      });
    });
  });
}
