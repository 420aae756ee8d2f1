// A real Web Serial application, written for Chrome and run unchanged in
// every engine: modbus-webserial (from npm, see package.json), a Modbus-RTU
// library that calls navigator.serial.requestPort() and opens, reads,
// writes and closes the port itself. The site adopts the Web Serial module
// with its one line, the user picks the port in the module's dialog, and
// the real bridge carries the bytes to a pty whose device side is a Modbus
// slave of ./lib/modbus-device.mjs. Root only, as the pty-backed ports are.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { selectedEngines } from './lib/engines.mjs';
import { devicesUnavailable, startSerialDevices } from './lib/fake-serial-devices.mjs';
import { startModbusDevice } from './lib/modbus-device.mjs';
import { suiteEngine } from './lib/page-driver.mjs';
import { startSite } from './lib/site.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const APP_DIST = path.join(HERE, 'node_modules', 'modbus-webserial', 'dist');
const UNIT = 17;

// The site's page: the one line, then the application's own module.
const page = (url) => `<!doctype html><title>Modbus panel</title>
<script type="module" src="/rigvane-serial/install.js?replace&port=${Number(url.searchParams.get('bridge'))}"></script>
<script type="module">
  import { ModbusRTU } from '/modbus-webserial/index.js';
  window.app = { ModbusRTU };
</script>`;

/** Step 1, in the page: the application asks for a port; the dialog shows. */
async function connect(arg, h) {
  await h.waitFor('the application', () => window.app);
  window.__t = { client: h.settle(window.app.ModbusRTU.openWebSerial({ baudRate: 19200, timeout: 5000 })) };
  const dialog = await h.waitFor('the dialog', () => document.querySelector('dialog[open]'));
  return dialog.querySelectorAll('input[type=radio]').length;
}

/** Step 2, in the page: after the user chose, what the application does. */
async function work(arg) {
  const opened = await window.__t.client;
  if (opened.error) throw new Error(`openWebSerial: ${opened.error.name}: ${opened.error.message}`);
  const client = opened.value;
  client.setID(arg.unit);
  const big = Array.from({ length: 120 }, (_, i) => (i * 2654435761) & 0xffff);
  await client.writeRegisters(0, big);
  await client.writeRegister(200, 0xbeef);
  await client.writeCoil(5, true);
  const result = {
    info: client.getPort().getInfo(),
    big: (await client.readHoldingRegisters(0, 120)).data.every((v, i) => v === big[i]),
    single: (await client.readHoldingRegisters(200, 1)).data,
    coils: (await client.readCoils(0, 8)).data,
  };
  await client.close();
  result.closed = { readable: client.getPort().readable, writable: client.getPort().writable };
  return result;
}

const unavailable = devicesUnavailable();
if (unavailable) console.log(`# skipping the real application on the real bridge: ${unavailable}`);

for (const engine of selectedEngines()) {
  describe(`modbus-webserial, unchanged, in ${engine.name}`, { skip: unavailable ?? false }, () => {
    let site;
    let browser;
    let devices;
    let modbus;
    let driver;
    before(async () => {
      site = await startSite({ routes: { '/panel': page }, mounts: { '/modbus-webserial/': APP_DIST } });
      browser = await suiteEngine(engine).launch();
      devices = await startSerialDevices({ ports: 1, unplugged: 0 });
      modbus = await startModbusDevice({ unit: UNIT });
      await devices.command(`relay 0 ${modbus.port}`);
      driver = await browser.newDriver();
    });
    after(async () => {
      try {
        await driver?.close();
        await browser?.close();
      } finally {
        await devices?.stop();
        await modbus?.close();
        await site?.close();
      }
    });

    it('opens the port the user picks, writes and reads registers and coils through the bridge, and closes', async () => {
      await driver.goto(`http://localhost:${site.port}/panel?bridge=${devices.port}`);
      assert.equal(await driver.run(connect), 1, 'the dialog offers the one port');
      await driver.press('Enter');
      const r = await driver.run(work, { unit: UNIT });
      assert.deepEqual(r.info, { usbVendorId: 0x0403, usbProductId: 0x6001 });
      assert.equal(r.big, true, '120 registers written and read back');
      assert.deepEqual(r.single, [0xbeef]);
      assert.deepEqual(r.coils, [false, false, false, false, false, true, false, false]);
      assert.deepEqual(r.closed, { readable: null, writable: null });
      assert.deepEqual(modbus.requests, [16, 6, 5, 3, 3, 1]);
      assert.equal(modbus.registers[119], (119 * 2654435761) & 0xffff);
      assert.match(devices.log, /serial port opened \(session=[^)]*19200/);
    });
  });
}
