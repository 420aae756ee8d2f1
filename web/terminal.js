// The example serial terminal (terminal.html), written against Web Serial's
// interface as a page for Chrome would be, with rigvane-serial.js as the
// Serial: choose a port, open it at a speed, see what comes as text and hex,
// send text or hex with a line ending, drive DTR/RTS and watch
// CTS/DSR/DCD/RI. Ports appearing and going are listed as they happen. Every
// value from the bridge or the device goes into the page as text, never as
// markup.
import { RigvaneBridge, DEFAULT_PORT } from './rigvane-client.js';
import { createSerial } from './rigvane-serial.js';

/** Received bytes kept on screen. */
const HISTORY_BYTES = 4096;
const SIGNAL_POLL_MS = 500;
const MAX_EVENTS = 50;
const ENDINGS = { none: '', lf: '\n', cr: '\r', crlf: '\r\n' };

const el = (id) => document.getElementById(id);
const ui = {
  choose: el('choose'), chosen: el('chosen'), speed: el('speed'), open: el('open'), close: el('close'),
  status: el('term-status'), dtr: el('dtr'), rts: el('rts'), sendForm: el('send-form'), sendText: el('send-text'),
  sendMode: el('send-mode'), sendEnding: el('send-ending'), send: el('send'), clear: el('clear'),
  rxText: el('rx-text'), rxHex: el('rx-hex'), events: el('port-events'),
  signals: { clearToSend: el('sig-cts'), dataSetReady: el('sig-dsr'), dataCarrierDetect: el('sig-dcd'), ringIndicator: el('sig-ri') },
};

const bridgePort = Number(new URLSearchParams(location.search).get('port')) || DEFAULT_PORT;
const serial = createSerial({ port: bridgePort });

let port = null;
let isOpen = false;
let reader = null;
let reading = null;
let signalTimer = null;
let history = new Uint8Array(0);
// A send holds the writable until the bridge has taken its bytes.
let sending = false;

function setStatus(text) {
  ui.status.textContent = text;
}

function describe(p) {
  const { usbVendorId, usbProductId } = p.getInfo();
  if (usbVendorId === undefined) return 'port without USB ids';
  const hex = (n) => n.toString(16).padStart(4, '0');
  return `USB ${hex(usbVendorId)}:${usbProductId === undefined ? '????' : hex(usbProductId)}`;
}

function errorText(e) {
  return `${e.name}: ${e.message}`;
}

function refreshControls() {
  ui.choose.disabled = isOpen;
  ui.open.disabled = !port || isOpen;
  ui.close.disabled = !isOpen;
  for (const c of [ui.dtr, ui.rts, ui.sendText, ui.send]) c.disabled = !isOpen;
}

function usePort(p, how) {
  port = p;
  ui.chosen.textContent = `${describe(p)} (${how})`;
  p.ondisconnect = () => setStatus(isOpen ? 'The device was unplugged.' : 'The chosen port went away.');
  p.onconnect = () => {
    if (!isOpen) setStatus('The chosen port is back; it can be opened again.');
  };
  refreshControls();
}

function hexOf(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    lines.push(Array.from(bytes.subarray(i, i + 16), (b) => b.toString(16).padStart(2, '0')).join(' '));
  }
  return lines.join('\n');
}

function showReceived(chunk) {
  const all = new Uint8Array(history.length + chunk.length);
  all.set(history);
  all.set(chunk, history.length);
  history = all.length > HISTORY_BYTES ? all.slice(all.length - HISTORY_BYTES) : all;
  ui.rxText.textContent = new TextDecoder().decode(history);
  ui.rxHex.textContent = hexOf(history);
  ui.rxText.scrollTop = ui.rxText.scrollHeight;
  ui.rxHex.scrollTop = ui.rxHex.scrollHeight;
}

async function readLoop() {
  // A recoverable error ends one reader; a lost device makes readable null.
  while (isOpen && port.readable) {
    reader = port.readable.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        showReceived(value);
      }
    } catch (e) {
      setStatus(`Reading stopped: ${errorText(e)}`);
    } finally {
      reader.releaseLock();
      reader = null;
    }
  }
  if (isOpen) await closePort('The port was lost and has been closed.', { fromReadLoop: true });
}

async function pollSignals() {
  try {
    const s = await port.getSignals();
    for (const [name, span] of Object.entries(ui.signals)) span.dataset.on = String(s[name]);
  } catch {
    // Closed or lost meanwhile; the read loop reports that.
  }
}

async function openPort() {
  if (!port) return;
  setStatus('Opening…');
  try {
    await port.open({ baudRate: Number(ui.speed.value), bufferSize: 4096 });
  } catch (e) {
    setStatus(`Could not open: ${errorText(e)}`);
    return;
  }
  isOpen = true;
  ui.dtr.checked = false;
  ui.rts.checked = false;
  refreshControls();
  setStatus(`Open at ${ui.speed.value} baud, 8N1.`);
  reading = readLoop();
  pollSignals();
  signalTimer = setInterval(pollSignals, SIGNAL_POLL_MS);
}

