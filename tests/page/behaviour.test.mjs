import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Bridge, SinglePoller, BOUND_FUNCTIONS } from '../../resource/js/lib/bridge.js';
import { Store } from '../../resource/js/lib/store.js';
import { EditGesture, editOnce, dragValue, stepValue } from '../../resource/js/lib/gesture.js';
import { MeterHistory, hitClass, meterFraction } from '../../resource/js/lib/meters.js';
import { learnState, learnActions, learnPoints, nearestPoint, learnPlotRange } from '../../resource/js/lib/learn.js';
import { updateNotice, shouldAskAgain } from '../../resource/js/lib/update.js';
import { virtualKeyCode, keyForwardArgs, pageUsesKey, keyForwarder } from '../../resource/js/lib/keys.js';
import { layerParamId } from '../../resource/js/lib/params.js';
import { FakePlugin } from './fake-plugin.mjs';

const resourceDir = join(dirname(fileURLToPath(import.meta.url)), '../../resource');
const tick = () => new Promise((r) => setTimeout(r, 0));

function fakeScope() {
  const scope = {};
  const plugin = new FakePlugin().install(scope);
  return { scope, plugin, bridge: new Bridge(scope), store: new Store() };
}

test('a gesture is begin, value and perform at each step, then end; values are clamped', async () => {
  const { plugin, bridge, store } = fakeScope();
  const g = new EditGesture(bridge, store, 100);
  g.begin();
  g.set(0.2);
  g.set(1.7);
  g.set(NaN);
  g.end();
  assert.deepEqual(plugin.calls, [
    ['beginEdit', 100],
    ['setParamNormalized', 100, 0.2],
    ['performEdit', 100, 0.2],
    ['setParamNormalized', 100, 1],
    ['performEdit', 100, 1],
    ['setParamNormalized', 100, 0],
    ['performEdit', 100, 0],
    ['endEdit', 100],
  ]);
  assert.equal(store.value(100), 0);
  assert.equal(store.dragging.size, 0);
});

test('a dragged control ignores notices of its own parameter until the edit ends', () => {
  const { bridge, store } = fakeScope();
  const g = new EditGesture(bridge, store, 101);
  g.begin();
  g.set(0.7);
  store.applyParameterObject({ info: { id: 101 }, normalized: 0.3 });
  assert.equal(store.value(101), 0.7);
  g.end();
  store.applyParameterObject({ info: { id: 101 }, normalized: 0.3 });
  assert.equal(store.value(101), 0.3);
  // Unknown ids and objects without a value change nothing.
  assert.equal(store.applyParameterObject({ info: { id: 999 }, normalized: 1 }), false);
  assert.equal(store.applyParameterObject({ normalized: 1 }), false);
});

test('discrete parameters move by whole entries', () => {
  const { plugin, bridge, store } = fakeScope();
  editOnce(bridge, store, 2, 0.6); // Listen: entry 3 of 5 (0.6 lies in the band of "Detector")
  assert.deepEqual(plugin.calls[1], ['setParamNormalized', 2, 0.75]);
  assert.equal(stepValue(211, 0.6, 1), 10 / 15);
  assert.equal(stepValue(211, 1, 1), 1);
  assert.equal(stepValue(1, 0, 1), 1);
  assert.ok(Math.abs(stepValue(100, 0.5, -1) - 0.49) < 1e-12);
  assert.equal(dragValue(0.5, -220), 1);
  assert.ok(Math.abs(dragValue(0.5, -22, { fine: true }) - 0.51) < 1e-12);
});

test('the meter poll keeps one request in flight', async () => {
  let pending = 0;
  const answers = [];
  let release;
  const poller = new SinglePoller(
    () => {
      pending += 1;
      return new Promise((r) => (release = r));
    },
    (a) => answers.push(a),
  );
  assert.equal(poller.tick(), true);
  await tick();
  assert.equal(poller.tick(), false);
  assert.equal(poller.tick(), false);
  assert.equal(pending, 1);
  release({ fresh: true });
  await tick();
  assert.deepEqual(answers, [{ fresh: true }]);
  assert.equal(poller.tick(), true);
  await tick();
  assert.equal(pending, 2);
});

