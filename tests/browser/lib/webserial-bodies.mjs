// Engine-neutral bodies of the Web Serial module's browser tests: each runs
// inside the page (see ./page-driver.mjs) and returns plain data that the
// test in Node judges. They take everything they need from `arg` (the
// module's address, the bridge's port, the port paths to use), so the same
// bodies run against the stand-in bridge here and against the real bridge
// with a pty-backed port. They keep state between steps in window.__t.

/**
 * The least read window the module asks the bridge for, whatever the
 * bufferSize: the most a page that stops reading has sent and queued.
 */
export const MIN_READ_WINDOW = 64 * 1024;

/** Helpers every body gets as `h`. Runs in the page. */
export function helpers() {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return {
    /** CRC-32 (as zlib's), continued from `crc`. */
    crc32(bytes, crc = 0) {
      let c = ~crc >>> 0;
      for (let i = 0; i < bytes.length; i++) c = table[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
      return ~c >>> 0;
    },
    /** `n` pseudo-random bytes, the same for the same seed. */
    pattern(n, seed = 12345) {
      const out = new Uint8Array(n);
      let x = seed >>> 0 || 1;
      for (let i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        out[i] = x & 0xff;
      }
      return out;
    },
    async serialFor(arg, options = {}) {
      const m = await import(arg.moduleUrl);
      return { m, serial: m.createSerial({ port: arg.bridgePort, ...options }) };
    },
    /** A chooser that picks the port with this path. */
    choose(path) {
      return (ports) => ports.find((p) => p.path === path) ?? null;
    },
    /** What a promise came to: {value} or {error: {name, message, dom}}. */
    async settle(promise) {
      try {
        return { value: await promise };
      } catch (e) {
        return { error: { name: e.name, message: e.message, dom: e instanceof DOMException } };
      }
    },
    /** Waits at most `ms` for a promise: what it came to, or {pending: true}. */
    async within(promise, ms = 4000) {
      let timer;
      const late = new Promise((resolve) => {
        timer = setTimeout(() => resolve({ pending: true }), ms);
      });
      try {
        return await Promise.race([this.settle(promise), late]);
      } finally {
        clearTimeout(timer);
      }
    },
    async waitFor(what, predicate, ms = 15000) {
      const end = Date.now() + ms;
      for (;;) {
        const v = await predicate();
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    /** Reads until `count` bytes came; returns them with their CRC. */
    async readBytes(reader, count) {
      let n = 0;
      let crc = 0;
      const parts = [];
      while (n < count) {
        const { value, done } = await reader.read();
        if (done) break;
        crc = this.crc32(value, crc);
        n += value.length;
        if (parts.length < 64) parts.push(...value.slice(0, 64));
      }
      return { n, crc, head: parts.slice(0, 64) };
    },
  };
}

/**
 * The interfaces as the W3C Web Serial draft defines them: every member and
 * its kind. Members left out are listed in LEFT_OUT with the reason.
 */
export const WEB_SERIAL_IDL = {
  Serial: {
    onconnect: 'event handler',
    ondisconnect: 'event handler',
    getPorts: 'method',
    requestPort: 'method',
  },
  SerialPort: {
    onconnect: 'event handler',
    ondisconnect: 'event handler',
    connected: 'readonly attribute',
    readable: 'readonly attribute',
    writable: 'readonly attribute',
    getInfo: 'method',
    open: 'method',
    setSignals: 'method',
    getSignals: 'method',
    close: 'method',
    forget: 'method',
  },
};

/** What the module leaves out of Web Serial, and why. */
export const LEFT_OUT = {
  'SerialPortFilter.bluetoothServiceClassId':
    'the bridge lists no Bluetooth services; a filter naming one is accepted and matches no port',
  'SerialPortRequestOptions.allowedBluetoothServiceClassIds': 'no Bluetooth RFCOMM services through the bridge; ignored',
  'SerialPortInfo.bluetoothServiceClassId': 'never present, for the same reason',
  'requestPort() needs transient user activation (SecurityError)':
    'not checked: the chooser is part of the page, and an application chooser may be shown at any time',
  'the "serial" permissions policy (SecurityError)': 'not applicable to a script module the page loads itself',
  'readable as a byte stream (BYOB readers)':
    'a default ReadableStream of Uint8Arrays with a byte-counting strategy, the kind every engine has',
  'BreakError, FramingError, ParityError, BufferOverrunError on readable': 'the bridge does not report line errors',
  'Serial in dedicated workers': 'works with an application chooser only; the dialog needs a document',
};

/** Kinds of every member of ours and, where the engine has one, of its own Web Serial. */
export async function conformance(arg) {
  const m = await import(arg.moduleUrl);
  const kindOf = (proto, name) => {
    for (let o = proto; o && o !== EventTarget.prototype && o !== Object.prototype; o = Object.getPrototypeOf(o)) {
      const d = Object.getOwnPropertyDescriptor(o, name);
      if (!d) continue;
      if (typeof d.value === 'function') return 'method';
      if (d.get && d.set) return /^on/.test(name) ? 'event handler' : 'attribute';
      if (d.get) return 'readonly attribute';
      return 'data';
    }
    return 'missing';
  };
  const ours = { Serial: m.Serial.prototype, SerialPort: m.SerialPort.prototype };
  const native = { Serial: globalThis.Serial?.prototype, SerialPort: globalThis.SerialPort?.prototype };
  const result = {};
  for (const [iface, members] of Object.entries(arg.idl)) {
    result[iface] = { ours: {}, native: null, nativeOnly: [] };
    for (const name of Object.keys(members)) result[iface].ours[name] = kindOf(ours[iface], name);
    if (native[iface]) {
      result[iface].native = {};
      for (const name of Object.keys(members)) result[iface].native[name] = kindOf(native[iface], name);
      result[iface].nativeOnly = Object.getOwnPropertyNames(native[iface]).filter(
        (n) => n !== 'constructor' && !(n in members),
      );
    }
  }
  const serial = m.createSerial({ port: arg.bridgePort });
  const handler = () => {};
  serial.onconnect = handler;
  const handlerKept = serial.onconnect === handler;
  serial.onconnect = null;
  result.handlers = { kept: handlerKept, cleared: serial.onconnect === null, initial: serial.ondisconnect === null };
  result.eventTargets = serial instanceof EventTarget && m.SerialPort.prototype instanceof EventTarget;
  result.illegalConstructor = (() => {
    try {
      new m.SerialPort();
      return false;
    } catch (e) {
      return e instanceof TypeError;
    }
  })();
  return result;
}

/** Errors from bad arguments and wrong states: each is [case, error name, is a DOMException]. */
export async function argumentErrors(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  const out = [];
  const record = async (label, promise) => {
    const r = await h.settle(promise);
    out.push([label, r.error ? r.error.name : 'resolved', r.error ? r.error.dom : false]);
  };
  const badOptions = [
    ['no options', undefined],
    ['no baudRate', {}],
    ['baudRate 0', { baudRate: 0 }],
    ['baudRate -1', { baudRate: -1 }],
    ['baudRate NaN', { baudRate: NaN }],
    ['baudRate 2^32', { baudRate: 2 ** 32 }],
    ['dataBits 6', { baudRate: 9600, dataBits: 6 }],
    ['dataBits 256', { baudRate: 9600, dataBits: 256 }],
    ['stopBits 3', { baudRate: 9600, stopBits: 3 }],
    ['parity "mark"', { baudRate: 9600, parity: 'mark' }],
    ['flowControl "software"', { baudRate: 9600, flowControl: 'software' }],
    ['bufferSize 0', { baudRate: 9600, bufferSize: 0 }],
    ['bufferSize 2^24+1', { baudRate: 9600, bufferSize: 2 ** 24 + 1 }],
  ];
  for (const [label, options] of badOptions) await record(`open: ${label}`, port.open(options));
  const badFilters = [
    ['empty filter', [{}]],
    ['usbProductId alone', [{ usbProductId: 0x7523 }]],
    ['Bluetooth and USB', [{ bluetoothServiceClassId: 0x1101, usbVendorId: 0x1a86 }]],
    ['not a sequence', 5],
  ];
  for (const [label, filters] of badFilters) await record(`requestPort: ${label}`, serial.requestPort({ filters }));
  await record('setSignals while closed', port.setSignals({ dataTerminalReady: true }));
  await record('getSignals while closed', port.getSignals());
  await record('close while closed', port.close());
  await port.open({ baudRate: 9600 });
  await record('open while open', port.open({ baudRate: 9600 }));
  await record('setSignals with nothing', port.setSignals({}));
  const writer = port.writable.getWriter();
  await record('write a string', writer.write('text'));
  writer.releaseLock();
  await port.close();
  const none = await h.serialFor(arg, { chooser: () => null });
  await record('requestPort cancelled', none.serial.requestPort());
  const bluetooth = await h.serialFor(arg, { chooser: (ports) => ports[0] ?? null });
  await record('requestPort Bluetooth filter', bluetooth.serial.requestPort({ filters: [{ bluetoothServiceClassId: 0x1101 }] }));
  await port.forget();
  await record('open after forget', port.open({ baudRate: 9600 }));
  return out;
}

/** Opens with only a baudRate, so the bridge sees every default. */
export async function openWithDefaults(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  await port.open({ baudRate: 9600 });
  const state = { readable: port.readable instanceof ReadableStream, writable: port.writable instanceof WritableStream };
  await port.close();
  return { ...state, afterClose: { readable: port.readable, writable: port.writable } };
}

/** Step 1 of a refused open: be given the port. */
export async function refusedChoose(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  window.__t = { port: await serial.requestPort() };
  return true;
}

/** Step 2: open it once the bridge has been set to refuse. */
export async function refusedOpen(arg, h) {
  const port = window.__t.port;
  const r = await h.settle(port.open({ baudRate: 9600 }));
  return { ...r, readable: port.readable };
}

/** Opens through requestPort with an application chooser and echoes `size` bytes. */
export async function echoTransfer(arg, h) {
  let offered = null;
  const { serial } = await h.serialFor(arg, {
    chooser: (ports) => {
      offered = ports.map((p) => ({ path: p.path, usbVendorId: p.usbVendorId, usbProductId: p.usbProductId }));
      return ports.find((p) => p.path === arg.path) ?? null;
    },
  });
  const port = await serial.requestPort({ filters: arg.filters });
  await port.open({ baudRate: 115200, bufferSize: arg.bufferSize });
  const data = h.pattern(arg.size);
  const reader = port.readable.getReader();
  const writer = port.writable.getWriter();
  const reading = h.readBytes(reader, data.length);
  // Chunks of many sizes, some larger than the buffer.
  const sizes = [1, 7, 4096, 3, 65536, 1000, 17];
  for (let off = 0, i = 0; off < data.length; i++) {
    const n = sizes[i % sizes.length];
    await writer.write(data.subarray(off, off + n));
    off += n;
  }
  const got = await reading;
  reader.releaseLock();
  writer.releaseLock();
  await port.close();
  return { offered, info: port.getInfo(), sent: data.length, sentCrc: h.crc32(data), got };
}

/** Step 1 of the pausing reader: open and take a reader, but read nothing. */
export async function pauseOpen(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  await port.open({ baudRate: 115200, bufferSize: arg.bufferSize });
  window.__t = { port, reader: port.readable.getReader(), read: 0, crc: 0 };
  return true;
}

/** Step 2 and 3: read at least `bytes` more (or everything, with close). */
export async function pauseRead(arg, h) {
  const t = window.__t;
  const goal = t.read + arg.bytes;
  while (t.read < goal) {
    const { value, done } = await t.reader.read();
    if (done) break;
    t.crc = h.crc32(value, t.crc);
    t.read += value.length;
  }
  if (arg.close) {
    t.reader.releaseLock();
    await t.port.close();
  }
  return { read: t.read, crc: t.crc };
}

/**
 * Drives DTR/RTS/break and reads CTS/DCD/DSR/RI; each as {value} or
 * {error}, since a pseudo-terminal has no control lines to drive.
 */
export async function signals(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  await port.open({ baudRate: 9600 });
  try {
    return { set: await h.settle(port.setSignals(arg.set)), get: await h.settle(port.getSignals()) };
  } finally {
    await port.close();
  }
}

/** Write, refuse to close while locked, close, reopen, read. */
export async function closeAndReopen(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  const enc = new TextEncoder();
  await port.open({ baudRate: 9600 });
  const reader = port.readable.getReader();
  const writer = port.writable.getWriter();
  await writer.write(enc.encode('hello'));
  const whileLocked = await h.settle(port.close());
  // Either stream locked alone is enough to refuse.
  writer.releaseLock();
  const readerOnly = await h.settle(port.close());
  const writer2 = port.writable.getWriter();
  reader.releaseLock();
  const writerOnly = await h.settle(port.close());
  await writer2.write(enc.encode(' again'));
  writer2.releaseLock();
  await port.close();
  const closed = { readable: port.readable, writable: port.writable };
  await port.open({ baudRate: 19200 });
  const reader2 = port.readable.getReader();
  const { value } = await reader2.read();
  reader2.releaseLock();
  await port.close();
  return { whileLocked, readerOnly, writerOnly, closed, reopenedRead: new TextDecoder().decode(value) };
}

/** Step 1 of device loss: open, listen, start a read. */
export async function lossOpen(arg, h) {
  // Scans far apart, so that the disconnect comes from the lost connection.
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path), scanIntervalMs: 600000 });
  const port = await serial.requestPort();
  await port.open({ baudRate: 9600 });
  const t = { port, events: [] };
  port.ondisconnect = (e) => t.events.push(`port ${e.type} target=${e.target === port}`);
  serial.addEventListener('disconnect', (e) => t.events.push(`serial ${e.type} target=${e.target === port}`));
  t.writer = port.writable.getWriter();
  t.read = h.settle(port.readable.getReader().read());
  window.__t = t;
  return port.connected;
}

