// connect/disconnect events. A browser fires them at the port and lets them
// bubble to navigator.serial with the port as their target; plain
// EventTargets do not bubble, so the port's event is passed on by hand, and
// whether anyone listens decides whether ports are watched at all.

/** The types whose listeners are counted. */
const WATCHED = ['connect', 'disconnect'];

/** How many connect/disconnect listeners a target has. */
export const listenerCount = Symbol('listenerCount');
/** Fires one of our own events at a target, then drops its "once" listeners. */
export const dispatchWatched = Symbol('dispatchWatched');

/** An event whose propagation, once stopped, is not passed on by hand. */
export class PortEvent extends Event {
  #port;
  #stopped = false;
  constructor(type, port) {
    super(type, { bubbles: true });
    this.#port = port;
  }
  get target() {
    return this.#port;
  }
  get srcElement() {
    return this.#port;
  }
  /** Whether a listener stopped it, by any of the three ways the DOM offers. */
  get stopped() {
    return this.#stopped;
  }
  get cancelBubble() {
    return this.#stopped || super.cancelBubble;
  }
  set cancelBubble(value) {
    if (value) this.#stopped = true;
    super.cancelBubble = value;
  }
  stopPropagation() {
    this.#stopped = true;
    super.stopPropagation();
  }
  stopImmediatePropagation() {
    this.#stopped = true;
    super.stopImmediatePropagation();
  }
}

/** The connect/disconnect listeners of one target, as the DOM keeps them. */
class ListenerBook {
  #entries = [];
  #onChange;
  constructor(onChange) {
    this.#onChange = onChange;
  }
  add(type, callback, options) {
    if (!WATCHED.includes(type) || !callback) return;
    const capture = typeof options === 'boolean' ? options : Boolean(options?.capture);
    if (this.#entries.some((e) => e.type === type && e.callback === callback && e.capture === capture)) return;
    const signal = typeof options === 'object' ? options?.signal : undefined;
    if (signal?.aborted) return;
    const entry = { type, callback, capture, once: typeof options === 'object' && Boolean(options?.once) };
    this.#entries.push(entry);
    signal?.addEventListener('abort', () => this.remove(type, callback, capture), { once: true });
    this.#onChange();
  }
  remove(type, callback, options) {
    const capture = typeof options === 'boolean' ? options : Boolean(options?.capture);
    const i = this.#entries.findIndex((e) => e.type === type && e.callback === callback && e.capture === capture);
    if (i < 0) return;
    this.#entries.splice(i, 1);
    this.#onChange();
  }
  // A "once" listener removes itself when it runs; only we fire these events.
  fired(type) {
    const before = this.#entries.length;
    this.#entries = this.#entries.filter((e) => !(e.type === type && e.once));
    if (this.#entries.length !== before) this.#onChange();
  }
  get size() {
    return this.#entries.length;
  }
}

/**
 * An EventTarget that counts its connect/disconnect listeners, so Serial and
 * SerialPort tell alike whether anyone listens.
 */
export class WatchedTarget extends EventTarget {
  #listeners;

  constructor(onChange) {
    super();
    this.#listeners = new ListenerBook(onChange);
  }

  addEventListener(type, callback, options) {
    super.addEventListener(type, callback, options);
    this.#listeners.add(type, callback, options);
  }

  removeEventListener(type, callback, options) {
    super.removeEventListener(type, callback, options);
    this.#listeners.remove(type, callback, options);
  }

  get [listenerCount]() {
    return this.#listeners.size;
  }

  [dispatchWatched](event) {
    this.dispatchEvent(event);
    this.#listeners.fired(event.type);
  }
}

/**
 * onconnect/ondisconnect as event handler attributes: one handler, replaced
 * by the next assignment.
 */
export function defineHandlers(proto) {
  for (const type of WATCHED) {
    const slot = Symbol(`on${type}`);
    Object.defineProperty(proto, `on${type}`, {
      configurable: true,
      enumerable: true,
      get() {
        return this[slot]?.handler ?? null;
      },
      set(handler) {
        if (this[slot]) this.removeEventListener(type, this[slot].listener);
        this[slot] = null;
        if (typeof handler === 'function') {
          const listener = (event) => handler.call(this, event);
          this[slot] = { handler, listener };
          this.addEventListener(type, listener);
        }
      },
    });
  }
}
