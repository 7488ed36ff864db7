// Which parameters each panel shows, in the order of the signal flow: detect, trigger layers,
// output, gate, MIDI. Every parameter belongs to exactly one group.

import { layerParamId } from './params.js';

const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);

export const GROUPS = Object.freeze({
  global: [1, 2, 3],
  detect: range(100, 111),
  velocity: range(300, 305),
  output: range(200, 208),
  midi: range(209, 212),
  gate: range(400, 405),
});

// The layer tab: the controls every source has, then those of the chosen source.
export const LAYER_COMMON_SLOTS = Object.freeze(range(0, 15));
export const SOURCE_SLOTS = Object.freeze({
  0: [], // Sample: the slot's samples instead of parameters
  1: range(16, 20), // Tone
  2: range(21, 23), // Noise
});
export const SOURCE_NAMES = ['Sample', 'Tone', 'Noise'];

export function layerGroups(layer) {
  return {
    common: LAYER_COMMON_SLOTS.map((k) => layerParamId(layer, k)),
    tone: SOURCE_SLOTS[1].map((k) => layerParamId(layer, k)),
    noise: SOURCE_SLOTS[2].map((k) => layerParamId(layer, k)),
  };
}

// Every parameter id with the name of the one group that shows it.
export function groupOfEveryParam() {
  const out = new Map();
  for (const [name, ids] of Object.entries(GROUPS)) for (const id of ids) out.set(id, name);
  for (let layer = 0; layer < 4; ++layer) {
    const g = layerGroups(layer);
    for (const [part, ids] of Object.entries(g)) for (const id of ids) out.set(id, `layer${layer}.${part}`);
  }
  return out;
}

export const DRUM_TYPES = ['Other', 'Kick', 'Snare', 'Tom 1', 'Tom 2', 'Tom 3', 'Tom 4', 'Tom 5'];
