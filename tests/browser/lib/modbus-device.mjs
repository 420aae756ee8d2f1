// A Modbus-RTU slave, played over the device tool's `relay` (see
// ./fake-serial-devices.mjs): it listens on a loopback port, takes the one
// connection the relay makes, and answers the requests addressed to its
// unit id with frames as a real device sends them: read and write coils
// and holding registers; anything else gets exception 1 (illegal
// function); frames with a bad CRC are dropped, as a device on a noisy
// line drops them. It records the requests it answered.
import net from 'node:net';

/** Modbus's CRC-16 (poly 0xA001, start 0xFFFF), sent low byte first. */
export function crc16(bytes) {
  let crc = 0xffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
  }
  return crc;
}

function withCrc(bytes) {
  const crc = crc16(bytes);
  return Buffer.from([...bytes, crc & 0xff, crc >>> 8]);
}

/** How long the request at the start of `buf` is, or 0 while it is incomplete. */
function requestLength(buf) {
  if (buf.length < 2) return 0;
  const fc = buf[1];
  if (fc === 15 || fc === 16) return buf.length >= 7 && buf.length >= 9 + buf[6] ? 9 + buf[6] : 0;
  return buf.length >= 8 ? 8 : 0;
}

/**
 * Starts the slave; resolves to `{port, registers, coils, requests, close()}`.
 * `registers` and `coils` are its memory (65536 of each), open to the test.
 */
export async function startModbusDevice({ unit = 17 } = {}) {
  const registers = new Uint16Array(65536);
  const coils = new Uint8Array(65536);
  const requests = [];
  const sockets = new Set();

  const answer = (req) => {
    const fc = req[1];
    const addr = req.readUInt16BE(2);
    const qty = req.readUInt16BE(4);
    switch (fc) {
      case 1: {
        const out = Buffer.alloc(Math.ceil(qty / 8));
        for (let i = 0; i < qty; i++) if (coils[addr + i]) out[i >> 3] |= 1 << (i & 7);
        return [unit, fc, out.length, ...out];
      }
      case 3: {
        const out = Buffer.alloc(qty * 2);
        for (let i = 0; i < qty; i++) out.writeUInt16BE(registers[addr + i], i * 2);
        return [unit, fc, out.length, ...out];
      }
      case 5:
        coils[addr] = req.readUInt16BE(4) === 0xff00 ? 1 : 0;
        return [...req.subarray(0, 6)];
      case 6:
        registers[addr] = req.readUInt16BE(4);
        return [...req.subarray(0, 6)];
      case 15:
        for (let i = 0; i < qty; i++) coils[addr + i] = (req[7 + (i >> 3)] >> (i & 7)) & 1;
        return [...req.subarray(0, 6)];
      case 16:
        for (let i = 0; i < qty; i++) registers[addr + i] = req.readUInt16BE(7 + i * 2);
        return [...req.subarray(0, 6)];
      default:
        return [unit, fc | 0x80, 1];
    }
  };

  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let buf = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (let n = requestLength(buf); n > 0; n = requestLength(buf)) {
        const req = buf.subarray(0, n);
        buf = buf.subarray(n);
        const body = req.subarray(0, n - 2);
        if (crc16(body) !== req.readUInt16LE(n - 2)) continue;
        if (req[0] !== unit) continue;
        requests.push(req[1]);
        socket.write(withCrc(answer(Buffer.from(req))));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    registers,
    coils,
    requests,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}