/** Step 2 of device loss, after the device hung up. */
export async function lossResult(arg, h) {
  const t = window.__t;
  const read = await t.read;
  await h.waitFor('disconnect events', () => t.events.length >= 2);
  const write = await h.settle(t.writer.write(new Uint8Array([1])));
  const state = { connected: t.port.connected, readable: t.port.readable, writable: t.port.writable };
  const close = await h.settle(t.port.close());
  return { read, write, events: t.events, state, close };
}

/** Step 1 of port changes: be given a port and listen for connect/disconnect. */
export async function changesListen(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path), scanIntervalMs: arg.scanIntervalMs });
  const port = await serial.requestPort();
  const t = { serial, port, events: [] };
  t.listener = (e) => t.events.push({ type: e.type, same: e.target === port, info: e.target.getInfo(), connected: e.target.connected });
  serial.addEventListener('connect', t.listener);
  serial.addEventListener('disconnect', t.listener);
  window.__t = t;
  return true;
}

export async function changesEvents() {
  return window.__t.events;
}

/** Step 3: the page hides, shows, and stops listening. */
export async function changesVisibility(arg) {
  const t = window.__t;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => arg.state });
  document.dispatchEvent(new Event('visibilitychange'));
  if (arg.stop) {
    t.serial.removeEventListener('connect', t.listener);
    t.serial.removeEventListener('disconnect', t.listener);
    if (t.portListener) t.port.removeEventListener('disconnect', t.portListener);
  }
  return true;
}