test('a request the plug-in never answers stops blocking the poll after a while', async () => {
  let t = 0;
  let calls = 0;
  const poller = new SinglePoller(
    () => {
      calls += 1;
      return new Promise(() => {});
    },
    () => {},
    { now: () => t, staleMs: 2000 },
  );
  poller.tick();
  t = 1999;
  assert.equal(poller.tick(), false);
  t = 2000;
  assert.equal(poller.tick(), true);
  await tick();
  assert.equal(calls, 2);
});

test('the page calls only functions the plug-in binds', () => {
  // The names the plug-in binds: parameters, editor, presets, update check.
  const plugin = [
    'getParameterObject', 'getParameterObjects', 'subscribeParameter', 'setParamNormalized', 'normalizedParamToPlain',
    'getParamNormalized', 'beginEdit', 'performEdit', 'endEdit', 'getParameterCount', 'getSelectedUnit', 'selectUnit',
    'sendMessage', 'getNqMeters', 'getNqInfo', 'setDrumType', 'setInstanceLabel', 'setKeepDetection', 'setSelectedLayer',
    'setCopySamples', 'learnStart', 'learnStop', 'learnCancel', 'learnStatus', 'learnRelabel', 'learnApply',
    'learnForget', 'pickLayerSample', 'importLayerSample', 'pickKit', 'saveKitAs', 'locateLayerSample',
    'clearLayerSample', 'getResetValue', 'getPluginVersion', 'openExternalUrl', 'getUiSize', 'setUiScale',
    'setWindowSize', 'forwardKeyToHost', 'listPresetsByCategory', 'loadPresetByName', 'savePresetByName',
    'deletePresetByName', 'getUpdateCheckResult', 'setUpdateCheckEnabled', 'remindUpdateLater', 'skipUpdateVersion',
  ];
  assert.deepEqual([...BOUND_FUNCTIONS].sort(), [...plugin].sort());
  const called = new Set();
  for (const file of walk(resourceDir).filter((f) => f.endsWith('.js'))) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/(?:bridge\.call|act)\(\s*'([A-Za-z]+)'/g)) called.add(m[1]);
  }
  for (const name of called) assert.ok(plugin.includes(name), `the page calls ${name}, which is not bound`);
  assert.ok(called.size >= 40, 'the scan found the page calls');
  assert.rejects(new Bridge({}).call('eval'));
});

