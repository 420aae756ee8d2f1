// Runs engine-neutral test bodies in a page. A body is a plain async
// function `(arg, h) => value` that runs inside the page, with `h` the page
// helpers of ./webserial-bodies.mjs; it is sent as source text, so it may use
// nothing from Node. Every engine adapter (Playwright for Chromium,
// puppeteer for Firefox, WebDriver's execute/async for WebKit) runs it.
import { helpers } from './webserial-bodies.mjs';

/**
 * The source of a closed `async (arg) => ({value} | {error})` function that
 * runs `body` with the helpers: the form a driver that takes a function
 * without free variables and a JSON argument can run as it is.
 */
export function bodySource(body) {
  return `async (arg) => {
    const h = (${helpers.toString()})();
    try {
      return { value: await (${body.toString()})(arg, h) };
    } catch (e) {
      return { error: { name: e && e.name, message: e && e.message, stack: e && e.stack } };
    }
  }`;
}

/** The expression that runs `body` with `arg`; its promise settles to {value} or {error}. */
export function pageScript(body, arg) {
  return `(${bodySource(body)})(${JSON.stringify(arg ?? null)})`;
}

/** The body's value, or its error thrown again in Node with the page's name and message. */
export function unwrap(result) {
  if (result && result.error) {
    const e = new Error(`in the page: ${result.error.name}: ${result.error.message}\n${result.error.stack ?? ''}`);
    e.pageError = result.error;
    throw e;
  }
  return result?.value;
}

/**
 * The driver the suites use, over a page of an engine adapter
 * (../engines.mjs): go to a page, run a body, press a key, close.
 */
export function engineDriver(page) {
  return {
    run: async (body, arg) => unwrap(await page.run(bodySource(body), arg ?? null)),
    press: (key) => page.press(key),
    goto: (url) => page.goto(url),
    close: () => page.close(),
  };
}

/**
 * An engine of ../engines.mjs in the form the suites launch:
 * `{name, launch()}`, the browser giving `newDriver()` (on a blank page)
 * and `close()`.
 */
export function suiteEngine(engine) {
  return {
    name: engine.name,
    async launch() {
      const browser = await engine.launch({ hosts: [] });
      return {
        newDriver: async () => engineDriver(await browser.open('about:blank')),
        close: () => browser.close(),
      };
    },
  };
}
