// Talks to RigvaneBridge, the helper program that lists the serial ports of
// the user's machine, from a web page. No dependencies and no build step:
//
//   import { RigvaneBridge } from './rigvane-client.js';
//   const bridge = await RigvaneBridge.connect();
//   const { version } = await bridge.getVersion();
//   const ports = await bridge.scanComPorts({ vid: '1a86' });
//   bridge.close();

import { DEFAULT_PORT, ReplyBook, freshSession, listingKey, poll } from './lib/wire.js';

export { DEFAULT_PORT };

/** Milliseconds a request may wait for its reply by default. */
export const DEFAULT_TIMEOUT_MS = 10000;

/**
 * Milliseconds an opening connection may take by default. Generous on
 * purpose: on a public https page the browser holds the connection until
 * the user answers its local network access prompt.
 */
export const DEFAULT_CONNECT_TIMEOUT_MS = 60000;

/**
 * Codes of the errors this module makes itself. Errors the bridge reports
 * carry the bridge's own code instead ("INVALID_ARGS", "UNKNOWN_COMMAND",
 * "BAD_JSON").
 */
export const ErrorCodes = Object.freeze({
  /**
   * The bridge is not running, refused this page's origin, or the browser
   * stopped the connection (no local network permission, or on an https
   * page in Safari an untrusted bridge certificate).
   */
  NOT_REACHABLE: 'NOT_REACHABLE',
  /** No reply came within the timeout. */
  TIMEOUT: 'TIMEOUT',
  /** The connection closed before the reply came. */
  CONNECTION_CLOSED: 'CONNECTION_CLOSED',
  /** A request was made on a connection that is not open. */
  NOT_CONNECTED: 'NOT_CONNECTED',
  /** The bridge sent something that is not a reply this module understands. */
  BAD_REPLY: 'BAD_REPLY',
});

/**
 * An error from the bridge or from talking to it.
 */
export class RigvaneBridgeError extends Error {
  /**
   * @param {string} code Machine-readable code: one of {@link ErrorCodes} or
   *   the code of the bridge's error reply.
   * @param {string} message Human-readable text; for a bridge error reply,
   *   the reply's message.
   * @param {object} [reply] The bridge's error reply, when there is one.
   */
  constructor(code, message, reply) {
    super(message);
    this.name = 'RigvaneBridgeError';
    /** @type {string} */
    this.code = code;
    /** @type {object|undefined} */
    this.reply = reply;
  }
}

/**
 * One serial port as the bridge reports it. Absent values are null.
 * @typedef {object} ComPort
 * @property {string} com Device path, e.g. "/dev/cu.usbserial-110".
 * @property {string} friendlyName Terminal device name, e.g. "usbserial-110"; may be "".
 * @property {string} hardwareId Always "" from the current bridge.
 * @property {number|null} interface USB interface number.
 * @property {string|null} manufacturer USB vendor name string.
 * @property {string|null} pid USB product id, four lower-case hex digits.
 * @property {string|null} product USB product name string.
 * @property {string|null} serialNumber USB serial number string.
 * @property {string|null} vid USB vendor id, four lower-case hex digits.
 */

/**
 * @typedef {object} VersionInfo
 * @property {string} version The bridge's version, e.g. "1.0.1".
 * @property {boolean} audio Whether the bridge offers audio devices (it does not).
 */

/**
 * On an https page the connection first tries wss:// and then ws://:
 * Safari and other WebKit browsers block ws:// to 127.0.0.1 from https pages
 * as mixed content and reach the bridge only over wss:// once its
 * certificate is trusted (`RigvaneBridge --trust-certificate`), while
 * Chromium and Firefox reach it over ws:// without that step. Plain http
 * pages use ws:// only.
 *
 * @typedef {object} ConnectOptions
 * @property {number} [port=5999] TCP port of the bridge on 127.0.0.1.
 * @property {string} [host="127.0.0.1"] Host of the bridge; it only ever
 *   listens on 127.0.0.1.
 * @property {number} [timeoutMs=10000] Default time a request may wait
 *   for its reply; 0 waits forever.
 * @property {number} [connectTimeoutMs=60000] Time the connection may take
 *   to open; 0 waits forever.
 */