test('nothing in the page reaches the network', () => {
  for (const file of walk(resourceDir)) {
    // The SVG namespace is a name, not an address.
    const text = readFileSync(file, 'utf8').replaceAll("'http://www.w3.org/2000/svg'", "''");
    assert.doesNotMatch(text, /\b(?:https?|wss?|ftp):\/\/[A-Za-z0-9]/, file);
    assert.doesNotMatch(text, /\b(?:fetch|XMLHttpRequest|WebSocket|EventSource|sendBeacon)\s*\(/, file);
    assert.doesNotMatch(text, /@import\s+url\(\s*['"]?\/\//, file);
  }
});

test('hit markers sit at their engine position on the trace', () => {
  const history = new MeterHistory({ seconds: 4 });
  const fs = 48000;
  const slice = 120;
  const answer = {
    fresh: true,
    fs,
    sliceSec: slice / fs,
    now: 4 * fs,
    firstSlice: 4 * fs - 2 * slice,
    smin: [-0.1, -0.2],
    smax: [0.1, 0.2],
    sdet: [-20, -10],
    smask: [-30, -25],
    gfirst: (4 * fs - 2 * slice) / slice,
    sgate: [1, 0.5],
    hitList: [[2 * fs + 0.25, -6, 100, 0, 0, 1, 1]],
    in: [-6, -7],
    out: [-3, -4],
    tp: -2,
    det: -10,
  };
  assert.equal(history.apply(answer, 0), true);
  assert.equal(history.frames.length, 2);
  assert.equal(history.frames[1].pos, 4 * fs - slice);
  assert.ok(Math.abs(history.xOf(history.hits[0].pos, 800) - (400 + 800 * (0.25 / (4 * fs)))) < 1e-9);
  assert.equal(history.xOf(4 * fs, 800), 800);
  assert.equal(hitClass(1), 'accepted');
  assert.equal(hitClass(1 | 8), 'late');
  assert.equal(hitClass(2), 'rejected');
  assert.equal(hitClass(4), 'vetoed');
  assert.equal(hitClass(0x10), 'below');
  // A stale poll changes nothing; the engine clock starting again clears the history.
  assert.equal(history.apply({ fresh: false }, 0.1), false);
  assert.equal(history.frames.length, 2);
  history.apply({ ...answer, now: 1000, firstSlice: 760, hitList: [] }, 0.2);
  assert.equal(history.frames.length, 2);
  assert.equal(history.frames[0].pos, 760);
  assert.equal(history.hits.length, 0);
});

test('the level bars show the output\'s true peak above its sample peaks', async () => {
  // Just enough of a browser for the drawing: a canvas whose context notes its filled boxes.
  globalThis.window ??= { devicePixelRatio: 1 };
  globalThis.document ??= { documentElement: {} };
  globalThis.getComputedStyle ??= () => ({ getPropertyValue: () => '' });
  const boxes = [];
  const context = {
    fillStyle: '',
    setTransform() {},
    clearRect() {},
    fillText() {},
    createLinearGradient: () => ({ addColorStop() {} }),
    fillRect(x, y, w, h) {
      boxes.push({ style: this.fillStyle, x, y, w, h });
    },
  };
  const canvas = { clientWidth: 120, clientHeight: 116, width: 0, height: 0, getContext: () => context };
  const { drawBars, colours } = await import('../../resource/js/ui/draw.js');
  const history = new MeterHistory({ seconds: 4 });
  history.apply({ fresh: true, fs: 48000, sliceSec: 0.0025, now: 0, in: [-30, -30], out: [-12, -12], tp: -1, det: -40 }, 0);
  drawBars(canvas, history);
  const bottom = 116 - 16;
  const span = bottom - 14;
  const line = boxes.filter((b) => b.style === colours().truePeak && b.h === 2);
  assert.equal(line.length, 1);
  assert.equal(line[0].y, Math.round(bottom - meterFraction(-1) * span) - 1);
  // Over full scale it turns to the clip colour.
  boxes.length = 0;
  history.apply({ fresh: true, fs: 48000, sliceSec: 0.0025, now: 0, in: [-30, -30], out: [-1, -1], tp: 0.8, det: -40 }, 0);
  drawBars(canvas, history);
  assert.equal(boxes.filter((b) => b.style === colours().meterHigh && b.h === 2).length, 1);
});

test('learn states and actions follow the status', () => {
  assert.equal(learnState({ active: true, count: 0, analysed: false }), 'capturing');
  const three = {
    active: false,
    count: 3,
    analysed: true,
    ok: false,
    message: 'Not enough hits yet: play a few more (at least 4).',
    points: [
      [-10, 0, 1, false, 1],
      [-12, 0, 1, true, 2],
      [-30, 0, 0, false, 3],
    ],
  };
  assert.equal(learnState(three), 'analysed');
  assert.deepEqual(learnActions(three), { start: true, stop: false, cancel: true, apply: false, relabel: true });
  assert.equal(learnActions({ ...three, ok: true }).apply, true);
  assert.equal(learnState({ active: true, analysed: true }), 'capturing+analysed');
  const points = learnPoints(three);
  assert.deepEqual(
    points.map((p) => [p.drum, p.labelled]),
    [
      [true, false],
      [true, true],
      [false, false],
    ],
  );
  const range = learnPlotRange(points);
  const p = points[2];
  const fx = (p.time - range.t0) / (range.t1 - range.t0);
  const fy = 1 - (p.level - range.l0) / (range.l1 - range.l0);
  assert.equal(nearestPoint(points, range, fx + 0.01, fy).index, 2);
  assert.equal(nearestPoint(points, range, 0.5, 0.99), null);
});

test('the update notice shows only what the plug-in asks for', () => {
  const base = { checked: true, enabled: true, updateAvailable: true, show: true, latestVersion: '1.0.1', notes: 'n', downloadUrl: 'https://x/y' };
  assert.deepEqual(updateNotice(base), { version: '1.0.1', notes: 'n', url: 'https://x/y' });
  assert.equal(updateNotice({ ...base, show: false }), null);
  assert.equal(updateNotice({ ...base, downloadUrl: 'javascript:alert(1)' }).url, '');
  assert.equal(shouldAskAgain({ enabled: true, checked: false }), true);
  assert.equal(shouldAskAgain({ enabled: false, checked: false }), false);
  assert.equal(shouldAskAgain(base), false);
});

test('keys the page does not use go to the host as virtual-key codes', () => {
  assert.equal(virtualKeyCode('KeyA'), 65);
  assert.equal(virtualKeyCode('Digit0'), 0x30);
  assert.equal(virtualKeyCode('F10'), 0x79);
  assert.equal(virtualKeyCode('F24'), 0x87);
  assert.equal(virtualKeyCode('F25'), 0);
  assert.equal(virtualKeyCode('Space'), 0x20);
  assert.equal(virtualKeyCode('Numpad7'), 0x67);
  assert.equal(virtualKeyCode('IntlRo'), 0);
  assert.deepEqual(keyForwardArgs({ code: 'Space', repeat: false, altKey: false, ctrlKey: false }, true), [true, 0x20, false, false, false, false, false]);
  assert.deepEqual(keyForwardArgs({ code: 'ArrowLeft', repeat: true, altKey: true, ctrlKey: false, shiftKey: true }, false), [false, 0x25, true, true, true, false, true]);
  assert.deepEqual(keyForwardArgs({ code: 'KeyZ', ctrlKey: true }, true), [true, 0x5a, false, false, false, true, false]);
  assert.equal(keyForwardArgs({ code: 'Unidentified' }, true), null);
  assert.equal(pageUsesKey({ code: 'Space' }, { tagName: 'INPUT' }), true);
  assert.equal(pageUsesKey({ code: 'ArrowUp' }, { tagName: 'DIV', dataset: { keys: 'arrows' } }), true);
  assert.equal(pageUsesKey({ code: 'Space' }, { tagName: 'DIV', dataset: { keys: 'arrows' } }), false);
  assert.equal(pageUsesKey({ code: 'Space' }, { tagName: 'BUTTON', dataset: {} }), false);
});

test('keys forwarded down are released at the host, also after the page took them or lost the focus', () => {
  const sent = [];
  const keys = keyForwarder((args) => sent.push(args));
  const div = { tagName: 'DIV', dataset: {} };
  const input = { tagName: 'INPUT', dataset: {} };
  assert.equal(keys.key({ code: 'ShiftLeft', shiftKey: true }, true, div), true);
  assert.equal(keys.key({ code: 'ControlLeft', ctrlKey: true, shiftKey: true }, true, div), true);
  // In a text field the page keeps its keys, but the release of a forwarded one still goes out.
  assert.equal(keys.key({ code: 'KeyA', shiftKey: true }, true, input), false);
  assert.equal(keys.key({ code: 'ShiftLeft' }, false, input), true);
  assert.deepEqual(sent.map((a) => [a[0], a[1], a[5], a[6]]), [[true, 0x10, false, true], [true, 0x11, true, true], [false, 0x10, false, false]]);
  sent.length = 0;
  keys.blur();
  assert.deepEqual(sent, [[false, 0x11, false, false, false, false, false]]);
  sent.length = 0;
  keys.blur();
  assert.equal(keys.key({ code: 'KeyA' }, false, input), false);
  assert.deepEqual(sent, []);
});

test('the fake plug-in answers the page at start as the controller does', async () => {
  const { plugin, bridge } = fakeScope();
  const objects = await bridge.call('getParameterObjects', [200, 1]);
  assert.equal(objects.length, 201);
  assert.equal(objects[1].info.id, 1);
  assert.equal(objects[2], null);
  assert.equal(objects[200].isRangeParameter, false);
  assert.equal(await bridge.call('getResetValue', layerParamId(0, 2)), 54 / 72);
  assert.deepEqual(plugin.calls.map((c) => c[0]), ['getParameterObjects', 'getResetValue']);
});

function walk(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...walk(path));
    else out.push(path);
  }
  return out;
}
