// The shared controls: knob, switch, segmented list, menu. Each binds to one parameter of the
// store and edits it through a gesture; every panel is built from these.

import { paramSpec, displayValue, parseValueText, Kind } from '../lib/params.js';
import { EditGesture, editOnce, dragValue, stepValue } from '../lib/gesture.js';

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) if (child !== null && child !== undefined) node.append(child);
  return node;
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

// A hit marker's shape as a small icon in the colour of its kind (class `mark-<kind>`), drawn
// as the trace draws it.
export function markIcon(shape, kind) {
  const icon = svg('svg', { viewBox: '0 0 10 10', class: `mark-icon mark-${kind}`, 'aria-hidden': 'true' });
  const shapes = {
    triangle: () => svg('path', { d: 'M1 1.5 H9 L5 8.5 Z', class: 'fill' }),
    diamond: () => svg('path', { d: 'M5 0.5 L9.5 5 L5 9.5 L0.5 5 Z', class: 'fill' }),
    cross: () => svg('path', { d: 'M1.5 1.5 L8.5 8.5 M8.5 1.5 L1.5 8.5', class: 'stroke' }),
    square: () => svg('rect', { x: 1.5, y: 1.5, width: 7, height: 7, class: 'stroke' }),
    circle: () => svg('circle', { cx: 5, cy: 5, r: 3.5, class: 'stroke' }),
    line: () => svg('path', { d: 'M0 5 H10', class: 'stroke' }),
    dashed: () => svg('path', { d: 'M0 5 H3 M5 5 H8', class: 'stroke' }),
    block: () => svg('rect', { x: 1, y: 2, width: 8, height: 6, class: 'fill' }),
    dot: () => svg('circle', { cx: 5, cy: 5, r: 3.5, class: 'fill' }),
    ring: () => svg('circle', { cx: 5, cy: 5, r: 3.5, class: 'stroke' }),
  };
  icon.append(shapes[shape]());
  return icon;
}

// The knob's arc runs from 225° to -45° (7:30 to 4:30 on a clock face).
const A0 = (-225 * Math.PI) / 180;
const A1 = (45 * Math.PI) / 180;
function arcPath(r, from, to) {
  const a = A0 + (A1 - A0) * from;
  const b = A0 + (A1 - A0) * to;
  const p = (t) => `${(24 + r * Math.cos(t)).toFixed(2)} ${(24 + r * Math.sin(t)).toFixed(2)}`;
  const large = Math.abs(b - a) > Math.PI ? 1 : 0;
  return `M ${p(a)} A ${r} ${r} 0 ${large} 1 ${p(b)}`;
}

// Bipolar parameters draw their arc from the centre.
function isBipolar(spec) {
  return spec.min < 0 && spec.max > 0 && Math.abs(spec.min + spec.max) < 1e-9;
}

export class Knob {
  constructor(ctx, id, { label } = {}) {
    this.ctx = ctx;
    this.id = id;
    this.spec = paramSpec(id);
    const spec = this.spec;
    this.track = svg('path', { class: 'knob-track', d: arcPath(18, 0, 1) });
    this.arc = svg('path', { class: 'knob-arc' });
    this.pointer = svg('line', { class: 'knob-pointer', x1: 24, y1: 24, x2: 24, y2: 8 });
    const face = svg('svg', { viewBox: '0 0 48 48', class: 'knob-face' });
    face.append(this.track, this.arc, svg('circle', { class: 'knob-cap', cx: 24, cy: 24, r: 13 }), this.pointer);
    this.valueText = el('button', { class: 'knob-value', type: 'button', title: 'Click to type a value' });
    this.input = el('input', { class: 'knob-input', type: 'text', spellcheck: 'false', hidden: true });
    this.face = el('div', {
      class: 'knob-hit',
      tabindex: 0,
      role: 'slider',
      'aria-label': spec.name,
      dataset: { keys: 'arrows' },
      title: `${spec.name} — drag, Shift for fine steps, double-click for the default`,
    });
    this.face.append(face);
    this.root = el(
      'div',
      { class: 'knob', dataset: { param: id } },
      el('div', { class: 'knob-label', text: label ?? spec.label }),
      this.face,
      this.valueText,
      this.input,
    );
    this.bipolar = isBipolar(spec);
    this.bind();
    ctx.store.on(`param:${id}`, () => this.render());
    this.render();
  }