/** A fresh page's getPorts(): the ports chosen before, if attached. */
export async function remembered(arg, h) {
  const { serial } = await h.serialFor(arg);
  const ports = await serial.getPorts();
  const again = await serial.getPorts();
  return { infos: ports.map((p) => p.getInfo()), sameObjects: ports.every((p, i) => p === again[i]) };
}

/** Step 1 of the dialog: ask without an application chooser; describe what shows. */
export async function dialogOpen(arg, h) {
  const { serial } = await h.serialFor(arg);
  window.__t = { pending: h.settle(serial.requestPort({ filters: arg.filters })) };
  const dialog = await h.waitFor('the dialog', () => document.querySelector('dialog[open]'));
  const labelledBy = document.getElementById(dialog.getAttribute('aria-labelledby'));
  return {
    modal: dialog.matches(':modal'),
    title: labelledBy?.textContent ?? null,
    options: [...dialog.querySelectorAll('input[type=radio]')].map((r) => ({
      label: r.closest('label').textContent,
      checked: r.checked,
    })),
    focused: document.activeElement?.type ?? null,
  };
}

/** Step 2 of the dialog: what requestPort came to after the keys. */
export async function dialogResult() {
  const r = await window.__t.pending;
  return {
    result: r.error ? { error: r.error.name } : { info: r.value.getInfo() },
    dialogsLeft: document.querySelectorAll('dialog').length,
  };
}

