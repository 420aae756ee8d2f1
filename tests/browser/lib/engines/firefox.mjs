// Debian's Firefox ESR, headless, driven by puppeteer-core over WebDriver
// BiDi (Debian has no geckodriver).
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { tempDir } from '../harness.mjs';
import { expression } from './script.mjs';

/**
 * Launches Firefox with a fresh profile and HOME. `hosts` resolve to
 * loopback; servers on 127.0.0.1:443 count as public. Firefox takes no
 * per-site certificate exception from a driver, so it accepts every
 * certificate, the bridge's included.
 */
export async function launch({ hosts }) {
  const dir = tempDir('firefox');
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    acceptInsecureCerts: true,
    userDataDir: path.join(dir, 'profile'),
    extraPrefsFirefox: {
      'network.dns.localDomains': hosts.join(','),
      'network.lna.address_space.public.override': '127.0.0.1:443',
    },
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') },
    timeout: 60000,
    protocolTimeout: 60000,
  });
  const context = browser.defaultBrowserContext();
  const setLocalNetwork = async (origins, state) => {
    for (const origin of origins) await context.setPermission(origin, { permission: { name: 'loopback-network' }, state });
  };
  return {
    async open(url) {
      const page = await browser.newPage();
      await page.goto(url);
      return {
        goto: (to) => page.goto(to),
        run: (fn, arg) => page.evaluate(expression(fn, arg)),
        // Key names as in KeyboardEvent.key ("Enter", "ArrowDown", "Escape").
        press: (key) => page.keyboard.press(key),
        close: () => page.close(),
      };
    },
    allowLocalNetwork: (origins) => setLocalNetwork(origins, 'granted'),
    denyLocalNetwork: (origins) => setLocalNetwork(origins, 'denied'),
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