  bind() {
    const { bridge, store } = this.ctx;
    let gesture = null;
    let startY = 0;
    let startValue = 0;
    this.face.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      this.face.focus();
      this.face.setPointerCapture(e.pointerId);
      gesture = new EditGesture(bridge, store, this.id);
      gesture.begin();
      startY = e.clientY;
      startValue = store.value(this.id);
      this.root.classList.add('active');
    });
    this.face.addEventListener('pointermove', (e) => {
      if (!gesture) return;
      const fine = e.shiftKey || e.ctrlKey;
      // Re-anchor when the fine modifier changes, so the value does not jump.
      if (fine !== this.fine) {
        this.fine = fine;
        startY = e.clientY;
        startValue = store.value(this.id);
      }
      gesture.set(dragValue(startValue, e.clientY - startY, { fine }));
    });
    const finish = () => {
      if (!gesture) return;
      gesture.end();
      gesture = null;
      this.root.classList.remove('active');
    };
    this.face.addEventListener('pointerup', finish);
    this.face.addEventListener('pointercancel', finish);
    this.face.addEventListener('dblclick', (e) => {
      e.preventDefault();
      this.resetToDefault();
    });
    this.face.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    this.face.addEventListener('keydown', (e) => {
      const dir = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 }[e.key];
      if (!dir) return;
      e.preventDefault();
      editOnce(bridge, store, this.id, stepValue(this.id, store.value(this.id), dir, { fine: e.shiftKey }));
    });
    this.valueText.addEventListener('click', () => this.startTyping());
    this.input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') this.commitTyping();
      else if (e.key === 'Escape') this.stopTyping();
    });
    this.input.addEventListener('blur', () => this.commitTyping());
  }

  // A burst of wheel notches is one gesture: it ends when the wheel rests.
  wheel(e) {
    e.preventDefault();
    const { bridge, store } = this.ctx;
    if (!this.wheelGesture) {
      this.wheelGesture = new EditGesture(bridge, store, this.id);
      this.wheelGesture.begin();
    }
    const dir = e.deltaY < 0 ? 1 : -1;
    this.wheelGesture.set(stepValue(this.id, store.value(this.id), dir, { fine: e.shiftKey || e.ctrlKey }));
    clearTimeout(this.wheelTimer);
    this.wheelTimer = setTimeout(() => {
      this.wheelGesture?.end();
      this.wheelGesture = null;
    }, 250);
  }

  async resetToDefault() {
    const { bridge, store } = this.ctx;
    let value = await bridge.call('getResetValue', this.id);
    if (typeof value !== 'number') value = store.defaults.get(this.id) ?? 0;
    editOnce(bridge, store, this.id, value);
  }

  startTyping() {
    this.input.value = displayValue(this.spec, this.ctx.store.value(this.id));
    this.valueText.hidden = true;
    this.input.hidden = false;
    this.input.focus();
    this.input.select();
  }

  stopTyping() {
    this.input.hidden = true;
    this.valueText.hidden = false;
  }

  commitTyping() {
    if (this.input.hidden) return;
    const v = parseValueText(this.spec, this.input.value);
    this.stopTyping();
    if (v !== null) editOnce(this.ctx.bridge, this.ctx.store, this.id, v);
  }

  render() {
    const v = this.ctx.store.value(this.id);
    const from = this.bipolar ? Math.min(0.5, v) : 0;
    const to = this.bipolar ? Math.max(0.5, v) : v;
    this.arc.setAttribute('d', to - from > 0.002 ? arcPath(18, from, to) : '');
    const a = A0 + (A1 - A0) * v;
    this.pointer.setAttribute('x2', (24 + 12 * Math.cos(a)).toFixed(2));
    this.pointer.setAttribute('y2', (24 + 12 * Math.sin(a)).toFixed(2));
    this.valueText.textContent = displayValue(this.spec, v);
    this.face.setAttribute('aria-valuetext', this.valueText.textContent);
  }
}

// An on/off parameter as a lit button.
export class Switch {
  constructor(ctx, id, { label, className = '' } = {}) {
    this.ctx = ctx;
    this.id = id;
    const spec = paramSpec(id);
    this.root = el('button', {
      class: `switch ${className}`,
      type: 'button',
      dataset: { param: id },
      title: spec.name,
      'aria-pressed': 'false',
      text: label ?? spec.label,
    });
    this.root.addEventListener('click', () => {
      editOnce(ctx.bridge, ctx.store, id, ctx.store.value(id) >= 0.5 ? 0 : 1);
    });
    this.root.addEventListener('dblclick', (e) => e.preventDefault());
    ctx.store.on(`param:${id}`, () => this.render());
    this.render();
  }

  render() {
    const on = this.ctx.store.value(this.id) >= 0.5;
    this.root.classList.toggle('on', on);
    this.root.setAttribute('aria-pressed', String(on));
  }
}

