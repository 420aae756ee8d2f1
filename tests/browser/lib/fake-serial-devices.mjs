// The real bridge with pty-backed serial ports, through the device-side
// tool tests/process/fake_serial_devices_main.cpp (built as
// rigvane_fake_serial_devices): the tool makes the ports in a mount
// namespace, starts the bridge inside it and plays the devices on the
// commands sent here. Needs root, as mount namespaces do.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { bridgeBinary, freePort, tempDir, waitFor } from './harness.mjs';

/** The tool: RIGVANE_SERIAL_DEVICES, or beside the bridge in its build tree. */
export function devicesBinary() {
  return process.env.RIGVANE_SERIAL_DEVICES || path.join(path.dirname(bridgeBinary()), 'tests', 'process', 'rigvane_fake_serial_devices');
}

/** Why the real-bridge cases cannot run here, or null. */
export function devicesUnavailable() {
  if (process.getuid?.() !== 0) return 'the real bridge\'s pty-backed ports need root (a private mount namespace)';
  if (!fs.existsSync(devicesBinary())) return `no device-side tool at ${devicesBinary()} (build rigvane_fake_serial_devices)`;
  return null;
}

/** The pattern of the page helpers' `h.pattern(n, seed)`, for the device's sends. */
export function pattern(n, seed) {
  const out = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

/**
 * Starts the tool with `ports` listed ports (/dev/ttyUSB0 ...) and
 * `unplugged` more, waits for the bridge's banner, and resolves to
 * `{port, log, lines, command(text), waitLine(re), stop()}`. The ports are
 * USB devices 0403:6001 "FT232R USB UART" by "FTDI", serial numbers A0, A1...
 */
export async function startSerialDevices({ ports = 2, unplugged = 1 } = {}) {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const home = tempDir('serial-home');
    const child = spawn(devicesBinary(), [
      '--bridge', bridgeBinary(), '--port', String(port), '--home', home,
      '--ports', String(ports), '--unplugged', String(unplugged),
    ], { stdio: ['pipe', 'pipe', 'pipe'] });
    const devices = {
      port,
      log: '',
      lines: [],
      exited: false,
      /** Sends one command; resolves to its answer ("ok I"), throws on "error ...". */
      async command(text) {
        const from = this.lines.length;
        child.stdin.write(`${text}\n`);
        const answer = await this.waitLine(/^(ok|error) /, from);
        if (answer.startsWith('error')) throw new Error(`device side: ${answer}`);
        return answer;
      },
      /** The first output line from index `from` on that matches `re`. */
      waitLine(re, from = 0) {
        return waitFor(`a line matching ${re} from the device side (log:\n${this.log})`, () =>
          this.lines.slice(from).find((l) => re.test(l)) ?? (this.exited && Promise.reject(new Error(`device side ended:\n${this.log}`))));
      },
      /** How often the bridge's log says `text` so far. */
      count(text) {
        return this.log.split(text).length - 1;
      },
      async stop() {
        if (!this.exited) {
          child.stdin.end('quit\n');
          await waitFor('the device side to end', () => this.exited).catch(() => child.kill('SIGKILL'));
        }
        fs.rmSync(home, { recursive: true, force: true });
      },
    };
    let partial = '';
    child.stdout.on('data', (d) => {
      partial += d;
      const complete = partial.split('\n');
      partial = complete.pop();
      devices.lines.push(...complete);
    });
    child.stderr.on('data', (d) => (devices.log += d));
    child.on('exit', () => (devices.exited = true));
    child.stdin.on('error', () => {});
    const banner = `running -- ws://127.0.0.1:${port}/control.ws`;
    await waitFor('bridge banner', () => devices.log.includes(banner) || devices.exited || devices.lines.some((l) => l.startsWith('ended ')))
      .catch(() => {});
    if (devices.log.includes(banner)) return devices;
    await devices.stop();
    // A port freed just now can be taken before the bridge binds it.
    if (attempt >= 3) throw new Error(`bridge with pty ports did not start:\n${devices.log}`);
  }
}
