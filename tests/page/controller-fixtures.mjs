// The page's code against what the real controller answers: the C++ fixture writer (run first
// by CTest) leaves the controller's parameter objects, value texts, a meter answer and an
// information answer in PALVORO_PAGE_FIXTURES.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { PARAM_IDS, paramSpec, formatValue } from '../../resource/js/lib/params.js';
import { groupOfEveryParam } from '../../resource/js/lib/layout.js';
import { MeterHistory } from '../../resource/js/lib/meters.js';
import { LearnState, learnState, learnActions, learnPoints } from '../../resource/js/lib/learn.js';
import { BOUND_FUNCTIONS } from '../../resource/js/lib/bridge.js';
import { presetMenuItems } from '../../resource/js/lib/presets.js';
import { FakePlugin } from './fake-plugin.mjs';

const folder = process.env.PALVORO_PAGE_FIXTURES;
const load = (name) => JSON.parse(readFileSync(join(folder, name), 'utf8'));

test('every parameter of the controller is one the page shows, under its own title', () => {
  assert.ok(folder, 'PALVORO_PAGE_FIXTURES names the writer\'s folder');
  const objects = load('parameters.json').filter((o) => o !== null);
  assert.equal(objects.length, 136);
  const groups = groupOfEveryParam();
  const ids = objects.map((o) => o.info.id);
  assert.deepEqual([...ids].sort((a, b) => a - b), [...PARAM_IDS].sort((a, b) => a - b));
  for (const o of objects) {
    const spec = paramSpec(o.info.id);
    assert.ok(spec, `no descriptor for ${o.info.id}`);
    assert.equal(spec.name, o.info.title, `title of ${o.info.id}`);
    assert.ok(groups.has(o.info.id), `${o.info.id} is in no group`);
  }
});

test('the page\'s value texts are the controller\'s at every tested value', () => {
  const texts = load('value-texts.json');
  assert.equal(Object.keys(texts).length, 136);
  const differ = [];
  for (const [id, rows] of Object.entries(texts)) {
    const spec = paramSpec(Number(id));
    for (const [x, expected] of rows) {
      const got = formatValue(spec, x);
      if (got !== expected) differ.push(`${id} (${spec.name}) at ${x}: page "${got}", plug-in "${expected}"`);
    }
  }
  assert.deepEqual(differ, []);
});

test('hit markers land on the slices of their positions', () => {
  const answer = load('meters.json');
  const history = new MeterHistory({ seconds: 4 });
  assert.equal(history.apply(answer), true);
  const sliceSamples = Math.round(answer.sliceSec * answer.fs);
  assert.equal(sliceSamples, 256);
  assert.equal(history.frames.length, answer.smin.length);
  history.frames.forEach((f, i) => assert.equal(f.pos, answer.firstSlice + i * sliceSamples));
  assert.deepEqual(history.hits.map((h) => h.pos), answer.hitList.map((h) => h[0]));

  const width = 1000;
  for (const hit of history.hits) {
    const k = Math.floor((hit.pos - answer.firstSlice) / sliceSamples);
    assert.ok(k >= 0 && k + 1 < history.frames.length, `hit at ${hit.pos} lies in the trace`);
    const x = history.xOf(hit.pos, width);
    assert.ok(history.xOf(history.frames[k].pos, width) <= x && x < history.xOf(history.frames[k + 1].pos, width));
    assert.ok(x >= 0 && x <= width);
  }
  // The newest sample is the right edge.
  assert.equal(history.xOf(answer.now, width), width);
});

// The page's tests run on the fake plug-in; its answers must have the controller's shape.
function shape(value) {
  if (Array.isArray(value)) return value.length ? [shape(value[0])] : [];
  if (value === null) return 'null';
  if (typeof value === 'object') return Object.fromEntries(Object.keys(value).sort().map((k) => [k, shape(value[k])]));
  return typeof value;
}

test('the fake plug-in answers meters and information in the controller\'s shape', () => {
  const fake = new FakePlugin();
  const meters = load('meters.json');
  const fakeMeters = fake.synthesiseMeters(0, 48000);
  assert.deepEqual(Object.keys(fakeMeters).sort(), Object.keys(meters).sort().concat(meters.scope ? [] : ['scope']).sort());
  const info = load('info.json');
  const fakeInfo = fake.info;
  // The coupling is null for a model without one.
  assert.deepEqual(shape({ ...fakeInfo, model: { ...fakeInfo.model, coupling: null } }), shape(info));
});

test('the learn panel reads the controller\'s statuses', () => {
  const idle = load('learn-idle.json');
  assert.equal(learnState(idle), LearnState.Idle);
  assert.deepEqual(learnActions(idle), { start: true, stop: false, cancel: false, apply: false, relabel: false });
  const capturing = load('learn-capturing.json');
  assert.equal(learnState(capturing), LearnState.Capturing);
  assert.equal(capturing.count, 12);
  assert.equal(learnActions(capturing).stop, true);
  const analysed = load('learn-analysed.json');
  assert.equal(learnState(analysed), LearnState.Analysed);
  assert.equal(learnActions(analysed).apply, analysed.ok);
  const points = learnPoints(analysed);
  assert.equal(points.length, 12);
  assert.equal(points[9].labelled, true);
  assert.equal(points[9].drum, false);
  assert.ok(Math.abs(points[0].time - 24000.25 / 48000) < 1e-9);
  assert.equal(points[0].level, -8);
  for (const p of points) assert.ok([p.level, p.score, p.time].every(Number.isFinite));
});

test('the page knows exactly the functions the controller\'s editor binds', () => {
  const bound = load('bound-names.json');
  assert.equal(new Set(bound).size, bound.length, 'no name is bound twice');
  assert.deepEqual([...BOUND_FUNCTIONS].sort(), [...bound].sort());
});

test('the preset menu addresses every preset of the controller\'s listing as the controller names it', () => {
  const listing = load('presets.json');
  const custom = listing.filter((c) => c.category === 'Custom');
  assert.deepEqual(custom.map((c) => c.topLevel), [true, false], 'the folder\'s own presets, then the sub-folder');
  const values = presetMenuItems(listing).map((i) => i.value);
  for (const name of ['My Kick', 'Room', 'Custom/Room', 'Kick/Sub + Click']) assert.ok(values.includes(name), name);
  // The files no name can reach are not listed at all.
  assert.deepEqual(custom[0].presets, ['My Kick', 'Room']);
  assert.equal(new Set(values).size, values.length, 'no two entries load the same name');
});
