// A stand-in for the bridge that speaks /control.ws (scan_com_ports) and
// /serial.ws (open, bytes both ways with readWindow/credit flow control,
// signals, drain, discard, line errors, close 4001 on a lost device, close
// 1009 on a message over 16 MiB), with a scripted device behind each port. It lets the Web Serial module be tested before, and
// apart from, the real serial channel, and it watches the page keep to the
// protocol: it records every credit beyond what was sent as a violation.
import crypto from 'node:crypto';
import net from 'node:net';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

/** The bridge's limit on one message. */
const MAX_MESSAGE = 16 * 1024 * 1024;

function frame(opcode, payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  let head;
  if (body.length < 126) head = Buffer.from([0x80 | opcode, body.length]);
  else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([head, body]);
}

function closeFrame(code, reason = '') {
  const body = Buffer.alloc(2 + Buffer.byteLength(reason));
  body.writeUInt16BE(code, 0);
  body.write(reason, 2);
  return frame(0x8, body);
}

/** One port's device: what the page sent it, and what it sends back. */
class Device {
  constructor(com) {
    this.com = com;
    /** Echo every byte the page sends. */
    this.echo = false;
    /** Bytes the device has to send and the page has not been sent yet. */
    this.pending = [];
    this.received = [];
    this.receivedBytes = 0;
    this.inputs = { clearToSend: false, dataCarrierDetect: false, dataSetReady: false, ringIndicator: false };
    this.outputs = {};
    /** Make the next opens fail as the system would: e.g. "Permission denied". */
    this.refuseOpen = null;
    /** Another program holds the port. */
    this.busy = false;
    this.session = null;
    this.opens = [];
    this.closes = 0;
    /** What the page did to this device, in order: "open", "drain", "discard", "close". */
    this.log = [];
    /** A device that takes no bytes: drains wait until a discard (or forever). */
    this.stalled = false;
    /** Once open, the bridge stops reading the page, as one whose device is far behind does. */
    this.readsStalled = false;
  }
  /** Device output towards the page. */
  send(bytes) {
    this.pending.push(Buffer.from(bytes));
    this.session?.pump();
  }
  /** A line error at this place of the device's output. */
  lineError(error) {
    this.pending.push({ lineError: error });
    this.session?.pump();
  }
  get pendingBytes() {
    return this.pending.reduce((n, b) => n + (b.length ?? 0), 0);
  }
  receivedData() {
    return Buffer.concat(this.received);
  }
  /** The device goes away, as an unplugged adapter does. */
  hangUp() {
    this.session?.lose('port lost: Input/output error');
  }
}

/**
 * Starts the stand-in on a free port of 127.0.0.1 with `ports` (records as
 * scan_com_ports reports them).
 */
