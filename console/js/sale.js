// The till: receipt lines with quantity, unit, price and section, cash and card payment,
// sales, purchases and their returns; the answer's fiscal sign and the receipt picture.
//
// The receipt being filled in is a draft of this tab and survives a reload. Each attempt at
// a receipt carries an Idempotency-Key: when an answer never arrived, the receipt may have
// been made, so the key is kept and sending again (edited or not) gets the first answer
// instead of a second receipt. Once any answer arrived, the next attempt gets a new key.

import { call, newKey } from './api.js';
import {
  OPERATIONS, describeRegister, lineCents, parseCents, parseMilli, protoMoney, showMoney, toAmount,
} from './format.js';
import { showPicture } from './picture.js';
import { drafts } from './state.js';
import {
  busy, check, clear, errorBox, facts, field, h, select, title, warnBox,
} from './ui.js';

const DRAFT = 'sale';

const UNITS = [
  ['796', 'piece'], ['116', 'kilogram'], ['163', 'gram'], ['112', 'litre'], ['111', 'millilitre'],
  ['006', 'metre'], ['5114', 'service'], ['356', 'hour'], ['642', 'unit'],
];

const emptyLine = () => ({ name: '', qty: '1', unit: '796', price: '', section: '1' });

function fresh() {
  return { operation: 2, lines: [emptyLine()], cash: '', card: '', printable: false,
    pendingKey: null, last: null };
}

// The receipt request of the draft, or the first problem of its lines as text.
export function buildReceipt(state) {
  const items = [];
  let total = 0;
  for (const [i, l] of state.lines.entries()) {
    const milli = parseMilli(l.qty);
    const price = parseCents(l.price);
    if (Number.isNaN(milli)) return { problem: `Line ${i + 1}: the quantity is not a number.` };
    if (Number.isNaN(price) || l.price === '') return { problem: `Line ${i + 1}: the price is not an amount.` };
    const sum = lineCents(milli, price);
    total += sum;
    items.push({ type: 1, commodity: { name: l.name.trim(), section_code: l.section.trim(),
      measure_unit_code: l.unit.trim(), quantity: milli / 1000, price: toAmount(price),
      sum: toAmount(sum) } });
  }
  const cash = parseCents(state.cash);
  const card = parseCents(state.card);
  if (Number.isNaN(cash)) return { problem: 'The cash amount is not an amount.' };
  if (Number.isNaN(card)) return { problem: 'The card amount is not an amount.' };
  const payments = [];
  if (cash > 0) payments.push({ type: 0, sum: toAmount(cash) });
  if (card > 0) payments.push({ type: 1, sum: toAmount(card) });
  return { total, cash, card, request: { operation: Number(state.operation), items, payments,
    amounts: { total: toAmount(total) }, is_printable: !!state.printable } };
}

function receiptPanel(last, ctx) {
  const pictureBox = h('div', { id: 'receipt-picture' });
  const link = /^https?:\/\//i.test(last.qr_code || '')
    ? h('a', { href: last.qr_code, target: '_blank', rel: 'noopener noreferrer', text: last.qr_code })
    : last.qr_code || '—';
  const panel = h('section', { class: 'panel', id: 'receipt', 'aria-label': 'Last receipt' },
    h('h2', { text: `${OPERATIONS[last.operation] || 'Receipt'} made`, tabindex: '-1' }),
    last.is_offline ? warnBox('Made offline: the OFD was not reached. The register sends it later.') : null,
    last.is_invalid_token ? warnBox('The OFD refused the register’s token.') : null,
    facts([
      ['Fiscal sign', h('span', { id: 'fiscal-id', text: last.fiscal_id || '—' })],
      ['Register', String(last.ofd_id)],
      ['Shift · document', `${last.fr_shift_number} · ${last.shift_document_number}`],
      ['Total', showMoney(last.total)],
      last.change ? ['Change', showMoney(last.change)] : null,
      last.ofd_name ? ['OFD', last.ofd_name] : null,
      ['Check link', link],
    ]),
    pictureBox);
  showPicture(pictureBox, last.ofd_id, last.fr_shift_number, last.shift_document_number,
    `Receipt ${last.fiscal_id}`);
  return panel;
}