// A list parameter as a row of buttons, one per entry.
export class Segmented {
  constructor(ctx, id, { label, entries, className = '' } = {}) {
    this.ctx = ctx;
    this.id = id;
    this.spec = paramSpec(id);
    const texts = entries ?? this.spec.texts;
    this.buttons = texts.map((text, i) =>
      el('button', {
        type: 'button',
        class: 'seg',
        text,
        title: `${this.spec.name}: ${this.spec.texts[i]}`,
        onclick: () => editOnce(ctx.bridge, ctx.store, id, i / Math.max(1, texts.length - 1)),
      }),
    );
    this.root = el(
      'div',
      { class: `segmented ${className}`, dataset: { param: id } },
      label ? el('span', { class: 'seg-label', text: label }) : null,
      el('div', { class: 'seg-row', role: 'radiogroup', 'aria-label': this.spec.name }, this.buttons),
    );
    ctx.store.on(`param:${id}`, () => this.render());
    this.render();
  }

  render() {
    const n = this.spec.texts.length;
    const index = Math.min(Math.trunc(n * Math.min(1, Math.max(0, this.ctx.store.value(this.id)))), n - 1);
    this.buttons.forEach((b, i) => b.classList.toggle('on', i === index));
  }
}

// A small drop-down menu of our own (embedded browsers place native pop-ups poorly).
export class Menu {
  constructor({ label = '', className = '', onselect, title = '' } = {}) {
    this.onselect = onselect;
    this.title = title;
    this.button = el('button', { type: 'button', class: 'menu-button', title });
    this.list = el('div', { class: 'menu-list', role: 'menu', hidden: true });
    this.root = el('div', { class: `menu ${className}` }, label ? el('span', { class: 'menu-label', text: label }) : null, this.button, this.list);
    this.button.addEventListener('click', (e) => {
      e.stopPropagation();
      this.toggle();
    });
    document.addEventListener('pointerdown', (e) => {
      if (!this.root.contains(e.target)) this.close();
    });
    this.items = [];
  }

  // items: [{text, value, group?, groupLabel?, disabled?}]; a heading starts each run of one
  // group, showing its label (the group itself when it has none).
  setItems(items, current) {
    this.items = items;
    this.list.replaceChildren();
    let group = null;
    for (const item of items) {
      if (item.group && item.group !== group) {
        group = item.group;
        this.list.append(el('div', { class: 'menu-group', text: item.groupLabel ?? group }));
      }
      const entry = el('button', {
        type: 'button',
        class: `menu-item${item.value === current ? ' on' : ''}`,
        role: 'menuitem',
        text: item.text,
        disabled: item.disabled,
        onclick: () => {
          this.close();
          this.onselect?.(item.value, item);
        },
      });
      this.list.append(entry);
    }
  }

  setText(text) {
    this.button.textContent = text;
  }

  toggle() {
    if (this.list.hidden) this.openList();
    else this.close();
  }

  // The button's tooltip would cover the first entries of its open list.
  openList() {
    this.list.hidden = false;
    this.root.classList.add('open');
    this.button.removeAttribute('title');
  }

  close() {
    this.list.hidden = true;
    this.root.classList.remove('open');
    if (this.title) this.button.setAttribute('title', this.title);
  }
}

// A list parameter as a menu.
export class ParamMenu {
  constructor(ctx, id, { label } = {}) {
    this.ctx = ctx;
    this.id = id;
    this.spec = paramSpec(id);
    const n = this.spec.texts.length;
    this.menu = new Menu({
      label: label ?? this.spec.label,
      title: this.spec.name,
      onselect: (i) => editOnce(ctx.bridge, ctx.store, id, i / Math.max(1, n - 1)),
    });
    this.root = this.menu.root;
    this.root.dataset.param = id;
    ctx.store.on(`param:${id}`, () => this.render());
    this.render();
  }

  render() {
    const n = this.spec.texts.length;
    const index = Math.min(Math.trunc(n * Math.min(1, Math.max(0, this.ctx.store.value(this.id)))), n - 1);
    this.menu.setText(this.spec.texts[index]);
    this.menu.setItems(this.spec.texts.map((text, i) => ({ text, value: i })), index);
  }
}

// The right control for a parameter's kind.
export function controlFor(ctx, id, options = {}) {
  const spec = paramSpec(id);
  if (spec.kind === Kind.Toggle) return new Switch(ctx, id, options);
  if (spec.kind === Kind.List) return spec.texts.length <= 3 ? new Segmented(ctx, id, options) : new ParamMenu(ctx, id, options);
  return new Knob(ctx, id, options);
}

// A titled panel; `extras` sit on the title line (a panel's main switch, its modes).
export function panel(title, extras, ...children) {
  const head = el('div', { class: 'panel-head' }, el('h2', { class: 'panel-title', text: title }), el('div', { class: 'spacer' }), ...extras);
  return el('section', { class: 'panel' }, head, ...children);
}
