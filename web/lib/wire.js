// What both entry points need to talk to the bridge: session values, the
// matching of replies to requests, which device a port record is, and a
// timer that polls only while the page is shown.

/** Port the bridge listens on unless it was started with another. */
export const DEFAULT_PORT = 5999;

/** A fresh value for the `session` query parameter. */
export function freshSession() {
  const c = globalThis.crypto;
  // randomUUID needs a secure context; getRandomValues does not.
  if (c && typeof c.randomUUID === 'function' && globalThis.isSecureContext !== false) return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The bridge's four hex digits as a number, or undefined. */
export function hexId(text) {
  if (typeof text !== 'string' || !/^[0-9a-f]{1,4}$/i.test(text)) return undefined;
  return parseInt(text, 16);
}

/**
 * Which device a port record is, for remembering it. A USB device with a
 * serial number is the same device under whatever path it comes back;
 * anything else is known by its path and USB ids, so another kind of
 * adapter on the same path is not taken for it.
 */
export function deviceKey(record) {
  const usb = `${record.vid ?? ''}:${record.pid ?? ''}:${record.interface ?? ''}`;
  if (record.vid && record.serialNumber) return `usb:${usb}:${record.serialNumber}`;
  return `path:${record.com}:${usb}`;
}

/** Everything that tells one listed port from another: its path and its device. */
export function listingKey(record) {
  return JSON.stringify([record.com, record.vid, record.pid, record.serialNumber, record.interface]);
}

/**
 * Requests sent on one connection whose replies have not come yet, in the
 * order sent. The bridge answers each request once and in order, so a reply
 * belongs to the request with its id, and requests sent before that one will
 * get none any more; a reply without an id (BAD_JSON) belongs to the first.
 */
export class ReplyBook {
  #sent = [];

  /** Keeps `entry` ({id, settle(outcome)}) until its reply comes. */
  add(entry) {
    this.#sent.push(entry);
  }

  /**
   * Hands `reply` (a parsed object, or an Error for an unreadable one) to
   * its request. `skipped(entry)` is called for requests passed over.
   */
  take(reply, skipped) {
    if (reply instanceof Error || !('id' in reply)) {
      this.#sent.shift()?.settle(reply);
      return;
    }
    const at = this.#sent.findIndex((entry) => entry.id === reply.id);
    if (at < 0) return; // Not an id this connection sent.
    for (const entry of this.#sent.splice(0, at)) skipped(entry);
    this.#sent.shift().settle(reply);
  }

  /** Settles every waiting request with `error`. */
  failAll(error) {
    for (const entry of this.#sent.splice(0)) entry.settle(error);
  }

  get size() {
    return this.#sent.length;
  }
}

/** Whether the page is hidden (never, where there is no document). */
export function pageHidden() {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden';
}

/**
 * Calls `step` now and then every `intervalMs` after it finished, while the
 * page is shown; a page that shows again gets a fresh step at once. Returns
 * a function that stops it. A step that throws is tried again next time. A
 * step may return a function, called outside the poll's own error handling so
 * that what it throws reaches the page.
 */
export function poll(step, intervalMs) {
  let timer = null;
  let busy = false;
  let stopped = false;
  const tick = async () => {
    timer = null;
    if (stopped || busy || pageHidden()) return;
    busy = true;
    let after = null;
    try {
      after = await step();
    } catch {
      // Tried again at the next interval.
    } finally {
      busy = false;
      if (!stopped && !pageHidden() && timer === null) timer = setTimeout(tick, intervalMs);
    }
    if (typeof after === 'function' && !stopped) after();
  };
  const onVisibility = () => {
    if (!pageHidden() && timer === null && !busy) tick();
  };
  if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVisibility);
  tick();
  return () => {
    stopped = true;
    clearTimeout(timer);
    timer = null;
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onVisibility);
  };
}

/** A promise that resolves after `ms`. */
export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
