// One open port's connection to the bridge (/serial.ws): the open handshake,
// commands answered in order, the port's bytes both ways, and the credit
// that lets the bridge send more only as the page takes what it was sent.
import { freshSession, sleep } from './wire.js';

/** How long the bridge may take to open a port. */
const OPEN_TIMEOUT_MS = 30000;

/** How long a closing connection may take to be answered before it is given up. */
const CLOSE_WAIT_MS = 5000;

/**
 * The most one binary message carries to the bridge. The bridge closes the
 * connection on a message over 16 MiB; Web Serial has no limit on a write,
 * so larger writes go in pieces.
 */
export const MAX_WRITE_MESSAGE = 1024 * 1024;

/** How long an abort waits for the bridge to confirm the discard. */
const DISCARD_WAIT_MS = 2000;

/** Waits `ms`, or less when `signal` aborts meanwhile. */
function pause(ms, signal) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener('abort', done, { once: true });
  });
}

/** An error of the serial channel: a bridge error reply or a connection that ended. */
export class ChannelError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

export function unreachable(detail) {
  return new DOMException(
    `RigvaneBridge is not reachable or does not allow this page (${detail}). ` +
      'Check that the bridge is running on this machine.',
    'NetworkError',
  );
}

/**
 * The serial socket. Made by {@link SerialChannel.open}; `onData(bytes)` gets
 * the port's bytes, `onLineError(kind)` the bridge's line errors in their
 * place among them, `onEnd({code, reason})` an end the page did not ask for.
 */
export class SerialChannel {
  #socket;
  #replies = [];
  #nextId = 1;
  #closing = false;
  #received = 0;
  #credited = 0;
  #handlers;

  constructor(socket, handlers) {
    this.#socket = socket;
    this.#handlers = handlers;
  }

