// The console's shell: sign-in, the screens the operator's role may use, the register this
// till works on, and the route in the address's fragment (#/sale). Screens are modules with
// { id, title, roles, needsRegister, render(container, ctx, register) }; a screen that needs
// a register is only drawn when one is chosen.

import { ApiError, call } from './api.js';
import { ROLES } from './format.js';
import { prefs, session } from './state.js';
import {
  busy, clear, errorBox, field, h, title, warnBox,
} from './ui.js';
import cash from './cash.js';
import journal from './journal.js';
import operators from './operators.js';
import registers from './registers.js';
import reports from './reports.js';
import sale from './sale.js';

const SCREENS = [registers, operators, sale, cash, reports, journal];

const main = document.getElementById('main');
const bar = document.getElementById('bar');
const nav = document.getElementById('nav');
const registerSelect = document.getElementById('register-select');
const operatorName = document.getElementById('operator-name');

// What every screen may read; `operator` is null while nobody is signed in.
const ctx = {
  operator: null,
  registers: [],
  get register() {
    const id = prefs.load('register', 0);
    return this.registers.find((r) => r.ofd_id === id) || null;
  },
  can(screen) {
    return !!this.operator && screen.roles.includes(this.operator.role);
  },
  // Reads the registers the operator may see again and refreshes the choice at the top.
  async reloadRegisters() {
    this.registers = await call('GetKKMList', {});
    this.registers.sort((a, b) => a.ofd_id - b.ofd_id);
    if (!this.register && this.registers.length) prefs.save('register', this.registers[0].ofd_id);
    fillRegisterSelect();
  },
  show(id) {
    if (location.hash === `#/${id}`) route();
    else location.hash = `#/${id}`;
  },
};

function fillRegisterSelect() {
  const current = ctx.register;
  clear(registerSelect).append(
    ...(ctx.registers.length ? [] : [h('option', { value: '', text: 'none' })]),
    ...ctx.registers.map((r) => h('option', {
      value: String(r.ofd_id),
      text: r.local_name ? `${r.local_name} (${r.ofd_id})` : String(r.ofd_id),
      selected: current && current.ofd_id === r.ofd_id,
    })));
}

// The operator of an access code: GetOperatorList answers the caller among the operators
// he owns, and is open to every role.
async function operatorOf(pin) {
  const list = await call('GetOperatorList', {});
  const me = list.find((o) => o.access_pin === pin);
  if (!me) throw new ApiError(5, 'invalid_access_code', { name: 'invalid_access_code' });
  return { id: me.id ?? me.ID, name: me.name, role: me.role };
}

function defaultScreen() {
  return ctx.operator.role === 1 ? 'registers' : 'sale';
}

let renderCount = 0;

async function route(focus = true) {
  if (!ctx.operator) return;
  const wanted = location.hash.replace(/^#\/?/, '');
  const screen = SCREENS.find((s) => s.id === wanted);
  if (!screen || !ctx.can(screen)) {
    location.replace(`#/${defaultScreen()}`);
    return;
  }
  for (const a of nav.querySelectorAll('a')) {
    if (a.dataset.screen === screen.id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  document.title = `${screen.title} · Ordalis`;
  const mine = ++renderCount;
  const container = h('div', { class: `screen screen-${screen.id}` });
  clear(main).append(container);
  try {
    if (screen.needsRegister && !ctx.register) {
      container.append(title(screen.title),
        warnBox('No register is chosen. Choose one at the top of the page.'));
    } else {
      await screen.render(container, ctx, ctx.register);
    }
  } catch (e) {
    if (mine === renderCount) container.append(errorBox(e));
  }
  if (mine === renderCount && focus) {
    container.querySelector('h1')?.focus();
  }
}

function showSignedIn() {
  bar.hidden = false;
  operatorName.textContent = `${ctx.operator.name} · ${ROLES[ctx.operator.role] || ''}`;
  clear(nav).append(...SCREENS.filter((s) => ctx.can(s)).map((s) =>
    h('a', { href: `#/${s.id}`, 'data-screen': s.id, text: s.title })));
  fillRegisterSelect();
}

function showSignIn(problem) {
  ctx.operator = null;
  ctx.registers = [];
  bar.hidden = true;
  const pin = h('input', { type: 'password', inputmode: 'numeric', autocomplete: 'off',
    id: 'pin', required: true, maxlength: '8' });
  const button = h('button', { type: 'submit', class: 'big', text: 'Sign in' });
  const out = h('div', { 'aria-live': 'polite' }, problem ? errorBox(problem) : null);
  const form = h('form', { class: 'panel signin', novalidate: true },
    h('h1', { text: 'Ordalis console' }),
    field('Access code', pin),
    h('div', { class: 'actions' }, button),
    out);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const code = pin.value.trim();
    if (!code) return;
    session.signIn(code);
    const ok = await busy(button, out, async () => {
      await signIn();
      return true;
    });
    if (!ok) {
      session.forget();
      pin.select();
    }
  });
  clear(main).append(form);
  document.title = 'Sign in · Ordalis';
  pin.focus();
}

async function signIn() {
  ctx.operator = await operatorOf(session.pin);
  await ctx.reloadRegisters();
  showSignedIn();
  if (!location.hash.startsWith('#/')) history.replaceState(null, '', `#/${defaultScreen()}`);
  await route();
}

document.getElementById('sign-out').addEventListener('click', () => {
  session.signOut();
  history.replaceState(null, '', location.pathname);
  showSignIn();
});

registerSelect.addEventListener('change', () => {
  prefs.save('register', Number(registerSelect.value));
  route(false);
});

window.addEventListener('hashchange', () => route());

// A reload keeps the sign-in of this tab; the operator and his role are asked again.
if (session.pin) {
  signIn().catch((e) => {
    session.forget();
    showSignIn(e);
  });
} else {
  showSignIn();
}
