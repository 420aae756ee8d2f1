// Types of rigvane-client.js: the bridge's own protocol (port listing and
// version), for pages that want more than Web Serial shows.

export declare const DEFAULT_PORT: number;
export declare const DEFAULT_TIMEOUT_MS: number;
export declare const DEFAULT_CONNECT_TIMEOUT_MS: number;

export declare const ErrorCodes: {
  readonly NOT_REACHABLE: 'NOT_REACHABLE';
  readonly TIMEOUT: 'TIMEOUT';
  readonly CONNECTION_CLOSED: 'CONNECTION_CLOSED';
  readonly NOT_CONNECTED: 'NOT_CONNECTED';
  readonly BAD_REPLY: 'BAD_REPLY';
};

export declare class RigvaneBridgeError extends Error {
  constructor(code: string, message: string, reply?: object);
  /** One of ErrorCodes, or the code of the bridge's error reply (e.g. "PORT_BUSY"). */
  code: string;
  reply: object | undefined;
}

/** A port as the bridge lists it. */
export interface ComPort {
  com: string;
  friendlyName: string;
  hardwareId: string;
  interface: number | null;
  manufacturer: string | null;
  /** Four lower-case hex digits. */
  pid: string | null;
  product: string | null;
  serialNumber: string | null;
  /** Four lower-case hex digits. */
  vid: string | null;
}

export interface VersionInfo {
  version: string;
  audio: boolean;
}

export interface ConnectOptions {
  port?: number;
  host?: string;
  /** Default time a request may wait for its reply; 0 waits forever. */
  timeoutMs?: number;
  /** Time the connection may take to open; 0 waits forever. */
  connectTimeoutMs?: number;
}

export interface PortChange {
  ports: ComPort[];
  added: ComPort[];
  removed: ComPort[];
}

export declare class RigvaneBridge extends EventTarget {
  static connect(options?: ConnectOptions): Promise<RigvaneBridge>;
  private constructor();
  /** The address that answered: ws://... or wss://... */
  url: string;
  readonly connected: boolean;
  request(cmd: string, params?: object, options?: { timeoutMs?: number }): Promise<Record<string, unknown>>;
  getVersion(options?: { timeoutMs?: number }): Promise<VersionInfo>;
  scanComPorts(filter?: { vid?: string; pid?: string; timeoutMs?: number }): Promise<ComPort[]>;
  watchComPorts(callback: (change: PortChange) => void, options?: { intervalMs?: number; vid?: string; pid?: string }): () => void;
  close(): void;
}
