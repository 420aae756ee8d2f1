// Runs engine-neutral test bodies in a page. A body is a plain async
// function `(arg, h) => value` that runs inside the page, with `h` the page
// helpers of ./webserial-bodies.mjs; it is sent as source text, so it may use
// nothing from Node. Any driver that can evaluate a script and wait for its
// promise (Playwright, puppeteer, WebDriver's execute/async) can run it.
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
 * The driver the tests use, over a Playwright page: go to a page, run a
 * body, press a key. Over a page of another harness that offers
 * `run(fnSource, arg)`: `run: (body, arg) => page.run(bodySource(body), arg).then(unwrap)`,
 * and `press` from its keyboard or WebDriver's Actions API.
 */
export function playwrightDriver(page) {
  return {
    page,
    async run(body, arg) {
      return unwrap(await page.evaluate(pageScript(body, arg)));
    },
    async press(key) {
      await page.keyboard.press(key);
    },
    async goto(url) {
      await page.goto(url);
    },
    async close() {
      await page.close();
    },
  };
}
