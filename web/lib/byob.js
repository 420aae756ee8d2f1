// BYOB readers for the port's readable in engines without byte streams
// (WebKitGTK 2.50 has neither ReadableByteStreamController nor
// ReadableStreamBYOBReader). There the readable is a default stream of
// Uint8Arrays whose getReader({mode: 'byob'}) gives a reader that copies
// into the page's buffer, as a byte stream's reader would fill it.

/** Whether this engine makes byte streams. */
export const HAS_BYTE_STREAMS = (() => {
  try {
    new ReadableStream({ type: 'bytes' });
    return typeof ReadableByteStreamController === 'function' && typeof ReadableStreamBYOBReader === 'function';
  } catch {
    return false;
  }
})();

// Our readables, and the bytes a released BYOB reader had taken from one
// and not handed on (they go to the next BYOB reader of that stream).
const readables = new WeakMap();

const defaultGetReader = ReadableStream.prototype.getReader;

function detach(buffer) {
  // A BYOB read takes the page's buffer: the page sees it detached and gets
  // the bytes back in a new one, as with a byte stream.
  return typeof buffer.transfer === 'function' ? buffer.transfer() : buffer;
}

/** A BYOB reader of one of our readables. */
export class SerialBYOBReader {
  #stream;
  #reader;

  constructor(stream) {
    if (!readables.has(stream)) {
      throw new TypeError('Cannot construct a ReadableStreamBYOBReader for a stream that is not a byte stream');
    }
    this.#stream = stream;
    this.#reader = defaultGetReader.call(stream);
  }

  get closed() {
    return this.#reader.closed;
  }

  /** Fills `view` with at least `min` elements (1 by default), as much as is at hand. */
  async read(view, options = {}) {
    if (!ArrayBuffer.isView(view)) throw new TypeError('read() needs an ArrayBufferView');
    if (view.byteLength === 0) throw new TypeError('read() needs a view of at least one byte');
    const size = view.BYTES_PER_ELEMENT ?? 1;
    const min = options.min === undefined ? 1 : Number(options.min);
    if (!(min >= 1) || min * size > view.byteLength) throw new RangeError('options.min is out of range');
    // Read where the view points before its buffer is taken from it.
    const { byteOffset, byteLength } = view;
    const Type = view.constructor;
    const buffer = detach(view.buffer);
    const target = new Uint8Array(buffer, byteOffset, byteLength);
    const need = min * size;
    let filled = 0;
    let done = false;
    while (filled < need) {
      let chunk = readables.get(this.#stream).leftover;
      readables.get(this.#stream).leftover = null;
      if (!chunk) {
        const next = await this.#reader.read();
        if (next.done) {
          done = true;
          break;
        }
        chunk = next.value;
      }
      const n = Math.min(chunk.byteLength, target.byteLength - filled);
      target.set(chunk.subarray(0, n), filled);
      filled += n;
      if (n < chunk.byteLength) readables.get(this.#stream).leftover = chunk.subarray(n);
    }
    // Only whole elements are handed over; a partial one waits for the next read.
    const whole = filled - (filled % size);
    if (whole < filled) {
      const rest = target.slice(whole, filled);
      const kept = readables.get(this.#stream).leftover;
      readables.get(this.#stream).leftover = kept ? concat(rest, kept) : rest;
    }
    const value = Type === DataView ? new DataView(buffer, byteOffset, whole) : new Type(buffer, byteOffset, whole / size);
    return { value, done: done && whole === 0 };
  }

  cancel(reason) {
    return this.#reader.cancel(reason);
  }

  releaseLock() {
    this.#reader.releaseLock();
  }
}

function concat(a, b) {
  const out = new Uint8Array(a.byteLength + b.byteLength);
  out.set(a);
  out.set(b, a.byteLength);
  return out;
}

/** Gives a default stream of Uint8Arrays BYOB readers. */
export function withBYOBReaders(stream) {
  readables.set(stream, { leftover: null });
  Object.defineProperty(stream, 'getReader', {
    configurable: true,
    writable: true,
    value(options) {
      if (options?.mode === 'byob') return new SerialBYOBReader(this);
      return defaultGetReader.call(this, options);
    },
  });
  return stream;
}

// Applications test `reader instanceof ReadableStreamBYOBReader`; where the
// engine has no such global, the name stands for our readers. Constructing
// one for any other stream throws the TypeError an engine throws for a
// stream that is not a byte stream.
if (!HAS_BYTE_STREAMS && typeof globalThis.ReadableStreamBYOBReader === 'undefined') {
  Object.defineProperty(globalThis, 'ReadableStreamBYOBReader', {
    configurable: true,
    writable: true,
    enumerable: false,
    value: SerialBYOBReader,
  });
}
