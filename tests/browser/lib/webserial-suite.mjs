// The Web Serial module's browser tests (web/rigvane-serial.js and the
// example page's terminal) against a stand-in bridge with scripted devices,
// for any engine. The test bodies run in the page (./webserial-bodies.mjs);
// this suite starts the pieces, plays the device side and judges what the
// bodies return.
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import { BLANK_PAGE, freePort, startHttpServer, waitFor } from './harness.mjs';
import { startFakeSerialBridge, usbPort } from './fake-serial-bridge.mjs';
import * as bodies from './webserial-bodies.mjs';

const CH340 = usbPort('/dev/ttyUSB0', '1a86', '7523', {
  manufacturer: 'QinHeng Electronics',
  product: 'USB Serial',
  serialNumber: 'A50285BI',
});
const UNO = usbPort('/dev/ttyACM0', '2341', '0043', {
  manufacturer: 'Arduino (www.arduino.cc)',
  product: 'Arduino Uno',
  serialNumber: '95530343',
});
const ONBOARD = usbPort('/dev/ttyS0', null, null, { interface: null, friendlyName: 'ttyS0' });

/**
 * Defines the suite for one engine. `engine.launch()` resolves to a browser
 * with `newDriver()` (a page driver with goto(url), run(body, arg),
 * press(key) and close(); see ./page-driver.mjs) and `close()`.
 * @param {{name: string, launch: () => Promise<{newDriver: Function, close: Function}>}} engine
 */
