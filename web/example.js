// The example page: connects to the bridge, shows its version and lists the
// serial ports, optionally filtered by USB vendor and product id.
// Every value from the bridge goes into the page as text, never as markup.
import { RigvaneBridge, DEFAULT_PORT } from './rigvane-client.js';

const el = (id) => document.getElementById(id);
const statusEl = el('status');
const versionEl = el('version');
const errorEl = el('error');
const summaryEl = el('summary');
const tbody = el('ports').tBodies[0];
const form = el('scan-form');
const portInput = el('bridge-port');
const vidInput = el('vid');
const pidInput = el('pid');
const scanButton = el('scan');

/** @type {RigvaneBridge|null} */
let bridge = null;
let bridgePort = null;

function setStatus(state, text) {
  statusEl.dataset.state = state;
  statusEl.textContent = text;
}

function showError(err) {
  if (!err) {
    errorEl.textContent = '';
    return;
  }
  let text = err.code ? `${err.code}: ${err.message}` : String(err.message || err);
  if (err.code === 'NOT_REACHABLE' && location.protocol === 'https:') {
    text += '\nIf the browser asked whether this site may access devices on your local network, allow it and scan again.';
  }
  errorEl.textContent = text;
}

// Accepts "1a86", "1A86", "0x1a86" or "403"; the bridge compares the four
// lower-case hex digits it reports as text, so this writes them that way.
function normaliseId(raw, label) {
  let text = raw.trim();
  if (text === '') return '';
  if (/^0x/i.test(text)) text = text.slice(2);
  if (!/^[0-9a-f]{1,4}$/i.test(text)) {
    throw new Error(`${label} must be 1 to 4 hex digits, e.g. 1a86`);
  }
  return text.toLowerCase().padStart(4, '0');
}

function cell(row, value) {
  const td = row.insertCell();
  if (value === null || value === undefined || value === '') {
    td.textContent = '—';
    td.className = 'none';
  } else {
    td.textContent = String(value);
  }
  return td;
}

function renderPorts(ports, filter) {
  tbody.replaceChildren();
  for (const port of ports) {
    const row = tbody.insertRow();
    cell(row, port.com);
    cell(row, port.friendlyName);
    cell(row, port.vid !== null ? `${port.vid}:${port.pid}` : null);
    cell(row, port.interface);
    cell(row, port.manufacturer);
    cell(row, port.product);
    cell(row, port.serialNumber);
  }
  const what = filter.vid ? ` matching ${filter.vid}${filter.pid ? ':' + filter.pid : ''}` : '';
  summaryEl.textContent = ports.length === 0
    ? `No serial ports${what}.`
    : `${ports.length} serial port${ports.length === 1 ? '' : 's'}${what}.`;
}

function clearPorts() {
  tbody.replaceChildren();
  summaryEl.textContent = '';
}

async function ensureConnected() {
  const port = Number(portInput.value.trim() || DEFAULT_PORT);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new Error('Bridge port must be a number from 1 to 65535');
  }
  if (bridge && bridge.connected && port === bridgePort) return bridge;
  if (bridge) bridge.close();
  bridge = null;
  versionEl.textContent = '–';
  setStatus('connecting', `Connecting to RigvaneBridge on port ${port}…`);
  let connecting = null;
  try {
    connecting = await RigvaneBridge.connect({ port });
    connecting.addEventListener('close', () => {
      if (bridge !== connecting) return;
      bridge = null;
      versionEl.textContent = '–';
      setStatus('error', 'Connection to RigvaneBridge closed. Scan again to reconnect.');
    });
    const { version } = await connecting.getVersion();
    bridge = connecting;
    bridgePort = port;
    versionEl.textContent = version;
    setStatus('connected', `Connected to RigvaneBridge ${version} at ${connecting.url}.`);
    return bridge;
  } catch (err) {
    if (connecting) connecting.close();
    setStatus('error', 'RigvaneBridge is not reachable or does not allow this page.');
    throw err;
  }
}

async function scan() {
  showError(null);
  scanButton.disabled = true;
  try {
    const filter = { vid: normaliseId(vidInput.value, 'Vendor id'), pid: normaliseId(pidInput.value, 'Product id') };
    const connected = await ensureConnected();
    renderPorts(await connected.scanComPorts(filter), filter);
  } catch (err) {
    clearPorts();
    showError(err);
  } finally {
    scanButton.disabled = false;
  }
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  scan();
});

// ?port=6000 points the page at a bridge started on another port.
const requestedPort = new URLSearchParams(location.search).get('port');
if (requestedPort) portInput.value = requestedPort;
scan();
