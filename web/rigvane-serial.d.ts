// Types of rigvane-serial.js: Web Serial's interface as the browsers'
// own, so that `serial` can stand wherever an application expects
// `navigator.serial` (and is assignable to the `Serial` of the Web Serial
// types applications already use), plus what only this module has: the
// chooser and createSerial's options. Module-scoped: nothing here is
// global, so these names clash with no other declarations of Web Serial.

export type ParityType = 'none' | 'even' | 'odd';
export type FlowControlType = 'none' | 'hardware';

export interface SerialOptions {
  baudRate: number;
  dataBits?: 7 | 8 | undefined;
  stopBits?: 1 | 2 | undefined;
  parity?: ParityType | undefined;
  bufferSize?: number | undefined;
  flowControl?: FlowControlType | undefined;
}

export interface SerialOutputSignals {
  dataTerminalReady?: boolean | undefined;
  requestToSend?: boolean | undefined;
  break?: boolean | undefined;
}

export interface SerialInputSignals {
  dataCarrierDetect: boolean;
  clearToSend: boolean;
  ringIndicator: boolean;
  dataSetReady: boolean;
}

export interface SerialPortInfo {
  usbVendorId?: number | undefined;
  usbProductId?: number | undefined;
  /** Never set: the bridge has no Bluetooth service ports. */
  bluetoothServiceClassId?: number | string | undefined;
}

export interface SerialPortFilter {
  usbVendorId?: number | undefined;
  usbProductId?: number | undefined;
  /** Matches nothing here. */
  bluetoothServiceClassId?: number | string | undefined;
}

export interface SerialPortRequestOptions {
  filters?: SerialPortFilter[] | undefined;
  /** Ignored here. */
  allowedBluetoothServiceClassIds?: Array<number | string> | undefined;
}

/** What a chooser is shown of a port: the bridge's description of it. */
export interface PortChoice {
  readonly path: string;
  readonly friendlyName: string;
  readonly product: string | null;
  readonly manufacturer: string | null;
  readonly serialNumber: string | null;
  readonly usbVendorId: number | undefined;
  readonly usbProductId: number | undefined;
}

/** Picks one of the matching ports, or null to cancel. */
export type Chooser = (ports: readonly PortChoice[]) => PortChoice | null | Promise<PortChoice | null>;

export declare class SerialPort extends EventTarget {
  /** Made by `requestPort()` and `getPorts()` only. */
  private constructor();
  onconnect: ((this: this, ev: Event) => void) | null;
  ondisconnect: ((this: this, ev: Event) => void) | null;
  readonly connected: boolean;
  readonly readable: ReadableStream<Uint8Array> | null;
  readonly writable: WritableStream<Uint8Array> | null;

  open(options: SerialOptions): Promise<void>;
  setSignals(signals?: SerialOutputSignals): Promise<void>;
  getSignals(): Promise<SerialInputSignals>;
  getInfo(): SerialPortInfo;
  close(): Promise<void>;
  forget(): Promise<void>;

  addEventListener(type: 'connect' | 'disconnect', listener: (this: this, ev: Event) => void, useCapture?: boolean): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
  removeEventListener(type: 'connect' | 'disconnect', callback: (this: this, ev: Event) => void, useCapture?: boolean): void;
  removeEventListener(type: string, callback: EventListenerOrEventListenerObject | null, options?: EventListenerOptions | boolean): void;
}

export declare class Serial extends EventTarget {
  /** Made by `createSerial()`; `serial` is the one for the default port. */
  private constructor();
  // `this` in the handlers is any Web Serial object, so that this one fits
  // where a browser's is expected.
  onconnect: ((this: WebSerial, ev: Event) => void) | null;
  ondisconnect: ((this: WebSerial, ev: Event) => void) | null;
  /** The application's chooser; when null, requestPort() shows a dialog in the page. */
  chooser: Chooser | null;

  getPorts(): Promise<SerialPort[]>;
  requestPort(options?: SerialPortRequestOptions): Promise<SerialPort>;

  addEventListener(type: 'connect' | 'disconnect', listener: (this: this, ev: Event) => void, useCapture?: boolean): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
  removeEventListener(type: 'connect' | 'disconnect', callback: (this: this, ev: Event) => void, useCapture?: boolean): void;
  removeEventListener(type: string, callback: EventListenerOrEventListenerObject | null, options?: EventListenerOptions | boolean): void;
}

/** Web Serial's own surface of {@link Serial}: what a browser's navigator.serial has too. */
export type WebSerial = Omit<Serial, 'chooser'>;

export interface CreateSerialOptions {
  /** The bridge's TCP port on 127.0.0.1 (5999). */
  port?: number;
  /** The bridge's host (127.0.0.1, the only one it listens on). */
  host?: string;
  chooser?: Chooser | null;
  /** How often ports are compared while someone listens for connect/disconnect (1000). */
  scanIntervalMs?: number;
  /** How long reaching the bridge may take. */
  connectTimeoutMs?: number;
  /** The localStorage entry that remembers the chosen ports. */
  storageKey?: string;
}

export declare function createSerial(options?: CreateSerialOptions): Serial;

/** The stand-in for navigator.serial, for a bridge on the default port. */
export declare const serial: Serial;
