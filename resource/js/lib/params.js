// The plug-in's 136 parameters as the page knows them: one descriptor per id with the value
// mapping and the value text rules the plug-in itself uses, so that a control can show the host's
// text while it is dragged, without a round trip. No DOM here: node runs it in the tests.

export const Kind = Object.freeze({
  Linear: 0,
  Log: 1,
  Square: 2,
  List: 3,
  Integer: 4,
  Toggle: 5,
});

export const Style = Object.freeze({
  Plain: 0,
  OffAtMin: 1,
  OffAtMax: 2,
  FullAtMax: 3,
  NaturalAtMax: 4,
  MinusInfAtMin: 5,
});

export const LAYER_LETTERS = ['A', 'B', 'C', 'D'];
export const LAYER_ID_BASE = 1000;
export const LAYER_ID_STRIDE = 64;
export const LAYER_SLOTS = 24;

const ON_END = 0.999999999;
const OFF_END = 1e-9;

export const isNormalizedOn = (x) => x >= ON_END;
export const isNormalizedOff = (x) => !(x > OFF_END);
export const clamp01 = (x) => (x > 1 ? 1 : x >= 0 ? x : 0);

function lin(name, unit, min, max, precision, style = Style.Plain) {
  return { name, unit, kind: Kind.Linear, min, max, precision, style };
}
function log(name, unit, min, max, precision, style = Style.Plain) {
  return { name, unit, kind: Kind.Log, min, max, precision, style };
}
function sq(name, unit, min, max, precision, style = Style.Plain) {
  return { name, unit, kind: Kind.Square, min, max, precision, style };
}
function list(name, texts) {
  return { name, unit: '', kind: Kind.List, min: 0, max: texts.length - 1, precision: 0, style: Style.Plain, texts };
}
function int(name, min, max) {
  return { name, unit: '', kind: Kind.Integer, min, max, precision: 0, style: Style.Plain };
}
function toggle(name) {
  return { name, unit: '', kind: Kind.Toggle, min: 0, max: 1, precision: 0, style: Style.Plain };
}