function checkFilter(name, value) {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') {
    throw new TypeError(`${name} must be a string of hex digits, e.g. "1a86"`);
  }
  return value;
}

/**
 * A connection to the bridge. Make one with {@link RigvaneBridge.connect}.
 * It fires a "close" event (a CustomEvent whose detail holds the WebSocket
 * close `code` and `reason`) when the connection ends for any reason.
 */
export class RigvaneBridge extends EventTarget {
  #urls;
  #timeoutMs;
  #connectTimeoutMs;
  #socket = null;
  #isOpen = false;
  #nextId = 1;
  /** Every request sent whose reply has not come yet, timed-out ones included. */
  #sent = new ReplyBook();

  /**
   * Opens a connection to the bridge.
   * @param {ConnectOptions} [options]
   * @returns {Promise<RigvaneBridge>} Resolves once the connection is open.
   * @throws {RigvaneBridgeError} code NOT_REACHABLE when the bridge is not
   *   running, refused this page's origin or the browser stopped the
   *   connection (a page cannot tell these apart), or when the opening timed
   *   out; its message lists what to check.
   */
  static connect(options = {}) {
    const bridge = new RigvaneBridge(options);
    return bridge.#open().then(() => bridge);
  }

  /** @private Use {@link RigvaneBridge.connect}. */
  constructor(options = {}) {
    super();
    const port = options.port ?? DEFAULT_PORT;
    const host = options.host ?? '127.0.0.1';
    const secure = globalThis.location?.protocol === 'https:';
    this.#urls = (secure ? ['wss', 'ws'] : ['ws']).map((scheme) => `${scheme}://${host}:${port}/control.ws`);
    /**
     * The WebSocket address in use, without the session value: once
     * connected, the one that answered; before that, the first to try.
     */
    this.url = this.#urls[0];
    this.#timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
    this.#connectTimeoutMs = options.connectTimeoutMs ?? DEFAULT_CONNECT_TIMEOUT_MS;
  }

  /** True while the connection is open and requests can be sent. */
  get connected() {
    return this.#isOpen;
  }

  async #open() {
    const session = encodeURIComponent(freshSession());
    const deadline = this.#connectTimeoutMs > 0 ? Date.now() + this.#connectTimeoutMs : Infinity;
    const reasons = [];
    for (const url of this.#urls) {
      const why = await this.#attempt(`${url}?session=${session}`, deadline);
      if (why === null) {
        this.url = url;
        return;
      }
      reasons.push(this.#urls.length > 1 ? `${url.split(':')[0]}: ${why}` : why);
      if (Date.now() >= deadline) break;
    }
    throw new RigvaneBridgeError(ErrorCodes.NOT_REACHABLE, this.#unreachableMessage(reasons));
  }

  #unreachableMessage(reasons) {
    let text =
      `RigvaneBridge at ${this.#urls.join(' or ')} is not reachable or origin not allowed` +
      ` (${reasons.join('; ')}). Check that the bridge is running and that this page's origin may use it.`;
    if (this.#urls.length > 1) {
      text +=
        ' From an https page the browser may also have stopped it: check that this site may access' +
        ' the local network (the browser asks the user), and in Safari and other WebKit browsers that' +
        ' the bridge\'s certificate is trusted (run "RigvaneBridge --trust-certificate" once).';
    }
    return text;
  }

