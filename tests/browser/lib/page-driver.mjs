// Runs engine-neutral test bodies in a page. A body is a plain async
// function `(arg, h) => value` that runs inside the page, with `h` the page
// helpers of ./webserial-bodies.mjs; it is sent as source text, so it may use
// nothing from Node. Any driver that can evaluate a script and wait for its
// promise (Playwright, puppeteer, WebDriver's execute/async) can run it:
// pageScript() gives the expression, whose promise settles to
// {value} or {error: {name, message}}.
import { helpers } from './webserial-bodies.mjs';

export function pageScript(body, arg) {
  return `(async () => {
    const h = (${helpers.toString()})();
    try {
      return { value: await (${body.toString()})(${JSON.stringify(arg ?? null)}, h) };
    } catch (e) {
      return { error: { name: e && e.name, message: e && e.message, stack: e && e.stack } };
    }
  })()`;
}

function unwrap(result) {
  if (result && 'error' in result) {
    const e = new Error(`in the page: ${result.error.name}: ${result.error.message}\n${result.error.stack ?? ''}`);
    e.pageError = result.error;
    throw e;
  }
  return result?.value;
}

/**
 * The driver the bodies need, over a Playwright page: run a body, press a
 * key. A WebDriver engine implements the same two calls with
 * execute/async and the Actions API.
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
  };
}