// Short labels for the controls; the full title stays the host's.
const GLOBAL_ROWS = [
  [1, toggle('Bypass'), 'Bypass'],
  [2, list('Listen', ['Mix', 'Original', 'Samples', 'Detector', 'Removed']), 'Listen'],
  [3, toggle('Listen Match'), 'Match'],
  [100, lin('Detect Threshold', 'dB', -80, 0, 1), 'Threshold'],
  [101, log('Detect Retrigger', 'ms', 5, 500, 1), 'Retrigger'],
  [102, lin('Detect Adaptive Depth', 'dB', 0, 40, 1, Style.OffAtMin), 'Adapt Depth'],
  [103, log('Detect Adaptive Release', 'ms', 10, 2000, 0), 'Adapt Rel'],
  [104, lin('Detect Attack Sensitivity', 'dB', 0, 24, 1), 'Attack Sens'],
  [105, log('Detect HP', 'Hz', 20, 2000, 0, Style.OffAtMin), 'HP'],
  [106, log('Detect LP', 'Hz', 100, 20000, 0, Style.OffAtMax), 'LP'],
  [107, list('Detect Slope', ['12 dB/oct', '24 dB/oct']), 'Slope'],
  [108, lin('Detect Bleed Rejection', '%', 0, 100, 0, Style.OffAtMin), 'Bleed Rej'],
  [109, list('Sidechain Mode', ['Off', 'Key', 'Veto']), 'Sidechain'],
  [110, lin('Veto Margin', 'dB', 0, 30, 1), 'Veto Margin'],
  [111, lin('Lookahead', 'ms', 0, 50, 1), 'Lookahead'],
  [200, list('Mode', ['Layer', 'Replace']), 'Mode'],
  [201, lin('Original Level', 'dB', -60, 6, 1, Style.OffAtMin), 'Original'],
  [202, lin('Samples Level', 'dB', -60, 12, 1, Style.OffAtMin), 'Samples'],
  [203, toggle('Phase Align'), 'Phase Align'],
  [204, lin('Nudge', 'ms', -5, 5, 3), 'Nudge'],
  [205, lin('Output Gain', 'dB', -24, 24, 1), 'Output'],
  [206, lin('Humanise Level', 'dB', 0, 6, 1), 'Hum Level'],
  [207, lin('Humanise Pitch', 'cents', 0, 100, 0), 'Hum Pitch'],
  [208, lin('Humanise Time', 'ms', 0, 5, 2), 'Hum Time'],
  [209, toggle('MIDI Out'), 'MIDI Out'],
  [210, int('MIDI Note', 0, 127), 'Note'],
  [211, int('MIDI Channel', 1, 16), 'Channel'],
  [212, log('MIDI Note Length', 'ms', 5, 500, 0), 'Length'],
  [300, lin('Vel In Low', 'dB', -80, 0, 1), 'In Low'],
  [301, lin('Vel In High', 'dB', -80, 0, 1), 'In High'],
  [302, lin('Vel Curve', '%', -100, 100, 0), 'Curve'],
  [303, int('Vel Out Low', 1, 127), 'Out Low'],
  [304, int('Vel Out High', 1, 127), 'Out High'],
  [305, log('Vel Window', 'ms', 0.5, 20, 1), 'Window'],
  [400, toggle('Gate'), 'Gate'],
  [401, lin('Gate Range', 'dB', -90, 0, 1, Style.MinusInfAtMin), 'Range'],
  [402, log('Gate Attack', 'ms', 0.05, 50, 2), 'Attack'],
  [403, sq('Gate Hold', 'ms', 0, 2000, 0), 'Hold'],
  [404, log('Gate Release', 'ms', 5, 4000, 0), 'Release'],
  [405, toggle('Gate Ring Hold'), 'Ring Hold'],
];

// Slot k of a layer block: [k, spec without the letter, short label].
const LAYER_ROWS = [
  [0, toggle('Enabled'), 'On'],
  [1, list('Source', ['Sample', 'Tone', 'Noise']), 'Source'],
  [2, lin('Level', 'dB', -60, 12, 1), 'Level'],
  [3, lin('Pan', '%', -100, 100, 0), 'Pan'],
  [4, lin('Tune', 'st', -24, 24, 2), 'Tune'],
  [5, sq('Attack', 'ms', 0, 50, 1), 'Attack'],
  [6, sq('Hold', 'ms', 0, 2000, 0, Style.FullAtMax), 'Hold'],
  [7, log('Decay', 'ms', 5, 5000, 0, Style.NaturalAtMax), 'Decay'],
  [8, log('HP', 'Hz', 20, 20000, 0, Style.OffAtMin), 'HP'],
  [9, log('LP', 'Hz', 20, 20000, 0, Style.OffAtMax), 'LP'],
  [10, lin('Vel Range', 'dB', 0, 48, 1), 'Vel Range'],
  [11, toggle('Invert'), 'Invert'],
  [12, lin('Nudge', 'ms', -5, 5, 3), 'Nudge'],
  [13, toggle('Mute'), 'Mute'],
  [14, toggle('Solo'), 'Solo'],
  [15, toggle('Choke'), 'Choke'],
  [16, log('Tone Start', 'Hz', 20, 2000, 1), 'Start'],
  [17, log('Tone End', 'Hz', 20, 2000, 1), 'End'],
  [18, log('Pitch Time', 'ms', 1, 500, 1), 'Pitch Time'],
  [19, lin('Pitch Curve', '%', -100, 100, 0), 'Curve'],
  [20, lin('Tone Drive', '%', 0, 100, 0), 'Drive'],
  [21, log('Noise Freq', 'Hz', 200, 16000, 0), 'Freq'],
  [22, lin('Noise Width', 'oct', 0.1, 6, 2), 'Width'],
  [23, lin('Click', '%', 0, 100, 0), 'Click'],
];

