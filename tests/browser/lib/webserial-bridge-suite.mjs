// The Web Serial module's browser tests against the real bridge, with
// pty-backed ports that the bridge lists and opens as it would USB serial
// adapters (./fake-serial-devices.mjs plays the devices). The bodies are
// those of the stand-in suite (./webserial-bodies.mjs); what only a
// scripted bridge shows (exact bytes in flight, refusals, signals a pty
// lacks) stays in ./webserial-suite.mjs.
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import { BLANK_PAGE, startHttpServer, waitFor } from './harness.mjs';
import { pattern, startSerialDevices } from './fake-serial-devices.mjs';
import * as bodies from './webserial-bodies.mjs';

// What the bridge reads from the fake sysfs for every port.
const FTDI = { usbVendorId: 0x0403, usbProductId: 0x6001 };
const USB0 = '/dev/ttyUSB0';
const USB1 = '/dev/ttyUSB1';
const USB2 = '/dev/ttyUSB2';

// What a pseudo-terminal and the bridge's read may hold beyond the page's
// buffer before the device can write no more: the kernel's pty buffer
// (64 KiB of tty buffer plus the line discipline's 4 KiB) and one read of
// the bridge, with room to spare. Far less than the 256 KiB sent.
const KERNEL_SLACK = 128 * 1024;

/**
 * Defines the suite for one engine, in the form of ./webserial-suite.mjs:
 * `engine.launch()` resolves to `{newDriver(), close()}`.
 */
