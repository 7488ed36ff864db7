import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  PARAM_IDS,
  paramSpec,
  specToPlain,
  specToNormalized,
  formatValue,
  displayValue,
  parseValueText,
  formatFixed,
  layerParamId,
} from '../../resource/js/lib/params.js';
import { groupOfEveryParam } from '../../resource/js/lib/layout.js';

test('the page knows the 136 parameters in the plug-in walk order', () => {
  assert.equal(PARAM_IDS.length, 136);
  assert.deepEqual(PARAM_IDS.slice(0, 4), [1, 2, 3, 100]);
  assert.equal(PARAM_IDS[34], 1000);
  assert.equal(PARAM_IDS[129], 1215);
  assert.deepEqual(PARAM_IDS.slice(130), [400, 401, 402, 403, 404, 405]);
  assert.equal(new Set(PARAM_IDS).size, 136);
  assert.equal(paramSpec(1255), null);
  assert.equal(paramSpec(layerParamId(3, 23)).name, 'D Click');
});

test('every parameter is shown by exactly one group', () => {
  const groups = groupOfEveryParam();
  assert.equal(groups.size, 136);
  for (const id of PARAM_IDS) assert.ok(groups.has(id), `parameter ${id} has no group`);
});

// Value texts the host shows, as the plug-in formats them.
const TEXTS = [
  [106, 0.5, '1414'],
  [106, 1, 'Off'],
  [105, 0, 'Off'],
  [105, 1, '2000'],
  [401, 0, '-inf'],
  [401, 1, '0.0'],
  [403, 0.5, '500'],
  [layerParamId(0, 6), 1, 'Full'],
  [layerParamId(2, 7), 1, 'Natural'],
  [layerParamId(2, 7), 0.999, '4966'],
  [2, 0.5, 'Samples'],
  [2, 0.99, 'Removed'],
  [2, 1, 'Removed'],
  [211, 0, '1'],
  [211, 0.5, '9'],
  [211, 1, '16'],
  [1, 0.5, 'On'],
  [1, 0.49, 'Off'],
  [100, 0.5, '-40.0'],
  [100, -0.5, '-80.0'],
  [100, 7, '0.0'],
  [100, NaN, '-80.0'],
  [204, 0.5, '0.000'],
  [102, 1e-10, 'Off'],
  [102, 2e-9, '0.0'],
  [108, 0.5, '50'],
  [107, 1, '24 dB/oct'],
  [layerParamId(1, 1), 0.5, 'Tone'],
];

test('value texts match the plug-in', () => {
  for (const [id, x, text] of TEXTS) assert.equal(formatValue(paramSpec(id), x), text, `${id} at ${x}`);
  assert.equal(displayValue(paramSpec(100), 0.5), '-40.0 dB');
  assert.equal(displayValue(paramSpec(106), 1), 'Off');
});

test('printf rounding: exact ties go to the even digit', () => {
  for (const [v, p, text] of [
    [0.5, 0, '0'],
    [1.5, 0, '2'],
    [2.5, 0, '2'],
    [1.25, 1, '1.2'],
    [0.125, 2, '0.12'],
    [-0.04, 1, '-0.0'],
    [-0, 1, '-0.0'],
    [1414.2135623730951, 0, '1414'],
    [0.35, 1, '0.3'], // 0.35 is below the tie as a double
  ]) {
    assert.equal(formatFixed(v, p), text, `${v} with ${p}`);
  }
});

test('mappings follow the plug-in', () => {
  assert.equal(specToNormalized(paramSpec(211), 10), 0.6);
  assert.ok(Math.abs(specToPlain(paramSpec(106), 0.5) - 100 * Math.sqrt(200)) < 1e-9);
  assert.equal(specToPlain(paramSpec(403), 0.5), 500);
  assert.equal(specToNormalized(paramSpec(100), 50), 1);
  assert.equal(specToNormalized(paramSpec(100), -500), 0);
  assert.equal(specToNormalized(paramSpec(2), 2.5), 0.75);
  for (const id of PARAM_IDS) {
    const spec = paramSpec(id);
    for (const x of [0, 0.25, 0.5, 1]) {
      const back = specToNormalized(spec, specToPlain(spec, x));
      assert.ok(back >= 0 && back <= 1, `${id}`);
    }
  }
});

test('typed values', () => {
  assert.equal(parseValueText(paramSpec(100), '-42.5'), (80 - 42.5) / 80);
  assert.equal(parseValueText(paramSpec(100), '-42.5 dB'), (80 - 42.5) / 80);
  assert.equal(parseValueText(paramSpec(106), 'off'), 1);
  assert.equal(parseValueText(paramSpec(106), '2 kHz'), Math.log(20) / Math.log(200));
  assert.equal(parseValueText(paramSpec(2), 'samples'), 0.5);
  assert.equal(parseValueText(paramSpec(1), 'On'), 1);
  assert.equal(parseValueText(paramSpec(401), '-inf'), 0);
  assert.equal(parseValueText(paramSpec(100), 'loud'), null);
  assert.equal(parseValueText(paramSpec(100), '-3 Hz'), null);
  assert.equal(parseValueText(paramSpec(100), ''), null);
});
