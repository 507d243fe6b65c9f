// Cash in and out of the drawer: deposits and withdrawals (MoneyPlacement).

import { call } from './api.js';
import { PLACEMENTS, describeRegister, parseCents, protoMoney, showMoney, toAmount } from './format.js';
import { drafts } from './state.js';
import { busy, clear, errorBox, facts, field, h, select, title, warnBox } from './ui.js';

const DRAFT = 'cash';

function resultPanel(last) {
  return h('section', { class: 'panel', id: 'cash-result', 'aria-label': 'Last cash operation' },
    h('h2', { text: `${PLACEMENTS[last.operation]} of ${showMoney(last.sum)} made` }),
    last.is_offline ? warnBox('Made offline: the OFD was not reached. The register sends it later.') : null,
    facts([
      ['Register', String(last.ofd_id)],
      ['Shift · document', `${last.fr_shift_number} · ${last.shift_document_number}`],
      last.cash_now != null ? ['Cash in the drawer', showMoney(last.cash_now)] : null,
    ]));
}

async function render(container, ctx, kkm) {
  container.append(title('Cash'));
  const state = drafts.load(DRAFT, null) || { operation: 0, sum: '', last: null };
  const save = () => drafts.save(DRAFT, state);
  const operation = select(Object.entries(PLACEMENTS), state.operation, { id: 'cash-operation' });
  operation.addEventListener('change', () => { state.operation = Number(operation.value); save(); });
  const sum = h('input', { id: 'cash-sum', inputmode: 'decimal', value: state.sum });
  sum.addEventListener('input', () => { state.sum = sum.value; save(); });
  const submit = h('button', { type: 'submit', class: 'big', id: 'cash-submit', text: 'Record it' });
  const out = h('div', { 'aria-live': 'polite' });
  const lastBox = h('div', {}, state.last ? resultPanel(state.last) : null);
  const form = h('form', { class: 'panel', id: 'cash-form', novalidate: true },
    h('p', { class: 'muted', text: `${describeRegister(kkm)} · cash ${showMoney(kkm.cash_sum)}` }),
    h('div', { class: 'grid' }, field('Operation', operation), field('Amount', sum)),
    h('div', { class: 'actions' }, submit),
    out);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const cents = parseCents(state.sum);
    if (Number.isNaN(cents) || cents <= 0) {
      clear(out).append(errorBox(new Error('The amount is not an amount above 0.')));
      return;
    }
    const answer = await busy(submit, out, () => call('MoneyPlacement',
      { kkm_ofd_id: kkm.ofd_id, operation: state.operation, sum: toAmount(cents) }));
    if (!answer) return;
    await ctx.reloadRegisters().catch(() => {});
    const now = ctx.registers.find((r) => r.ofd_id === kkm.ofd_id);
    state.last = {
      ofd_id: kkm.ofd_id,
      operation: state.operation,
      sum: answer.body && answer.body.sum ? protoMoney(answer.body.sum) : toAmount(cents),
      fr_shift_number: answer.fr_shift_number,
      shift_document_number: answer.shift_document_number,
      is_offline: answer.is_offline,
      cash_now: now ? now.cash_sum : null,
    };
    state.sum = '';
    sum.value = '';
    save();
    clear(lastBox).append(resultPanel(state.last));
  });
  container.append(form, lastBox);
}

export default { id: 'cash', title: 'Cash', needsRegister: true, roles: [1, 2, 3], render };