  /**
   * Connects to `url` and opens the port with `command` (the bridge's open
   * request). Rejects with a NetworkError DOMException.
   */
  static async open(url, command, handlers, connectTimeoutMs) {
    const socket = await connect(url, connectTimeoutMs);
    const channel = new SerialChannel(socket, handlers);
    channel.#listen();
    let timer = null;
    try {
      await Promise.race([
        channel.request(command),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`no answer within ${OPEN_TIMEOUT_MS} ms`)), OPEN_TIMEOUT_MS);
        }),
      ]);
    } catch (e) {
      await channel.close();
      const why = e.code ? `${e.code}: ${e.message}` : e.message;
      throw new DOMException(`Failed to open serial port ${command.com} (${why}).`, 'NetworkError');
    } finally {
      clearTimeout(timer);
    }
    return channel;
  }

  #listen() {
    const socket = this.#socket;
    socket.addEventListener('message', (event) => this.#onMessage(event));
    socket.addEventListener('close', (event) => this.#onClose(event));
  }

  get connected() {
    return this.#socket.readyState === WebSocket.OPEN;
  }

  /** Bytes of the port received so far. */
  get received() {
    return this.#received;
  }

  /** Bytes the socket has not sent yet. */
  get bufferedAmount() {
    return this.#socket.bufferedAmount;
  }

  #onMessage(event) {
    if (typeof event.data !== 'string') {
      const bytes = new Uint8Array(event.data);
      if (bytes.byteLength === 0) return;
      this.#received += bytes.byteLength;
      this.#handlers.onData(bytes);
      return;
    }
    let reply;
    try {
      reply = JSON.parse(event.data);
    } catch {
      reply = { status: 'error', code: 'BAD_REPLY', message: 'unreadable reply from the bridge' };
    }
    // Line errors are no replies: they stand at their place among the bytes.
    if (reply && typeof reply === 'object' && reply.event === 'line_error' && !('cmd' in reply)) {
      this.#handlers.onLineError(String(reply.error));
      return;
    }
    // Replies come in the order of their requests.
    const entry = this.#replies.shift();
    if (!entry) return;
    if (reply?.status === 'ok') entry.resolve(reply);
    else {
      entry.reject(
        new ChannelError(
          typeof reply?.code === 'string' ? reply.code : 'BAD_REPLY',
          typeof reply?.message === 'string' ? reply.message : 'the bridge reported an error',
        ),
      );
    }
  }

  #onClose(event) {
    for (const entry of this.#replies.splice(0)) {
      entry.reject(new ChannelError('CONNECTION_CLOSED', `connection closed, code ${event.code}`));
    }
    if (!this.#closing) this.#handlers.onEnd({ code: event.code, reason: event.reason });
  }

  /** Sends one command; resolves with its ok reply. */
  request(command) {
    const socket = this.#socket;
    if (socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(new DOMException('The port is not connected to RigvaneBridge.', 'NetworkError'));
    }
    return new Promise((resolve, reject) => {
      this.#replies.push({ resolve, reject });
      socket.send(JSON.stringify({ ...command, id: this.#nextId++ }));
    });
  }

  /**
   * Grants the bridge what the page has consumed of the bytes received, in
   * total; `batch` is how many owed bytes are worth a message unless
   * everything received has been consumed.
   */
  grant(consumed, batch) {
    if (this.#socket.readyState !== WebSocket.OPEN) return;
    const owed = consumed - this.#credited;
    if (owed <= 0) return;
    if (owed < batch && consumed !== this.#received) return;
    this.#credited += owed;
    this.#socket.send(JSON.stringify({ cmd: 'credit', bytes: owed }));
  }

  /**
   * Sends bytes to the device and resolves once the socket holds at most
   * `limit` unsent bytes, or rejects with the reason as soon as `signal`
   * aborts. A WebSocket has no event for its send buffer emptying, so it
   * looks again after a short while, less often the longer it takes.
   */
  async write(view, limit, signal) {
    const socket = this.#socket;
    for (let offset = 0; offset < view.byteLength || offset === 0; offset += MAX_WRITE_MESSAGE) {
      if (signal?.aborted) throw signal.reason;
      if (socket.readyState !== WebSocket.OPEN) {
        throw new DOMException('The port is not connected to RigvaneBridge.', 'NetworkError');
      }
      if (view.byteLength > 0) socket.send(view.subarray(offset, offset + MAX_WRITE_MESSAGE));
      let wait = 1;
      while (socket.bufferedAmount > limit) {
        if (socket.readyState !== WebSocket.OPEN) throw new DOMException('The device has been lost.', 'NetworkError');
        await pause(wait, signal);
        if (signal?.aborted) throw signal.reason;
        wait = Math.min(wait * 2, 20);
      }
      if (view.byteLength === 0) break;
    }
  }

  /**
   * Has the bridge drop what it still holds for the device and flush the
   * port's output queue; resolves once it did, or after a short while.
   */
  async discard() {
    if (this.#socket.readyState !== WebSocket.OPEN) return;
    await Promise.race([this.request({ cmd: 'discard', toDevice: true }).catch(() => {}), sleep(DISCARD_WAIT_MS)]);
  }

  /**
   * Closes the connection and waits for the bridge's answer: it releases the
   * port before it answers, so the page can reopen it at once.
   */
  async close() {
    const socket = this.#socket;
    if (socket.readyState === WebSocket.CLOSED) return;
    this.#closing = true;
    const closed = new Promise((resolve) => socket.addEventListener('close', resolve, { once: true }));
    socket.close(1000);
    await Promise.race([closed, sleep(CLOSE_WAIT_MS)]);
  }
}

function connect(url, timeoutMs) {
  return new Promise((resolve, reject) => {
    let socket;
    try {
      socket = new WebSocket(`${url}?session=${freshSession()}`);
    } catch (e) {
      reject(unreachable(e.message));
      return;
    }
    socket.binaryType = 'arraybuffer';
    let timer = null;
    const settle = () => {
      clearTimeout(timer);
      socket.removeEventListener('open', onOpen);
      socket.removeEventListener('error', onFail);
      socket.removeEventListener('close', onFail);
    };
    const onOpen = () => {
      settle();
      resolve(socket);
    };
    const onFail = (event) => {
      settle();
      reject(unreachable(event.type === 'close' ? `connection closed, code ${event.code}` : 'connection failed'));
    };
    socket.addEventListener('open', onOpen);
    socket.addEventListener('error', onFail);
    socket.addEventListener('close', onFail);
    // A handshake the other side never answers would leave open() waiting.
    if (timeoutMs > 0) {
      timer = setTimeout(() => {
        settle();
        socket.close();
        reject(unreachable(`no answer within ${timeoutMs} ms`));
      }, timeoutMs);
    }
  });
}
