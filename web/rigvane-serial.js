// Web Serial (navigator.serial) for every browser, through RigvaneBridge.
// No dependencies and no build step. A page written for Chrome's Web Serial
// runs unchanged by swapping one object:
//
//   const serial = navigator.serial ?? (await import('./rigvane-serial.js')).serial;
//   const port = await serial.requestPort({ filters: [{ usbVendorId: 0x1a86 }] });
//   await port.open({ baudRate: 115200 });
//
// The bridge lists the ports over /control.ws and carries one open port's
// bytes over its own /serial.ws connection. What differs from a browser's own
// Web Serial: the chooser is a <dialog> of this page (or the application's
// own `chooser`), the ports a user chose are remembered in this site's
// localStorage, and there are no Bluetooth service ports.
import { RigvaneBridge, DEFAULT_PORT } from './rigvane-client.js';

/** Web Serial's default bufferSize. */
const DEFAULT_BUFFER_SIZE = 255;

/** Larger buffers are refused with a TypeError, as Chromium does. */
const MAX_BUFFER_SIZE = 16 * 1024 * 1024;

/**
 * A write resolves once the socket holds at most this much unsent data (or
 * bufferSize, if larger): enough to keep a fast port busy without letting a
 * page that writes faster than the device reads grow the browser's memory.
 */
const MIN_WRITE_BACKLOG = 64 * 1024;

/** How long the bridge may take to open a port. */
const OPEN_TIMEOUT_MS = 30000;

const DEFAULT_SCAN_INTERVAL_MS = 1000;
const DEFAULT_STORAGE_KEY = 'rigvane-serial.permitted';

// Keeps the SerialPort constructor private, as the browser's own is.
const INTERNAL = Symbol('rigvane-serial internal');

function domError(name, message) {
  return new DOMException(message, name);
}

function bridgeUnreachable(detail) {
  return domError(
    'NetworkError',
    `RigvaneBridge is not reachable or does not allow this page (${detail}). ` +
      'Check that the bridge is running on this machine.',
  );
}

// ---------------------------------------------------------------------------
// WebIDL conversions, so that bad arguments fail the way they do natively.

function enforceRange(value, name, max) {
  const x = Number(value);
  if (!Number.isFinite(x)) throw new TypeError(`${name} must be a finite number`);
  const i = Math.trunc(x) + 0;
  if (i < 0 || i > max) throw new TypeError(`${name} is outside the range 0 to ${max}`);
  return i;
}

function unsignedShort(value) {
  const x = Number(value);
  if (!Number.isFinite(x)) return 0;
  return ((Math.trunc(x) % 65536) + 65536) % 65536;
}

function enumValue(value, name, allowed, fallback) {
  if (value === undefined) return fallback;
  const s = String(value);
  if (!allowed.includes(s)) {
    throw new TypeError(`${name} must be one of ${allowed.map((a) => `"${a}"`).join(', ')}`);
  }
  return s;
}

function dictionary(value, name) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object' && typeof value !== 'function') {
    throw new TypeError(`${name} must be an object`);
  }
  return value;
}

function readSerialOptions(options) {
  const o = dictionary(options, 'SerialOptions');
  if (o.baudRate === undefined) throw new TypeError('SerialOptions needs baudRate');
  return {
    baudRate: enforceRange(o.baudRate, 'baudRate', 0xffffffff),
    bufferSize: o.bufferSize === undefined ? DEFAULT_BUFFER_SIZE : enforceRange(o.bufferSize, 'bufferSize', 0xffffffff),
    dataBits: o.dataBits === undefined ? 8 : enforceRange(o.dataBits, 'dataBits', 255),
    flowControl: enumValue(o.flowControl, 'flowControl', ['none', 'hardware'], 'none'),
    parity: enumValue(o.parity, 'parity', ['none', 'even', 'odd'], 'none'),
    stopBits: o.stopBits === undefined ? 1 : enforceRange(o.stopBits, 'stopBits', 255),
  };
}

function readFilters(options) {
  const o = dictionary(options, 'SerialPortRequestOptions');
  if (o.filters === undefined) return [];
  if (o.filters === null || typeof o.filters !== 'object' || typeof o.filters[Symbol.iterator] !== 'function') {
    throw new TypeError('filters must be a sequence of SerialPortFilter');
  }
  const filters = [];
  for (const raw of o.filters) {
    const f = dictionary(raw, 'SerialPortFilter');
    const filter = {
      bluetoothServiceClassId: f.bluetoothServiceClassId,
      usbProductId: f.usbProductId === undefined ? undefined : unsignedShort(f.usbProductId),
      usbVendorId: f.usbVendorId === undefined ? undefined : unsignedShort(f.usbVendorId),
    };
    if (filter.bluetoothServiceClassId !== undefined) {
      if (filter.usbVendorId !== undefined || filter.usbProductId !== undefined) {
        throw new TypeError('A filter cannot name both a Bluetooth service and a USB device');
      }
    } else if (filter.usbVendorId === undefined) {
      throw new TypeError(
        filter.usbProductId === undefined ? 'A filter must not be empty' : 'A filter with usbProductId needs usbVendorId',
      );
    }
    filters.push(filter);
  }
  return filters;
}

