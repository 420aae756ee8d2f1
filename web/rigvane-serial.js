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
//
// The classes here are the public surface; each job is a module of lib/:
// webidl.js converts arguments, events.js the connect/disconnect events,
// channel.js the serial socket, streams.js the port's streams, watch.js the
// scans, permissions.js the remembered ports, chooser.js the dialog.
import { DEFAULT_CONNECT_TIMEOUT_MS } from './rigvane-client.js';
import { DEFAULT_PORT, deviceKey, hexId } from './lib/wire.js';
import { checkSerialOptions, requestFilters, outputSignals, serialOptions } from './lib/webidl.js';
import { PortEvent, WatchedTarget, defineHandlers, dispatchWatched, listenerCount } from './lib/events.js';
import { SerialChannel, unreachable } from './lib/channel.js';
import { PortStreams, readWindow } from './lib/streams.js';
import { PortScanner } from './lib/watch.js';
import { DEFAULT_STORAGE_KEY, Permissions } from './lib/permissions.js';
import { showChooserDialog } from './lib/chooser.js';

const DEFAULT_SCAN_INTERVAL_MS = 1000;

// Keeps the constructors private, as the browser's own are, and reaches the
// other class's internals without making them part of the interface.
const INTERNAL = Symbol('internal');
const $key = Symbol('key');
const $record = Symbol('record');
const $update = Symbol('update');
const $setConnected = Symbol('setConnected');
const $serialUrl = Symbol('serialUrl');
const $connectTimeoutMs = Symbol('connectTimeoutMs');
const $attached = Symbol('attached');
const $forget = Symbol('forget');
const $portLost = Symbol('portLost');
const $bubble = Symbol('bubble');
const $listenersChanged = Symbol('listenersChanged');

function domError(name, message) {
  return new DOMException(message, name);
}

/**
 * A port's state and the changes it may make. "lost" is open with the
 * connection gone: no streams until close().
 */
