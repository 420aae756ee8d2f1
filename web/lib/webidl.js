// Argument conversions as WebIDL makes them, so that bad arguments fail the
// way they do in a browser's own Web Serial.

/** Web Serial's default bufferSize. */
export const DEFAULT_BUFFER_SIZE = 255;

/** Larger buffers are refused with a TypeError, as Chromium does. */
export const MAX_BUFFER_SIZE = 16 * 1024 * 1024;

/** [EnforceRange] unsigned long (or octet with max 255). */
export function enforceRange(value, name, max) {
  const x = Number(value);
  if (!Number.isFinite(x)) throw new TypeError(`${name} must be a finite number`);
  const i = Math.trunc(x) + 0;
  if (i < 0 || i > max) throw new TypeError(`${name} is outside the range 0 to ${max}`);
  return i;
}

/** unsigned short, wrapping as WebIDL does. */
export function unsignedShort(value) {
  const x = Number(value);
  if (!Number.isFinite(x)) return 0;
  return ((Math.trunc(x) % 65536) + 65536) % 65536;
}

export function enumValue(value, name, allowed, fallback) {
  if (value === undefined) return fallback;
  const s = String(value);
  if (!allowed.includes(s)) {
    throw new TypeError(`${name} must be one of ${allowed.map((a) => `"${a}"`).join(', ')}`);
  }
  return s;
}

export function dictionary(value, name) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object' && typeof value !== 'function') {
    throw new TypeError(`${name} must be an object`);
  }
  return value;
}

/** SerialOptions with Web Serial's defaults, and the checks open() makes before anything else. */
export function serialOptions(options) {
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

/** The value checks open() makes once the port's state allows opening. */
export function checkSerialOptions(o) {
  if (o.dataBits !== 7 && o.dataBits !== 8) throw new TypeError('dataBits must be 7 or 8');
  if (o.stopBits !== 1 && o.stopBits !== 2) throw new TypeError('stopBits must be 1 or 2');
  if (o.baudRate === 0) throw new TypeError('baudRate must be greater than zero');
  if (o.bufferSize === 0) throw new TypeError('bufferSize must be greater than zero');
  if (o.bufferSize > MAX_BUFFER_SIZE) throw new TypeError(`bufferSize must be at most ${MAX_BUFFER_SIZE}`);
}

/** SerialPortRequestOptions' filters. */
export function requestFilters(options) {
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

/** SerialOutputSignals as the bridge's set_signals fields; null when none is given. */
export function outputSignals(signals) {
  const s = dictionary(signals, 'SerialOutputSignals');
  const out = {};
  for (const name of ['break', 'dataTerminalReady', 'requestToSend']) {
    if (s[name] !== undefined) out[name] = Boolean(s[name]);
  }
  return Object.keys(out).length ? out : null;
}

/** A BufferSource as bytes, or null for anything else. */
export function byteView(chunk) {
  if (ArrayBuffer.isView(chunk)) return new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  const tag = Object.prototype.toString.call(chunk);
  if (tag === '[object ArrayBuffer]' || tag === '[object SharedArrayBuffer]') return new Uint8Array(chunk);
  return null;
}