export const layerParamId = (layer, slot) => LAYER_ID_BASE + LAYER_ID_STRIDE * layer + slot;

// Layer and slot of a layer id, or null.
export function decodeLayerParamId(id) {
  const rel = id - LAYER_ID_BASE;
  if (!Number.isInteger(rel) || rel < 0 || rel > 255 || rel % LAYER_ID_STRIDE >= LAYER_SLOTS) return null;
  return { layer: Math.floor(rel / LAYER_ID_STRIDE), slot: rel % LAYER_ID_STRIDE };
}

function buildTable() {
  const table = new Map();
  const walk = [];
  const add = (id, spec, label) => {
    table.set(id, Object.freeze({ ...spec, id, label }));
    walk.push(id);
  };
  for (const [id, spec, label] of GLOBAL_ROWS.filter(([id]) => id < 400)) add(id, spec, label);
  for (let layer = 0; layer < 4; ++layer) {
    for (const [slot, spec, label] of LAYER_ROWS) {
      add(layerParamId(layer, slot), { ...spec, name: `${LAYER_LETTERS[layer]} ${spec.name}` }, label);
    }
  }
  for (const [id, spec, label] of GLOBAL_ROWS.filter(([id]) => id >= 400)) add(id, spec, label);
  return { table, walk };
}

const { table: TABLE, walk: WALK } = buildTable();

// Every parameter id in the plug-in's walk order (globals, detector, output, velocity, the four
// layer blocks, gate).
export const PARAM_IDS = Object.freeze(WALK);
export const PARAM_COUNT = WALK.length;

export function paramSpec(id) {
  return TABLE.get(id) ?? null;
}

export function specToPlain(spec, x) {
  x = clamp01(x);
  const { min, max } = spec;
  switch (spec.kind) {
    case Kind.Linear:
      return min + (max - min) * x;
    case Kind.Log:
      return min * Math.pow(max / min, x);
    case Kind.Square:
      return min + (max - min) * x * x;
    case Kind.List: {
      const n = spec.texts.length;
      return Math.min(Math.trunc(n * x), n - 1);
    }
    case Kind.Integer: {
      const lo = Math.trunc(min);
      const d = Math.trunc(max) - lo;
      return lo + Math.min(Math.trunc((d + 1) * x), d);
    }
    case Kind.Toggle:
      return x >= 0.5 ? 1 : 0;
    default:
      return 0;
  }
}

// Rounds halves away from zero, as the plug-in's conversion does.
const roundHalfAway = (v) => (v < 0 ? -Math.round(-v) : Math.round(v));

export function specToNormalized(spec, v) {
  const { min, max } = spec;
  const limited = Math.min(Math.max(v, min), max);
  switch (spec.kind) {
    case Kind.Linear:
      return (limited - min) / (max - min);
    case Kind.Log:
      return Math.log(limited / min) / Math.log(max / min);
    case Kind.Square:
      return Math.sqrt((limited - min) / (max - min));
    case Kind.List: {
      const n = spec.texts.length;
      if (n <= 1) return 0;
      const i = Math.min(Math.max(roundHalfAway(v), 0), n - 1);
      return i / (n - 1);
    }
    case Kind.Integer: {
      if (max <= min) return 0;
      const r = Math.min(Math.max(roundHalfAway(v), min), max);
      return (r - min) / (max - min);
    }
    case Kind.Toggle:
      return v >= 0.5 ? 1 : 0;
    default:
      return 0;
  }
}

// printf's "%.*f": toFixed rounds an exact tie away from zero, printf to the even digit.
export function formatFixed(value, precision) {
  const rounded = value.toFixed(precision);
  const exact = value.toFixed(100);
  const point = exact.indexOf('.');
  const rest = exact.slice(point + 1 + precision);
  if (!/^50*$/.test(rest)) return Object.is(value, -0) ? '-' + rounded : rounded;
  const truncated = exact.slice(0, precision > 0 ? point + 1 + precision : point);
  const lastDigit = Number(truncated[truncated.length - 1]);
  return lastDigit % 2 === 0 ? truncated : rounded;
}

