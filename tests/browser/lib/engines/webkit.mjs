// WebKitGTK, Safari's engine: Debian's WebKitWebDriver (W3C WebDriver over
// HTTP, spoken here with plain fetch calls) and its browser under Xvfb,
// since that browser has no headless mode.
//
// As root the driver runs in a private mount namespace whose /etc/hosts
// maps the test's host names and whose system trust bundle also holds the
// test site's and the bridge's certificates, the way a user trusts the
// bridge's certificate on a machine. The real files are never touched.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, tempDir, waitFor } from '../harness.mjs';
import { expression } from './script.mjs';

// Where GnuTLS, which WebKitGTK's TLS goes through, reads the system's
// trusted certificates on Debian.
const SYSTEM_TRUST = '/etc/ssl/certs/ca-certificates.crt';

// WebDriver's code points for the keys the tests press, by their
// KeyboardEvent.key names; any single character stands for itself.
const WEBDRIVER_KEYS = {
  Tab: '\uE004', Enter: '\uE007', Escape: '\uE00C', ' ': ' ', Space: ' ',
  ArrowLeft: '\uE012', ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015',
  Home: '\uE011', End: '\uE010',
};

function exited(child) {
  return new Promise((resolve) => {
    if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
}

async function startXvfb() {
  // -displayfd picks a free display and writes its number to fd 3.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  let failed = null;
  xvfb.on('error', (e) => (failed = e));
  xvfb.stdio[3].on('data', (d) => (out += d));
  xvfb.stderr.on('data', (d) => (err += d));
  await waitFor('Xvfb to pick a display', () => out.includes('\n') || xvfb.exitCode !== null || failed, 30000).catch(() => {});
  if (!out.includes('\n')) {
    xvfb.kill();
    throw new Error(`Xvfb did not start: ${failed?.message ?? ''}\n${err}`);
  }
  return { display: `:${out.trim()}`, process: xvfb };
}

/**
 * Launches WebKitWebDriver and opens one session. `hosts` resolve to
 * 127.0.0.1; the test site's and the bridge's certificates (PEM text, when
 * there are any) join the system's trusted ones.
 */
export async function launch({ hosts, siteCertificate, bridgeCertificate }) {
  const trusted = [siteCertificate, bridgeCertificate].filter(Boolean);
  if (process.getuid?.() !== 0) throw new Error('the WebKit tests need root for their private mount namespace');
  // The bundle is covered, never written: a machine without it (no
  // ca-certificates package) cannot take part.
  if (!fs.existsSync(SYSTEM_TRUST)) throw new Error(`no ${SYSTEM_TRUST} to cover; install ca-certificates`);
  const dir = tempDir('webkit');
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const hostsFile = path.join(dir, 'hosts');
  fs.writeFileSync(hostsFile, `127.0.0.1 localhost ${hosts.join(' ')}\n`);
  const trustFile = path.join(dir, 'ca-certificates.crt');
  fs.writeFileSync(trustFile, [fs.readFileSync(SYSTEM_TRUST, 'utf8'), ...trusted].map((pem) => pem.trimEnd() + '\n').join(''));

  let xvfb;
  try {
    xvfb = await startXvfb();
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const port = await freePort();
  const quote = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  const mounts = [`mount --bind ${quote(hostsFile)} /etc/hosts`, `mount --bind ${quote(trustFile)} ${SYSTEM_TRUST}`];
  const driver = spawn(
    'unshare',
    ['--mount', '--propagation', 'private', 'sh', '-ec', `${mounts.join(' && ')} && exec WebKitWebDriver --port=${port}`],
    {
      env: {
        ...process.env, DISPLAY: xvfb.display, HOME: home,
        XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
        XDG_DATA_HOME: path.join(home, '.local', 'share'), XDG_RUNTIME_DIR: dir,
        // The browser's processes outlive their driver by a moment and
        // would still be writing this cache into the folder being removed.
        MESA_SHADER_CACHE_DISABLE: 'true',
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    },
  );
  let driverErr = '';
  driver.on('error', (e) => (driverErr += `${e.message}\n`));
  driver.stderr.on('data', (d) => (driverErr += d));

  const base = `http://127.0.0.1:${port}`;
  const call = async (method, route, body) => {
    const res = await fetch(base + route, {
      method,
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (!res.ok) throw new Error(`WebDriver ${method} ${route}: ${reply.value?.error}: ${reply.value?.message}`);
    return reply.value;
  };

  let session = null;
  const stop = async () => {
    if (session) await call('DELETE', `/session/${session}`).catch(() => {});
    driver.kill();
    xvfb.process.kill();
    await Promise.all([exited(driver), exited(xvfb.process)]);
    // The browser's own processes end a moment after their driver and may
    // still be writing their caches here.
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  try {
    await waitFor('WebKitWebDriver', () => driver.exitCode === null && call('GET', '/status').then(() => true, () => false), 30000)
      .catch(() => { throw new Error(`WebKitWebDriver did not start:\n${driverErr}`); });
    // No acceptInsecureCerts: certificates are checked against the trust
    // bundle above, as they are for a user.
    ({ sessionId: session } = await call('POST', '/session', { capabilities: { alwaysMatch: { browserName: 'MiniBrowser' } } }));
    await call('POST', `/session/${session}/timeouts`, { script: 60000, pageLoad: 60000 });
  } catch (e) {
    await stop();
    throw e;
  }

  // One window: a page is the session's only top-level browsing context.
  let current = null;
  return {
    async open(url) {
      if (current) throw new Error('the WebKit driver shows one page at a time; close the last one first');
      await call('POST', `/session/${session}/url`, { url });
      const page = {
        goto: (to) => call('POST', `/session/${session}/url`, { url: to }),
        async run(fn, arg) {
          const result = await call('POST', `/session/${session}/execute/async`, {
            script: `const done = arguments[arguments.length - 1];
              Promise.resolve().then(() => ${expression(fn, arg)}).then(
                (value) => done({ value }),
                (e) => done({ error: String(e && e.stack ? e.message + '\\n' + e.stack : e) }));`,
            args: [],
          });
          if (result && 'error' in result) throw new Error(`page script failed: ${result.error}`);
          return result?.value;
        },
        // A key pressed and released by WebDriver's Actions, which names
        // keys by code points of its own.
        async press(key) {
          const value = WEBDRIVER_KEYS[key] ?? key;
          if ([...value].length !== 1) throw new Error(`no WebDriver key for "${key}"`);
          await call('POST', `/session/${session}/actions`, {
            actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value }, { type: 'keyUp', value }] }],
          });
          await call('DELETE', `/session/${session}/actions`);
        },
        async close() {
          if (current !== page) return;
          current = null;
          // Leaving the page ends its connections, as closing a tab would.
          await call('POST', `/session/${session}/url`, { url: 'about:blank' });
        },
      };
      current = page;
      return page;
    },
    // WebKit has no local network permission to grant.
    async allowLocalNetwork() {},
    async denyLocalNetwork() {},
    close: stop,
  };
}