  /**
   * Opens one WebSocket. Resolves with null once it is open (it becomes
   * this connection's socket), or with why it failed.
   */
  #attempt(address, deadline) {
    return new Promise((resolve) => {
      let settled = false;
      let timer = null;
      const fail = (why) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve(why);
      };

      let socket;
      try {
        socket = new WebSocket(address);
      } catch (e) {
        fail(e && e.message ? e.message : String(e));
        return;
      }

      if (deadline !== Infinity) {
        timer = setTimeout(() => {
          fail(`no answer within ${this.#connectTimeoutMs} ms`);
          socket.close();
        }, Math.max(0, deadline - Date.now()));
      }

      socket.addEventListener('open', () => {
        if (settled) {
          socket.close();
          return;
        }
        settled = true;
        clearTimeout(timer);
        this.#socket = socket;
        this.#isOpen = true;
        resolve(null);
      });
      socket.addEventListener('error', () => fail('connection failed'));
      socket.addEventListener('message', (event) => {
        if (this.#socket === socket) this.#onMessage(event);
      });
      socket.addEventListener('close', (event) => {
        fail(`connection closed, code ${event.code}`);
        if (this.#socket === socket) this.#onClose(event);
      });
    });
  }

  #onMessage(event) {
    let reply;
    try {
      reply = JSON.parse(event.data);
    } catch (e) {
      reply = new RigvaneBridgeError(ErrorCodes.BAD_REPLY, `Unreadable reply from the bridge: ${e.message}`);
    }
    if (!(reply instanceof Error) && (reply === null || typeof reply !== 'object' || Array.isArray(reply))) {
      reply = new RigvaneBridgeError(ErrorCodes.BAD_REPLY, 'The bridge sent a reply that is not an object');
    }
    this.#sent.take(reply, (skipped) =>
      skipped.settle(new RigvaneBridgeError(ErrorCodes.BAD_REPLY, 'The bridge answered a later request instead of this one')),
    );
  }

  /** Settles a sent request with a reply or an error, unless it timed out already. */
  #answer(entry, outcome) {
    if (!entry || !entry.waiting) return;
    entry.waiting = false;
    clearTimeout(entry.timer);
    if (outcome instanceof Error) {
      entry.reject(outcome);
    } else if (outcome.status === 'ok') {
      entry.resolve(outcome);
    } else {
      const code = typeof outcome.code === 'string' ? outcome.code : ErrorCodes.BAD_REPLY;
      const message = typeof outcome.message === 'string' ? outcome.message : 'The bridge reported an error';
      entry.reject(new RigvaneBridgeError(code, message, outcome));
    }
  }

  #onClose(event) {
    const wasOpen = this.#isOpen;
    this.#isOpen = false;
    this.#sent.failAll(
      new RigvaneBridgeError(
        ErrorCodes.CONNECTION_CLOSED,
        `The connection to RigvaneBridge closed before the reply came (code ${event.code})`,
      ),
    );
    if (wasOpen) {
      this.dispatchEvent(new CustomEvent('close', { detail: { code: event.code, reason: event.reason } }));
    }
  }

  /**
   * Sends one command and waits for its reply. getVersion and scanComPorts
   * are built on this; use it for commands this module does not wrap.
   * @param {string} cmd The command name.
   * @param {object} [params] Further members of the request.
   * @param {{timeoutMs?: number}} [options] Overrides the default timeout.
   * @returns {Promise<object>} The whole reply, with "status" "ok".
   * @throws {RigvaneBridgeError} The bridge's error reply (its code and
   *   message), or TIMEOUT, CONNECTION_CLOSED, NOT_CONNECTED, BAD_REPLY.
   */
  request(cmd, params = {}, options = {}) {
    if (!this.#isOpen || !this.#socket || this.#socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(
        new RigvaneBridgeError(ErrorCodes.NOT_CONNECTED, 'Not connected to RigvaneBridge'),
      );
    }
    const id = this.#nextId++;
    const timeoutMs = options.timeoutMs ?? this.#timeoutMs;
    return new Promise((resolve, reject) => {
      const entry = { id, resolve, reject, timer: null, waiting: true, settle: (outcome) => this.#answer(entry, outcome) };
      if (timeoutMs > 0) {
        // The request keeps its place in #sent: its reply may still come.
        entry.timer = setTimeout(() => {
          entry.waiting = false;
          reject(
            new RigvaneBridgeError(ErrorCodes.TIMEOUT, `RigvaneBridge did not answer "${cmd}" within ${timeoutMs} ms`),
          );
        }, timeoutMs);
      }
      this.#sent.add(entry);
      this.#socket.send(JSON.stringify({ ...params, cmd, id }));
    });
  }

  /**
   * Asks the bridge for its version.
   * @param {{timeoutMs?: number}} [options]
   * @returns {Promise<VersionInfo>}
   */
  async getVersion(options) {
    const reply = await this.request('get_version', {}, options);
    return { version: reply.version, audio: reply.audio };
  }

  /**
   * Lists the machine's serial ports, optionally only those of one USB
   * vendor id and product id (hex digits, any case, e.g. "1A86"; empty or
   * absent means no filter). The bridge only applies the product id
   * together with a vendor id.
   * @param {{vid?: string, pid?: string, timeoutMs?: number}} [filter]
   * @returns {Promise<ComPort[]>} In the order the bridge found them.
   * @throws {TypeError} When vid or pid is given but is not a string.
   */
  async scanComPorts(filter = {}) {
    const params = {};
    const vid = checkFilter('vid', filter.vid);
    const pid = checkFilter('pid', filter.pid);
    if (vid !== undefined) params.vid = vid;
    if (pid !== undefined) params.pid = pid;
    const reply = await this.request('scan_com_ports', params, { timeoutMs: filter.timeoutMs });
    if (!Array.isArray(reply.ports)) {
      throw new RigvaneBridgeError(ErrorCodes.BAD_REPLY, 'The bridge sent a scan reply without a port list', reply);
    }
    return reply.ports;
  }

  /**
   * Watches the machine's ports: scans now and then every `intervalMs`, and
   * calls `callback({ports, added, removed})` with the first list (all of
   * it added) and again whenever a port appears or goes. Ports are compared
   * by path and USB identity. Scanning pauses while the page is hidden and
   * resumes, with a fresh scan, when it shows again; it ends with the
   * connection or when the returned function is called. A scan that fails
   * is tried again at the next interval.
   * @param {(change: {ports: ComPort[], added: ComPort[], removed: ComPort[]}) => void} callback
   * @param {{intervalMs?: number, vid?: string, pid?: string}} [options]
   *   The interval (default 1000 ms) and the filter of {@link scanComPorts}.
   * @returns {() => void} Stops watching.
   */
  watchComPorts(callback, options = {}) {
    const intervalMs = options.intervalMs ?? 1000;
    const filter = { vid: options.vid, pid: options.pid };
    checkFilter('vid', filter.vid);
    checkFilter('pid', filter.pid);
    let known = null;
    const step = async () => {
      let ports;
      try {
        ports = await this.scanComPorts(filter);
      } catch (e) {
        if (!this.#isOpen) stop();
        throw e;
      }
      const now = new Map(ports.map((p) => [listingKey(p), p]));
      const added = ports.filter((p) => !known || !known.has(listingKey(p)));
      const removed = known ? [...known].filter(([key]) => !now.has(key)).map(([, p]) => p) : [];
      const first = known === null;
      known = now;
      // Called outside the poll, so that the callback's own errors reach the page.
      if (first || added.length || removed.length) return () => callback({ ports, added, removed });
      return null;
    };
    const stopPolling = poll(step, intervalMs);
    const stop = () => {
      stopPolling();
      this.removeEventListener('close', stop);
    };
    this.addEventListener('close', stop);
    return stop;
  }

  /**
   * Closes the connection. Requests still waiting are rejected with
   * CONNECTION_CLOSED. Safe to call more than once.
   */
  close() {
    if (this.#socket && this.#socket.readyState <= WebSocket.OPEN) {
      this.#socket.close(1000);
    }
  }
}