/** rigvane-client.js's watchComPorts: collects the changes it reports. */
export async function watchStart(arg) {
  const { RigvaneBridge } = await import(arg.clientUrl);
  const bridge = await RigvaneBridge.connect({ port: arg.bridgePort });
  const t = { changes: [] };
  t.stop = bridge.watchComPorts(
    (c) => t.changes.push({ ports: c.ports.map((p) => p.com), added: c.added.map((p) => p.com), removed: c.removed.map((p) => p.com) }),
    { intervalMs: arg.intervalMs },
  );
  t.bridge = bridge;
  window.__w = t;
  return true;
}

export async function watchChanges(arg) {
  const t = window.__w;
  if (arg?.stop) {
    t.stop();
    t.bridge.close();
  }
  return t.changes;
}

// --- The example page's terminal, driven as a user would. ------------------

/** Clicks a control of the page once it is enabled. */
export async function terminalClick(arg, h) {
  const button = document.getElementById(arg.id);
  await h.waitFor(`#${arg.id} enabled`, () => !button.disabled);
  button.click();
  return true;
}

/** Waits until the page shows `text` in element `id` (textContent). */
export async function terminalWaitText(arg, h) {
  const node = document.getElementById(arg.id);
  await h.waitFor(`"${arg.text}" in #${arg.id} (has "${node.textContent}")`, () => node.textContent.includes(arg.text));
  return node.textContent;
}

