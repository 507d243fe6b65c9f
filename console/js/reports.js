// Reports (administrators and senior cashiers): X, Z (closes the shift), section and
// operator reports, with their totals and pictures.

import { call } from './api.js';
import { PAYMENTS, REPORTS, describeRegister, showMoney } from './format.js';
import { showPicture } from './picture.js';
import { drafts } from './state.js';
import { busy, check, clear, confirmDialog, facts, h, table, title, warnBox } from './ui.js';

const DRAFT = 'report';

function resultPanel(last) {
  const pictureBox = h('div', { id: 'report-picture' });
  const panel = h('section', { class: 'panel', id: 'report-result', 'aria-label': 'Last report' },
    h('h2', { text: `${REPORTS[last.report_type]} of shift ${last.fr_shift_number}` }),
    last.is_offline ? warnBox('Made offline: the OFD was not reached.') : null,
    facts([
      ['Register', String(last.ofd_id)],
      ['Shift · document', `${last.fr_shift_number} · ${last.shift_document_number}`],
    ]),
    h('h3', { text: 'Payments' }),
    table([['Payment', (p) => p.name], ['Amount', (p) => showMoney(p.sum), 'num']],
      (last.total_payments || []).map((sum, i) => ({ name: PAYMENTS[i] || String(i), sum }))),
    h('details', {}, h('summary', { text: 'The whole report' }),
      h('pre', { class: 'json', text: JSON.stringify(last.body, null, 2) })),
    pictureBox);
  showPicture(pictureBox, last.ofd_id, last.fr_shift_number, last.shift_document_number,
    REPORTS[last.report_type]);
  return panel;
}

async function render(container, ctx, kkm) {
  container.append(title('Reports'));
  const state = drafts.load(DRAFT, null) || { printable: false, last: null };
  const save = () => drafts.save(DRAFT, state);
  const out = h('div', { 'aria-live': 'polite' });
  const lastBox = h('div', {}, state.last ? resultPanel(state.last) : null);
  const printable = check('Print on the register’s printer',
    { checked: state.printable, disabled: !(kkm.printer && kkm.printer.name) });
  printable.querySelector('input').addEventListener('change', (e) => { state.printable = e.target.checked; save(); });

  const about = h('p', { class: 'muted', text: describeRegister(kkm) });
  const buttons = [];
  const take = async (type) => {
    if (type === 0 && !(await confirmDialog(
      `Take the Z report of register ${kkm.ofd_id}? It closes shift ${kkm.fr_shift_number}.`,
      'Close the shift'))) return;
    const answer = await busy(buttons, out, () => call('ZXReport',
      { kkm_ofd_id: kkm.ofd_id, report_type: type, is_printable: state.printable, image_width: 0 }));
    if (!answer) return;
    state.last = {
      ofd_id: kkm.ofd_id,
      report_type: type,
      fr_shift_number: answer.fr_shift_number,
      shift_document_number: answer.shift_document_number,
      is_offline: answer.is_offline,
      total_payments: answer.total_payments,
      body: answer.body,
    };
    save();
    clear(lastBox).append(resultPanel(state.last));
    ctx.reloadRegisters().then(() => {
      if (ctx.register) about.textContent = describeRegister(ctx.register);
    }, () => {});
  };
  for (const type of [1, 0, 2, 3]) {
    buttons.push(h('button', { type: 'button', class: type === 0 ? 'danger big' : 'big',
      id: `report-${type}`, text: REPORTS[type], onclick: () => take(type) }));
  }
  container.append(h('div', { class: 'panel' },
    about,
    h('div', { class: 'actions' }, buttons),
    printable,
    out), lastBox);
}

export default { id: 'reports', title: 'Reports', needsRegister: true, roles: [1, 2], render };