export function startFakeSerialBridge(initialPorts = []) {
  let ports = initialPorts.map((p) => ({ ...p }));
  const devices = new Map();
  const device = (com) => {
    if (!devices.has(com)) devices.set(com, new Device(com));
    return devices.get(com);
  };
  const sockets = new Set();
  const stats = { scans: 0, violations: [], largestMessage: 0 };
  /** Serial connections that get no answer to their handshake. */
  const stall = { serialHandshake: false };

  function serve(socket, path) {
    let session = null;
    let fragments = [];
    let fragmentOpcode = 0;
    const send = (opcode, data) => {
      if (!socket.destroyed) socket.write(frame(opcode, data));
    };
    const reply = (request, fields) => send(0x1, JSON.stringify({ cmd: request.cmd, id: request.id, ...fields }));
    const fail = (request, code, message) => reply(request, { status: 'error', code, message });

    function onControl(request) {
      if (request.cmd === 'get_version') return reply(request, { status: 'ok', version: '1.0.1', audio: false });
      if (request.cmd !== 'scan_com_ports') return fail(request, 'UNKNOWN_COMMAND', `Unrecognized cmd: ${request.cmd}`);
      stats.scans++;
      const vid = (request.vid ?? '').toLowerCase();
      const pid = (request.pid ?? '').toLowerCase();
      const list = ports.filter((p) => !vid || (p.vid === vid && (!pid || p.pid === pid)));
      reply(request, { status: 'ok', ports: list });
    }

    function openSession(request) {
      const bad = (field) => fail(request, 'INVALID_ARGS', `open: bad or missing "${field}"`);
      const r = { dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none', ...request };
      if (typeof r.com !== 'string') return bad('com');
      if (!Number.isInteger(r.baudRate) || r.baudRate <= 0) return bad('baudRate');
      if (![7, 8].includes(r.dataBits)) return bad('dataBits');
      if (![1, 2].includes(r.stopBits)) return bad('stopBits');
      if (!['none', 'even', 'odd'].includes(r.parity)) return bad('parity');
      if (!['none', 'hardware'].includes(r.flowControl)) return bad('flowControl');
      if (r.readWindow !== undefined && !(Number.isInteger(r.readWindow) && r.readWindow > 0)) return bad('readWindow');
      if (!ports.some((p) => p.com === r.com)) return fail(request, 'PORT_NOT_FOUND', `Unknown port: ${r.com}`);
      const dev = device(r.com);
      if (dev.busy || dev.session) return fail(request, 'PORT_BUSY', `Port busy: ${r.com}`);
      if (dev.refuseOpen) return fail(request, 'OPEN_FAILED', dev.refuseOpen);
      dev.opens.push(request);
      dev.log.push('open');
      session = {
        device: dev,
        window: r.readWindow,
        sent: 0,
        credited: 0,
        maxInFlight: 0,
        heldDrains: [],
        pump() {
          while (dev.pending.length && !socket.destroyed) {
            if (dev.pending[0].lineError) {
              send(0x1, JSON.stringify({ event: 'line_error', error: dev.pending.shift().lineError }));
              continue;
            }
            const room = this.window === undefined ? Infinity : this.window - (this.sent - this.credited);
            if (room <= 0) return;
            const head = dev.pending[0];
            const n = Math.min(head.length, room, 16384);
            send(0x2, head.subarray(0, n));
            if (n === head.length) dev.pending.shift();
            else dev.pending[0] = head.subarray(n);
            this.sent += n;
            this.maxInFlight = Math.max(this.maxInFlight, this.sent - this.credited);
          }
        },
        lose(reason) {
          socket.end(closeFrame(4001, reason));
          release();
        },
      };
      dev.session = session;
      dev.lastSession = session;
      reply(request, { status: 'ok' });
      if (dev.readsStalled) socket.pause();
      session.pump();
    }

    function release() {
      if (session && session.device.session === session) {
        session.device.session = null;
        session.device.closes++;
        session.device.log.push('close');
      }
    }

    function onSerialText(request) {
      if (request.cmd === 'open') return session ? fail(request, 'INVALID_ARGS', 'already open') : openSession(request);
      if (!session) return fail(request, 'NOT_OPEN', 'open the port first');
      switch (request.cmd) {
        case 'credit':
          if (!Number.isInteger(request.bytes) || request.bytes <= 0) {
            stats.violations.push(`credit of ${request.bytes}`);
            return;
          }
          session.credited += request.bytes;
          if (session.credited > session.sent) {
            stats.violations.push(`credited ${session.credited} of ${session.sent} bytes sent`);
          }
          session.pump();
          return;
        case 'set_signals':
          for (const name of ['dataTerminalReady', 'requestToSend', 'break']) {
            if (name in request) {
              if (typeof request[name] !== 'boolean') return fail(request, 'INVALID_ARGS', `${name} must be a boolean`);
              session.device.outputs[name] = request[name];
            }
          }
          return reply(request, { status: 'ok' });
        case 'get_signals':
          return reply(request, { status: 'ok', ...session.device.inputs });
        case 'drain':
          session.device.log.push('drain');
          if (session.device.stalled) {
            session.heldDrains.push(request);
            return;
          }
          return reply(request, { status: 'ok' });
        case 'discard': {
          for (const name of ['toDevice', 'fromDevice']) {
            if (name in request && typeof request[name] !== 'boolean') return fail(request, 'INVALID_ARGS', `${name} must be a boolean`);
          }
          session.device.log.push('discard');
          for (const held of session.heldDrains.splice(0)) fail(held, 'DISCARDED', 'the bytes it waited for were discarded');
          if (request.fromDevice === true) session.device.pending = [];
          return reply(request, { status: 'ok' });
        }
        default:
          return fail(request, 'UNKNOWN_COMMAND', `Unrecognized cmd: ${request.cmd}`);
      }
    }

    function onBinary(data) {
      if (!session) {
        send(0x1, JSON.stringify({ status: 'error', code: 'NOT_OPEN', message: 'open the port first' }));
        return;
      }
      const dev = session.device;
      dev.received.push(data);
      dev.receivedBytes += data.length;
      if (dev.echo) dev.send(data);
    }

    function onMessage(opcode, data) {
      stats.largestMessage = Math.max(stats.largestMessage, data.length);
      if (data.length > MAX_MESSAGE) {
        socket.end(closeFrame(1009, 'message too big'));
        release();
        return;
      }
      if (opcode === 0x2) return onBinary(data);
      let request;
      try {
        request = JSON.parse(data.toString('utf8'));
      } catch {
        send(0x1, JSON.stringify({ status: 'error', code: 'BAD_JSON', message: 'unparsable' }));
        return;
      }
      if (path === '/control.ws') onControl(request);
      else onSerialText(request);
    }

    const read = (buffer) => {
      while (buffer.length >= 2) {
        const fin = (buffer[0] & 0x80) !== 0;
        const opcode = buffer[0] & 0x0f;
        let len = buffer[1] & 0x7f;
        let offset = 2;
        if (len === 126) {
          if (buffer.length < 4) break;
          len = buffer.readUInt16BE(2);
          offset = 4;
        } else if (len === 127) {
          if (buffer.length < 10) break;
          len = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        if (buffer.length < offset + 4 + len) break;
        const mask = buffer.subarray(offset, offset + 4);
        const data = Buffer.from(buffer.subarray(offset + 4, offset + 4 + len));
        for (let i = 0; i < data.length; i++) data[i] ^= mask[i & 3];
        buffer = buffer.subarray(offset + 4 + len);
        if (opcode === 0x8) {
          // The page closed: the port is released before the answer, as the bridge does.
          release();
          socket.end(frame(0x8, data.subarray(0, 2)));
          return Buffer.alloc(0);
        }
        if (opcode === 0x9) {
          send(0xa, data);
          continue;
        }
        if (opcode === 0xa) continue;
        if (opcode !== 0) {
          fragmentOpcode = opcode;
          fragments = [];
        }
        fragments.push(data);
        if (fin) onMessage(fragmentOpcode, Buffer.concat(fragments));
      }
      return buffer;
    };
    // A dropped connection releases its port too.
    return { read, dropped: release };
  }

  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    let buffer = Buffer.alloc(0);
    let connection = null;
    socket.on('close', () => {
      sockets.delete(socket);
      connection?.dropped();
    });
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!connection) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString('latin1');
        buffer = buffer.subarray(end + 4);
        const target = /^GET (\S+) HTTP/.exec(head)?.[1] ?? '';
        const url = new URL(target, 'http://x');
        if (!['/control.ws', '/serial.ws'].includes(url.pathname) || !url.searchParams.get('session')) {
          socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
          return;
        }
        if (url.pathname === '/serial.ws' && stall.serialHandshake) {
          connection = { read: () => Buffer.alloc(0), dropped() {} };
          return;
        }
        const key = /^sec-websocket-key:\s*(.+)$/im.exec(head)?.[1].trim() ?? '';
        const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
        socket.write(
          `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
        );
        connection = serve(socket, url.pathname);
      }
      buffer = connection.read(buffer);
    });
  });

  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        stats,
        stall,
        device,
        get ports() {
          return ports;
        },
        addPort(record) {
          ports = [...ports, { ...record }];
        },
        removePort(com) {
          ports = ports.filter((p) => p.com !== com);
        },
        close() {
          for (const s of sockets) s.destroy();
          return new Promise((r) => server.close(r));
        },
      }),
    );
  });
}

/** A port record as scan_com_ports reports it. */
export function usbPort(com, vid, pid, extra = {}) {
  return {
    com,
    friendlyName: com.split('/').pop(),
    hardwareId: '',
    interface: 0,
    manufacturer: null,
    pid,
    product: null,
    serialNumber: null,
    vid,
    ...extra,
  };
}