export function webSerialBridgeSuite(engine) {
  let web;
  let browser;
  let devices;
  let driver;
  let arg;

  before(async () => {
    web = await startHttpServer();
    browser = await engine.launch();
  });

  // The server must close even when the browser's does not, or it keeps
  // the test process (and the browser lock) alive.
  after(async () => {
    try {
      await browser?.close();
    } finally {
      await web?.close();
    }
  });

  // Each test gets a fresh bridge and fresh devices: two listed ports and
  // a third that appears only when plugged.
  beforeEach(async () => {
    devices = await startSerialDevices({ ports: 2, unplugged: 1 });
    driver = await browser.newDriver();
    await driver.goto(`http://localhost:${web.port}${BLANK_PAGE}`);
    await driver.run(async () => localStorage.clear());
    arg = { moduleUrl: '/rigvane-serial.js', clientUrl: '/rigvane-client.js', bridgePort: devices.port, path: USB0 };
  });

  afterEach(async () => {
    await driver?.close();
    await devices?.stop();
  });

  describe(`Web Serial module on the real bridge in ${engine.name}`, () => {
    it('carries 256 KiB both ways unchanged through a pty echo, opened through requestPort with an application chooser', async () => {
      await devices.command('echo 0');
      const size = 256 * 1024 + 13;
      const r = await driver.run(bodies.echoTransfer, { ...arg, size, bufferSize: 16384, filters: [{ usbVendorId: 0x0403 }] });
      assert.deepEqual(r.offered, [{ path: USB0, ...FTDI }, { path: USB1, ...FTDI }]);
      assert.deepEqual(r.info, FTDI);
      assert.equal(r.got.n, size);
      assert.equal(r.got.crc, r.sentCrc, 'page to device and back');
      await waitFor('the close record', () => devices.log.includes(`serial port closed (session=`));
      assert.match(devices.log, new RegExp(`com=${USB0}.*${size}`), 'the bridge counted every byte');
    });

    it('keeps a pausing reader\'s bytes within its buffer: the device stalls, and nothing is lost once it reads', async () => {
      const bufferSize = 4096;
      const total = 256 * 1024;
      await driver.run(bodies.pauseOpen, { ...arg, bufferSize });
      const from = devices.lines.length;
      await devices.command(`send 0 ${total} 99`);
      // The page reads nothing: the bridge takes one buffer for it and
      // stops reading the port, so the device soon cannot write.
      const stalled = await devices.waitLine(/^(stalled|sent) 0 /, from);
      const [, kind, got] = /^(\w+) 0 (\d+)$/.exec(stalled);
      assert.equal(kind, 'stalled', 'the device wrote everything into a page that read nothing');
      const window = Math.max(bufferSize, bodies.MIN_READ_WINDOW);
      assert.ok(Number(got) <= window + KERNEL_SLACK, `the device wrote ${got} bytes before it stalled`);

      const all = await driver.run(bodies.pauseRead, { bytes: total, close: true });
      await devices.waitLine(/^sent 0 /, from);
      assert.equal(all.read, total);
      assert.equal(all.crc, zlib.crc32(pattern(total, 99)));
    });

    // A pseudo-terminal has no modem lines: Linux refuses TIOCMGET/TIOCMBIS
    // on it, so the page gets NetworkError, and the port stays usable. Break
    // is a line condition the pty does take.
    const signalCases = [
      [{ dataTerminalReady: true, requestToSend: false }, 'NetworkError'],
      [{ break: true }, undefined],
      [{ break: false }, undefined],
    ];
    it('drives signals as far as a pty allows and reports the rest as NetworkError', async () => {
      for (const [set, wanted] of signalCases) {
        const r = await driver.run(bodies.signals, { ...arg, set });
        assert.equal(r.set.error?.name, wanted, `setSignals(${JSON.stringify(set)}): ${r.set.error?.message}`);
        if (r.set.error) assert.equal(r.set.error.dom, true);
        assert.equal(r.get.error?.name, 'NetworkError', 'getSignals');
        assert.match(r.get.error.message, /control signals/);
      }
    });

    it('refuses to close while a stream is locked, closes after the writes reach the device, and reopens', async () => {
      const running = driver.run(bodies.closeAndReopen, arg);
      const received = Buffer.from((await devices.command('read 0 11')).split(' ')[2] ?? '', 'hex');
      assert.equal(received.toString(), 'hello again');
      await waitFor('the second open', () => devices.count('serial port opened') === 2);
      await devices.command('type 0 ok');
      const r = await running;
      assert.equal(r.whileLocked.error.name, 'TypeError');
      assert.equal(r.readerOnly.error?.name, 'TypeError', 'close with only the readable locked');
      assert.equal(r.writerOnly.error?.name, 'TypeError', 'close with only the writable locked');
      assert.deepEqual(r.closed, { readable: null, writable: null });
      assert.equal(r.reopenedRead, 'ok');
      assert.match(devices.log, /serial port opened \(session=[^)]*19200/);
    });

    // A hang-up alone leaves the adapter listed, so a later scan may
    // announce the port again; a pulled cable takes it off the listing.
    const losses = [
      ['hangs up', 'hangup', 0, undefined],
      ['is unplugged', 'unplug', 1, false],
    ];
    it('errors the streams with NetworkError and fires disconnect when the device hangs up or is unplugged', async () => {
      for (const [label, command, index, connected] of losses) {
        const lossArg = { ...arg, path: `/dev/ttyUSB${index}` };
        assert.equal(await driver.run(bodies.lossOpen, lossArg), true);
        await devices.command(`${command} ${index}`);
        const r = await driver.run(bodies.lossResult, lossArg);
        assert.equal(r.read.error?.name, 'NetworkError', label);
        assert.match(r.read.error.message, /port lost: /, label);
        assert.equal(r.write.error?.name, 'NetworkError', label);
        assert.deepEqual(r.events, ['port disconnect target=true', 'serial disconnect target=true'], label);
        assert.deepEqual(
          { ...r.state, connected: connected === undefined ? undefined : r.state.connected },
          { connected, readable: null, writable: null },
          label,
        );
        assert.equal(r.close.error, undefined, `close after the loss: ${label}`);
      }
    });

    it('fires disconnect when the chosen device is unplugged and connect when it appears again under another path', async () => {
      await driver.run(bodies.changesListen, { ...arg, scanIntervalMs: 100 });
      const events = () => driver.run(bodies.changesEvents);
      await devices.command('unplug 0');
      await waitFor('disconnect', async () => (await events()).length === 1);
      // The same USB device (serial number A0) comes back as ttyUSB2.
      await devices.command('plug 2 A0');
      await waitFor('connect', async () => (await events()).length === 2);
      assert.deepEqual(await events(), [
        { type: 'disconnect', same: true, info: FTDI, connected: false },
        { type: 'connect', same: true, info: FTDI, connected: true },
      ]);
      // And it opens there, as the bridge now lists it.
      await devices.command('echo 2');
      const r = await driver.run(async (a, h) => {
        const port = window.__t.port;
        await port.open({ baudRate: 9600 });
        const writer = port.writable.getWriter();
        const reader = port.readable.getReader();
        await writer.write(new TextEncoder().encode('back'));
        const got = await h.readBytes(reader, 4);
        writer.releaseLock();
        reader.releaseLock();
        await port.close();
        return got.head;
      }, arg);
      assert.equal(Buffer.from(r).toString(), 'back');
      assert.match(devices.log, new RegExp(`serial port opened \\(session=[^)]*com=${USB2}`));
    });

    it('offers its own dialog of the listed ports that works from the keyboard', async () => {
      const shown = await driver.run(bodies.dialogOpen, { ...arg, filters: [] });
      assert.equal(shown.modal, true);
      assert.equal(shown.focused, 'radio');
      assert.deepEqual(shown.options.map((o) => o.label), [
        `${USB0}FT232R USB UART · FTDI · serial number A0`,
        `${USB1}FT232R USB UART · FTDI · serial number A1`,
      ]);
      await driver.press('ArrowDown');
      await driver.press('Enter');
      assert.deepEqual(await driver.run(bodies.dialogResult), { result: { info: FTDI }, dialogsLeft: 0 });
      const remembered = await driver.run(bodies.remembered, arg);
      assert.deepEqual(remembered.infos, [FTDI]);

      await driver.run(bodies.dialogOpen, { ...arg, filters: [{ usbVendorId: 0x0403 }] });
      await driver.press('Escape');
      assert.deepEqual(await driver.run(bodies.dialogResult), { result: { error: 'NotFoundError' }, dialogsLeft: 0 });
    });
  });
}
