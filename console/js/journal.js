// The journal of the chosen register: the entries GetTransactionList finds by period,
// kind, number, shift or fiscal sign; one entry's details with its full message, its
// picture and a reprint. Cashiers, who may not read the journal, can still open a document
// by its shift and number.

import { call } from './api.js';
import {
  COMMANDS, OPERATIONS, describeRegister, PAYMENTS, PLACEMENTS, REPORTS, showDate, showMoney,
} from './format.js';
import { showPicture } from './picture.js';
import { drafts } from './state.js';
import {
  busy, check, clear, errorBox, facts, field, h, okBox, table, title,
} from './ui.js';

const DRAFT = 'journal';
const PICTURED = [1, 2, 3];

function fresh() {
  return { start: '', end: '', commands: [1, 2, 3, 6], transaction_id: '', shift: '',
    fiscal_id: '', open: null, docShift: '', docNumber: '' };
}

function summary(entry) {
  const b = entry.body || {};
  switch (entry.command) {
    case 1:
      return [`${OPERATIONS[b.operation] ?? ''} ${showMoney(b.sum)}`,
        (b.payments || []).map((p) => PAYMENTS[p] ?? p).join(', '),
        b.fiscal_id ? `fiscal sign ${b.fiscal_id}` : ''].filter(Boolean).join(' · ');
    case 2:
    case 3:
      return `${REPORTS[b.type] ?? 'Report'} · revenue ${showMoney(b.revenue)}`;
    case 6:
      return `${PLACEMENTS[b.operation] ?? ''} ${showMoney(b.sum)}`;
    default:
      return '';
  }
}

// The numbers of a datetime-local control as the API's date-time; `end` takes the whole
// last minute.
function periodValue(text, end) {
  return text ? `${text}${end ? ':59.999' : ':00.000'}` : undefined;
}

// Picture and reprint of the document `shift`/`number` of the register.
function documentPanel(ctx, kkm, shift, number, heading, extra) {
  const pictureBox = h('div', { class: 'document-picture' });
  const out = h('div', { 'aria-live': 'polite' });
  const hasPrinter = !!(kkm.printer && kkm.printer.name);
  const reprint = h('button', { type: 'button', class: 'secondary', text: 'Print again',
    disabled: !hasPrinter, title: hasPrinter ? null : 'The register has no printer.' });
  reprint.addEventListener('click', async () => {
    const ok = await busy(reprint, out, () => call('GetDocument', { kkm_ofd_id: kkm.ofd_id,
      fr_shift_number: shift, shift_document_number: number, is_printable: true,
      is_original: false, image_width: 0 }));
    if (ok !== undefined) out.append(okBox('Sent to the register’s printer.'));
  });
  const panel = h('section', { class: 'panel document', 'aria-label': heading },
    h('h2', { text: heading }), extra,
    h('div', { class: 'actions' }, reprint, hasPrinter ? null
      : h('span', { class: 'muted', text: 'The register has no printer.' })),
    out, pictureBox);
  showPicture(pictureBox, kkm.ofd_id, shift, number, heading);
  return panel;
}

async function entryPanel(ctx, kkm, entry) {
  const whole = h('div', {}, h('p', { class: 'loading', text: 'Loading the entry…' }));
  const panel = PICTURED.includes(entry.command)
    ? documentPanel(ctx, kkm, entry.fr_shift_number, entry.shift_document_number,
      `${COMMANDS[entry.command]} ${entry.fr_shift_number} · ${entry.shift_document_number}`,
      [facts([['Entry', String(entry.id)], ['Date', showDate(entry.date)],
        ['Summary', summary(entry)], entry.is_offline ? ['Made', 'offline'] : null]), whole])
    : h('section', { class: 'panel document' }, h('h2', { text: `${COMMANDS[entry.command]} (entry ${entry.id})` }),
      facts([['Date', showDate(entry.date)], ['Summary', summary(entry)]]), whole);
  call('GetTransaction', { kkm_ofd_id: kkm.ofd_id, transaction_id: entry.id })
    .then((t) => clear(whole).append(h('details', {}, h('summary', { text: 'The whole message' }),
      h('pre', { class: 'json', text: JSON.stringify(t.body, null, 2) }))))
    .catch((e) => clear(whole).append(errorBox(e)));
  return panel;
}

