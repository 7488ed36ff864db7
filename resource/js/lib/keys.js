// Keys the page does not use go to the host, so that the space bar still starts the transport
// while the editor has the focus. The plug-in takes Windows virtual-key codes.

const NAMED = {
  Backspace: 0x08,
  Tab: 0x09,
  Enter: 0x0d,
  ShiftLeft: 0x10,
  ShiftRight: 0x10,
  ControlLeft: 0x11,
  ControlRight: 0x11,
  AltLeft: 0x12,
  AltRight: 0x12,
  Pause: 0x13,
  CapsLock: 0x14,
  Escape: 0x1b,
  Space: 0x20,
  PageUp: 0x21,
  PageDown: 0x22,
  End: 0x23,
  Home: 0x24,
  ArrowLeft: 0x25,
  ArrowUp: 0x26,
  ArrowRight: 0x27,
  ArrowDown: 0x28,
  Insert: 0x2d,
  Delete: 0x2e,
  NumpadMultiply: 0x6a,
  NumpadAdd: 0x6b,
  NumpadSubtract: 0x6d,
  NumpadDecimal: 0x6e,
  NumpadDivide: 0x6f,
  NumpadEnter: 0x0d,
  Semicolon: 0xba,
  Equal: 0xbb,
  Comma: 0xbc,
  Minus: 0xbd,
  Period: 0xbe,
  Slash: 0xbf,
  Backquote: 0xc0,
  BracketLeft: 0xdb,
  Backslash: 0xdc,
  BracketRight: 0xdd,
  Quote: 0xde,
};

const EXTENDED = new Set([
  'ControlRight',
  'AltRight',
  'PageUp',
  'PageDown',
  'End',
  'Home',
  'ArrowLeft',
  'ArrowUp',
  'ArrowRight',
  'ArrowDown',
  'Insert',
  'Delete',
  'NumpadDivide',
  'NumpadEnter',
]);

// The virtual-key code of a KeyboardEvent's `code`, or 0 when it has none.
export function virtualKeyCode(code) {
  if (typeof code !== 'string') return 0;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].charCodeAt(0);
  m = /^Digit([0-9])$/.exec(code);
  if (m) return 0x30 + Number(m[1]);
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return 0x60 + Number(m[1]);
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 24) return 0x6f + Number(m[1]);
  return NAMED[code] ?? 0;
}

// The arguments of forwardKeyToHost for a key event, or null when it has no code: down, the code,
// extended, repeat, Alt, Ctrl and Shift held.
export function keyForwardArgs(event, down) {
  const vk = virtualKeyCode(event.code);
  if (!vk) return null;
  return [down, vk, EXTENDED.has(event.code), Boolean(event.repeat), Boolean(event.altKey), Boolean(event.ctrlKey), Boolean(event.shiftKey)];
}

// Key events to forwardKeyToHost calls through `send`. A key forwarded down is forwarded up too,
// even when the page has taken the focus meanwhile, and a focus loss (`blur`) releases every key
// still down, so that no modifier stays held at the host.
export function keyForwarder(send) {
  const down = new Map();
  return {
    key(event, isDown, focused) {
      const args = keyForwardArgs(event, isDown);
      if (!args) return false;
      if (pageUsesKey(event, focused) && !(!isDown && down.has(args[1]))) return false;
      if (isDown) down.set(args[1], args);
      else down.delete(args[1]);
      send(args);
      return true;
    },
    blur() {
      for (const [vk, args] of down) send([false, vk, args[2], false, false, false, false]);
      down.clear();
    },
  };
}

// A key belongs to the page when a text field or list has the focus, or when the focused control
// uses it (arrows and the like on a knob).
export function pageUsesKey(event, focused) {
  const tag = focused?.tagName ?? '';
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || focused?.isContentEditable) return true;
  if (focused?.dataset?.keys === 'arrows' && /^Arrow|^Page|^Home$|^End$/.test(event.code ?? '')) return true;
  return false;
}
