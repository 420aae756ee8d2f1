// Debian's Chromium, headless, driven by playwright-core over CDP.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { tempDir } from '../harness.mjs';
import { expression } from './script.mjs';

/** SHA-256 of the certificate's public key, the form Chromium's SPKI allow list takes. */
function spkiHash(pem) {
  const spki = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

/**
 * Launches Chromium with a fresh profile and HOME, as a playwright context
 * (`{context, close}`) for suites that drive it themselves. `hosts` resolve
 * to 127.0.0.1; servers on 127.0.0.1:443 count as public, as a real web
 * site would. Only the test site's own certificate is accepted: like a user
 * who never ran the bridge's trust step, this browser does not trust the
 * bridge's certificate.
 */
export async function launchBrowser(hosts = [], siteCertificate = null) {
  const dir = tempDir('chromium');
  const home = path.join(dir, 'home');
  const profile = path.join(dir, 'profile');
  fs.mkdirSync(home);
  const args = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
    '--ip-address-space-overrides=127.0.0.1:443=public',
  ];
  if (hosts.length) args.push(`--host-resolver-rules=${hosts.map((h) => `MAP ${h} 127.0.0.1`).join(', ')}`);
  if (siteCertificate) args.push(`--ignore-certificate-errors-spki-list=${spkiHash(siteCertificate)}`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') },
    timeout: 60000,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** The engine adapter (see ../engines.mjs) over {@link launchBrowser}. */
export async function launch({ hosts, siteCertificate }) {
  const { context, close } = await launchBrowser(hosts, siteCertificate);
  return {
    async open(url) {
      const page = await context.newPage();
      await page.goto(url);
      return {
        goto: (to) => page.goto(to),
        run: (fn, arg) => page.evaluate(expression(fn, arg)),
        // Key names as in KeyboardEvent.key ("Enter", "ArrowDown", "Escape").
        press: (key) => page.keyboard.press(key),
        close: () => page.close(),
      };
    },
    async allowLocalNetwork(origins) {
      for (const origin of origins) await context.grantPermissions(['local-network-access'], { origin });
    },
    denyLocalNetwork: () => context.clearPermissions(),
    close,
  };
}