// The plug-in's value text of a parameter at a normalized value (without the unit).
export function formatValue(spec, normalized) {
  const x = clamp01(normalized);
  switch (spec.kind) {
    case Kind.List:
      return spec.texts[specToPlain(spec, x)];
    case Kind.Toggle:
      return x >= 0.5 ? 'On' : 'Off';
    case Kind.Integer:
      return String(specToPlain(spec, x));
    default:
      break;
  }
  switch (spec.style) {
    case Style.OffAtMin:
      if (isNormalizedOff(x)) return 'Off';
      break;
    case Style.OffAtMax:
      if (isNormalizedOn(x)) return 'Off';
      break;
    case Style.FullAtMax:
      if (isNormalizedOn(x)) return 'Full';
      break;
    case Style.NaturalAtMax:
      if (isNormalizedOn(x)) return 'Natural';
      break;
    case Style.MinusInfAtMin:
      if (isNormalizedOff(x)) return '-inf';
      break;
    default:
      break;
  }
  return formatFixed(specToPlain(spec, x), spec.precision);
}

// The value text with its unit, as a control shows it.
export function displayValue(spec, normalized) {
  const text = formatValue(spec, normalized);
  if (!spec.unit || !/^-?[0-9]/.test(text)) return text;
  return `${text} ${spec.unit}`;
}

// Reads what a user typed into a value field: a list entry or toggle word, the end words of the
// parameter, or a number in the parameter's unit (a trailing unit is accepted). Null when the
// text means nothing.
export function parseValueText(spec, text) {
  const t = String(text).trim();
  if (!t) return null;
  const lower = t.toLowerCase();
  if (spec.kind === Kind.List) {
    const i = spec.texts.findIndex((s) => s.toLowerCase() === lower);
    if (i >= 0) return specToNormalized(spec, i);
  }
  if (spec.kind === Kind.Toggle) {
    if (lower === 'on') return 1;
    if (lower === 'off') return 0;
  }
  const endWords = {
    [Style.OffAtMin]: ['off', 0],
    [Style.OffAtMax]: ['off', 1],
    [Style.FullAtMax]: ['full', 1],
    [Style.NaturalAtMax]: ['natural', 1],
    [Style.MinusInfAtMin]: ['-inf', 0],
  };
  const end = endWords[spec.style];
  if (end && lower === end[0]) return end[1];
  const match = /^([-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?)\s*([a-z%]*)$/i.exec(t);
  if (!match) return null;
  let value = Number(match[1]);
  if (!Number.isFinite(value)) return null;
  const unit = match[2].toLowerCase();
  if (unit === 'khz' && spec.unit === 'Hz') value *= 1000;
  else if (unit === 's' && spec.unit === 'ms') value *= 1000;
  else if (unit && unit !== spec.unit.toLowerCase()) return null;
  return specToNormalized(spec, value);
}

// One step of the mouse wheel or an arrow key: an entry of a list or integer range, 1 % of a
// continuous range.
export function stepSize(spec) {
  if (spec.kind === Kind.List) return 1 / Math.max(1, spec.texts.length - 1);
  if (spec.kind === Kind.Integer) return 1 / Math.max(1, spec.max - spec.min);
  if (spec.kind === Kind.Toggle) return 1;
  return 0.01;
}

export const isDiscrete = (spec) => spec.kind === Kind.List || spec.kind === Kind.Integer || spec.kind === Kind.Toggle;

// Id predicates of the plug-in.
export const isSoloId = (id) => decodeLayerParamId(id)?.slot === 14;
export const isPresetParamId = (id) => TABLE.has(id) && id > 3 && !isSoloId(id);
