// The ports this site was given, remembered in its localStorage: every page
// of the origin shares them and clearing the site's data forgets them. They
// spare the user the chooser; they keep nothing out (the bridge's origin
// allow-list does that).

export const DEFAULT_STORAGE_KEY = 'rigvane-serial.permitted';

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // Storage can be switched off; then choices last as long as the page.
  }
}

/** The device keys permitted under one storage key. */
export class Permissions {
  #key;
  #permitted = new Set();

  constructor(storageKey = DEFAULT_STORAGE_KEY) {
    this.#key = storageKey;
    this.#load();
  }

  #load() {
    try {
      const saved = JSON.parse(storage()?.getItem(this.#key) ?? '[]');
      if (Array.isArray(saved)) for (const key of saved) if (typeof key === 'string') this.#permitted.add(key);
    } catch {
      // Unreadable: keep what this page knows.
    }
  }

  #save() {
    try {
      storage()?.setItem(this.#key, JSON.stringify([...this.#permitted]));
    } catch {
      // Full or switched off: the choice lasts as long as the page.
    }
  }

  /** Reads again what other pages of the site may have changed. */
  refresh() {
    this.#load();
  }

  has(key) {
    return this.#permitted.has(key);
  }

  grant(key) {
    this.#load();
    this.#permitted.add(key);
    this.#save();
  }

  revoke(key) {
    this.#load();
    this.#permitted.delete(key);
    this.#save();
  }
}