async function render(container, ctx, kkm) {
  container.append(title('Sale'));
  const state = drafts.load(DRAFT, null) || fresh();
  const save = () => drafts.save(DRAFT, state);
  const out = h('div', { 'aria-live': 'polite', id: 'sale-result' });
  const lastBox = h('div');
  const totalEl = h('strong', { id: 'sale-total' });
  const changeEl = h('span', { id: 'sale-change' });
  const linesBox = h('div', { class: 'lines' });

  const refreshTotals = () => {
    const r = buildReceipt(state);
    if (r.problem) {
      totalEl.textContent = '—';
      changeEl.textContent = '';
      return;
    }
    totalEl.textContent = showMoney(toAmount(r.total));
    const paid = (Number.isNaN(r.cash) ? 0 : r.cash) + (Number.isNaN(r.card) ? 0 : r.card);
    changeEl.textContent = paid > r.total ? `Change ${showMoney(toAmount(paid - r.total))}` : '';
    for (const [i, l] of state.lines.entries()) {
      const sum = lineCents(parseMilli(l.qty), parseCents(l.price));
      const el = linesBox.querySelector(`[data-line="${i}"] .sum`);
      if (el) el.textContent = Number.isNaN(sum) ? '—' : showMoney(toAmount(sum));
    }
  };

  const lineInput = (line, key, label, props) => {
    const el = h('input', { value: line[key], 'aria-label': label, ...props });
    el.addEventListener('input', () => { line[key] = el.value; save(); refreshTotals(); });
    return el;
  };
  const drawLines = () => {
    clear(linesBox).append(...state.lines.map((line, i) => h('div', { class: 'line', 'data-line': String(i) },
      h('label', { class: 'field name' }, h('span', { text: `Line ${i + 1}` }),
        lineInput(line, 'name', `Name of line ${i + 1}`, { class: 'line-name', placeholder: 'Goods or service', maxlength: '200' })),
      field('Quantity', lineInput(line, 'qty', `Quantity of line ${i + 1}`, { class: 'line-qty', inputmode: 'decimal' })),
      field('Unit', lineInput(line, 'unit', `Unit of line ${i + 1}`, { class: 'line-unit', list: 'units' })),
      field('Price', lineInput(line, 'price', `Price of line ${i + 1}`, { class: 'line-price', inputmode: 'decimal' })),
      field('Section', lineInput(line, 'section', `Section of line ${i + 1}`, { class: 'line-section', inputmode: 'numeric' })),
      h('div', { class: 'sum', 'aria-label': `Sum of line ${i + 1}` }),
      h('button', { type: 'button', class: 'secondary', text: '✕', 'aria-label': `Remove line ${i + 1}`,
        disabled: state.lines.length === 1,
        onclick: () => { state.lines.splice(i, 1); save(); drawLines(); } }))));
    refreshTotals();
  };

  const operation = select(Object.entries(OPERATIONS), state.operation, { id: 'sale-operation' });
  operation.addEventListener('change', () => { state.operation = Number(operation.value); save(); });
  const payInput = (key, id) => {
    const el = h('input', { id, value: state[key], inputmode: 'decimal' });
    el.addEventListener('input', () => { state[key] = el.value; save(); refreshTotals(); });
    return el;
  };
  const cash = payInput('cash', 'sale-cash');
  const card = payInput('card', 'sale-card');
  const exact = h('button', { type: 'button', class: 'secondary', text: 'Exact cash',
    onclick: () => {
      const r = buildReceipt({ ...state, cash: '', card: state.card });
      if (r.problem) return;
      cash.value = toAmount(Math.max(0, r.total - r.card)).toFixed(2);
      state.cash = cash.value;
      save();
      refreshTotals();
    } });
  const printable = check('Print on the register’s printer',
    { checked: state.printable, disabled: !(kkm.printer && kkm.printer.name) });
  printable.querySelector('input').addEventListener('change', (e) => { state.printable = e.target.checked; save(); });
  const submit = h('button', { type: 'submit', class: 'big', id: 'sale-submit', text: 'Make the receipt' });
  const addLine = h('button', { type: 'button', class: 'secondary', id: 'sale-add-line', text: 'Add a line',
    onclick: () => {
      state.lines.push(emptyLine());
      save();
      drawLines();
      linesBox.querySelector(`[data-line="${state.lines.length - 1}"] input`)?.focus();
    } });

  const about = h('p', { class: 'muted', text: describeRegister(kkm) });
  const form = h('form', { class: 'panel', id: 'sale-form', novalidate: true },
    about,
    field('Operation', operation),
    linesBox,
    h('datalist', { id: 'units' }, UNITS.map(([code, name]) => h('option', { value: code, label: name }))),
    h('div', { class: 'actions' }, addLine),
    h('p', { class: 'totals' }, 'Total ', totalEl),
    h('div', { class: 'grid' }, field('Cash', cash), field('Card', card)),
    h('div', { class: 'actions' }, exact, changeEl),
    printable,
    h('div', { class: 'actions' }, submit),
    out);

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const r = buildReceipt(state);
    if (r.problem) {
      clear(out).append(errorBox(new Error(r.problem)));
      return;
    }
    state.pendingKey = state.pendingKey || newKey();
    save();
    const answer = await busy([submit, addLine], null, async () => {
      clear(out);
      try {
        const a = await call('TradeOperation', { kkm_ofd_id: kkm.ofd_id, image_width: 0, ...r.request },
          { idempotencyKey: state.pendingKey });
        state.pendingKey = null;
        return a;
      } catch (err) {
        if (err.answered !== false) state.pendingKey = null;
        save();
        out.append(errorBox(err));
        if (err.answered === false) {
          out.append(warnBox('The answer did not arrive, so the receipt may have been made. '
            + 'Send it again: the service then answers with that receipt instead of making a second one.'));
        }
        return null;
      }
    });
    if (!answer) return;
    const amounts = answer.body && answer.body.amounts;
    state.last = {
      ofd_id: kkm.ofd_id,
      operation: state.operation,
      fiscal_id: answer.fiscal_id,
      fr_shift_number: answer.fr_shift_number,
      shift_document_number: answer.shift_document_number,
      is_offline: answer.is_offline,
      is_invalid_token: answer.is_invalid_token,
      total: amounts ? protoMoney(amounts.total) : toAmount(r.total),
      change: amounts ? protoMoney(amounts.change) : 0,
      qr_code: answer.qr_code,
      ofd_name: answer.ofd_name,
    };
    state.lines = [emptyLine()];
    state.cash = '';
    state.card = '';
    save();
    cash.value = '';
    card.value = '';
    drawLines();
    clear(lastBox).append(receiptPanel(state.last, ctx));
    lastBox.querySelector('h2').focus();
    ctx.reloadRegisters().then(() => {
      if (ctx.register) about.textContent = describeRegister(ctx.register);
    }, () => {});
  });

  drawLines();
  container.append(form, lastBox);
  if (state.last) lastBox.append(receiptPanel(state.last, ctx));
}

export default { id: 'sale', title: 'Sale', needsRegister: true, roles: [1, 2, 3], render };