function hexId(text) {
  if (typeof text !== 'string' || !/^[0-9a-f]{1,4}$/i.test(text)) return undefined;
  return parseInt(text, 16);
}

// The bridge's ports are never Bluetooth services, so a Bluetooth filter
// matches nothing; an empty list of filters matches everything, as in Chromium.
function matchesAny(record, filters) {
  if (filters.length === 0) return true;
  const vid = hexId(record.vid);
  const pid = hexId(record.pid);
  return filters.some(
    (f) =>
      f.bluetoothServiceClassId === undefined &&
      vid !== undefined &&
      vid === f.usbVendorId &&
      (f.usbProductId === undefined || pid === f.usbProductId),
  );
}

/**
 * Which device a port is, for remembering it. A USB device with a serial
 * number is the same device under whatever path it comes back; anything else
 * is known by its path (and USB ids, so another adapter on the same path is
 * not taken for it).
 */
function portKey(record) {
  const usb = `${record.vid ?? ''}:${record.pid ?? ''}:${record.interface ?? ''}`;
  if (record.vid && record.serialNumber) return `usb:${usb}:${record.serialNumber}`;
  return `path:${record.com}:${usb}`;
}

function byteView(chunk) {
  if (ArrayBuffer.isView(chunk)) return new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  const tag = Object.prototype.toString.call(chunk);
  if (tag === '[object ArrayBuffer]' || tag === '[object SharedArrayBuffer]') return new Uint8Array(chunk);
  return null;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function freshSession() {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// ---------------------------------------------------------------------------
// Events. A browser's connect/disconnect events are fired at the port and
// bubble to navigator.serial with the port as their target; plain
// EventTargets do not bubble, so the port's event is passed on by hand.

class PortEvent extends Event {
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
  get stopped() {
    return this.#stopped;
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

const WATCHED = new Set(['connect', 'disconnect']);

/**
 * Keeps count of connect/disconnect listeners on one target, so that ports
 * are watched only while someone listens.
 */
class ListenerBook {
  constructor(onChange) {
    this.entries = [];
    this.onChange = onChange;
  }
  add(type, callback, options) {
    if (!WATCHED.has(type) || !callback) return;
    const capture = typeof options === 'boolean' ? options : Boolean(options?.capture);
    if (this.entries.some((e) => e.type === type && e.callback === callback && e.capture === capture)) return;
    const signal = typeof options === 'object' ? options?.signal : undefined;
    if (signal?.aborted) return;
    const entry = { type, callback, capture, once: typeof options === 'object' && Boolean(options?.once) };
    this.entries.push(entry);
    signal?.addEventListener('abort', () => this.remove(type, callback, capture), { once: true });
    this.onChange();
  }
  remove(type, callback, options) {
    const capture = typeof options === 'boolean' ? options : Boolean(options?.capture);
    const i = this.entries.findIndex((e) => e.type === type && e.callback === callback && e.capture === capture);
    if (i < 0) return;
    this.entries.splice(i, 1);
    this.onChange();
  }
  // A "once" listener removes itself when it runs; only we fire these events.
  fired(type) {
    const before = this.entries.length;
    this.entries = this.entries.filter((e) => !(e.type === type && e.once));
    if (this.entries.length !== before) this.onChange();
  }
  get size() {
    return this.entries.length;
  }
}

/**
 * An EventTarget that keeps its connect/disconnect listeners in a
 * ListenerBook, so Serial and SerialPort tell alike whether anyone listens.
 */
class WatchedTarget extends EventTarget {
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

  /** @private */
  get _listenerCount() {
    return this.#listeners.size;
  }

  /** @private Dispatches one of our own events, then drops its "once" listeners. */
  _dispatchWatched(event) {
    this.dispatchEvent(event);
    this.#listeners.fired(event.type);
  }
}

// onconnect/ondisconnect behave as event handler attributes: one handler,
// replaced by the next assignment.
function defineHandlers(proto) {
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

// ---------------------------------------------------------------------------

/**
 * One serial port of this machine, as Web Serial's SerialPort. Obtain ports
 * from {@link Serial#requestPort} or {@link Serial#getPorts}.
 */
export class SerialPort extends WatchedTarget {
  #serial;
  #key;
  #record;
  #connected = true;
  #state = 'closed'; // closed | opening | opened | closing | forgotten
  #socket = null;
  #closingSocket = false;
  #requests = [];
  #nextId = 1;
  #bufferSize = DEFAULT_BUFFER_SIZE;
  #readable = null;
  #rx = null; // the readable's controller
  #readFatal = false;
  #writable = null;
  #wx = null; // the writable's controller
  #writeFatal = false;
  #received = 0;
  #credited = 0;
  #backlog = [];
  #backlogBytes = 0;

  /** @private Ports come from Serial.requestPort() and Serial.getPorts(). */
  constructor(token, serial, key, record) {
    if (token !== INTERNAL) throw new TypeError('Illegal constructor');
    super(() => serial._listenersChanged());
    this.#serial = serial;
    this.#key = key;
    this.#record = record;
  }

  /** @private */
  get _key() {
    return this.#key;
  }

  /** @private The bridge's record of the port; its path may change for a USB device that comes back. */
  _update(record) {
    this.#record = record;
  }

  /** @private */
  get _record() {
    return this.#record;
  }

  /** @private Fires connect or disconnect here and then at the Serial object. */
  _setConnected(connected) {
    if (this.#connected === connected) return;
    this.#connected = connected;
    const type = connected ? 'connect' : 'disconnect';
    const event = new PortEvent(type, this);
    this._dispatchWatched(event);
    if (!event.stopped) this.#serial._bubble(new PortEvent(type, this));
  }

  /** True while the port is attached to the machine. */
  get connected() {
    return this.#connected;
  }

  /** The port's ReadableStream of Uint8Arrays while it is open, else null. */
  get readable() {
    if (this.#readable) return this.#readable;
    if (this.#state !== 'opened' || this.#readFatal) return null;
    let controller = null;
    const stream = new ReadableStream(
      {
        start: (c) => {
          controller = c;
        },
        pull: () => this.#grantCredit(),
        cancel: () => {
          // The stream emptied its own queue; those bytes count as read.
          if (this.#readable === stream) {
            this.#readable = null;
            this.#rx = null;
          }
          this.#grantCredit();
        },
      },
      { highWaterMark: this.#bufferSize, size: (chunk) => chunk.byteLength },
    );
    this.#readable = stream;
    this.#rx = controller;
    // Bytes that came while no stream existed go first.
    const backlog = this.#backlog;
    this.#backlog = [];
    this.#backlogBytes = 0;
    for (const chunk of backlog) controller.enqueue(chunk);
    this.#grantCredit();
    return stream;
  }

  /** The port's WritableStream of BufferSources while it is open, else null. */
  get writable() {
    if (this.#writable) return this.#writable;
    if (this.#state !== 'opened' || this.#writeFatal) return null;
    const stream = new WritableStream(
      {
        start: (c) => {
          this.#wx = c;
        },
        write: (chunk) => this.#write(chunk),
        close: async () => {
          try {
            await this.#request({ cmd: 'drain' });
          } catch (e) {
            throw domError('NetworkError', `The port could not finish writing: ${e.message}`);
          } finally {
            this.#dropWritable(stream);
          }
        },
        abort: () => this.#dropWritable(stream),
      },
      // Chunks that are not bytes still count as one, so that write() can
      // reject them with a TypeError instead of the size failing the stream.
      { highWaterMark: this.#bufferSize, size: (chunk) => byteView(chunk)?.byteLength ?? 1 },
    );
    this.#writable = stream;
    return stream;
  }

  #dropWritable(stream) {
    if (this.#writable === stream) {
      this.#writable = null;
      this.#wx = null;
    }
  }

  /** USB vendor and product id, where the port has them. */
  getInfo() {
    const info = {};
    const vid = hexId(this.#record.vid);
    const pid = hexId(this.#record.pid);
    if (vid !== undefined) info.usbVendorId = vid;
    if (pid !== undefined) info.usbProductId = pid;
    return info;
  }

  /**
   * Opens the port with Web Serial's SerialOptions (baudRate required;
   * dataBits 8, stopBits 1, parity "none", bufferSize 255, flowControl
   * "none" by default).
   */
  async open(options) {
    const o = readSerialOptions(options);
    if (this.#state === 'forgotten') throw domError('InvalidStateError', 'The port has been forgotten.');
    if (this.#state !== 'closed') throw domError('InvalidStateError', 'The port is already open.');
    if (o.dataBits !== 7 && o.dataBits !== 8) throw new TypeError('dataBits must be 7 or 8');
    if (o.stopBits !== 1 && o.stopBits !== 2) throw new TypeError('stopBits must be 1 or 2');
    if (o.baudRate === 0) throw new TypeError('baudRate must be greater than zero');
    if (o.bufferSize === 0) throw new TypeError('bufferSize must be greater than zero');
    if (o.bufferSize > MAX_BUFFER_SIZE) throw new TypeError(`bufferSize must be at most ${MAX_BUFFER_SIZE}`);
    this.#state = 'opening';
    try {
      await this.#openSocket(o);
    } catch (e) {
      this.#state = 'closed';
      throw e;
    }
    this.#bufferSize = o.bufferSize;
    this.#readFatal = false;
    this.#writeFatal = false;
    this.#state = 'opened';
  }

  async #openSocket(o) {
    const socket = await this.#connectSocket();
    this.#socket = socket;
    let timer = null;
    try {
      await Promise.race([
        this.#request({
          cmd: 'open',
          com: this.#record.com,
          baudRate: o.baudRate,
          dataBits: o.dataBits,
          stopBits: o.stopBits,
          parity: o.parity,
          flowControl: o.flowControl,
          // The bridge sends no more than this beyond what the page has read,
          // which bounds what a page that stops reading holds.
          readWindow: o.bufferSize,
        }),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`no answer within ${OPEN_TIMEOUT_MS} ms`)), OPEN_TIMEOUT_MS);
        }),
      ]);
    } catch (e) {
      await this.#closeSocket();
      const why = e.code ? `${e.code}: ${e.message}` : e.message;
      throw domError('NetworkError', `Failed to open serial port ${this.#record.com} (${why}).`);
    } finally {
      clearTimeout(timer);
    }
  }

  #connectSocket() {
    return new Promise((resolve, reject) => {
      let socket;
      try {
        socket = new WebSocket(`${this.#serial._serialUrl}?session=${freshSession()}`);
      } catch (e) {
        reject(bridgeUnreachable(e.message));
        return;
      }
      socket.binaryType = 'arraybuffer';
      let opened = false;
      socket.addEventListener('open', () => {
        opened = true;
        resolve(socket);
      });
      socket.addEventListener('error', () => {
        if (!opened) reject(bridgeUnreachable('connection failed'));
      });
      socket.addEventListener('message', (event) => this.#onMessage(event));
      socket.addEventListener('close', (event) => {
        if (!opened) reject(bridgeUnreachable(`connection closed, code ${event.code}`));
        else this.#onClose(socket, event);
      });
    });
  }

  #onMessage(event) {
    if (typeof event.data !== 'string') {
      this.#onData(new Uint8Array(event.data));
      return;
    }
    let reply;
    try {
      reply = JSON.parse(event.data);
    } catch {
      reply = { status: 'error', code: 'BAD_REPLY', message: 'unreadable reply from the bridge' };
    }
    // Replies come in the order of their requests.
    const entry = this.#requests.shift();
    if (!entry) return;
    if (reply?.status === 'ok') entry.resolve(reply);
    else {
      const err = new Error(typeof reply?.message === 'string' ? reply.message : 'the bridge reported an error');
      err.code = typeof reply?.code === 'string' ? reply.code : 'BAD_REPLY';
      entry.reject(err);
    }
  }

  #request(command) {
    const socket = this.#socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(domError('NetworkError', 'The port is not connected to RigvaneBridge.'));
    }
    return new Promise((resolve, reject) => {
      this.#requests.push({ resolve, reject });
      socket.send(JSON.stringify({ ...command, id: this.#nextId++ }));
    });
  }

  #onData(bytes) {
    if (bytes.byteLength === 0) return;
    this.#received += bytes.byteLength;
    if (this.#rx) {
      this.#rx.enqueue(bytes);
      this.#grantCredit();
    } else {
      this.#backlog.push(bytes);
      this.#backlogBytes += bytes.byteLength;
    }
  }

  // Grants the bridge as many bytes as have left our hands: read by the page
  // or thrown away by a cancel. Bytes still queued in the stream or waiting
  // for a stream are not granted, so a page that stops reading holds at most
  // bufferSize.
  #grantCredit() {
    const socket = this.#socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    const queued = this.#rx ? Math.max(0, this.#bufferSize - (this.#rx.desiredSize ?? this.#bufferSize)) : 0;
    const consumed = this.#received - this.#backlogBytes - queued;
    const owed = consumed - this.#credited;
    if (owed <= 0) return;
    // Small grants are batched unless the reader has run dry.
    if (owed < Math.max(1, this.#bufferSize >> 2) && consumed !== this.#received) return;
    this.#credited += owed;
    socket.send(JSON.stringify({ cmd: 'credit', bytes: owed }));
  }

  async #write(chunk) {
    const view = byteView(chunk);
    if (!view) throw new TypeError('Only an ArrayBuffer or an ArrayBufferView can be written to a serial port');
    const socket = this.#socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      throw domError('NetworkError', 'The port is not connected to RigvaneBridge.');
    }
    if (view.byteLength > 0) socket.send(view);
    // A WebSocket has no event for its send buffer emptying, so look again
    // after a short while, less often the longer it takes.
    const limit = Math.max(this.#bufferSize, MIN_WRITE_BACKLOG);
    let wait = 1;
    while (socket.bufferedAmount > limit) {
      if (socket.readyState !== WebSocket.OPEN) throw domError('NetworkError', 'The device has been lost.');
      await sleep(wait);
      wait = Math.min(wait * 2, 20);
    }
  }

  #onClose(socket, event) {
    if (socket !== this.#socket) return;
    const expected = this.#closingSocket;
    this.#socket = null;
    for (const entry of this.#requests.splice(0)) {
      const err = new Error(`connection closed, code ${event.code}`);
      err.code = 'CONNECTION_CLOSED';
      entry.reject(err);
    }
    if (expected) return;
    // The bridge closes with 4001 when the device has gone; any other end is
    // the bridge itself going away. Either way the streams cannot go on.
    const lost = event.code === 4001;
    const why = lost
      ? `The device has been lost${event.reason ? ` (${event.reason})` : ''}.`
      : `The connection to RigvaneBridge closed (code ${event.code}).`;
    this.#failStreams(domError('NetworkError', why));
    if (lost) this.#serial._portLost(this);
  }

  #failStreams(error) {
    this.#readFatal = true;
    this.#writeFatal = true;
    if (this.#rx) {
      try {
        this.#rx.error(error);
      } catch {
        // Already closed or errored.
      }
    }
    if (this.#wx) this.#wx.error(error);
    this.#readable = null;
    this.#rx = null;
    this.#writable = null;
    this.#wx = null;
    this.#backlog = [];
    this.#backlogBytes = 0;
  }

  async #closeSocket() {
    const socket = this.#socket;
    if (!socket) return;
    if (socket.readyState === WebSocket.CLOSED) {
      this.#socket = null;
      return;
    }
    this.#closingSocket = true;
    const closed = new Promise((resolve) => socket.addEventListener('close', resolve, { once: true }));
    socket.close(1000);
    // The bridge releases the port before it answers the close, so waiting
    // for the answer lets a page reopen the port at once.
    await Promise.race([closed, sleep(5000)]);
    this.#closingSocket = false;
    if (this.#socket === socket) this.#socket = null;
  }

  #resetOpenState() {
    this.#readable = null;
    this.#rx = null;
    this.#writable = null;
    this.#wx = null;
    this.#requests = [];
    this.#received = 0;
    this.#credited = 0;
    this.#backlog = [];
    this.#backlogBytes = 0;
  }

  /** Sets DTR, RTS and break; at least one must be given. */
  async setSignals(signals) {
    const s = dictionary(signals, 'SerialOutputSignals');
    const command = { cmd: 'set_signals' };
    for (const name of ['break', 'dataTerminalReady', 'requestToSend']) {
      if (s[name] !== undefined) command[name] = Boolean(s[name]);
    }
    if (this.#state !== 'opened') throw domError('InvalidStateError', 'The port is not open.');
    if (Object.keys(command).length === 1) throw new TypeError('Name at least one of dataTerminalReady, requestToSend, break');
    try {
      await this.#request(command);
    } catch (e) {
      throw domError('NetworkError', `Failed to set the control signals: ${e.message}`);
    }
  }

  /** Reads CTS, DCD, DSR and RI. */
  async getSignals() {
    if (this.#state !== 'opened') throw domError('InvalidStateError', 'The port is not open.');
    let reply;
    try {
      reply = await this.#request({ cmd: 'get_signals' });
    } catch (e) {
      throw domError('NetworkError', `Failed to read the control signals: ${e.message}`);
    }
    return {
      clearToSend: reply.clearToSend === true,
      dataCarrierDetect: reply.dataCarrierDetect === true,
      dataSetReady: reply.dataSetReady === true,
      ringIndicator: reply.ringIndicator === true,
    };
  }

  /**
   * Closes the port once the bytes already written have reached the device.
   * Rejects with a TypeError while a reader or writer holds a stream, as the
   * browser's own does: the page decides what happens to reads and writes in
   * progress.
   */
  async close() {
    if (this.#state !== 'opened') throw domError('InvalidStateError', 'The port is not open.');
    const readable = this.#readable;
    const writable = this.#writable;
    if (readable?.locked || writable?.locked) {
      throw new TypeError('Cannot close the port while its readable or writable stream is locked');
    }
    this.#state = 'closing';
    try {
      if (readable) await readable.cancel();
      if (writable) await writable.abort();
      await this.#request({ cmd: 'drain' }).catch(() => {});
    } finally {
      await this.#closeSocket();
      this.#resetOpenState();
      this.#state = 'closed';
    }
  }

  /** Closes the port if open and drops this site's permission for it. */
  async forget() {
    if (this.#state === 'forgotten') return;
    this.#serial._forget(this);
    if (this.#socket) {
      this.#failStreams(domError('NetworkError', 'The port has been forgotten.'));
      await this.#closeSocket();
    }
    this.#resetOpenState();
    this.#state = 'forgotten';
  }
}
defineHandlers(SerialPort.prototype);

// ---------------------------------------------------------------------------

/**
 * The chooser that requestPort() shows when the application gives none: a
 * modal <dialog> with one radio button per port. Arrow keys pick, Enter
 * connects, Escape cancels.
 */
function showChooserDialog(entries) {
  return new Promise((resolve) => {
    const id = `rigvane-serial-${freshSession().slice(0, 8)}`;
    const dialog = document.createElement('dialog');
    dialog.className = 'rigvane-serial-chooser';
    dialog.setAttribute('aria-labelledby', `${id}-title`);
    dialog.style.cssText = 'max-width:36rem;font:14px system-ui,sans-serif;padding:1rem 1.25rem;';

    // Inline styles, so that the page's own rules for forms, labels and
    // inputs do not reshape the chooser.
    const form = document.createElement('form');
    form.method = 'dialog';
    form.style.cssText = 'display:block;margin:0;';
    const title = document.createElement('h2');
    title.id = `${id}-title`;
    title.style.cssText = 'font-size:1.1rem;margin:0 0 .75rem;';
    title.textContent = `${location.host || 'This page'} wants to connect to a serial port`;
    form.append(title);

    const radios = [];
    if (entries.length === 0) {
      const none = document.createElement('p');
      none.textContent = 'No matching serial ports are attached to this machine.';
      form.append(none);
    } else {
      const group = document.createElement('fieldset');
      group.style.cssText = 'border:0;padding:0;margin:0;max-height:50vh;overflow:auto;';
      const legend = document.createElement('legend');
      legend.textContent = 'Serial ports';
      legend.style.cssText = 'font-weight:600;margin-bottom:.25rem;';
      group.append(legend);
      entries.forEach((entry, i) => {
        const label = document.createElement('label');
        label.style.cssText = 'display:flex;flex-direction:row;gap:.5rem;align-items:flex-start;padding:.35rem 0;font-size:inherit;';
        const radio = document.createElement('input');
        radio.type = 'radio';
        radio.name = 'port';
        radio.value = String(i);
        radio.checked = i === 0;
        radio.style.cssText = 'width:auto;margin:.2rem 0 0;flex:none;';
        radios.push(radio);
        const text = document.createElement('span');
        const path = document.createElement('strong');
        path.textContent = entry.path;
        text.append(path);
        const details = [
          entry.product,
          entry.manufacturer,
          entry.serialNumber ? `serial number ${entry.serialNumber}` : null,
        ].filter((v) => v);
        if (details.length) {
          const small = document.createElement('span');
          small.style.cssText = 'display:block;color:#555;';
          small.textContent = details.join(' · ');
          text.append(small);
        }
        label.append(radio, text);
        group.append(label);
      });
      form.append(group);
    }

    const buttons = document.createElement('div');
    buttons.style.cssText = 'display:flex;justify-content:flex-end;gap:.5rem;margin-top:1rem;';
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.textContent = 'Cancel';
    const connect = document.createElement('button');
    connect.type = 'submit';
    connect.value = 'connect';
    connect.textContent = 'Connect';
    connect.disabled = entries.length === 0;
    buttons.append(cancel, connect);
    form.append(buttons);
    dialog.append(form);

    cancel.addEventListener('click', () => dialog.close('cancel'));
    // Enter on a radio button submits in some engines and not in others.
    form.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && event.target.type === 'radio') {
        event.preventDefault();
        dialog.close('connect');
      }
    });
    dialog.addEventListener('close', () => {
      const chosen = radios.findIndex((r) => r.checked);
      dialog.remove();
      resolve(dialog.returnValue === 'connect' && chosen >= 0 ? entries[chosen] : null);
    });

    document.body.append(dialog);
    dialog.showModal();
    (radios[0] ?? cancel).focus();
  });
}

/**
 * What a chooser is shown of a port: the bridge's description of it.
 * @typedef {object} PortChoice
 * @property {string} path Device path, e.g. "/dev/cu.usbserial-110".
 * @property {string} friendlyName
 * @property {string|null} product
 * @property {string|null} manufacturer
 * @property {string|null} serialNumber
 * @property {number|undefined} usbVendorId
 * @property {number|undefined} usbProductId
 */

function choiceOf(record) {
  return Object.freeze({
    path: record.com,
    friendlyName: record.friendlyName ?? '',
    product: record.product ?? null,
    manufacturer: record.manufacturer ?? null,
    serialNumber: record.serialNumber ?? null,
    usbVendorId: hexId(record.vid),
    usbProductId: hexId(record.pid),
  });
}

/**
 * Web Serial's Serial, backed by RigvaneBridge. Use the module's `serial`,
 * or {@link createSerial} for a bridge on another port or an application
 * chooser.
 */
export class Serial extends WatchedTarget {
  /**
   * The application's chooser: called with the matching ports (an array of
   * {@link PortChoice}), it returns one of them, or null to cancel (or a
   * promise of either). When null, requestPort() shows its own dialog.
   * @type {((ports: PortChoice[]) => PortChoice|null|Promise<PortChoice|null>)|null}
   */
  chooser = null;

  #host;
  #bridgePort;
  #connectTimeoutMs;
  #scanIntervalMs;
  #storageKey;
  #ports = new Map(); // key -> SerialPort
  #present = null; // key -> record, from the latest scan; null before the first
  #permitted = new Set();
  #control = null;
  #connecting = null;
  #scanning = null;
  #timer = null;
  #watching = false;
  #generation = 0; // of the watch, so that a stopped watch's last scan schedules nothing
  #serialUrl;

  /** @private Use the module's `serial` or createSerial(). */
  constructor(token, options = {}) {
    if (token !== INTERNAL) throw new TypeError('Illegal constructor');
    super(() => this._listenersChanged());
    this.#host = options.host ?? '127.0.0.1';
    this.#bridgePort = options.port ?? DEFAULT_PORT;
    this.#connectTimeoutMs = options.connectTimeoutMs;
    this.#scanIntervalMs = options.scanIntervalMs ?? DEFAULT_SCAN_INTERVAL_MS;
    this.#storageKey = options.storageKey ?? DEFAULT_STORAGE_KEY;
    this.chooser = options.chooser ?? null;
    this.#serialUrl = `ws://${this.#host}:${this.#bridgePort}/serial.ws`;
    this.#loadPermitted();
    if (typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', () => this._listenersChanged());
    }
  }

  /** @private Where ports are opened: next to the control channel that answered. */
  get _serialUrl() {
    return this.#serialUrl;
  }

  /**
   * The ports this site was given before that are attached now. Resolves
   * with an empty list when the bridge is not reachable.
   * @returns {Promise<SerialPort[]>}
   */
  async getPorts() {
    this.#loadPermitted();
    let records;
    try {
      records = await this.#scan();
    } catch {
      return [];
    }
    return records.filter((r) => this.#permitted.has(portKey(r))).map((r) => this.#portFor(r));
  }

  /**
   * Asks the user to choose a port: through {@link Serial#chooser} when the
   * application set one, else through a dialog on the page.
   * @param {{filters?: {usbVendorId?: number, usbProductId?: number}[]}} [options]
   * @returns {Promise<SerialPort>}
   * @throws {DOMException} NotFoundError when nothing was chosen,
   *   NetworkError when the bridge is not reachable; TypeError for bad filters.
   */
  async requestPort(options) {
    const filters = readFilters(options);
    let records;
    try {
      records = await this.#scan();
    } catch (e) {
      throw bridgeUnreachable(e.message);
    }
    const matching = records.filter((r) => matchesAny(r, filters));
    const choices = matching.map(choiceOf);
    let chosen;
    if (typeof this.chooser === 'function') {
      chosen = await this.chooser(choices.slice());
    } else if (typeof document !== 'undefined' && document.body) {
      chosen = await showChooserDialog(choices);
    } else {
      throw domError('NotSupportedError', 'No chooser: set serial.chooser where there is no document.');
    }
    if (chosen === null || chosen === undefined) throw domError('NotFoundError', 'No port selected by the user.');
    const index = choices.indexOf(chosen);
    if (index < 0) throw new TypeError('The chooser must return one of the ports it was given, or null');
    const record = matching[index];
    this.#permit(portKey(record));
    return this.#portFor(record);
  }

  #portFor(record) {
    const key = portKey(record);
    let port = this.#ports.get(key);
    if (port) port._update(record);
    else {
      port = new SerialPort(INTERNAL, this, key, record);
      this.#ports.set(key, port);
    }
    return port;
  }

  // --- permissions, per site in localStorage ---------------------------------

  #storage() {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null; // Storage can be switched off; then choices last as long as the page.
    }
  }

  #loadPermitted() {
    try {
      const saved = JSON.parse(this.#storage()?.getItem(this.#storageKey) ?? '[]');
      if (Array.isArray(saved)) for (const key of saved) if (typeof key === 'string') this.#permitted.add(key);
    } catch {
      // Unreadable: keep what this page knows.
    }
  }

  #savePermitted() {
    try {
      this.#storage()?.setItem(this.#storageKey, JSON.stringify([...this.#permitted]));
    } catch {
      // Full or switched off: the choice lasts as long as the page.
    }
  }

  #permit(key) {
    this.#loadPermitted();
    this.#permitted.add(key);
    this.#savePermitted();
  }

  /** @private */
  _forget(port) {
    this.#loadPermitted();
    this.#permitted.delete(port._key);
    this.#savePermitted();
    this.#ports.delete(port._key);
  }

  // --- scanning and watching ---------------------------------------------------

  async #bridge() {
    if (this.#control?.connected) return this.#control;
    if (!this.#connecting) {
      this.#connecting = RigvaneBridge.connect({
        host: this.#host,
        port: this.#bridgePort,
        ...(this.#connectTimeoutMs !== undefined ? { connectTimeoutMs: this.#connectTimeoutMs } : {}),
      }).finally(() => {
        this.#connecting = null;
      });
    }
    const bridge = await this.#connecting;
    this.#control = bridge;
    // Open ports where the control channel answered (ws:// or wss://).
    if (typeof bridge.url === 'string' && bridge.url.endsWith('/control.ws')) {
      this.#serialUrl = bridge.url.replace(/\/control\.ws$/, '/serial.ws');
    }
    return bridge;
  }

  #scan() {
    if (!this.#scanning) {
      this.#scanning = (async () => {
        try {
          const bridge = await this.#bridge();
          const records = await bridge.scanComPorts();
          this.#applyScan(records);
          return records;
        } finally {
          this.#scanning = null;
          // A page that only asks now and then does not keep a connection.
          if (!this.#watching && this.#control) {
            this.#control.close();
            this.#control = null;
          }
        }
      })();
    }
    return this.#scanning;
  }

  // Compares a scan with the one before and tells listeners about the
  // permitted ports that came and went.
  #applyScan(records) {
    const now = new Map(records.map((r) => [portKey(r), r]));
    const before = this.#present;
    this.#present = now;
    for (const [key, record] of now) this.#ports.get(key)?._update(record);
    if (before === null) {
      for (const [key, port] of this.#ports) if (!now.has(key)) port._setConnected(false);
      return;
    }
    for (const [key, record] of before) {
      if (!now.has(key) && this.#permitted.has(key)) this.#portFor(record)._setConnected(false);
    }
    for (const [key, record] of now) {
      if (!before.has(key) && this.#permitted.has(key)) this.#portFor(record)._setConnected(true);
    }
  }

  /** @private An open port's device went away. */
  _portLost(port) {
    // Until a scan lists it again, it is gone; that scan fires connect.
    this.#present?.delete(port._key);
    port._setConnected(false);
  }

  /** @private */
  _bubble(event) {
    this._dispatchWatched(event);
  }

  /** @private Starts or stops watching as listeners come and go and the page shows or hides. */
  _listenersChanged() {
    let count = this._listenerCount;
    for (const port of this.#ports.values()) count += port._listenerCount;
    const hidden = typeof document !== 'undefined' && document.visibilityState === 'hidden';
    const want = count > 0 && !hidden;
    if (want === this.#watching) return;
    this.#watching = want;
    if (want) {
      this.#tick(++this.#generation);
    } else {
      clearTimeout(this.#timer);
      this.#timer = null;
      if (!this.#scanning && this.#control) {
        this.#control.close();
        this.#control = null;
      }
    }
  }

  async #tick(generation) {
    this.#timer = null;
    try {
      await this.#scan();
    } catch {
      // The bridge is away; try again next time.
    }
    if (this.#watching && generation === this.#generation) {
      this.#timer = setTimeout(() => this.#tick(generation), this.#scanIntervalMs);
    }
  }
}
defineHandlers(Serial.prototype);

/**
 * Makes a Serial for a bridge on another port or host, or with an
 * application chooser.
 * @param {object} [options]
 * @param {number} [options.port=5999] The bridge's TCP port on 127.0.0.1.
 * @param {string} [options.host="127.0.0.1"]
 * @param {Function} [options.chooser] See {@link Serial#chooser}.
 * @param {number} [options.scanIntervalMs=1000] How often ports are compared while someone listens for connect/disconnect.
 * @param {number} [options.connectTimeoutMs] How long reaching the bridge may take.
 * @param {string} [options.storageKey] The localStorage entry that remembers chosen ports.
 * @returns {Serial}
 */
export function createSerial(options = {}) {
  return new Serial(INTERNAL, options);
}

/** The drop-in for navigator.serial, for a bridge on the default port. */
export const serial = createSerial();
