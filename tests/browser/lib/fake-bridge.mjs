// A stand-in bridge that misbehaves on purpose, for the client's answers to
// things the real bridge never does: a request left unanswered or answered
// late, an unreadable reply, or the connection dropped while a request
// waits. It speaks just enough WebSocket for one browser: unfragmented
// frames, text only.
import crypto from 'node:crypto';
import net from 'node:net';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const body = Buffer.from(payload);
  if (body.length >= 65536) throw new Error('fake bridge only sends frames below 64 KiB');
  if (body.length < 126) return Buffer.concat([Buffer.from([0x80 | opcode, body.length]), body]);
  const head = Buffer.from([0x80 | opcode, 126, 0, 0]);
  head.writeUInt16BE(body.length, 2);
  return Buffer.concat([head, body]);
}

/**
 * Starts a fake bridge on a free port of 127.0.0.1. `onRequest(request,
 * send, drop, connection)` decides what happens to each parsed request:
 * `send` takes a reply object, or a string to send as it is; `connection`
 * is an object of its own per connection, for state it keeps.
 */
export function startFakeBridge(onRequest) {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    const connection = {};
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString('latin1');
        buffer = buffer.subarray(end + 4);
        const key = /^sec-websocket-key:\s*(.+)$/im.exec(head)?.[1].trim() ?? '';
        const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
        socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
        upgraded = true;
      }
      // Browser frames are masked; lengths here stay below 64 KiB.
      while (buffer.length >= 2) {
        const opcode = buffer[0] & 0x0f;
        let len = buffer[1] & 0x7f;
        let offset = 2;
        if (len === 126) {
          if (buffer.length < 4) return;
          len = buffer.readUInt16BE(2);
          offset = 4;
        }
        if (buffer.length < offset + 4 + len) return;
        const mask = buffer.subarray(offset, offset + 4);
        const data = Buffer.from(buffer.subarray(offset + 4, offset + 4 + len));
        for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
        buffer = buffer.subarray(offset + 4 + len);
        if (opcode === 0x8) {
          socket.end(frame(0x8, data.subarray(0, 2)));
          return;
        }
        if (opcode === 0x1) {
          onRequest(
            JSON.parse(data.toString('utf8')),
            (reply) => socket.write(frame(0x1, typeof reply === 'string' ? reply : JSON.stringify(reply))),
            () => socket.destroy(),
            connection,
          );
        }
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        close() {
          for (const s of sockets) s.destroy();
          return new Promise((r) => server.close(r));
        },
      }),
    );
  });
}
