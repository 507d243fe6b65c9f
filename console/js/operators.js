// Operators (administrators only): the operators the administrator owns, creating and
// changing them with their access codes, roles and registers, and deleting them.

import { call } from './api.js';
import { ROLES } from './format.js';
import { drafts, session } from './state.js';
import {
  busy, check, clear, confirmDialog, field, h, okBox, select, table, title,
} from './ui.js';

const DRAFT = 'operator-form';

function formValues(row) {
  return {
    id: row ? row.id ?? row.ID : 0,
    name: row?.name || '',
    access_pin: row?.access_pin || '',
    role: row?.role || 3,
    email: row?.email || '',
    bindings: row ? [...(row.bindings || [])] : [],
    custom_data: row ? row.custom_data ?? null : null,
  };
}

function renderForm(box, ctx, draft, done) {
  const v = draft.values;
  const save = () => drafts.save(DRAFT, draft);
  const input = (key, props) => {
    const el = h('input', { value: v[key], ...props });
    el.addEventListener('input', () => { v[key] = el.value; save(); });
    return el;
  };
  const pin = input('access_pin', { id: 'operator-pin', type: 'password', inputmode: 'numeric',
    autocomplete: 'new-password', maxlength: '8' });
  const reveal = check('Show the code', {});
  reveal.querySelector('input').addEventListener('change', (e) => {
    pin.type = e.target.checked ? 'text' : 'password';
  });
  const role = select(Object.entries(ROLES), v.role, { id: 'operator-role' });
  role.addEventListener('change', () => { v.role = Number(role.value); save(); });
  // Bindings name the registers by their row identity (ID), not by their OFD id.
  const registerBoxes = ctx.registers.map((r) => {
    const box = check(`${r.local_name || '(no name)'} (${r.ofd_id})`,
      { checked: v.bindings.includes(r.ID), value: String(r.ID) });
    box.querySelector('input').addEventListener('change', (e) => {
      v.bindings = e.target.checked ? [...new Set([...v.bindings, r.ID])]
        : v.bindings.filter((b) => b !== r.ID);
      save();
    });
    return box;
  });

  const submit = h('button', { type: 'submit', class: 'big',
    text: v.id ? 'Save the operator' : 'Create the operator' });
  const cancel = h('button', { type: 'button', class: 'secondary', text: 'Cancel' });
  const out = h('div', { 'aria-live': 'polite' });
  const form = h('form', { class: 'panel', id: 'operator-form', novalidate: true },
    h('h2', { text: v.id ? `Change operator ${v.id}` : 'New operator' }),
    h('div', { class: 'grid' },
      field('Name', input('name', { id: 'operator-name-input', maxlength: '100' })),
      field('Access code', pin, '4 to 8 digits, different from every other operator’s.'),
      field('Role', role),
      field('E-mail', input('email', { id: 'operator-email', type: 'email' }))),
    reveal,
    registerBoxes.length ? h('fieldset', { id: 'operator-bindings' },
      h('legend', { text: 'Registers this operator may use' }), registerBoxes) : null,
    h('div', { class: 'actions' }, submit, cancel),
    out);

  cancel.addEventListener('click', () => { drafts.drop(DRAFT); done(); });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const saved = await busy([submit, cancel], out, () => call('SaveOperator', {
      id: v.id,
      name: v.name.trim(),
      access_pin: v.access_pin.trim(),
      role: Number(v.role),
      email: v.email.trim(),
      bindings: v.bindings,
      custom_data: v.custom_data,
    }));
    if (!saved) return;
    // An administrator who changed his own code goes on with the new one.
    if (saved.id === ctx.operator.id) session.signIn(saved.access_pin);
    drafts.drop(DRAFT);
    drafts.save('operator-notice', `Operator ${saved.name} (${saved.id}) saved.`);
    done();
  });
  clear(box).append(form);
  form.querySelector('input')?.focus();
}

async function render(container, ctx) {
  const formBox = h('div');
  const out = h('div', { 'aria-live': 'polite' });
  const listBox = h('div', {}, h('p', { class: 'loading', text: 'Loading the operators…' }));
  const add = h('button', { type: 'button', id: 'operator-new', text: 'New operator' });
  container.append(title('Operators'), h('div', { class: 'actions' }, add), out, formBox, listBox);

  const rerender = () => ctx.show('operators');
  const openForm = (draft) => {
    drafts.save(DRAFT, draft);
    renderForm(formBox, ctx, draft, rerender);
  };
  add.addEventListener('click', () => openForm({ values: formValues(null) }));

  const notice = drafts.load('operator-notice', null);
  if (notice) {
    out.append(okBox(notice));
    drafts.drop('operator-notice');
  }

  await ctx.reloadRegisters();
  const rows = await call('GetOperatorList', {});
  const registerName = (id) => {
    const r = ctx.registers.find((k) => k.ID === id);
    return r ? r.local_name || String(r.ofd_id) : `#${id}`;
  };
  clear(listBox).append(table([
    ['ID', (o) => String(o.id ?? o.ID), 'num'],
    ['Name', (o) => o.name || '—'],
    ['Role', (o) => ROLES[o.role] || String(o.role)],
    ['E-mail', (o) => o.email || '—'],
    ['Registers', (o) => (o.bindings || []).map(registerName).join(', ') || '—'],
    ['', (o) => {
      const id = o.id ?? o.ID;
      return h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'secondary', text: 'Change',
          'aria-label': `Change operator ${o.name}`,
          onclick: () => openForm({ values: formValues(o) }) }),
        h('button', { type: 'button', class: 'danger', text: 'Delete',
          'aria-label': `Delete operator ${o.name}`, disabled: id === ctx.operator.id,
          title: id === ctx.operator.id ? 'You cannot delete yourself.' : null,
          onclick: async (e) => {
            if (!(await confirmDialog(`Delete operator ${o.name} (${id})?`, 'Delete'))) return;
            const ok = await busy(e.target, out, () => call('DeleteOperator', { id }));
            if (ok !== undefined) {
              drafts.save('operator-notice', `Operator ${o.name} deleted.`);
              rerender();
            }
          } }));
    }],
  ], rows, (o) => ({ 'data-operator-id': String(o.id ?? o.ID) })));

  const draft = drafts.load(DRAFT, null);
  if (draft) openForm(draft);
}

export default { id: 'operators', title: 'Operators', roles: [1], render };
