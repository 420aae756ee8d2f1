// web/ as the npm package a TypeScript application installs: packed with
// npm, installed from the tarball into a fresh project, and an application
// compiled with `tsc --strict` against it and against the Web Serial types
// applications already use (@types/w3c-web-serial), both from this
// folder's node_modules. No browser; no network (the package has no
// dependencies, so the install is offline).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WEB_ROOT, tempDir } from './lib/harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TSC = path.join(HERE, 'node_modules', 'typescript', 'bin', 'tsc');
const WEB_SERIAL_TYPES = path.join(HERE, 'node_modules', '@types', 'w3c-web-serial');

// An application written against Web Serial's own types (the globals
// Serial, SerialPort, SerialOptions of @types/w3c-web-serial), handed this
// package's objects. Each @ts-expect-error must meet an error, so types
// that had decayed to `any` fail the compile too.
const APPLICATION = `
import { serial, createSerial, type PortChoice } from 'rigvane-serial';
import { serial as installed } from 'rigvane-serial/install.js';
import { RigvaneBridge, RigvaneBridgeError, type ComPort } from 'rigvane-serial/client';

async function talk(webSerial: Serial, options: SerialOptions): Promise<string> {
  const port: SerialPort = await webSerial.requestPort({ filters: [{ usbVendorId: 0x2341, usbProductId: 0x0043 }] });
  port.addEventListener('disconnect', function () { console.log(this.getInfo().usbVendorId); });
  await port.open(options);
  const info: SerialPortInfo = port.getInfo();
  await port.setSignals({ dataTerminalReady: true });
  const signals: SerialInputSignals = await port.getSignals();
  const writer = port.writable!.getWriter();
  await writer.write(new TextEncoder().encode('hello'));
  writer.releaseLock();
  const reader = port.readable!.getReader();
  const { value } = await reader.read();
  reader.releaseLock();
  await port.close();
  return String(info.usbProductId) + String(signals.clearToSend) + String(value?.byteLength);
}

export async function main(): Promise<void> {
  // Ours, where an application expects the browser's.
  const ours: Serial = serial;
  const onAnotherPort: Serial = createSerial({ port: 6000, chooser: (ports: readonly PortChoice[]) => ports[0] ?? null });
  const fromInstall: Serial = installed;
  serial.onconnect = (event: Event) => console.log(event.type);
  serial.chooser = async (ports) => ports.find((p) => p.path.endsWith('USB0')) ?? null;
  for (const s of [ours, onAnotherPort, fromInstall, navigator.serial]) await talk(s, { baudRate: 115200, parity: 'even', bufferSize: 4096 });
  const ports: SerialPort[] = await serial.getPorts();
  console.log(ports.length);

  const bridge = await RigvaneBridge.connect({ port: 5999 });
  const listed: ComPort[] = await bridge.scanComPorts({ vid: '1a86' });
  const stop = bridge.watchComPorts(({ added }) => console.log(added.map((p) => p.com)));
  stop();
  bridge.close();
  try {
    await bridge.getVersion();
  } catch (e) {
    if (e instanceof RigvaneBridgeError) console.log(e.code, listed.length);
  }

  // @ts-expect-error: parity is one of three words
  await talk(serial, { baudRate: 9600, parity: 'mark' });
  // @ts-expect-error: a SerialPort is made by requestPort, not by the page
  new (await serial.requestPort()).constructor();
  // @ts-expect-error: filters are a list
  await serial.requestPort({ filters: { usbVendorId: 1 } });
}
`;

function run(file, args, cwd) {
  try {
    return execFileSync(file, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000 });
  } catch (e) {
    throw new Error(`${path.basename(file)} ${args.join(' ')} failed:\n${e.stdout ?? ''}${e.stderr ?? ''}`);
  }
}

describe('the npm package in web/', () => {
  let work;
  let project;
  let tarball;
  before(() => {
    work = tempDir('package');
    project = path.join(work, 'app');
    fs.mkdirSync(project);
    const packed = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', work], WEB_ROOT));
    tarball = { path: path.join(work, packed[0].filename), files: packed[0].files.map((f) => f.path).sort() };
  });
  after(() => fs.rmSync(work, { recursive: true, force: true }));

  it('packs the modules and their types, and none of the example pages', () => {
    for (const file of ['install.js', 'install.d.ts', 'rigvane-serial.js', 'rigvane-serial.d.ts', 'rigvane-client.js', 'rigvane-client.d.ts', 'package.json']) {
      assert.ok(tarball.files.includes(file), `${file} in ${tarball.files}`);
    }
    assert.deepEqual(tarball.files.filter((f) => /\.html$|^example|^terminal/.test(f)), []);
    // Every module a packed module imports, and every file it finds
    // beside itself (new URL('./x', import.meta.url)), is packed too.
    const references = /^\s*(?:import|export)\s[^'"]*?from\s+'(\.[^']+)'|new URL\('(\.[^']+)', import\.meta\.url\)/gm;
    for (const file of tarball.files.filter((f) => f.endsWith('.js'))) {
      const source = fs.readFileSync(path.join(WEB_ROOT, file), 'utf8');
      for (const [, imported, beside] of source.matchAll(references)) {
        const target = imported ?? beside;
        const resolved = path.posix.normalize(path.posix.join(path.posix.dirname(file), target));
        assert.ok(tarball.files.includes(resolved), `${file} imports ${target}, which is not packed`);
      }
    }
  });

  it('installs into a fresh project and type-checks an application with tsc --strict against Web Serial\'s types', () => {
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
    run('npm', ['install', '--offline', '--no-audit', '--no-fund', '--ignore-scripts', tarball.path], project);
    fs.mkdirSync(path.join(project, 'node_modules', '@types'), { recursive: true });
    fs.symlinkSync(WEB_SERIAL_TYPES, path.join(project, 'node_modules', '@types', 'w3c-web-serial'));
    fs.writeFileSync(path.join(project, 'app.ts'), APPLICATION);
    const compile = (moduleResolution, module) => run(process.execPath, [
      TSC, '--strict', '--noEmit', '--target', 'es2022', '--lib', 'es2022,dom,dom.iterable',
      '--module', module, '--moduleResolution', moduleResolution, '--types', 'w3c-web-serial', 'app.ts',
    ], project);
    // As Node resolves the package's exports, and as bundlers do.
    compile('nodenext', 'nodenext');
    compile('bundler', 'esnext');
  });
});
