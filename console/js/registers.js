// Registers: the list with each register's state, shift, cash and offline queue; for
// administrators also registering a new register with an OFD, changing one and deleting it.

import { call } from './api.js';
import { offlineQueue, showDate, showDuration, showMoney } from './format.js';
import { drafts } from './state.js';
import {
  busy, check, clear, confirmDialog, errorBox, field, h, okBox, select, table, title,
} from './ui.js';

const DRAFT = 'register-form';

function stateText(row) {
  const parts = [];
  if (row.local_state === 1) parts.push('Locked: its counters differ from the OFD’s');
  if (row.is_blocked) parts.push(`Blocked by the OFD${row.blocked_info ? `: ${row.blocked_info}` : ''}`);
  if (row.is_invalid_token) parts.push('Token refused by the OFD');
  if (row.is_offline) parts.push('Offline');
  return parts.length ? parts.join('; ') : 'Working';
}

function queueCell(row, now = new Date()) {
  const q = offlineQueue(row);
  if (!row.is_offline && !q.count && !q.oldest) {
    return h('span', { class: 'queue-empty', text: 'empty' });
  }
  const lines = [q.count == null ? 'documents waiting' : `${q.count} waiting`];
  if (q.oldest) lines.push(`oldest ${showDate(q.oldest)}`);
  if (q.limit) {
    const left = q.limit.getTime() - now.getTime();
    lines.push(left > 0 ? `${showDuration(left)} left before receipts are refused`
      : `receipts refused since ${showDate(q.limit)}`);
  }
  if (q.lastRefusal) {
    const r = q.lastRefusal;
    lines.push(`last refusal ${showDate(r.date)}: [${r.code}] ${r.text || ''}`);
  }
  return h('span', { class: 'queue' }, lines.map((l, i) => [i ? h('br') : null, l]));
}

function registerName(row) {
  return h('span', {}, h('strong', { text: row.local_name || '(no name)' }),
    h('br'), h('small', { class: 'muted', text: `OFD id ${row.ofd_id}` }));
}

// The fields SaveKKM reads from a stored row, for the form.
function formValues(row) {
  return {
    ofd_id: row ? String(row.ofd_id) : '',
    ofd_uid: row ? row.ofd_uid || '' : '',
    local_name: row ? row.local_name || '' : '',
    ofd_token: '',
    printer: row && row.printer && row.printer.name ? row.printer : null,
    vat_series: row?.vat_certificate?.series || '',
    vat_number: row?.vat_certificate?.number || '',
    vat_printable: !!row?.vat_certificate?.is_printable,
    auto_withdraw_money: !!row?.auto_withdraw_money,
    use_software_vpn: !!row?.use_software_vpn,
    bindings: row ? [...(row.bindings || [])] : [],
    local_state: row ? row.local_state || 0 : 0,
    custom_data: row ? row.custom_data ?? null : null,
  };
}

async function renderForm(box, ctx, draft, done) {
  const editing = draft.mode === 'edit';
  const v = draft.values;
  const save = () => drafts.save(DRAFT, draft);
  const [ofds, printers, operators] = await Promise.all([
    call('GetOFDList', {}),
    call('GetPrinterList', {}).catch(() => []),
    call('GetOperatorList', {}).catch(() => []),
  ]);
  if (!v.ofd_uid && ofds.length) v.ofd_uid = ofds[0].uid;

  const bind = (key, el, prop = 'value') => {
    el.addEventListener('input', () => { v[key] = el[prop]; save(); });
    el.addEventListener('change', () => { v[key] = el[prop]; save(); });
    return el;
  };
  const checkBound = (label, key, props = {}) => {
    const box = check(label, { checked: v[key], ...props });
    bind(key, box.querySelector('input'), 'checked');
    return box;
  };
  const printerChoices = [...printers];
  if (v.printer && !printerChoices.some((p) => p.name === v.printer.name && p.type === v.printer.type)) {
    printerChoices.push(v.printer);
  }
  const printerSelect = select([['', 'No printer'],
    ...printerChoices.map((p, i) => [String(i), p.name])],
  v.printer ? String(printerChoices.findIndex((p) => p.name === v.printer.name)) : '',
  { id: 'kkm-printer' });
  printerSelect.addEventListener('change', () => {
    const p = printerChoices[Number(printerSelect.value)];
    v.printer = printerSelect.value === '' || !p ? null : { id: p.id, name: p.name, type: p.type };
    save();
  });
  const others = operators.filter((o) => (o.id ?? o.ID) !== ctx.operator.id);
  const bindingBoxes = others.map((o) => {
    const id = o.id ?? o.ID;
    const box = check(`${o.name} (${id})`, { checked: v.bindings.includes(id), value: String(id) });
    box.querySelector('input').addEventListener('change', (e) => {
      v.bindings = e.target.checked ? [...new Set([...v.bindings, id])]
        : v.bindings.filter((b) => b !== id);
      save();
    });
    return box;
  });

  const submit = h('button', { type: 'submit', class: 'big',
    text: editing ? 'Save the register' : 'Register with the OFD' });
  const cancel = h('button', { type: 'button', class: 'secondary', text: 'Cancel' });
  const out = h('div', { 'aria-live': 'polite' });
  const form = h('form', { class: 'panel', id: 'register-form', novalidate: true },
    h('h2', { text: editing ? `Change register ${v.ofd_id}` : 'Register a new register' }),
    h('div', { class: 'grid' },
      field('Register id at the OFD', bind('ofd_id', h('input', { id: 'kkm-ofd-id',
        inputmode: 'numeric', value: v.ofd_id, readonly: editing || null, required: true }))),
      field('OFD', bind('ofd_uid', select(ofds.map((o) => [o.uid, o.name]), v.ofd_uid,
        { id: 'kkm-ofd-uid' }))),
      field('Name at this shop', bind('local_name', h('input', { id: 'kkm-name',
        value: v.local_name, maxlength: '100' }))),
      field('Token', bind('ofd_token', h('input', { id: 'kkm-token', inputmode: 'numeric',
        value: v.ofd_token })), editing ? 'Empty keeps the token the register has.' : null),
      field('Printer', printerSelect)),
    h('fieldset', {}, h('legend', { text: 'VAT certificate' }),
      h('div', { class: 'grid' },
        field('Series', bind('vat_series', h('input', { id: 'kkm-vat-series', value: v.vat_series }))),
        field('Number', bind('vat_number', h('input', { id: 'kkm-vat-number', value: v.vat_number })))),
      checkBound('Print it on documents', 'vat_printable')),
    checkBound('Withdraw all cash when the shift is closed', 'auto_withdraw_money'),
    checkBound('Reach the OFD through its relay', 'use_software_vpn'),
    others.length ? h('fieldset', { id: 'kkm-bindings' },
      h('legend', { text: 'Operators who may use it' }), bindingBoxes) : null,
    h('div', { class: 'actions' }, submit, cancel),
    out);

  cancel.addEventListener('click', () => { drafts.drop(DRAFT); done(); });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const ofdId = Number(v.ofd_id);
    const token = v.ofd_token === '' ? 0 : Number(v.ofd_token);
    if (!Number.isInteger(ofdId) || ofdId <= 0) {
      clear(out).append(errorBox(new Error('The register id is a whole number above 0.')));
      return;
    }
    if (!Number.isInteger(token) || token < 0) {
      clear(out).append(errorBox(new Error('The token is a whole number.')));
      return;
    }
    const saved = await busy([submit, cancel], out, async () => {
      out.append(h('p', { class: 'loading', text: 'Asking the OFD for the registration data…' }));
      return call('SaveKKM', {
        ofd_id: ofdId,
        ofd_uid: v.ofd_uid,
        ofd_token: token,
        local_name: v.local_name,
        local_state: v.local_state,
        printer: v.printer || { id: 0, name: '', type: 0 },
        vat_certificate: { series: v.vat_series, number: v.vat_number, is_printable: v.vat_printable },
        auto_withdraw_money: v.auto_withdraw_money,
        use_software_vpn: v.use_software_vpn,
        bindings: v.bindings,
        custom_data: v.custom_data,
      });
    });
    if (!saved) return;
    drafts.drop(DRAFT);
    drafts.save('register-notice', `Register ${saved.ofd_id} saved.`);
    done();
  });
  clear(box).append(form);
  form.querySelector('input:not([readonly]), select')?.focus();
}

