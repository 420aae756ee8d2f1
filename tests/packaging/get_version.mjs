// Asks a running bridge for its version over a plain WebSocket, the way a
// page would, with nothing but Node's own modules (the installer checks run
// it on machines that have Node but none of the project's npm packages).
//   node get_version.mjs PORT [EXPECTED-VERSION]
// Prints the version; exits 1 with the reason on any failure, and within
// 5 seconds whatever the peer does.
import { createConnection } from 'node:net';
import { randomBytes } from 'node:crypto';

const [port, expected] = process.argv.slice(2);
const fail = (why) => {
  console.error(`get_version on 127.0.0.1:${port}: ${why}`);
  process.exit(1);
};
if (!/^\d+$/.test(port ?? '')) fail('usage: node get_version.mjs PORT [EXPECTED-VERSION]');
setTimeout(() => fail('no answer within 5 s'), 5000).unref();

// One masked text frame: short payloads only, which is all this sends.
function textFrame(text) {
  const payload = Buffer.from(text);
  const mask = randomBytes(4);
  const masked = payload.map((byte, i) => byte ^ mask[i % 4]);
  return Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]);
}

// The first complete unmasked frame in data, or null while it is incomplete.
function readFrame(data) {
  if (data.length < 2) return null;
  let length = data[1] & 0x7f;
  let offset = 2;
  if (length === 126) {
    if (data.length < 4) return null;
    length = data.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    fail('reply frame unexpectedly large');
  }
  if (data.length < offset + length) return null;
  return { opcode: data[0] & 0x0f, payload: data.subarray(offset, offset + length) };
}

const key = randomBytes(16).toString('base64');
const socket = createConnection({ host: '127.0.0.1', port: Number(port) });
socket.on('error', (error) => fail(error.message));
socket.on('close', () => fail('connection closed before the reply'));
socket.on('connect', () => {
  socket.write(
    `GET /control.ws?session=install-check HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\n` +
      'Sec-WebSocket-Version: 13\r\n\r\n',
  );
});

let buffered = Buffer.alloc(0);
let upgraded = false;
socket.on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  if (!upgraded) {
    const end = buffered.indexOf('\r\n\r\n');
    if (end < 0) return;
    const status = buffered.subarray(0, buffered.indexOf('\r\n')).toString();
    if (!/^HTTP\/1\.1 101 /.test(status)) fail(`upgrade refused: ${status}`);
    upgraded = true;
    buffered = buffered.subarray(end + 4);
    socket.write(textFrame('{"cmd":"get_version","id":1}'));
  }
  const frame = readFrame(buffered);
  if (!frame) return;
  if (frame.opcode !== 1) fail(`expected a text frame, got opcode ${frame.opcode}`);
  let reply;
  try {
    reply = JSON.parse(frame.payload.toString());
  } catch {
    fail(`reply is not JSON: ${frame.payload}`);
  }
  if (reply.cmd !== 'get_version' || reply.id !== 1 || reply.status !== 'ok' || typeof reply.version !== 'string') {
    fail(`unexpected reply: ${frame.payload}`);
  }
  if (expected && reply.version !== expected) fail(`version ${reply.version}, expected ${expected}`);
  console.log(reply.version);
  process.exit(0);
});
