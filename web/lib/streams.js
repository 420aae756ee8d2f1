// The readable and writable streams of one open port over its channel.
// Bytes that come while no readable exists wait for the next one; credit is
// granted only for bytes that have left our hands (read by the page, or
// thrown away by a cancel), so a page that stops reading holds a bounded
// amount.
import { byteView } from './webidl.js';

/**
 * A write resolves once the socket holds at most this much unsent data (or
 * bufferSize, if larger): enough to keep a fast port busy without letting a
 * page that writes faster than the device reads grow the browser's memory.
 */
const MIN_WRITE_BACKLOG = 64 * 1024;

export class PortStreams {
  #channel;
  #bufferSize;
  #readable = null;
  #rx = null; // the readable's controller
  #writable = null;
  #wx = null; // the writable's controller
  #backlog = [];
  #backlogBytes = 0;

  constructor(channel, bufferSize) {
    this.#channel = channel;
    this.#bufferSize = bufferSize;
  }

  /** The readable now, made afresh when there is none. */
  get readable() {
    if (this.#readable) return this.#readable;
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
        abort: () => this.#dropWritable(stream),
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
    if (this.#rx) {
      this.#rx.enqueue(bytes);
      this.#grantCredit();
    } else {
      this.#backlog.push(bytes);
      this.#backlogBytes += bytes.byteLength;
    }
  }

  #grantCredit() {
    const queued = this.#rx ? Math.max(0, this.#bufferSize - (this.#rx.desiredSize ?? this.#bufferSize)) : 0;
    // Small grants are batched unless the reader has run dry.
    this.#channel.grant(this.#channel.received - this.#backlogBytes - queued, Math.max(1, this.#bufferSize >> 2));
  }

  async #write(chunk) {
    const view = byteView(chunk);
    if (!view) throw new TypeError('Only an ArrayBuffer or an ArrayBufferView can be written to a serial port');
    await this.#channel.write(view, Math.max(this.#bufferSize, MIN_WRITE_BACKLOG));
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