export function webSerialSuite(engine) {
  let fake;
  let web;
  let browser;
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

  // Each test gets a fresh stand-in (fresh devices) and a fresh page with
  // nothing remembered.
  beforeEach(async () => {
    fake = await startFakeSerialBridge([CH340, UNO, ONBOARD]);
    driver = await browser.newDriver();
    await driver.goto(`http://localhost:${web.port}${BLANK_PAGE}`);
    await driver.run(async () => localStorage.clear());
    arg = { moduleUrl: '/rigvane-serial.js', clientUrl: '/rigvane-client.js', bridgePort: fake.port, path: CH340.com };
  });

  afterEach(async () => {
    await driver.close();
    assert.deepEqual(fake.stats.violations, [], 'the page broke the flow control protocol');
    await fake.close();
  });

  describe(`Web Serial module in ${engine.name}`, () => {
    it('has every member of Serial and SerialPort with the same kind as Web Serial', async () => {
      const r = await driver.run(bodies.conformance, { ...arg, idl: bodies.WEB_SERIAL_IDL });
      for (const [iface, members] of Object.entries(bodies.WEB_SERIAL_IDL)) {
        assert.deepEqual(r[iface].ours, members, `${iface} of ours`);
        // Where the engine has its own Web Serial, the table must describe it too.
        if (r[iface].native) {
          for (const [name, kind] of Object.entries(r[iface].native)) {
            if (kind !== 'missing') assert.equal(kind, members[name], `${iface}.${name} of the engine`);
          }
          assert.deepEqual(r[iface].nativeOnly, [], `${iface} members the engine has and the table lacks`);
        }
      }
      assert.deepEqual(r.handlers, { kept: true, cleared: true, initial: true });
      assert.equal(r.eventTargets, true);
      assert.equal(r.illegalConstructor, true);
    });

    it('fails bad arguments and wrong states with the errors Web Serial uses', async () => {
      const r = await driver.run(bodies.argumentErrors, arg);
      const expected = {
        'open while open': ['InvalidStateError', true],
        'setSignals while closed': ['InvalidStateError', true],
        'getSignals while closed': ['InvalidStateError', true],
        'close while closed': ['InvalidStateError', true],
        'open after forget': ['InvalidStateError', true],
        'requestPort cancelled': ['NotFoundError', true],
        'requestPort Bluetooth filter': ['NotFoundError', true],
      };
      for (const [label, name, dom] of r) {
        const [wantName, wantDom] = expected[label] ?? ['TypeError', false];
        assert.deepEqual([name, dom], [wantName, wantDom], label);
      }
      const ran = new Set(r.map(([label]) => label));
      for (const label of Object.keys(expected)) assert.ok(ran.has(label), `${label} ran`);
    });

    it('opens with Web Serial\'s defaults and offers at least its buffer size as the read window', async () => {
      const r = await driver.run(bodies.openWithDefaults, arg);
      assert.deepEqual(r, { readable: true, writable: true, afterClose: { readable: null, writable: null } });
      const open = fake.device(CH340.com).opens[0];
      assert.deepEqual(
        { ...open, id: undefined },
        {
          cmd: 'open', id: undefined, com: CH340.com, baudRate: 9600, dataBits: 8, stopBits: 1,
          parity: 'none', flowControl: 'none', readWindow: bodies.MIN_READ_WINDOW,
        },
      );
    });

    const refusals = [
      ['another program holds the port', (d) => (d.busy = true), /PORT_BUSY/],
      ['the system refuses', (d) => (d.refuseOpen = 'Permission denied'), /OPEN_FAILED: Permission denied/],
      ['the port is no longer listed', () => fake.removePort(CH340.com), /PORT_NOT_FOUND/],
      // Linux gives the lowest free ttyUSBn to the next adapter: the same path, another device.
      ['another device now has its path', () => {
        fake.removePort(CH340.com);
        fake.addPort({ ...CH340, serialNumber: 'B0000001' });
      }, /PORT_NOT_FOUND/],
    ];
    for (const [label, arrange, message] of refusals) {
      it(`rejects open with NetworkError when ${label}`, async () => {
        await driver.run(bodies.refusedChoose, arg);
        arrange(fake.device(CH340.com));
        const r = await driver.run(bodies.refusedOpen);
        assert.equal(r.error.name, 'NetworkError');
        assert.equal(r.error.dom, true);
        assert.match(r.error.message, message);
        assert.equal(r.readable, null);
        assert.equal(fake.device(CH340.com).opens.length, 0, 'a device was opened');
      });
    }

    it('rejects requestPort with NetworkError and finds no ports when the bridge is not running', async () => {
      const r = await driver.run(bodies.unreachable, { ...arg, bridgePort: await freePort() });
      assert.equal(r.requestPort.error.name, 'NetworkError');
      assert.match(r.requestPort.error.message, /RigvaneBridge is not reachable/);
      assert.deepEqual(r.getPorts, []);
    });

    it('carries a large transfer both ways unchanged, opened through requestPort with an application chooser', async () => {
      const dev = fake.device(CH340.com);
      dev.echo = true;
      const size = (1 << 20) + 13;
      const r = await driver.run(bodies.echoTransfer, { ...arg, size, bufferSize: 16384, filters: [{ usbVendorId: 0x1a86 }, { usbVendorId: 0x2341, usbProductId: 0x0043 }] });
      // Only the ports the filters match were offered, with their ids as numbers.
      assert.deepEqual(r.offered, [
        { path: CH340.com, usbVendorId: 0x1a86, usbProductId: 0x7523 },
        { path: UNO.com, usbVendorId: 0x2341, usbProductId: 0x0043 },
      ]);
      assert.deepEqual(r.info, { usbVendorId: 0x1a86, usbProductId: 0x7523 });
      assert.equal(dev.receivedBytes, size);
      assert.equal(zlib.crc32(dev.receivedData()), r.sentCrc, 'page to device');
      assert.equal(r.got.n, size);
      assert.equal(r.got.crc, r.sentCrc, 'device to page');
      assert.ok(dev.lastSession.maxInFlight <= bodies.MIN_READ_WINDOW, `in flight ${dev.lastSession.maxInFlight}`);
    });

    // Web Serial's bufferSize bounds a buffer, not the rate: the module asks
    // for a larger window, and never grants credit for bytes the page has not read.
    for (const bufferSize of [1000, 100000]) {
      it(`keeps what the bridge has in flight within the read window while the reader pauses, and loses nothing (bufferSize ${bufferSize})`, async () => {
        const dev = fake.device(CH340.com);
        const window = Math.max(bufferSize, bodies.MIN_READ_WINDOW);
        const data = Buffer.from(Array.from({ length: 3 * window + 17 }, (_, i) => (i * 7 + (i >> 8)) & 0xff));
        dev.send(data);
        await driver.run(bodies.pauseOpen, { ...arg, bufferSize });
        assert.equal(dev.opens[0].readWindow, window);
        const session = dev.lastSession;
        // The reader reads nothing: the bridge may send one window and no more.
        await waitFor('one window sent', () => session.sent >= window);
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(session.sent, window);
        assert.equal(session.credited, 0);

        // Reading some grants about that much again, never more than was read.
        const some = await driver.run(bodies.pauseRead, { bytes: window + 3000 });
        await new Promise((r) => setTimeout(r, 300));
        assert.ok(session.credited <= some.read, `credited ${session.credited} after reading ${some.read}`);
        assert.ok(session.sent - some.read <= window, `sent ${session.sent} after reading ${some.read}`);

        const all = await driver.run(bodies.pauseRead, { bytes: data.length - some.read, close: true });
        assert.equal(all.read, data.length);
        assert.equal(all.crc, zlib.crc32(data));
        assert.ok(session.maxInFlight <= window, `in flight ${session.maxInFlight}`);
      });
    }

    it('drives DTR, RTS and break and reads CTS, DCD, DSR and RI', async () => {
      const dev = fake.device(CH340.com);
      const cases = [
        [{ dataTerminalReady: true, requestToSend: false }, { clearToSend: true, dataCarrierDetect: false, dataSetReady: true, ringIndicator: false }],
        [{ requestToSend: true, break: true }, { clearToSend: false, dataCarrierDetect: true, dataSetReady: false, ringIndicator: true }],
      ];
      for (const [set, inputs] of cases) {
        dev.inputs = inputs;
        dev.outputs = {};
        const got = await driver.run(bodies.signals, { ...arg, set });
        assert.equal(got.set.error, undefined, 'setSignals');
        assert.deepEqual(got.get, { value: inputs });
        assert.deepEqual(dev.outputs, set);
      }
    });

    it('refuses to close while a stream is locked, closes after the writes, and reopens', async () => {
      const dev = fake.device(CH340.com);
      const reopened = waitFor('the second open', () => dev.opens.length === 2).then(() => dev.send(Buffer.from('ok')));
      const r = await driver.run(bodies.closeAndReopen, arg);
      await reopened;
      assert.equal(r.whileLocked.error.name, 'TypeError');
      assert.equal(r.readerOnly.error?.name, 'TypeError', 'close with only the readable locked');
      assert.equal(r.writerOnly.error?.name, 'TypeError', 'close with only the writable locked');
      assert.deepEqual(r.closed, { readable: null, writable: null });
      assert.equal(dev.receivedData().toString(), 'hello again');
      assert.equal(r.reopenedRead, 'ok');
      assert.deepEqual(dev.opens.map((o) => o.baudRate), [9600, 19200]);
      // Each close first waits until the bridge has handed every byte to the device.
      assert.deepEqual(dev.log, ['open', 'drain', 'close', 'open', 'drain', 'close']);
    });

    it('errors the streams with NetworkError and fires disconnect when the device is lost', async () => {
      const dev = fake.device(CH340.com);
      assert.equal(await driver.run(bodies.lossOpen, arg), true);
      // Unplugged: gone from the listing as the connection drops.
      fake.removePort(CH340.com);
      dev.hangUp();
      const r = await driver.run(bodies.lossResult, arg);
      assert.equal(r.read.error.name, 'NetworkError');
      assert.match(r.read.error.message, /port lost: Input\/output error/);
      assert.equal(r.write.error.name, 'NetworkError');
      assert.deepEqual(r.events, ['port disconnect target=true', 'serial disconnect target=true']);
      assert.deepEqual(r.state, { connected: false, readable: null, writable: null });
      assert.equal(r.close.error, undefined, 'close after the loss');
    });

    it('fires connect and disconnect for a chosen port as it comes and goes, and watches only while listened to and shown', async () => {
      await driver.run(bodies.changesListen, { ...arg, scanIntervalMs: 50 });
      const events = () => driver.run(bodies.changesEvents);
      const scansAfter = (n) => waitFor(`${n} more scans`, ((start) => () => fake.stats.scans >= start + n)(fake.stats.scans));

      // A port this page was never given comes and goes unannounced.
      fake.removePort(UNO.com);
      await scansAfter(2);
      fake.addPort(UNO);
      await scansAfter(2);
      assert.deepEqual(await events(), []);

      fake.removePort(CH340.com);
      await waitFor('disconnect', async () => (await events()).length === 1);
      fake.addPort(CH340);
      await waitFor('connect', async () => (await events()).length === 2);
      const info = { usbVendorId: 0x1a86, usbProductId: 0x7523 };
      assert.deepEqual(await events(), [
        { type: 'disconnect', same: true, info, connected: false },
        { type: 'connect', same: true, info, connected: true },
      ]);

      // A port listener that sets cancelBubble keeps the event from the Serial object.
      await driver.run(bodies.changesStopBubble);
      fake.removePort(CH340.com);
      await waitFor('the port\'s disconnect', async () => (await driver.run(bodies.changesPortEvents)).length === 1);
      await scansAfter(2);
      assert.equal((await events()).length, 2, 'the stopped event reached the Serial object');

      // Hidden: no scans. Shown again: scans resume. No listener: no scans.
      await driver.run(bodies.changesVisibility, { state: 'hidden' });
      let quiet = fake.stats.scans;
      await new Promise((r) => setTimeout(r, 400));
      assert.ok(fake.stats.scans <= quiet + 1, `${fake.stats.scans - quiet} scans while hidden`);
      await driver.run(bodies.changesVisibility, { state: 'visible' });
      await scansAfter(3);
      await driver.run(bodies.changesVisibility, { state: 'visible', stop: true });
      quiet = fake.stats.scans;
      await new Promise((r) => setTimeout(r, 400));
      assert.ok(fake.stats.scans <= quiet + 1, `${fake.stats.scans - quiet} scans with no listener`);
    });

    it('remembers chosen ports for this site and returns them from getPorts while attached', async () => {
      await driver.run(bodies.openWithDefaults, arg);
      // Another page of the same site.
      await driver.goto(`http://localhost:${web.port}${BLANK_PAGE}`);
      assert.deepEqual(await driver.run(bodies.remembered, arg), {
        infos: [{ usbVendorId: 0x1a86, usbProductId: 0x7523 }],
        sameObjects: true,
      });
      // A USB device with a serial number is the same device under another path.
      fake.removePort(CH340.com);
      fake.addPort({ ...CH340, com: '/dev/ttyUSB3' });
      assert.deepEqual((await driver.run(bodies.remembered, arg)).infos, [{ usbVendorId: 0x1a86, usbProductId: 0x7523 }]);
      fake.removePort('/dev/ttyUSB3');
      assert.deepEqual((await driver.run(bodies.remembered, arg)).infos, []);
    });

    it('offers its own dialog that works from the keyboard', async () => {
      const shown = await driver.run(bodies.dialogOpen, { ...arg, filters: [] });
      assert.equal(shown.modal, true);
      assert.match(shown.title, /wants to connect to a serial port/);
      assert.equal(shown.focused, 'radio');
      assert.deepEqual(shown.options.map((o) => o.checked), [true, false, false]);
      assert.equal(shown.options[0].label, `${CH340.com}USB Serial · QinHeng Electronics · serial number A50285BI`);
      assert.equal(shown.options[1].label, `${UNO.com}Arduino Uno · Arduino (www.arduino.cc) · serial number 95530343`);
      assert.equal(shown.options[2].label, ONBOARD.com);
      await driver.press('ArrowDown');
      await driver.press('Enter');
      assert.deepEqual(await driver.run(bodies.dialogResult), {
        result: { info: { usbVendorId: 0x2341, usbProductId: 0x0043 } },
        dialogsLeft: 0,
      });

      await driver.run(bodies.dialogOpen, { ...arg, filters: [{ usbVendorId: 0x1a86 }] });
      await driver.press('Escape');
      assert.deepEqual(await driver.run(bodies.dialogResult), { result: { error: 'NotFoundError' }, dialogsLeft: 0 });
    });

    it('reads through a BYOB reader into the page\'s buffers', async () => {
      const dev = fake.device(CH340.com);
      dev.send(Buffer.from('abcdefghijklmno'));
      const r = await driver.run(bodies.byobRead, arg);
      assert.deepEqual(r, {
        isBYOB: true,
        reads: ['abcd', 'efghijkl', 'mn', 'o'],
        offset: 2,
        types: ['Uint8Array', 'Uint16Array'],
        detached: true,
        done: [false, false, false, false],
      });
    });

    it('reports line errors after the bytes before them, then reads on from a new readable', async () => {
      const dev = fake.device(CH340.com);
      const kinds = [['parity', 'ParityError'], ['framing', 'FramingError'], ['break', 'BreakError'], ['overrun', 'BufferOverrunError']];
      for (const [i, [kind]] of kinds.entries()) {
        dev.send(Buffer.from(`before ${i}`));
        dev.lineError(kind);
      }
      dev.send(Buffer.from('after'));
      const r = await driver.run(bodies.lineErrors, { ...arg, rounds: kinds.length + 1, lastLength: 5 });
      assert.deepEqual(r, {
        rounds: [
          ...kinds.map(([, name], i) => ({ fresh: true, text: `before ${i}`, error: name })),
          { fresh: true, text: 'after', error: null },
        ],
        open: true,
      });
    });

    it('offers the ports a filter names, by vendor and product', async () => {
      const cases = [
        [[{ usbVendorId: 0x2341, usbProductId: 0x0043 }], [UNO.com]],
        [[{ usbVendorId: 0x2341, usbProductId: 0x0042 }], []],
        [[{ usbVendorId: 0x1a86 }], [CH340.com]],
        [[{ usbVendorId: 0x1a86, usbProductId: 0x7523 }, { usbVendorId: 0x2341 }], [CH340.com, UNO.com]],
        [[], [CH340.com, UNO.com, ONBOARD.com]],
      ];
      const got = await driver.run(bodies.offered, { ...arg, cases: cases.map(([filters]) => filters) });
      cases.forEach(([filters, want], i) => assert.deepEqual(got[i], want, JSON.stringify(filters)));
    });

    it('discards what an aborted writable still holds, so close() and a reopen do not wait for the device', async () => {
      const dev = fake.device(CH340.com);
      dev.stalled = true;
      const r = await driver.run(bodies.abortThenClose, arg);
      assert.deepEqual(r.abort, { value: undefined }, 'abort');
      assert.deepEqual(r.close, { value: undefined }, 'close');
      assert.deepEqual(r.reopen, { value: undefined }, 'reopen');
      assert.deepEqual(dev.log.slice(0, 3), ['open', 'discard', 'close']);
    });

    it('ends a write that waits for the socket as soon as the writer aborts, with the abort reason', async () => {
      fake.device(CH340.com).readsStalled = true;
      const r = await driver.run(bodies.abortWaitingWrite, { ...arg, size: 12 << 20 });
      assert.deepEqual(r.abort, { value: undefined }, 'abort');
      assert.equal(r.write.pending, undefined, 'the write still waits');
      assert.equal(r.sameReason, true, JSON.stringify(r.write));
    });

    it('splits a write larger than the bridge takes in one message', async () => {
      const dev = fake.device(CH340.com);
      const size = (17 << 20) + 5;
      const r = await driver.run(bodies.bigWrite, { ...arg, size });
      assert.deepEqual([r.write, r.closed], [{ value: undefined }, { value: undefined }]);
      assert.equal(dev.receivedBytes, size);
      assert.equal(zlib.crc32(dev.receivedData()), r.crc);
      assert.ok(fake.stats.largestMessage <= 1 << 20, `a message of ${fake.stats.largestMessage} bytes`);
    });

    it('rejects open with InvalidStateError when forget() comes first, and keeps nothing open', async () => {
      const dev = fake.device(CH340.com);
      const r = await driver.run(bodies.forgetDuringOpen, arg);
      assert.equal(r.open.error?.name, 'InvalidStateError', JSON.stringify(r.open));
      assert.equal(r.reopen.error?.name, 'InvalidStateError');
      assert.equal(r.readable, null);
      assert.equal(r.remembered, 0);
      await waitFor('the port released', () => dev.session === null);
    });

    it('lets a forget() in one page of the site win over another page that remembered the port', async () => {
      const r = await driver.run(bodies.twoPagesForget, { ...arg, otherPath: UNO.com });
      assert.deepEqual(r, { fresh: [0x2341], other: [0x2341] });
    });

    it('fires connect when a remembered device is plugged in after the page loaded without it', async () => {
      await driver.run(bodies.choosePort, arg);
      fake.removePort(CH340.com);
      await driver.goto(`http://localhost:${web.port}${BLANK_PAGE}`);
      assert.equal(await driver.run(bodies.connectListen, { ...arg, scanIntervalMs: 50 }), 0);
      fake.addPort(CH340);
      await waitFor('connect', async () => (await driver.run(bodies.changesEvents)).length === 1);
      assert.deepEqual(await driver.run(bodies.changesEvents), [
        { type: 'connect', info: { usbVendorId: 0x1a86, usbProductId: 0x7523 }, connected: true },
      ]);
    });

    it('stops scanning for a port once it is forgotten', async () => {
      await driver.run(bodies.forgetListened, { ...arg, scanIntervalMs: 50 });
      const start = fake.stats.scans;
      await waitFor('scanning', () => fake.stats.scans >= start + 2);
      await driver.run(bodies.forgetNow);
      const quiet = fake.stats.scans;
      await new Promise((r) => setTimeout(r, 400));
      assert.ok(fake.stats.scans <= quiet + 1, `${fake.stats.scans - quiet} scans after forget()`);
    });

    it('rejects open with NetworkError when the serial connection is never answered', async () => {
      fake.stall.serialHandshake = true;
      const r = await driver.run(bodies.stalledOpen, { ...arg, connectTimeoutMs: 1000 });
      assert.equal(r.pending, undefined, 'open() still waits');
      assert.equal(r.error?.name, 'NetworkError');
    });
  });

  describe(`watchComPorts of the client module in ${engine.name}`, () => {
    it('reports the first list and then every port that appears or goes', async () => {
      await driver.run(bodies.watchStart, { ...arg, intervalMs: 50 });
      const changes = () => driver.run(bodies.watchChanges);
      await waitFor('the first list', async () => (await changes()).length === 1);
      fake.removePort(UNO.com);
      await waitFor('a removal', async () => (await changes()).length === 2);
      fake.addPort(usbPort('/dev/ttyUSB1', '0403', '6001'));
      await waitFor('an addition', async () => (await changes()).length === 3);
      // Another adapter takes the same path between two scans.
      fake.removePort('/dev/ttyUSB1');
      fake.addPort(usbPort('/dev/ttyUSB1', '1a86', '7523'));
      await waitFor('a replacement', async () => (await changes()).length === 4);
      const all = await driver.run(bodies.watchChanges, { stop: true });
      assert.deepEqual(all, [
        { ports: [CH340.com, UNO.com, ONBOARD.com], added: [CH340.com, UNO.com, ONBOARD.com], removed: [] },
        { ports: [CH340.com, ONBOARD.com], added: [], removed: [UNO.com] },
        { ports: [CH340.com, ONBOARD.com, '/dev/ttyUSB1'], added: ['/dev/ttyUSB1'], removed: [] },
        { ports: [CH340.com, ONBOARD.com, '/dev/ttyUSB1'], added: ['/dev/ttyUSB1'], removed: ['/dev/ttyUSB1'] },
      ]);
    });
  });

  describe(`the example serial terminal in ${engine.name}`, () => {
    it('chooses, opens, shows bytes as text and hex, sends text and hex, drives and shows signals, lists port changes, closes', async () => {
      const dev = fake.device(CH340.com);
      dev.inputs = { clearToSend: true, dataCarrierDetect: false, dataSetReady: true, ringIndicator: false };
      await driver.goto(`http://localhost:${web.port}/terminal.html?port=${fake.port}`);
      await driver.run(bodies.terminalWaitText, { id: 'port-events', text: '3 ports attached' });

      await driver.run(bodies.terminalClick, { id: 'choose' });
      await waitFor('the dialog', () => driver.run(() => document.querySelector('dialog[open]') !== null));
      await driver.press('Enter');
      await driver.run(bodies.terminalWaitText, { id: 'chosen', text: 'USB 1a86:7523' });
      assert.match(await driver.run(bodies.terminalOpen, { speed: 9600 }), /^Open at 9600 baud/);
      assert.equal(dev.opens[0].baudRate, 9600);

      dev.send(Buffer.from('hi\r\n'));
      await driver.run(bodies.terminalWaitText, { id: 'rx-text', text: 'hi' });
      assert.match(await driver.run(bodies.terminalSend, { text: 'AT', mode: 'text', ending: 'crlf' }), /^Sent 4 bytes/);
      assert.match(await driver.run(bodies.terminalSend, { text: 'de ad BE EF', mode: 'hex', ending: 'none' }), /^Sent 4 bytes/);
      assert.match(await driver.run(bodies.terminalSend, { text: 'x', mode: 'hex', ending: 'none' }), /Hex must be pairs/);
      await driver.run(bodies.terminalClick, { id: 'dtr' });
      await waitFor('DTR set', () => dev.outputs.dataTerminalReady === true);
      assert.deepEqual(dev.receivedData(), Buffer.from([...Buffer.from('AT\r\n'), 0xde, 0xad, 0xbe, 0xef]));

      // A port appears whose product name is markup: it shows as text.
      fake.addPort(usbPort('/dev/ttyUSB1', '0403', '6001', { product: '<img src=x onerror=alert(1)>' }));
      await driver.run(bodies.terminalWaitText, { id: 'port-events', text: 'appeared: /dev/ttyUSB1' });
      await waitFor('the signals shown', async () => (await driver.run(bodies.terminalState)).signals.cts === 'true');
      const shown = await driver.run(bodies.terminalState);
      assert.equal(shown.text, 'hi\r\n');
      assert.equal(shown.hex, '68 69 0d 0a');
      assert.deepEqual(shown.signals, { cts: 'true', dsr: 'true', dcd: 'false', ri: 'false' });
      assert.equal(shown.events[0], 'appeared: /dev/ttyUSB1 0403:6001 <img src=x onerror=alert(1)>');
      assert.equal(shown.markup, 0);

      await driver.run(bodies.terminalClick, { id: 'close' });
      await driver.run(bodies.terminalWaitText, { id: 'term-status', text: 'Closed.' });
      assert.equal(dev.closes, 1);
    });
  });
}
