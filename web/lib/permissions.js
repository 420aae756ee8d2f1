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

/**
 * The device keys permitted under one storage key. Every question reads the
 * stored set and every change rewrites it at once, so that pages of the site
 * change one key each and never write back what another page took away.
 */
export class Permissions {
  #key;
  // Keys this page could not store (storage off or full): they last as long as the page.
  #unsaved = new Set();

  constructor(storageKey = DEFAULT_STORAGE_KEY) {
    this.#key = storageKey;
  }

  #stored() {
    try {
      const saved = JSON.parse(storage()?.getItem(this.#key) ?? '[]');
      return new Set(Array.isArray(saved) ? saved.filter((key) => typeof key === 'string') : []);
    } catch {
      return new Set(); // Unreadable: as if nothing were stored.
    }
  }

  #store(keys) {
    try {
      const s = storage();
      if (!s) return false;
      s.setItem(this.#key, JSON.stringify([...keys]));
      return true;
    } catch {
      return false;
    }
  }

  has(key) {
    return this.#unsaved.has(key) || this.#stored().has(key);
  }

  grant(key) {
    const keys = this.#stored();
    keys.add(key);
    if (this.#store(keys)) this.#unsaved.delete(key);
    else this.#unsaved.add(key);
  }

  revoke(key) {
    this.#unsaved.delete(key);
    const keys = this.#stored();
    if (keys.delete(key)) this.#store(keys);
  }
}
