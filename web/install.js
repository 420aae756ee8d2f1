// One line in a page makes navigator.serial exist for the application's own
// scripts, in every browser:
//
//   <script type="module" src="/rigvane-serial/install.js"></script>
//
// placed before the application's scripts. Module scripts (and classic
// scripts with `defer`) run in document order once the page is parsed, each
// after the modules it imports, so by the time the next one runs this one
// has set navigator.serial. A classic script without `defer` runs while the
// page is still being parsed, before any module script: it finds
// navigator.serial only from DOMContentLoaded on.
//
// A browser's own Web Serial is left in place; the page asks for ours
// instead with `?replace` in this script's URL. `?port=N` reaches a bridge
// on another port than 5999. Both go in the URL because a module script has
// no document.currentScript to read attributes from, and the URL is what the
// page author writes anyway:
//
//   <script type="module" src="/rigvane-serial/install.js?replace&port=6000"></script>
import { createSerial, serial as defaultSerial } from './rigvane-serial.js';

const settings = new URL(import.meta.url).searchParams;

/** The bridge port the URL asks for, or null for the module's default. */
function bridgePortOf(text) {
  if (text === null) return null;
  const port = Number(text);
  if (text.trim() === '' || !Number.isInteger(port) || port < 1 || port > 65535) {
    throw new TypeError(`install.js: port=${JSON.stringify(text)} is not a TCP port (1 to 65535)`);
  }
  return port;
}

/** `?replace` and `?replace=1` ask for it; `?replace=0` and `?replace=false` do not. */
function flagOf(name) {
  if (!settings.has(name)) return false;
  return !['0', 'false', 'no'].includes(settings.get(name).trim().toLowerCase());
}

const bridgePort = bridgePortOf(settings.get('port'));
const replace = flagOf('replace');
const native = 'serial' in navigator ? navigator.serial : undefined;

/**
 * What navigator.serial is for the rest of the page: the browser's own
 * Web Serial where it has one and the page did not ask for ours, else ours
 * (the module's shared `serial` when no other port was asked for, so that
 * importing the module gives the same object).
 */
export const serial =
  native && !replace ? native : bridgePort === null ? defaultSerial : createSerial({ port: bridgePort });

if (serial !== native) {
  // An accessor on Navigator.prototype, as the browsers' own attribute is,
  // so `'serial' in navigator` and feature tests on the prototype agree.
  Object.defineProperty(Navigator.prototype, 'serial', {
    configurable: true,
    enumerable: true,
    get() {
      return serial;
    },
  });
}