async function render(container, ctx) {
  const admin = ctx.operator.role === 1;
  const formBox = h('div');
  const out = h('div', { 'aria-live': 'polite' });
  const listBox = h('div', {}, h('p', { class: 'loading', text: 'Loading the registers…' }));
  const add = admin ? h('button', { type: 'button', id: 'register-new', text: 'Register a new register' }) : null;
  const refresh = h('button', { type: 'button', class: 'secondary', text: 'Refresh' });
  container.append(title('Registers'), h('div', { class: 'actions' }, add, refresh), out, formBox,
    listBox);

  const rerender = () => ctx.show('registers');
  const openForm = (draft) => {
    drafts.save(DRAFT, draft);
    renderForm(formBox, ctx, draft, rerender).catch((e) => clear(formBox).append(errorBox(e)));
  };
  add?.addEventListener('click', () => openForm({ mode: 'new', values: formValues(null) }));
  refresh.addEventListener('click', rerender);

  const notice = drafts.load('register-notice', null);
  if (notice) {
    out.append(okBox(notice));
    drafts.drop('register-notice');
  }

  await ctx.reloadRegisters();
  const rows = ctx.registers;
  const columns = [
    ['Register', registerName],
    ['State', stateText],
    ['Shift', (r) => `${r.fr_shift_number} · ${r.shift_state === 1 ? 'open' : 'closed'}`],
    ['Next document', (r) => String(r.shift_document_number), 'num'],
    ['Cash', (r) => showMoney(r.cash_sum), 'num'],
    ['Offline queue', (r) => queueCell(r)],
  ];
  if (admin) {
    columns.push(['', (r) => h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'secondary', text: 'Change',
        'aria-label': `Change register ${r.ofd_id}`,
        onclick: () => openForm({ mode: 'edit', values: formValues(r) }) }),
      h('button', { type: 'button', class: 'danger', text: 'Delete',
        'aria-label': `Delete register ${r.ofd_id}`,
        onclick: async (e) => {
          if (!(await confirmDialog(`Delete register ${r.ofd_id} (${r.local_name || 'no name'})?`,
            'Delete'))) return;
          const ok = await busy(e.target, out, () => call('DeleteKKM', { ofd_id: r.ofd_id }));
          if (ok !== undefined) {
            drafts.save('register-notice', `Register ${r.ofd_id} deleted.`);
            rerender();
          }
        } }))]);
  }
  clear(listBox).append(rows.length
    ? table(columns, rows, (r) => ({ 'data-ofd-id': String(r.ofd_id) }))
    : h('p', { class: 'muted', text: admin ? 'No register yet. Register the first one.'
      : 'No register is open to you. Ask an administrator to bind you to one.' }));

  const draft = drafts.load(DRAFT, null);
  if (admin && draft) openForm(draft);
}

export default { id: 'registers', title: 'Registers', roles: [1, 2, 3], render };