async function closePort(message = 'Closed.', { fromReadLoop = false } = {}) {
  if (!isOpen) return;
  isOpen = false;
  clearInterval(signalTimer);
  signalTimer = null;
  try {
    if (!fromReadLoop) {
      await reader?.cancel();
      await reading;
    }
    await port.close();
    setStatus(message);
  } catch (e) {
    // Refused (a send still holds the port): it stays open, so keep reading.
    isOpen = true;
    setStatus(`Could not close: ${errorText(e)}. The port is still open.`);
    reading = readLoop();
    signalTimer = setInterval(pollSignals, SIGNAL_POLL_MS);
    refreshControls();
    return;
  }
  for (const span of Object.values(ui.signals)) span.dataset.on = 'false';
  refreshControls();
}

function bytesToSend() {
  const ending = new TextEncoder().encode(ENDINGS[ui.sendEnding.value] ?? '');
  let body;
  if (ui.sendMode.value === 'hex') {
    const digits = ui.sendText.value.replace(/0x/gi, '').replace(/[\s,:]/g, '');
    if (!/^([0-9a-f]{2})*$/i.test(digits)) throw new Error('Hex must be pairs of digits, e.g. 48 65 6c 6c 6f');
    body = new Uint8Array(digits.length / 2);
    for (let i = 0; i < body.length; i++) body[i] = parseInt(digits.slice(2 * i, 2 * i + 2), 16);
  } else {
    body = new TextEncoder().encode(ui.sendText.value);
  }
  const out = new Uint8Array(body.length + ending.length);
  out.set(body);
  out.set(ending, body.length);
  return out;
}

async function send() {
  if (sending) {
    setStatus('Still sending; wait until the last bytes are out.');
    return;
  }
  let bytes;
  try {
    bytes = bytesToSend();
  } catch (e) {
    setStatus(e.message);
    return;
  }
  sending = true;
  let writer;
  try {
    writer = port.writable.getWriter();
    await writer.write(bytes);
    setStatus(`Sent ${bytes.length} byte${bytes.length === 1 ? '' : 's'}.`);
    ui.sendText.value = '';
  } catch (e) {
    setStatus(`Could not send: ${errorText(e)}`);
  } finally {
    writer?.releaseLock();
    sending = false;
  }
}

function logEvent(text) {
  const li = document.createElement('li');
  const time = document.createElement('time');
  time.textContent = new Date().toLocaleTimeString();
  li.append(time, ` ${text}`);
  ui.events.prepend(li);
  while (ui.events.children.length > MAX_EVENTS) ui.events.lastElementChild.remove();
}

function portLabel(p) {
  const usb = p.vid !== null ? ` ${p.vid}:${p.pid}` : '';
  const name = p.product ? ` ${p.product}` : '';
  return `${p.com}${usb}${name}`;
}

// The bridge's own list, for every port; the Serial's events cover only
// the ports this site was given.
async function watchPorts() {
  try {
    const bridge = await RigvaneBridge.connect({ port: bridgePort });
    bridge.watchComPorts(({ ports, added, removed }) => {
      if (added.length === ports.length && removed.length === 0) {
        logEvent(`${ports.length} port${ports.length === 1 ? '' : 's'} attached`);
        return;
      }
      for (const p of added) logEvent(`appeared: ${portLabel(p)}`);
      for (const p of removed) logEvent(`went: ${portLabel(p)}`);
    });
    bridge.addEventListener('close', () => logEvent('no longer watching: the bridge closed the connection'));
  } catch (e) {
    logEvent(`cannot watch ports: ${e.message}`);
  }
}

ui.choose.addEventListener('click', async () => {
  try {
    usePort(await serial.requestPort(), 'chosen');
    setStatus('Port chosen. Pick the speed and open it.');
  } catch (e) {
    setStatus(e.name === 'NotFoundError' ? 'No port chosen.' : errorText(e));
  }
});
ui.open.addEventListener('click', openPort);
ui.close.addEventListener('click', () => closePort());
ui.clear.addEventListener('click', () => {
  history = new Uint8Array(0);
  ui.rxText.textContent = '';
  ui.rxHex.textContent = '';
});
for (const [box, name] of [[ui.dtr, 'dataTerminalReady'], [ui.rts, 'requestToSend']]) {
  box.addEventListener('change', async () => {
    try {
      await port.setSignals({ [name]: box.checked });
    } catch (e) {
      setStatus(`Could not set ${box.id.toUpperCase()}: ${errorText(e)}`);
    }
  });
}
ui.sendForm.addEventListener('submit', (event) => {
  event.preventDefault();
  if (isOpen) send();
});
serial.addEventListener('connect', (e) => logEvent(`your port is back: ${describe(e.target)}`));
serial.addEventListener('disconnect', (e) => logEvent(`your port went: ${describe(e.target)}`));

refreshControls();
watchPorts();
// A port this site was given before is ready to open again.
serial.getPorts().then((ports) => {
  if (ports.length && !port) usePort(ports[0], 'remembered');
});
