// The Serial object's view of the machine's ports: scans through the control
// channel, one at a time, and scans on a timer while someone listens for
// connect/disconnect and the page is shown. A page that only asks now and
// then keeps no connection open between its questions.
import { RigvaneBridge } from '../rigvane-client.js';
import { poll } from './wire.js';

export class PortScanner {
  #host;
  #port;
  #connectTimeoutMs;
  #intervalMs;
  #onScan;
  #control = null;
  #connecting = null;
  #scanning = null;
  #stopPolling = null;
  #serialUrl;

  /**
   * @param {{host: string, port: number, connectTimeoutMs?: number, intervalMs: number,
   *   onScan: (records: object[]) => void}} options `onScan` gets every scan's list.
   */
  constructor({ host, port, connectTimeoutMs, intervalMs, onScan }) {
    this.#host = host;
    this.#port = port;
    this.#connectTimeoutMs = connectTimeoutMs;
    this.#intervalMs = intervalMs;
    this.#onScan = onScan;
    this.#serialUrl = `ws://${host}:${port}/serial.ws`;
  }

  /** Where ports are opened: next to the control channel that answered (ws:// or wss://). */
  get serialUrl() {
    return this.#serialUrl;
  }

  get watching() {
    return this.#stopPolling !== null;
  }

  async #bridge() {
    if (this.#control?.connected) return this.#control;
    if (!this.#connecting) {
      this.#connecting = RigvaneBridge.connect({
        host: this.#host,
        port: this.#port,
        ...(this.#connectTimeoutMs !== undefined ? { connectTimeoutMs: this.#connectTimeoutMs } : {}),
      }).finally(() => {
        this.#connecting = null;
      });
    }
    const bridge = await this.#connecting;
    this.#control = bridge;
    if (typeof bridge.url === 'string' && bridge.url.endsWith('/control.ws')) {
      this.#serialUrl = bridge.url.replace(/\/control\.ws$/, '/serial.ws');
    }
    return bridge;
  }

  /** Lists the ports now; scans asked for while one runs share it. */
  scan() {
    if (!this.#scanning) {
      this.#scanning = (async () => {
        try {
          const bridge = await this.#bridge();
          const records = await bridge.scanComPorts();
          this.#onScan(records);
          return records;
        } finally {
          this.#scanning = null;
          if (!this.watching) this.#disconnect();
        }
      })();
    }
    return this.#scanning;
  }

  #disconnect() {
    if (this.#control) {
      this.#control.close();
      this.#control = null;
    }
  }

  /** Starts or stops scanning on the timer. */
  watch(want) {
    if (want === this.watching) return;
    if (want) {
      this.#stopPolling = poll(() => this.scan(), this.#intervalMs);
    } else {
      this.#stopPolling();
      this.#stopPolling = null;
      if (!this.#scanning) this.#disconnect();
    }
  }
}