/** Opens the chosen port at `speed`. */
export async function terminalOpen(arg, h) {
  await h.waitFor('a chosen port', () => !document.getElementById('open').disabled);
  document.getElementById('speed').value = String(arg.speed);
  document.getElementById('open').click();
  await h.waitFor('the port open', () => document.getElementById('term-status').textContent.startsWith('Open at'));
  return document.getElementById('term-status').textContent;
}

/** Sends `text` as text or hex with a line ending. */
export async function terminalSend(arg, h) {
  const status = document.getElementById('term-status');
  status.textContent = '';
  document.getElementById('send-text').value = arg.text;
  document.getElementById('send-mode').value = arg.mode;
  document.getElementById('send-ending').value = arg.ending;
  document.getElementById('send').click();
  await h.waitFor('the send', () => status.textContent !== '');
  return status.textContent;
}

/** What the terminal shows: received text and hex, input signals, port events (and whether any markup got in). */
export async function terminalState() {
  const events = document.getElementById('port-events');
  return {
    text: document.getElementById('rx-text').textContent,
    hex: document.getElementById('rx-hex').textContent,
    signals: Object.fromEntries(
      ['cts', 'dsr', 'dcd', 'ri'].map((s) => [s, document.getElementById(`sig-${s}`).dataset.on]),
    ),
    events: [...events.children].map((li) => li.textContent.slice(li.querySelector('time').textContent.length + 1)),
    markup: events.querySelectorAll('li *:not(time)').length,
    status: document.getElementById('term-status').textContent,
  };
}