const PORT_STATES = {
  closed: ['opening', 'forgotten'],
  opening: ['open', 'closed', 'forgotten'],
  open: ['closing', 'lost', 'forgotten'],
  lost: ['closing', 'forgotten'],
  closing: ['closed', 'forgotten'],
  forgotten: [],
};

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
 * One serial port of this machine, as Web Serial's SerialPort. Obtain ports
 * from {@link Serial#requestPort} or {@link Serial#getPorts}.
 */
export class SerialPort extends WatchedTarget {
  #serial;
  #key;
  #record;
  #connected = true;
  #state = 'closed';
  #channel = null;
  #streams = null;

  /** @private Ports come from Serial.requestPort() and Serial.getPorts(). */
  constructor(token, serial, key, record, connected = true) {
    if (token !== INTERNAL) throw new TypeError('Illegal constructor');
    super(() => serial[$listenersChanged]());
    this.#serial = serial;
    this.#key = key;
    this.#record = record;
    this.#connected = connected;
  }

  #to(next) {
    if (!PORT_STATES[this.#state].includes(next)) {
      throw new Error(`rigvane-serial: a port cannot go from ${this.#state} to ${next}`);
    }
    this.#state = next;
  }

  get [$key]() {
    return this.#key;
  }

  get [$record]() {
    return this.#record;
  }

  /** The bridge's record of the port; its path may change for a USB device that comes back. */
  [$update](record) {
    this.#record = record;
  }

  /** Fires connect or disconnect here and then at the Serial object. */
  [$setConnected](connected) {
    if (this.#connected === connected) return;
    this.#connected = connected;
    const type = connected ? 'connect' : 'disconnect';
    const event = new PortEvent(type, this);
    this[dispatchWatched](event);
    if (!event.stopped) this.#serial[$bubble](new PortEvent(type, this));
  }

  /** True while the port is attached to the machine. */
  get connected() {
    return this.#connected;
  }

  /** The port's ReadableStream of Uint8Arrays while it is open, else null. */
  get readable() {
    return this.#state === 'open' ? this.#streams.readable : null;
  }

  /** The port's WritableStream of BufferSources while it is open, else null. */
  get writable() {
    return this.#state === 'open' ? this.#streams.writable : null;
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
    const o = serialOptions(options);
    if (this.#state === 'forgotten') throw domError('InvalidStateError', 'The port has been forgotten.');
    if (this.#state !== 'closed') throw domError('InvalidStateError', 'The port is already open.');
    checkSerialOptions(o);
    this.#to('opening');
    let channel = null;
    try {
      // The path may belong to another device by now (adapters that come and
      // go share paths): open only the device this port was given for.
      const record = await this.#serial[$attached](this);
      if (this.#state !== 'opening') throw domError('InvalidStateError', 'The port has been forgotten.');
      if (!record) {
        throw domError('NetworkError', `Failed to open serial port ${this.#record.com} (PORT_NOT_FOUND: the device is no longer attached).`);
      }
      this.#record = record;
      channel = await SerialChannel.open(
        this.#serial[$serialUrl],
        {
          cmd: 'open',
          com: record.com,
          baudRate: o.baudRate,
          dataBits: o.dataBits,
          stopBits: o.stopBits,
          parity: o.parity,
          flowControl: o.flowControl,
          // The bridge sends no more than this beyond what the page has read,
          // which bounds what a page that stops reading holds.
          readWindow: readWindow(o.bufferSize),
        },
        {
          onData: (bytes) => this.#streams?.data(bytes),
          onLineError: (kind) => this.#streams?.lineError(kind),
          onEnd: (end) => this.#onEnd(end),
        },
        this.#serial[$connectTimeoutMs],
      );
      // forget() while the bridge was opening it: nothing stays claimed.
      if (this.#state !== 'opening') throw domError('InvalidStateError', 'The port has been forgotten.');
    } catch (e) {
      await channel?.close();
      if (this.#state !== 'opening') throw domError('InvalidStateError', 'The port has been forgotten.');
      this.#to('closed');
      throw e;
    }
    this.#channel = channel;
    this.#streams = new PortStreams(channel, o.bufferSize);
    this.#to('open');
  }

  // The bridge closes with 4001 when the device has gone; any other end is
  // the bridge itself going away. Either way the streams cannot go on.
  #onEnd({ code, reason }) {
    if (this.#state !== 'open') return;
    const lost = code === 4001;
    const why = lost
      ? `The device has been lost${reason ? ` (${reason})` : ''}.`
      : `The connection to RigvaneBridge closed (code ${code}).`;
    this.#streams.fail(domError('NetworkError', why));
    this.#to('lost');
    if (lost) this.#serial[$portLost](this);
  }

  async #request(command) {
    if (!this.#channel) throw domError('NetworkError', 'The port is not connected to RigvaneBridge.');
    return this.#channel.request(command);
  }

  /** Sets DTR, RTS and break; at least one must be given. */
  async setSignals(signals) {
    const fields = outputSignals(signals);
    if (this.#state !== 'open' && this.#state !== 'lost') throw domError('InvalidStateError', 'The port is not open.');
    if (!fields) throw new TypeError('Name at least one of dataTerminalReady, requestToSend, break');
    try {
      await this.#request({ cmd: 'set_signals', ...fields });
    } catch (e) {
      throw domError('NetworkError', `Failed to set the control signals: ${e.message}`);
    }
  }

  /** Reads CTS, DCD, DSR and RI. */
  async getSignals() {
    if (this.#state !== 'open' && this.#state !== 'lost') throw domError('InvalidStateError', 'The port is not open.');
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
    if (this.#state !== 'open' && this.#state !== 'lost') throw domError('InvalidStateError', 'The port is not open.');
    if (this.#streams?.currentReadable?.locked || this.#streams?.currentWritable?.locked) {
      throw new TypeError('Cannot close the port while its readable or writable stream is locked');
    }
    this.#to('closing');
    try {
      // Bytes written still reach the device first, unless the page aborted them.
      const drain = (await this.#streams?.closeForPort()) ?? false;
      if (drain) await this.#request({ cmd: 'drain' }).catch(() => {});
    } finally {
      await this.#release();
      if (this.#state === 'closing') this.#to('closed');
    }
  }

  async #release() {
    const channel = this.#channel;
    this.#channel = null;
    this.#streams = null;
    await channel?.close();
  }

  /** Closes the port if open and drops this site's permission for it. */
  async forget() {
    if (this.#state === 'forgotten') return;
    this.#serial[$forget](this);
    this.#streams?.fail(domError('NetworkError', 'The port has been forgotten.'));
    this.#to('forgotten');
    await this.#release();
  }
}
defineHandlers(SerialPort.prototype);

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

  #ports = new Map(); // device key -> SerialPort
  #present = null; // device key -> record, from the latest scan; null before the first
  #permissions;
  #scanner;
  #connectTimeoutMs;

  /** @private Use the module's `serial` or createSerial(). */
  constructor(token, options = {}) {
    if (token !== INTERNAL) throw new TypeError('Illegal constructor');
    super(() => this[$listenersChanged]());
    this.chooser = options.chooser ?? null;
    this.#permissions = new Permissions(options.storageKey ?? DEFAULT_STORAGE_KEY);
    this.#connectTimeoutMs = options.connectTimeoutMs ?? DEFAULT_CONNECT_TIMEOUT_MS;
    this.#scanner = new PortScanner({
      host: options.host ?? '127.0.0.1',
      port: options.port ?? DEFAULT_PORT,
      connectTimeoutMs: options.connectTimeoutMs,
      intervalMs: options.scanIntervalMs ?? DEFAULT_SCAN_INTERVAL_MS,
      onScan: (records) => this.#applyScan(records),
    });
  }

  get [$serialUrl]() {
    return this.#scanner.serialUrl;
  }

  get [$connectTimeoutMs]() {
    return this.#connectTimeoutMs;
  }

  /**
   * The port's record from a fresh scan, or null when its device is no
   * longer attached. Rejects with NetworkError when the bridge is away.
   */
  async [$attached](port) {
    let records;
    try {
      records = await this.#scanner.scan();
    } catch (e) {
      throw unreachable(e.message);
    }
    return records.find((r) => deviceKey(r) === port[$key]) ?? null;
  }

  /**
   * The ports this site was given before that are attached now. Resolves
   * with an empty list when the bridge is not reachable.
   * @returns {Promise<SerialPort[]>}
   */
  async getPorts() {
    let records;
    try {
      records = await this.#scanner.scan();
    } catch {
      return [];
    }
    return records.filter((r) => this.#permissions.has(deviceKey(r))).map((r) => this.#portFor(r));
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
    const filters = requestFilters(options);
    let records;
    try {
      records = await this.#scanner.scan();
    } catch (e) {
      throw unreachable(e.message);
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
    this.#permissions.grant(deviceKey(record));
    return this.#portFor(record);
  }

  // A port made for a device that has just come is not connected yet, so
  // that its connect event fires.
  #portFor(record, connected = true) {
    const key = deviceKey(record);
    let port = this.#ports.get(key);
    if (port) port[$update](record);
    else {
      port = new SerialPort(INTERNAL, this, key, record, connected);
      this.#ports.set(key, port);
    }
    return port;
  }

  [$forget](port) {
    this.#permissions.revoke(port[$key]);
    this.#ports.delete(port[$key]);
    // Its listeners no longer keep the scans going.
    this[$listenersChanged]();
  }

  // Compares a scan with the one before and tells listeners about the
  // permitted ports that came and went.
  #applyScan(records) {
    const now = new Map(records.map((r) => [deviceKey(r), r]));
    const before = this.#present;
    this.#present = now;
    for (const [key, record] of now) this.#ports.get(key)?.[$update](record);
    if (before === null) {
      for (const [key, port] of this.#ports) if (!now.has(key)) port[$setConnected](false);
      return;
    }
    for (const [key, record] of before) {
      if (!now.has(key) && this.#permissions.has(key)) this.#portFor(record)[$setConnected](false);
    }
    for (const [key, record] of now) {
      if (!before.has(key) && this.#permissions.has(key)) this.#portFor(record, false)[$setConnected](true);
    }
  }

  /** An open port's device went away. */
  [$portLost](port) {
    // Until a scan lists it again, it is gone; that scan fires connect.
    this.#present?.delete(port[$key]);
    port[$setConnected](false);
  }

  [$bubble](event) {
    this[dispatchWatched](event);
  }

  /** Starts or stops watching as listeners come and go. */
  [$listenersChanged]() {
    let count = this[listenerCount];
    for (const port of this.#ports.values()) count += port[listenerCount];
    this.#scanner?.watch(count > 0);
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

