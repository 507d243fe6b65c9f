// Building the page. Every text that comes from the service or from a person is put in as
// text (textContent), never as markup; styles come only from classes of console.css.

const PROPERTIES = new Set(['value', 'checked', 'disabled', 'hidden', 'selected', 'required']);

// h('button', {class: 'big', onclick: f, text: 'Go'}, child, ...) — an element with its
// attributes, properties, listeners and children. null, undefined and false are skipped.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value == null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (PROPERTIES.has(key)) el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child == null || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

// The heading of a screen; it takes the focus when the screen is opened.
export function title(text) {
  return h('h1', { text, tabindex: '-1' });
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// A labelled control: <label class="field"><span>Label</span>control</label>.
export function field(label, control, hint) {
  return h('label', { class: 'field' }, h('span', { text: label }), control,
    hint ? h('small', { class: 'muted', text: hint }) : null);
}

export function check(label, props) {
  return h('label', { class: 'check' }, h('input', { type: 'checkbox', ...props }),
    h('span', { text: label }));
}

export function select(options, value, props = {}) {
  return h('select', props,
    options.map(([v, label]) => h('option', { value: String(v), text: label,
      selected: String(v) === String(value) })));
}

// The answer of a failed call: its result code and the message the service gave for it
// (or the code's name). The code's name, when the message replaced it, is the tooltip.
export function errorBox(error) {
  if (error && typeof error.code === 'number' && error.code >= 0) {
    return h('p', { class: 'result error', role: 'alert',
      title: error.codeName && error.codeName !== error.text ? error.codeName : null },
    h('span', { class: 'code', text: `[${error.code}]` }), error.text);
  }
  return h('p', { class: 'result error', role: 'alert',
    text: error && error.message ? error.message : String(error) });
}

export function okBox(text) {
  return h('p', { class: 'result ok', role: 'status', text });
}

export function warnBox(text) {
  return h('p', { class: 'result warn', role: 'status', text });
}

// Runs `work` with `buttons` disabled and the outcome shown in `out` (a container):
// the error box on failure. Gives what work gave, or undefined after a failure.
export async function busy(buttons, out, work) {
  const list = [buttons].flat().filter(Boolean);
  list.forEach((b) => { b.disabled = true; });
  if (out) clear(out);
  try {
    return await work();
  } catch (e) {
    if (out) out.append(errorBox(e));
    else throw e;
    return undefined;
  } finally {
    list.forEach((b) => { b.disabled = false; });
  }
}

// A table of `rows`; `columns` are [heading, row => cell content, class]. On narrow
// screens each cell is labelled by its heading (console.css).
export function table(columns, rows, rowProps = () => ({})) {
  return h('table', { class: 'list' },
    h('thead', {}, h('tr', {}, columns.map(([head, , cls]) => h('th', { class: cls, text: head })))),
    h('tbody', {}, rows.map((row) => h('tr', rowProps(row),
      columns.map(([head, cell, cls]) => h('td', { class: cls, 'data-label': head || null },
        cell(row)))))));
}

export function facts(pairs) {
  return h('dl', { class: 'facts' },
    pairs.filter(Boolean).map(([k, v]) => [h('dt', { text: k }), h('dd', {}, v)]));
}

// Asks before something that cannot be undone; resolves true on confirmation. The cancel
// button has the focus, and Escape cancels.
export function confirmDialog(text, confirmLabel) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    const dialog = h('dialog', { 'aria-label': text },
      h('p', { text }),
      h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'danger', text: confirmLabel,
          onclick: () => finish(true) }),
        h('button', { type: 'button', class: 'secondary', text: 'Cancel', autofocus: true,
          onclick: () => finish(false) })));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); finish(false); });
    document.body.append(dialog);
    dialog.showModal();
  });
}
