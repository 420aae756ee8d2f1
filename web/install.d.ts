// Types of install.js: loading it sets navigator.serial (see that file).
// Navigator itself is left to the Web Serial types the application uses.
import type { Serial, WebSerial } from './rigvane-serial.js';

/**
 * What navigator.serial is now: the browser's own Web Serial where it has
 * one and the page did not ask to replace it, else this package's (which
 * alone has `chooser`).
 */
export declare const serial: WebSerial & Partial<Pick<Serial, 'chooser'>>;