/** With no bridge listening: what requestPort and getPorts come to. */
export async function unreachable(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: (ports) => ports[0] ?? null });
  return { requestPort: await h.settle(serial.requestPort()), getPorts: await serial.getPorts() };
}

// --- Faults applications ran into, each against the stand-in bridge. ---------

/** Writes, aborts the writable, then closes: the close must not wait for the device. */
export async function abortThenClose(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  await port.open({ baudRate: 9600 });
  const writer = port.writable.getWriter();
  await writer.write(h.pattern(4096));
  const abort = await h.within(writer.abort(new Error('stop')));
  writer.releaseLock();
  const close = await h.within(port.close());
  const reopen = await h.within(port.open({ baudRate: 9600 }));
  // The device still takes nothing: abort what the close would wait for.
  if (!reopen.pending && !reopen.error) await h.within(port.writable.abort().then(() => port.close()));
  return { abort, close, reopen };
}

/** Aborts while a write waits for the socket to send what it holds. */
export async function abortWaitingWrite(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  await port.open({ baudRate: 9600 });
  const writer = port.writable.getWriter();
  const reason = new Error('stop');
  const writing = h.within(writer.write(h.pattern(arg.size)), 8000);
  // The stream hands the chunk to the port in a task of its own; abort after that.
  await new Promise((resolve) => setTimeout(resolve, 0));
  const abort = await h.within(writer.abort(reason));
  const write = await writing;
  return { abort, write, sameReason: write.error?.message === 'stop' };
}

/** forget() while open() is on its way. */
export async function forgetDuringOpen(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  const opening = h.settle(port.open({ baudRate: 9600 }));
  const forgetting = h.settle(port.forget());
  const open = await opening;
  await forgetting;
  const reopen = await h.settle(port.open({ baudRate: 9600 }));
  const others = await serial.getPorts();
  return { open, reopen, readable: port.readable, remembered: others.length };
}

/** Two pages of one site (two Serial objects on one storage): one forgets, the other chooses another port. */
export async function twoPagesForget(arg, h) {
  const a = (await h.serialFor(arg, { chooser: h.choose(arg.path) })).serial;
  const b = (await h.serialFor(arg, { chooser: h.choose(arg.path) })).serial;
  const portA = await a.requestPort();
  await b.requestPort();
  await portA.forget();
  b.chooser = h.choose(arg.otherPath);
  await b.requestPort();
  const fresh = (await h.serialFor(arg)).serial;
  const info = (ports) => ports.map((p) => p.getInfo().usbVendorId);
  return { fresh: info(await fresh.getPorts()), other: info(await b.getPorts()) };
}

/** Chooses a port, so that a later page remembers it. */
export async function choosePort(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  await serial.requestPort();
  return true;
}

/** The pattern of Web Serial's own example: getPorts() at load, then wait for connect. */
export async function connectListen(arg, h) {
  const { serial } = await h.serialFor(arg, { scanIntervalMs: arg.scanIntervalMs });
  const t = { events: [] };
  serial.addEventListener('connect', (e) => t.events.push({ type: e.type, info: e.target.getInfo(), connected: e.target.connected }));
  window.__t = t;
  return (await serial.getPorts()).length;
}

