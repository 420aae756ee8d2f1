// What the browser tests share: the real bridge as a child process, a small
// static server for web/ and a throw-away TLS certificate for it. The
// browsers themselves are in engines/; Chromium's playwright context stays
// here too for suites that drive it directly.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export { launchBrowser } from './engines/chromium.mjs';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const WEB_ROOT = path.join(REPO_ROOT, 'web');

/** Generous, for a loaded 2-core machine. */
export const WAIT_MS = 20000;

export function bridgeBinary() {
  const p = process.env.RIGVANE_BRIDGE_BINARY || path.join(REPO_ROOT, 'build', 'RigvaneBridge');
  return path.resolve(REPO_ROOT, p);
}

/** The site domain the bridge was built with: env first, then the build's CMake cache. */
export function siteDomain() {
  if (process.env.RIGVANE_SITE_DOMAIN) return process.env.RIGVANE_SITE_DOMAIN;
  const cache = path.join(path.dirname(bridgeBinary()), 'CMakeCache.txt');
  if (fs.existsSync(cache)) {
    const m = /^RIGVANE_SITE_DOMAIN:[A-Z]+=(.*)$/m.exec(fs.readFileSync(cache, 'utf8'));
    if (m && m[1].trim()) return m[1].trim();
  }
  return 'rigvane.com';
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, predicate, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `rigvane-${prefix}-`));
}

/**
 * Starts the real bridge on a free port and waits for its banner. The
 * returned object keeps everything it writes in `log`; `certificate` is
 * where the bridge keeps its TLS certificate in its own temporary home.
 */
export async function startBridge() {
  const binary = bridgeBinary();
  if (!fs.existsSync(binary)) throw new Error(`bridge binary not found: ${binary} (build it or set RIGVANE_BRIDGE_BINARY)`);
  // A port freed just now can be taken by someone else before the bridge
  // binds it; try a few.
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const home = tempDir('bridge-home');
    const dataHome = path.join(home, '.local', 'share');
    const child = spawn(binary, ['--no-daemon', '--port', String(port)], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: dataHome },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const bridge = {
      port,
      child,
      log: '',
      exited: false,
      certificate: path.join(dataHome, 'rigvane-bridge', 'cert.pem'),
      /** Whether the bridge answers wss:// too, on the same port. */
      servesTls: false,
      /** Log text written since `mark` (a previous log.length). */
      since(mark) {
        return this.log.slice(mark);
      },
      async stop() {
        if (!this.exited) {
          child.kill('SIGTERM');
          await waitFor('bridge to exit', () => this.exited).catch(() => child.kill('SIGKILL'));
        }
        fs.rmSync(home, { recursive: true, force: true });
      },
    };
    child.stdout.on('data', (d) => (bridge.log += d));
    child.stderr.on('data', (d) => (bridge.log += d));
    child.on('exit', () => (bridge.exited = true));
    const banner = `RigvaneBridge 1.0.1 running -- ws://127.0.0.1:${port}/control.ws (COM ports only).`;
    await waitFor('bridge banner', () => bridge.log.includes(banner) || bridge.exited);
    if (bridge.log.includes(banner)) {
      try {
        bridge.servesTls = await speaksTls(port);
      } catch (e) {
        await bridge.stop();
        throw e;
      }
      return bridge;
    }
    await bridge.stop();
    if (attempt >= 3) throw new Error(`bridge did not start:\n${bridge.log}`);
  }
}

/**
 * Whether a TLS handshake on the bridge's port succeeds. A bridge without
 * TLS reads the handshake as a bad HTTP request and drops it; one with TLS
 * holds connections until its certificate is ready, so once this answers
 * yes the certificate file is in place.
 */
function speaksTls(port) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no answer to a TLS handshake on port ${port}`));
    }, WAIT_MS);
    const done = (answer) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(answer);
    };
    socket.once('secureConnect', () => done(true));
    socket.once('error', () => done(false));
    socket.once('close', () => done(false));
  });
}

const TYPES = { '.css': 'text/css; charset=utf-8', '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8' };

// An empty page of the served origin, for tests that import the client
// module without the example page's own connection.
export const BLANK_PAGE = '/__blank.html';

function serveWeb(req, res) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === BLANK_PAGE) {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>blank</title>');
    return;
  }
  let rel = decodeURIComponent(url.pathname);
  if (rel.endsWith('/')) rel += 'index.html';
  const file = path.join(WEB_ROOT, path.normalize(rel));
  if (!file.startsWith(WEB_ROOT + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
    return;
  }
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
  fs.createReadStream(file).pipe(res);
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

/** Serves web/ over plain http on a free port of 127.0.0.1. */
export async function startHttpServer() {
  const server = await listen(http.createServer(serveWeb), 0, '127.0.0.1');
  return { server, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

/**
 * Serves web/ over TLS on 127.0.0.1:443, where an https origin without a
 * port points, with a certificate made for this run only. `certificate` is
 * its PEM text, for browsers that are to trust it rather than ignore errors.
 */
export async function startHttpsServer(domain) {
  const dir = tempDir('tls');
  let credentials;
  try {
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-days', '1', '-subj', `/CN=${domain}`,
      '-addext', `subjectAltName=DNS:${domain},DNS:*.${domain},DNS:*.staging.${domain}`,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    credentials = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const server = await listen(https.createServer(credentials, serveWeb), 443, '127.0.0.1');
  return { server, certificate: credentials.cert.toString(), close: () => new Promise((r) => server.close(r)) };
}
