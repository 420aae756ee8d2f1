// The Web Serial module's tests (lib/webserial-suite.mjs) in headless
// Chromium, driven by playwright-core.
import { launchBrowser } from './lib/harness.mjs';
import { playwrightDriver } from './lib/page-driver.mjs';
import { webSerialSuite } from './lib/webserial-suite.mjs';

webSerialSuite({
  name: 'Chromium',
  async launch() {
    const browser = await launchBrowser();
    return {
      async newDriver() {
        return playwrightDriver(await browser.context.newPage());
      },
      close: () => browser.close(),
    };
  },
});
