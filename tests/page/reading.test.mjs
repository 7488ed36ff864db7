// What the page tells a drum engineer: hit markers and their key, Learn texts, sample slots,
// preset menu entries and the update link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { hitClass, HIT_MARKS, hitMark } from '../../resource/js/lib/meters.js';
import { learnSummary, learnPlotHint } from '../../resource/js/lib/learn.js';
import { presetMenuItems, isValidPresetName } from '../../resource/js/lib/presets.js';
import { slotView } from '../../resource/js/lib/slot.js';
import { isWebLink, updateNotice } from '../../resource/js/lib/update.js';

const resourceDir = join(dirname(fileURLToPath(import.meta.url)), '../../resource');
const css = readFileSync(join(resourceDir, 'css/editor.css'), 'utf8');
const cssVar = (name) => css.match(new RegExp(`${name}:\\s*([^;]+);`))?.[1].trim().toLowerCase();

test('every kind of hit has a mark of its own, in a colour no other line of the trace has', () => {
  const cases = [
    [0x01, 'accepted'],
    [0x21, 'accepted'],
    [0x09, 'late'],
    [0x02, 'rejected'],
    [0x04, 'vetoed'],
    [0x06, 'vetoed'],
    [0x12, 'rejected'],
    [0x10, 'below'],
    [0x00, 'below'],
  ];
  for (const [flags, kind] of cases) assert.equal(hitClass(flags), kind, `flags ${flags}`);

  const kinds = HIT_MARKS.map((m) => m.kind);
  assert.deepEqual([...kinds].sort(), ['accepted', 'below', 'late', 'rejected', 'vetoed']);
  assert.equal(new Set(HIT_MARKS.map((m) => m.shape)).size, kinds.length, 'one shape per kind');
  assert.equal(new Set(HIT_MARKS.map((m) => m.label)).size, kinds.length, 'one label per kind');
  assert.equal(hitMark('late').line, 'solid', 'a late hit was played');
  assert.equal(hitMark('below').line, 'dotted');

  const colours = kinds.map((k) => cssVar(`--hit-${k}`));
  assert.ok(colours.every(Boolean), 'every kind has its colour');
  assert.equal(new Set(colours).size, kinds.length, 'one colour per kind');
  for (const line of ['--threshold', '--det', '--mask', '--gate']) assert.ok(!colours.includes(cssVar(line)), `no marker in the colour of ${line}`);
  for (const k of kinds) assert.match(css, new RegExp(`\\.mark-${k} \\{ color: var\\(--hit-${k}\\); \\}`), `the key shows ${k} in its colour`);
});

test('Learn says what the buttons are called and where the hits will appear', () => {
  assert.match(learnSummary({ active: false, count: 0, analysed: false }), /press Start/i);
  assert.equal(learnSummary({ active: true, count: 16, analysed: false }), 'Listening… 16 hits captured');
  assert.equal(learnSummary({ active: true, count: 1, analysed: false }), 'Listening… 1 hit captured');
  const rows = [
    [{ active: true, count: 16, analysed: false }, 0, /^16 hits captured: .*press Stop$/],
    [{ active: true, count: 0, analysed: false }, 0, /^Listening/],
    [{ active: false, count: 0, analysed: false }, 0, /press Start.*press Stop/i],
    [{ active: false, count: 3, analysed: true, points: [] }, 3, /^$/],
  ];
  for (const [status, points, expected] of rows) assert.match(learnPlotHint(status, points), expected, JSON.stringify(status));
  const main = readFileSync(join(resourceDir, 'js/main.js'), 'utf8');
  assert.match(main, /text: 'Start', onclick: act\('learnStart'\)/, 'the button is called Start');
});

test('a cleared sample slot has nothing missing and nothing to locate', () => {
  const loaded = { present: true, name: 'Deep Kick', samples: 6, zones: 3, roundRobin: 'cycle' };
  assert.deepEqual(slotView(loaded, { missing: 2 }), {
    name: 'Deep Kick',
    detail: '6 samples · 3 zones · 2 missing',
    missing: 2,
    canLocate: true,
    canClear: true,
  });
  // The loader's meter still counts the old kit's missing files for a moment after Clear.
  const cleared = slotView({ present: false, name: '', samples: 0, zones: 0 }, { missing: 2 });
  assert.equal(cleared.missing, 0);
  assert.equal(cleared.canLocate, false);
  assert.equal(cleared.canClear, false);
  assert.equal(cleared.name, 'No sample');
});

test('presets in a sub-folder called "Custom" are addressed by their folder, apart from the top level', () => {
  const listing = [
    { category: 'Custom', presets: ['My Kick', 'Room'], topLevel: true },
    { category: 'Custom', presets: ['Room'], topLevel: false },
    { category: 'Kick', presets: ['Sub + Click'], topLevel: false },
  ];
  const items = presetMenuItems(listing);
  assert.deepEqual(
    items.map((i) => [i.value, i.group, i.groupLabel]),
    [
      ['My Kick', '/', 'Custom'],
      ['Room', '/', 'Custom'],
      ['Custom/Room', 'Custom/', 'Custom (folder)'],
      ['Kick/Sub + Click', 'Kick/', 'Kick'],
    ],
  );
  // Only a sub-folder: it sorts first, and is still a folder.
  assert.deepEqual(presetMenuItems([{ category: 'Custom', presets: ['Room'], topLevel: false }]).map((i) => i.value), ['Custom/Room']);
  // A listing without the mark: the folder's own presets can only come first.
  assert.deepEqual(
    presetMenuItems([
      { category: 'Custom', presets: ['A'] },
      { category: 'Custom', presets: ['B'] },
    ]).map((i) => i.value),
    ['A', 'Custom/B'],
  );
});

test('the preset menu lists only names the plug-in can load and delete', () => {
  const refused = ['', ' ', '/a', 'a/', 'a//b', 'a\\b', '..', '.', 'a/./b', 'a/ . /b', 'Kick/Replace\n', 'a\u0001b', 'a\u007f', 'x\u0000'];
  for (const name of refused) assert.equal(isValidPresetName(name), false, JSON.stringify(name));
  for (const name of ['Kick/Sub + Click', 'My Kick', '.hidden x', 'Tom …', 'New/Deep/X', 'Custom/Room']) assert.equal(isValidPresetName(name), true, name);
  const items = presetMenuItems([
    { category: 'Custom', presets: [' ', 'a\\b', 'line\nfeed', 'Good'], topLevel: true },
    { category: ' ', presets: ['x'], topLevel: false },
    { category: 'Kick', presets: ['..', 'Punch', 42], topLevel: false },
  ]);
  assert.deepEqual(items.map((i) => i.value), ['Good', 'Kick/Punch']);
});

test('a download link is a web link in any case, and is opened as the plug-in sent it', () => {
  const rows = [
    ['https://example.org/x', true],
    ['HTTPS://Example.ORG/Release-1.1', true],
    ['Http://x', true],
    ['http://x', true],
    ['https://', false],
    ['ftp://example.org', false],
    ['javascript:alert(1)', false],
    [' https://example.org', false],
    ['', false],
    [42, false],
  ];
  for (const [url, ok] of rows) assert.equal(isWebLink(url), ok, String(url));
  const result = { checked: true, enabled: true, updateAvailable: true, show: true, latestVersion: 'v1.2.0', notes: '', downloadUrl: 'HTTPS://Example.ORG/Release-1.1' };
  assert.equal(updateNotice(result).url, 'HTTPS://Example.ORG/Release-1.1');
});
