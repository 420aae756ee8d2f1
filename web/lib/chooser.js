// The chooser that requestPort() shows when the application gives none: a
// modal <dialog> with one radio button per port. Arrow keys pick, Enter
// connects, Escape cancels. Its look is in chooser.css beside this file.
import { freshSession } from './wire.js';

const STYLESHEET = new URL('./chooser.css', import.meta.url).href;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/**
 * Shows the dialog for `entries` (PortChoice records); resolves to the one
 * chosen, or null when the user cancelled.
 */
export function showChooserDialog(entries) {
  return new Promise((resolve) => {
    const id = `rigvane-serial-${freshSession().slice(0, 8)}`;
    const dialog = element('dialog', 'rigvane-serial-chooser');
    dialog.setAttribute('aria-labelledby', `${id}-title`);
    const style = element('link');
    style.rel = 'stylesheet';
    style.href = STYLESHEET;

    const form = element('form', 'rigvane-serial-form');
    form.method = 'dialog';
    const title = element('h2', 'rigvane-serial-title', `${location.host || 'This page'} wants to connect to a serial port`);
    title.id = `${id}-title`;
    form.append(title);

    const radios = [];
    if (entries.length === 0) {
      form.append(element('p', '', 'No matching serial ports are attached to this machine.'));
    } else {
      const group = element('fieldset', 'rigvane-serial-ports');
      group.append(element('legend', '', 'Serial ports'));
      entries.forEach((entry, i) => {
        const label = element('label', 'rigvane-serial-port');
        const radio = element('input');
        radio.type = 'radio';
        radio.name = 'port';
        radio.value = String(i);
        radio.checked = i === 0;
        radios.push(radio);
        const text = element('span');
        text.append(element('strong', '', entry.path));
        const details = [entry.product, entry.manufacturer, entry.serialNumber ? `serial number ${entry.serialNumber}` : null].filter(
          (v) => v,
        );
        if (details.length) text.append(element('span', 'rigvane-serial-details', details.join(' · ')));
        label.append(radio, text);
        group.append(label);
      });
      form.append(group);
    }

    const buttons = element('div', 'rigvane-serial-buttons');
    const cancel = element('button', '', 'Cancel');
    cancel.type = 'button';
    const connect = element('button', '', 'Connect');
    connect.type = 'submit';
    connect.value = 'connect';
    connect.disabled = entries.length === 0;
    buttons.append(cancel, connect);
    form.append(buttons);
    dialog.append(style, form);

    cancel.addEventListener('click', () => dialog.close('cancel'));
    // Enter on a radio button submits in some engines and not in others.
    form.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && event.target.type === 'radio') {
        event.preventDefault();
        dialog.close('connect');
      }
    });
    dialog.addEventListener('close', () => {
      const chosen = radios.findIndex((r) => r.checked);
      dialog.remove();
      resolve(dialog.returnValue === 'connect' && chosen >= 0 ? entries[chosen] : null);
    });

    document.body.append(dialog);
    dialog.showModal();
    (radios[0] ?? cancel).focus();
  });
}
