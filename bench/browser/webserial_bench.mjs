// Web Serial's speed in each browser engine: a page that reads as fast as
// it can from a fast device through the Web Serial module with the default
// bufferSize (255, what applications keep), and a page that writes 1 MiB.
// The device is a pty behind the real bridge, played by the device tool of
// the browser tests (it sends as fast as the pty takes, or reads what
// comes). Prints one table row per figure. Root only (the ports live in a
// mount namespace). Run by scripts/bench, with RIGVANE_BRIDGE_BINARY and
// RIGVANE_SERIAL_DEVICES set:
//
//   node bench/browser/webserial_bench.mjs [--rounds N]
import { selectedEngines } from '../../tests/browser/lib/engines.mjs';
import { devicesUnavailable, startSerialDevices } from '../../tests/browser/lib/fake-serial-devices.mjs';
import { startHttpServer, BLANK_PAGE } from '../../tests/browser/lib/harness.mjs';
import { suiteEngine } from '../../tests/browser/lib/page-driver.mjs';

// The device sends more than the page can read in the time allowed; the
// page stops at whichever comes first.
const READ_BYTES = 32 << 20;
const READ_SECONDS = 6;
const WRITE_BYTES = 1 << 20;
// What an application hands write() at a time (e.g. a flasher's blocks).
const WRITE_CHUNK = 16 * 1024;

/** In the page: opens the port with the default options, once. */
async function openPort(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  await port.open({ baudRate: 921600 });
  window.__t = { port };
  return true;
}

/** In the page: reads until `bytes` came or `seconds` passed since the first byte. */
async function readFast(arg) {
  const reader = window.__t.port.readable.getReader();
  let n = 0;
  let first = 0;
  let last = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    last = performance.now();
    if (!first) first = last;
    n += value.byteLength;
    if (n >= arg.bytes || last - first > arg.seconds * 1000) break;
  }
  reader.releaseLock();
  await window.__t.port.close();
  return { bytes: n, ms: last - first };
}

/** In the page: writes `bytes` in `chunk`s, then closes (which waits until the device has them). */
async function writeFast(arg, h) {
  const data = h.pattern(arg.bytes, 7);
  const writer = window.__t.port.writable.getWriter();
  const start = performance.now();
  for (let at = 0; at < data.length; at += arg.chunk) await writer.write(data.subarray(at, at + arg.chunk));
  writer.releaseLock();
  await window.__t.port.close();
  return { bytes: data.length, ms: performance.now() - start };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function row(figure, value) {
  console.log(`| ${figure.padEnd(72)} | ${value.padStart(12)} |`);
}

async function measure(engine, rounds) {
  const web = await startHttpServer();
  const browser = await suiteEngine(engine).launch();
  const reads = [];
  const writes = [];
  try {
    for (let round = 0; round < rounds; round++) {
      const devices = await startSerialDevices({ ports: 1, unplugged: 0 });
      const driver = await browser.newDriver();
      try {
        await driver.goto(`http://localhost:${web.port}${BLANK_PAGE}`);
        await driver.run(async () => localStorage.clear());
        const arg = { moduleUrl: '/rigvane-serial.js', bridgePort: devices.port, path: '/dev/ttyUSB0' };

        await driver.run(openPort, arg);
        await devices.command(`send 0 ${READ_BYTES} 1`);
        const read = await driver.run(readFast, { bytes: READ_BYTES, seconds: READ_SECONDS });
        reads.push(read.bytes / (read.ms / 1000));
        // What the device still had to send goes nowhere now.
        await devices.command('echo 0');

        await driver.run(openPort, arg);
        const drained = devices.command(`read 0 ${WRITE_BYTES}`);
        const write = await driver.run(writeFast, { bytes: WRITE_BYTES, chunk: WRITE_CHUNK });
        const got = (await drained).split(' ')[2] ?? '';
        if (got.length !== WRITE_BYTES * 2) throw new Error(`the device got ${got.length / 2} of ${WRITE_BYTES} bytes`);
        writes.push(write.bytes / (write.ms / 1000));
      } finally {
        await driver.close();
        await devices.stop();
      }
    }
  } finally {
    await browser.close();
    await web.close();
  }
  return { read: median(reads), write: median(writes) };
}

const roundsAt = process.argv.indexOf('--rounds');
const rounds = roundsAt > 0 ? Number(process.argv[roundsAt + 1]) : 3;
const unavailable = devicesUnavailable();
if (unavailable) {
  console.log(`Web Serial figures skipped: ${unavailable}`);
  process.exit(0);
}
console.log(`\nWeb Serial module in the browsers, medians of ${rounds} rounds (MB = 10^6 bytes)`);
row('Figure', 'Value');
for (const engine of selectedEngines()) {
  const { read, write } = await measure(engine, rounds);
  row(`Web Serial in ${engine.name}: page reads a fast pty device, bufferSize 255`, `${(read / 1e6).toFixed(2)} MB/s`);
  row(`Web Serial in ${engine.name}: page writes 1 MiB in 16 KiB writes, close`, `${(write / 1e6).toFixed(2)} MB/s`);
}
