// Values as the API writes them and as the console shows them. Amounts are handled in
// hundredths (integers) so that sums of lines never drift; quantities in thousandths, the
// precision the receipt carries.

// The service's zero date-time (1899-12-30) and every date before 1901 mean "none".
export function parseDate(text) {
  if (!text || typeof text !== 'string') return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) || d.getFullYear() < 1901 ? null : d;
}

// A date-time as the API reads it: local time, "yyyy-mm-ddThh:nn:ss.zzz".
export function apiDate(d) {
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return (
    `${p(d.getFullYear(), 4)}-${p(d.getMonth() + 1)}-${p(d.getDate())}` +
    `T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`
  );
}

export function showDate(value) {
  const d = value instanceof Date ? value : parseDate(value);
  return d ? d.toLocaleString() : '—';
}

// "1 d 4 h", "3 h 5 min", "12 min" — whole minutes, never negative.
export function showDuration(ms) {
  const minutes = Math.max(0, Math.floor(ms / 60000));
  const d = Math.floor(minutes / 1440);
  const h = Math.floor((minutes % 1440) / 60);
  const m = minutes % 60;
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

// Text typed by a person ("1 234,5", "12.50") as hundredths; NaN when it is no amount.
export function parseCents(text) {
  const t = String(text ?? '').replace(/[\s\u00a0]/g, '').replace(',', '.');
  if (!/^\d+(\.\d{0,2})?$/.test(t)) return t === '' ? 0 : NaN;
  const [whole, frac = ''] = t.split('.');
  return Number(whole) * 100 + Number(frac.padEnd(2, '0'));
}

// A quantity typed by a person, as thousandths; NaN when it is none.
export function parseMilli(text) {
  const t = String(text ?? '').replace(/[\s\u00a0]/g, '').replace(',', '.');
  if (!/^\d+(\.\d{0,3})?$/.test(t)) return NaN;
  const [whole, frac = ''] = t.split('.');
  return Number(whole) * 1000 + Number(frac.padEnd(3, '0'));
}

// The sum of a line in hundredths: quantity × price, rounded to the nearest hundredth.
export function lineCents(milli, cents) {
  return Math.round((milli * cents) / 1000);
}

export const toAmount = (cents) => cents / 100;

export function showMoney(amount) {
  const n = Number(amount);
  if (!Number.isFinite(n)) return '—';
  return n.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

// A protocol money value ({bills, coins}) as a plain amount.
export function protoMoney(m) {
  return m ? Number(m.bills || 0) + Number(m.coins || 0) / 100 : 0;
}

export const OFFLINE_LIMIT_MS = 72 * 3600 * 1000;

// The offline queue of a register row of GetKKMList: the service's own `offline_queue`
// when it sends one, else what the row's offline flag and start date tell (the count is
// then unknown, null). `limit` is when receipts start being refused.
export function offlineQueue(row) {
  const q = row.offline_queue;
  if (q && typeof q === 'object') {
    return {
      count: Number(q.count) || 0,
      oldest: parseDate(q.oldest),
      limit: parseDate(q.limit),
      lastRefusal: q.last_refusal && typeof q.last_refusal === 'object' ? q.last_refusal : null,
    };
  }
  const start = row.is_offline ? parseDate(row.offline_start_date) : null;
  return {
    count: row.is_offline ? null : 0,
    oldest: start,
    limit: start ? new Date(start.getTime() + OFFLINE_LIMIT_MS) : null,
    lastRefusal: null,
  };
}

// "Register Till 1 (7) · shift 3 open · next document 12" — the register a screen works on.
export function describeRegister(k) {
  return `Register ${k.local_name || ''} (${k.ofd_id}) · shift ${k.fr_shift_number} `
    + `${k.shift_state === 1 ? 'open' : 'closed'} · next document ${k.shift_document_number}`;
}

export const ROLES = { 1: 'Administrator', 2: 'Senior cashier', 3: 'Cashier' };
export const OPERATIONS = { 2: 'Sale', 3: 'Sale return', 0: 'Purchase', 1: 'Purchase return' };
export const PAYMENTS = { 0: 'Cash', 1: 'Card', 2: 'Credit', 3: 'Tare', 4: 'Mobile' };
export const REPORTS = { 1: 'X report', 0: 'Z report', 2: 'Section report', 3: 'Operator report' };
export const PLACEMENTS = { 0: 'Deposit', 1: 'Withdrawal' };
export const COMMANDS = { 1: 'Receipt', 2: 'Shift closed', 3: 'Report', 6: 'Cash' };