function filterForm(state, save, onSearch) {
  const input = (key, props) => {
    const el = h('input', { value: state[key], ...props });
    el.addEventListener('input', () => { state[key] = el.value; save(); });
    return el;
  };
  const kinds = Object.entries(COMMANDS).map(([c, name]) => {
    const box = check(name, { checked: state.commands.includes(Number(c)), value: c });
    box.querySelector('input').addEventListener('change', (e) => {
      state.commands = e.target.checked ? [...new Set([...state.commands, Number(c)])]
        : state.commands.filter((k) => k !== Number(c));
      save();
    });
    return box;
  });
  const submit = h('button', { type: 'submit', id: 'journal-search', text: 'Search' });
  const form = h('form', { class: 'panel', id: 'journal-form', novalidate: true },
    h('div', { class: 'grid' },
      field('From', input('start', { type: 'datetime-local', id: 'journal-start' })),
      field('To', input('end', { type: 'datetime-local', id: 'journal-end' })),
      field('Fiscal sign', input('fiscal_id', { id: 'journal-fiscal-id' })),
      field('Shift', input('shift', { id: 'journal-shift', inputmode: 'numeric' })),
      field('Entry number', input('transaction_id', { id: 'journal-entry', inputmode: 'numeric' }))),
    h('fieldset', {}, h('legend', { text: 'Kinds (none ticked: all)' }), h('div', { class: 'grid' }, kinds)),
    h('div', { class: 'actions' }, submit));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    onSearch(submit);
  });
  return form;
}

function documentForm(ctx, kkm, state, save) {
  const out = h('div');
  const input = (key, props) => {
    const el = h('input', { value: state[key], inputmode: 'numeric', ...props });
    el.addEventListener('input', () => { state[key] = el.value; save(); });
    return el;
  };
  const submit = h('button', { type: 'submit', text: 'Open the document' });
  const form = h('form', { class: 'panel', id: 'document-form', novalidate: true },
    h('h2', { text: 'A document by its number' }),
    h('div', { class: 'grid' },
      field('Shift', input('docShift', { id: 'document-shift' })),
      field('Document', input('docNumber', { id: 'document-number' }))),
    h('div', { class: 'actions' }, submit), out);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const shift = Number(state.docShift);
    const number = Number(state.docNumber);
    if (!(Number.isInteger(shift) && shift > 0 && Number.isInteger(number) && number > 0)) {
      clear(out).append(errorBox(new Error('Shift and document are whole numbers above 0.')));
      return;
    }
    clear(out).append(documentPanel(ctx, kkm, shift, number, `Document ${shift} · ${number}`));
  });
  return form;
}

async function render(container, ctx, kkm) {
  container.append(title('Journal'));
  const state = { ...fresh(), ...drafts.load(DRAFT, {}) };
  const save = () => drafts.save(DRAFT, state);
  container.append(h('p', { class: 'muted', text: describeRegister(kkm) }));
  if (ctx.operator.role === 3) {
    container.append(documentForm(ctx, kkm, state, save));
    return;
  }

  const out = h('div', { 'aria-live': 'polite' });
  const listBox = h('div', { id: 'journal-list' });
  const detailBox = h('div', { id: 'journal-entry-detail' });
  const open = async (entry) => {
    state.open = entry.id;
    save();
    for (const tr of listBox.querySelectorAll('tr[data-entry]')) {
      tr.classList.toggle('selected', tr.dataset.entry === String(entry.id));
    }
    clear(detailBox).append(await entryPanel(ctx, kkm, entry));
    detailBox.querySelector('h2')?.scrollIntoView({ block: 'nearest' });
  };
  const search = async (button) => {
    const entries = await busy(button, out, () => call('GetTransactionList', {
      kkm_ofd_id: kkm.ofd_id,
      period_start: periodValue(state.start, false),
      period_end: periodValue(state.end, true),
      command_type_list: state.commands,
      transaction_id: Number(state.transaction_id) || 0,
      shift_number: Number(state.shift) || 0,
      fiscal_id: state.fiscal_id.trim(),
    }));
    if (!entries) return;
    clear(listBox).append(entries.length ? table([
      ['Entry', (e) => String(e.id), 'num'],
      ['Date', (e) => showDate(e.date)],
      ['Kind', (e) => COMMANDS[e.command] || String(e.command)],
      ['Shift · document', (e) => `${e.fr_shift_number} · ${e.shift_document_number}`],
      ['Summary', (e) => summary(e)],
      ['', (e) => h('button', { type: 'button', class: 'secondary', text: 'Open',
        'aria-label': `Open entry ${e.id}`, onclick: () => open(e) })],
    ], entries, (e) => ({ 'data-entry': String(e.id), class: e.id === state.open ? 'selected' : null }))
      : h('p', { class: 'muted', text: 'Nothing found.' }));
    clear(detailBox);
    const again = entries.find((e) => e.id === state.open);
    if (again) open(again);
  };
  container.append(filterForm(state, save, search), out, listBox, detailBox,
    documentForm(ctx, kkm, state, save));
  await search(null);
}

export default { id: 'journal', title: 'Journal', needsRegister: true, roles: [1, 2, 3], render };
