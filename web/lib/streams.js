// The readable and writable streams of one open port over its channel.
// Bytes that come while no readable exists wait for the next one; credit is
// granted only for bytes that have left our hands (read by the page, or
// thrown away by a cancel), so a page that stops reading holds a bounded
// amount.
import { byteView } from './webidl.js';
import { HAS_BYTE_STREAMS, withBYOBReaders } from './byob.js';

/**
 * The least the bridge may send beyond what the page has read. Web Serial's
 * bufferSize (255 by default) bounds a buffer, not the rate: a window that
 * small would allow one window per round trip. The streams queue at most
 * this much, so memory stays bounded whatever the page does.
 */
export const MIN_READ_WINDOW = 64 * 1024;

/** The bridge's line errors as Web Serial's DOMException names. */
const LINE_ERRORS = {
  parity: ['ParityError', 'A parity error was detected.'],
  framing: ['FramingError', 'A framing error was detected.'],
  break: ['BreakError', 'A break condition was detected.'],
  overrun: ['BufferOverrunError', 'The receive buffer overran.'],
};

/** The read window for a bufferSize. */
export function readWindow(bufferSize) {
  return Math.max(bufferSize, MIN_READ_WINDOW);
}

/**
 * A write resolves once the socket holds at most this much unsent data (or
 * bufferSize, if larger): enough to keep a fast port busy without letting a
 * page that writes faster than the device reads grow the browser's memory.
 */
const MIN_WRITE_BACKLOG = 64 * 1024;

export class PortStreams {
  #channel;
  #bufferSize;
  #window;
  #readable = null;
  #rx = null; // the readable's controller
  #writable = null;
  #wx = null; // the writable's controller
  // Bytes (and line errors) that came while no readable took them.
  #backlog = [];
  #backlogBytes = 0;
  // A line error the current readable reports once it has handed over the bytes before it.
  #lineError = null;
  // What last happened to the bytes written: "none", "written" or
  // "discarded" (by an abort), so that close() drains only what stands.
  #outbound = 'none';
  #portClosing = false;

  constructor(channel, bufferSize) {
    this.#channel = channel;
    this.#bufferSize = bufferSize;
    this.#window = readWindow(bufferSize);
  }

  /**
   * The readable now, made afresh when there is none (or the last one
   * ended with a line error). A byte stream where the engine has them.
   */
  get readable() {
    if (this.#readable) return this.#readable;
    let controller = null;
    const source = {
      start: (c) => {
        controller = c;
      },
      pull: () => this.#pulled(),
      cancel: () => {
        // The stream emptied its own queue; those bytes count as read.
        if (this.#readable === stream) {
          this.#readable = null;
          this.#rx = null;
          this.#lineError = null;
        }
        this.#grantCredit();
      },
    };
    const stream = HAS_BYTE_STREAMS
      ? new ReadableStream({ ...source, type: 'bytes' }, { highWaterMark: this.#window })
      : withBYOBReaders(new ReadableStream(source, { highWaterMark: this.#window, size: (chunk) => chunk.byteLength }));
    this.#readable = stream;
    this.#rx = controller;
    // What came while no stream existed goes first, up to a line error.
    const backlog = this.#backlog;
    this.#backlog = [];
    this.#backlogBytes = 0;
    for (const item of backlog) {
      if (this.#lineError) this.#keep(item);
      else if (item instanceof Uint8Array) controller.enqueue(item);
      else this.#lineError = item.error;
    }
    this.#pulled();
    return stream;
  }

  #keep(item) {
    this.#backlog.push(item);
    if (item instanceof Uint8Array) this.#backlogBytes += item.byteLength;
  }

  #queued() {
    return this.#rx ? Math.max(0, this.#window - (this.#rx.desiredSize ?? this.#window)) : 0;
  }

  // The page took bytes: grant them, and report a line error once the
  // bytes before it are gone.
  #pulled() {
    if (this.#lineError && this.#rx && this.#queued() === 0) {
      const error = this.#lineError;
      const controller = this.#rx;
      this.#lineError = null;
      this.#readable = null;
      this.#rx = null;
      controller.error(error);
    }
    this.#grantCredit();
  }

  /** The current readable, if one was made. */
  get currentReadable() {
    return this.#readable;
  }

  get writable() {
    if (this.#writable) return this.#writable;
    const stream = new WritableStream(
      {
        start: (c) => {
          this.#wx = c;
        },
        write: (chunk) => this.#write(chunk),
        close: async () => {
          try {
            await this.#channel.request({ cmd: 'drain' });
          } catch (e) {
            throw new DOMException(`The port could not finish writing: ${e.message}`, 'NetworkError');
          } finally {
            this.#dropWritable(stream);
          }
        },
        abort: async () => {
          this.#dropWritable(stream);
          // Web Serial discards what an aborted writable still holds, rather
          // than waiting for a device that may never take it.
          if (!this.#portClosing) {
            this.#outbound = 'discarded';
            await this.#channel.discard();
          }
        },
      },
      // Chunks that are not bytes still count as one, so that write() can
      // reject them with a TypeError instead of the size failing the stream.
      { highWaterMark: this.#bufferSize, size: (chunk) => byteView(chunk)?.byteLength ?? 1 },
    );
    this.#writable = stream;
    return stream;
  }

  get currentWritable() {
    return this.#writable;
  }

  #dropWritable(stream) {
    if (this.#writable === stream) {
      this.#writable = null;
      this.#wx = null;
    }
  }

  /** The port's bytes from the channel. */
  data(bytes) {
    if (this.#rx && !this.#lineError) {
      this.#rx.enqueue(bytes);
      this.#grantCredit();
    } else {
      this.#keep(bytes);
    }
  }

  /**
   * A line error from the bridge, at its place among the bytes: the bytes
   * before it are read first, then the readable errors with it, and a new
   * readable carries what comes after.
   */
  lineError(kind) {
    const [name, message] = LINE_ERRORS[kind] ?? ['UnknownError', `The bridge reported a line error: ${kind}`];
    const error = new DOMException(message, name);
    if (this.#rx && !this.#lineError) {
      this.#lineError = error;
      this.#pulled();
    } else {
      this.#keep({ error });
    }
  }

  #grantCredit() {
    // Small grants are batched unless the reader has run dry.
    this.#channel.grant(this.#channel.received - this.#backlogBytes - this.#queued(), Math.max(1, this.#window >> 2));
  }

  async #write(chunk) {
    const view = byteView(chunk);
    if (!view) throw new TypeError('Only an ArrayBuffer or an ArrayBufferView can be written to a serial port');
    this.#outbound = 'written';
    await this.#channel.write(view, Math.max(this.#bufferSize, MIN_WRITE_BACKLOG), this.#wx?.signal);
  }

  /**
   * Ends both streams for close(); resolves with whether the bytes written
   * still stand (and so are to be drained) or were discarded by an abort.
   */
  async closeForPort() {
    this.#portClosing = true;
    const readable = this.#readable;
    const writable = this.#writable;
    if (readable) await readable.cancel();
    if (writable) await writable.abort();
    return this.#outbound !== 'discarded';
  }

  /** Errors both streams: the connection has ended. */
  fail(error) {
    if (this.#rx) {
      try {
        this.#rx.error(error);
      } catch {
        // Already closed or errored.
      }
    }
    this.#wx?.error(error);
    this.#readable = null;
    this.#rx = null;
    this.#writable = null;
    this.#wx = null;
    this.#backlog = [];
    this.#backlogBytes = 0;
  }
}