/** One write larger than the bridge takes in one message. */
export async function bigWrite(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  await port.open({ baudRate: 115200 });
  const data = h.pattern(arg.size);
  const crc = h.crc32(data);
  const writer = port.writable.getWriter();
  const write = await h.within(writer.write(data), 15000);
  const closed = write.error ? write : await h.within(writer.close(), 15000);
  return { write, closed, crc };
}

/** Which ports each filter list offers to the chooser. */
export async function offered(arg, h) {
  const out = [];
  for (const filters of arg.cases) {
    let seen = null;
    const { serial } = await h.serialFor(arg, {
      chooser: (ports) => {
        seen = ports.map((p) => p.path);
        return null;
      },
    });
    await h.settle(serial.requestPort({ filters }));
    out.push(seen);
  }
  return out;
}

/** A port listener that stops the event with cancelBubble, as old pages do. */
export async function changesStopBubble() {
  const t = window.__t;
  t.portEvents = [];
  t.portListener = (e) => {
    t.portEvents.push(e.type);
    e.cancelBubble = true;
  };
  t.port.addEventListener('disconnect', t.portListener);
  return true;
}

export async function changesPortEvents() {
  return window.__t.portEvents;
}

/** Listens on a port only, then forgets it. */
export async function forgetListened(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path), scanIntervalMs: arg.scanIntervalMs });
  const port = await serial.requestPort();
  port.ondisconnect = () => {};
  window.__t = { port };
  return true;
}

export async function forgetNow() {
  await window.__t.port.forget();
  return true;
}

/** open() when the bridge never answers the serial connection's handshake. */
export async function stalledOpen(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path), connectTimeoutMs: arg.connectTimeoutMs });
  const port = await serial.requestPort();
  return h.within(port.open({ baudRate: 9600 }), 6000);
}

/** Reads through a BYOB reader into the page's own buffers. */
export async function byobRead(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  await port.open({ baudRate: 115200 });
  const reader = port.readable.getReader({ mode: 'byob' });
  const text = (v) => new TextDecoder().decode(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
  const first = new ArrayBuffer(4);
  const a = await reader.read(new Uint8Array(first));
  const b = await reader.read(new Uint8Array(new ArrayBuffer(16), 2, 8));
  // Two-byte elements: the odd byte left waits for the next read.
  const c = await reader.read(new Uint16Array(2));
  const d = await reader.read(new Uint8Array(4));
  const r = {
    isBYOB: reader instanceof ReadableStreamBYOBReader,
    reads: [text(a.value), text(b.value), text(c.value), text(d.value)],
    offset: b.value.byteOffset,
    types: [a.value.constructor.name, c.value.constructor.name],
    detached: first.byteLength === 0,
    done: [a.done, b.done, c.done, d.done],
  };
  reader.releaseLock();
  await port.close();
  return r;
}

/** Reads until each line error, taking a new readable after each. */
export async function lineErrors(arg, h) {
  const { serial } = await h.serialFor(arg, { chooser: h.choose(arg.path) });
  const port = await serial.requestPort();
  await port.open({ baudRate: 9600, parity: 'even' });
  const rounds = [];
  let last = null;
  for (let i = 0; i < arg.rounds; i++) {
    const readable = port.readable;
    const round = { fresh: readable !== last, text: '', error: null };
    last = readable;
    const reader = readable.getReader();
    while (i < arg.rounds - 1 || round.text.length < arg.lastLength) {
      const r = await h.within(reader.read());
      if (r.pending) {
        round.error = 'no error came';
        break;
      }
      if (r.error) {
        round.error = r.error.dom ? r.error.name : `not a DOMException: ${r.error.name}`;
        break;
      }
      if (r.value.done) break;
      round.text += new TextDecoder().decode(r.value.value);
    }
    reader.releaseLock();
    rounds.push(round);
  }
  const open = port.writable !== null;
  await port.close();
  return { rounds, open };
}
