// What the console keeps in the browser.
//
// The access code lives only in this tab's session storage: it survives a reload of the
// tab, never reaches another tab or a later visit, and is dropped at sign-out together with
// every draft. Drafts (forms being filled in, the last answer of a screen) are kept in the
// same session storage, so a reload loses nothing. Preferences that hold no secret (the
// register this till works on) stay in local storage.

const PIN = 'ordalis.pin';
const DRAFT = 'ordalis.draft.';
const PREF = 'ordalis.pref.';

function read(storage, key, fallback) {
  try {
    const text = storage.getItem(key);
    return text == null ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}

function write(storage, key, value) {
  try {
    if (value === undefined) storage.removeItem(key);
    else storage.setItem(key, JSON.stringify(value));
  } catch {
    // A full or disabled storage only costs the draft.
  }
}

export const session = {
  get pin() {
    return sessionStorage.getItem(PIN) || '';
  },
  signIn(pin) {
    sessionStorage.setItem(PIN, pin);
  },
  // The code was refused: it is dropped, the drafts stay.
  forget() {
    sessionStorage.removeItem(PIN);
  },
  signOut() {
    sessionStorage.clear();
  },
};

export const drafts = {
  load: (name, fallback) => read(sessionStorage, DRAFT + name, fallback),
  save: (name, value) => write(sessionStorage, DRAFT + name, value),
  drop: (name) => write(sessionStorage, DRAFT + name, undefined),
};

export const prefs = {
  load: (name, fallback) => read(localStorage, PREF + name, fallback),
  save: (name, value) => write(localStorage, PREF + name, value),
};
