// The service's JSON API as the console calls it. Every call is a POST of a JSON body to
// the operation's path beside the console folder; the access code travels in the body as
// "pin" and never in a URL. Accept-Language carries the browser's language so that the
// service answers with the message of its message file for that language.

import { session } from './state.js';

// A failed call. `code` is the result code of the answer (-1 when none came); `text` the
// message to show: the service's localized message, else what it sent as data (the code's
// name or its own text). `answered` is false when the service's answer never arrived, so
// the operation may or may not have been done.
export class ApiError extends Error {
  constructor(code, text, { status = 0, name = '', answered = true } = {}) {
    super(text);
    this.code = code;
    this.text = text;
    this.status = status;
    this.codeName = name;
    this.answered = answered;
  }
}

// The primary subtag of the browser's language ("ru" for ru-RU), which names the message
// file; empty when the browser tells none usable.
export function language() {
  const tag = (navigator.language || '').split('-')[0].toLowerCase();
  return /^[a-z]{2,3}$/.test(tag) ? tag : '';
}

// A fresh key for one attempt at a fiscal operation (RFC 4122 version 4). randomUUID needs
// a secure context; a till that opens the console over plain HTTP on the shop network has
// only getRandomValues.
export function newKey() {
  if (typeof crypto.randomUUID === 'function') {
    return crypto.randomUUID();
  }
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = Array.from(b, (v) => v.toString(16).padStart(2, '0')).join('');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

function endpoint(method) {
  return new URL(`../${method}`, document.baseURI).href;
}

async function post(method, body, extraHeaders) {
  const headers = { 'Content-Type': 'application/json', ...extraHeaders };
  const lang = language();
  if (lang) headers['Accept-Language'] = lang;
  try {
    return await fetch(endpoint(method), {
      method: 'POST',
      headers,
      body: JSON.stringify({ ...body, pin: session.pin }),
      cache: 'no-store',
      credentials: 'same-origin',
      referrerPolicy: 'no-referrer',
    });
  } catch {
    throw new ApiError(-1, 'The service did not answer. Check the connection and try again.', {
      answered: false,
    });
  }
}

function envelopeError(envelope, status) {
  const data = envelope.response_data;
  const name = typeof data === 'string' ? data : '';
  const text = envelope.message || name || `HTTP ${status}`;
  return new ApiError(envelope.response_code, text, { status, name });
}

async function readEnvelope(res) {
  try {
    const envelope = await res.json();
    if (envelope && typeof envelope.response_code === 'number') return envelope;
  } catch {
    // fall through
  }
  throw new ApiError(-1, `Unexpected answer from the service (HTTP ${res.status}).`, {
    status: res.status,
    answered: false,
  });
}

// Calls `method` with `body` (the access code is added) and gives the answer's data;
// raises ApiError for any answer other than code 0 with status 200.
export async function call(method, body = {}, { idempotencyKey } = {}) {
  const res = await post(method, body, idempotencyKey ? { 'Idempotency-Key': idempotencyKey } : {});
  const envelope = await readEnvelope(res);
  if (envelope.response_code !== 0 || res.status !== 200) throw envelopeError(envelope, res.status);
  return envelope.response_data;
}

// Calls an operation that answers a picture (GetDocumentImage) and gives it as a Blob;
// a refusal comes as the usual envelope and raises ApiError.
export async function picture(method, body) {
  const res = await post(method, body, {});
  const type = res.headers.get('Content-Type') || '';
  if (res.status === 200 && type.startsWith('image/')) {
    const blob = await res.blob();
    if (blob.size > 0) return blob;
    throw new ApiError(-1, 'The service could not draw the picture.', { status: res.status });
  }
  throw envelopeError(await readEnvelope(res), res.status);
}
