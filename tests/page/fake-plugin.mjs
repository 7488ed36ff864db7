// A stand-in for the plug-in's side of the bridge: every page function, answering as the
// controller does, with a call log. The page's tests run against it in node, and the preview
// harness loads it in a browser to show the page with moving meters.

import { PARAM_IDS, paramSpec, specToNormalized, layerParamId } from '../../resource/js/lib/params.js';
import { BOUND_FUNCTIONS } from '../../resource/js/lib/bridge.js';

// Plain defaults of the plug-in's parameters.
const GLOBAL_DEFAULTS = {
  1: 0, 2: 0, 3: 1, 100: -30, 101: 40, 102: 12, 103: 200, 104: 6, 105: 20, 106: 20000, 107: 0, 108: 50,
  109: 0, 110: 6, 111: 10, 200: 0, 201: 0, 202: 0, 203: 1, 204: 0, 205: 0, 206: 0, 207: 0, 208: 0, 209: 0,
  210: 36, 211: 10, 212: 20, 300: -40, 301: -6, 302: 0, 303: 1, 304: 127, 305: 3, 400: 0, 401: -90, 402: 1,
  403: 100, 404: 150, 405: 1,
};
const LAYER_DEFAULTS = [0, 1, 0, 0, 0, 0, 2000, 5000, 20, 20000, 24, 0, 0, 0, 0, 0, 110, 52, 45, 50, 0, 4000, 1.5, 50];
const LAYER_OVERRIDES = [
  { 0: 1, 1: 1, 2: -6, 6: 0, 7: 350, 15: 1 },
  { 0: 1, 1: 2, 2: -12, 6: 0, 7: 8 },
  { 1: 0 },
  { 1: 0 },
];

export function defaultPlain(id) {
  if (id in GLOBAL_DEFAULTS) return GLOBAL_DEFAULTS[id];
  for (let layer = 0; layer < 4; ++layer) {
    const slot = id - layerParamId(layer, 0);
    if (slot >= 0 && slot < 24) return LAYER_OVERRIDES[layer][slot] ?? LAYER_DEFAULTS[slot];
  }
  return 0;
}

export function defaultNormalized(id) {
  return specToNormalized(paramSpec(id), defaultPlain(id));
}

function unitsArray(unit) {
  const a = new Array(128).fill(0);
  for (let i = 0; i < unit.length; ++i) a[i] = unit.charCodeAt(i);
  return a;
}

export class FakePlugin {
  constructor() {
    this.calls = [];
    this.values = new Map(PARAM_IDS.map((id) => [id, defaultNormalized(id)]));
    this.subscribed = new Set();
    this.meterAnswers = [];
    this.info = {
      drumType: 1,
      label: 'Kick In',
      keepDetection: false,
      learned: true,
      model: { f0: 58.2, ring: 180, hasBleed: true, hasTarget: true, coupling: -14.5, template: true, windowMs: 5.3 },
      kit: [
        { present: false, name: '', kit: '', samples: 0, zones: 0, roundRobin: 'cycle' },
        { present: false, name: '', kit: '', samples: 0, zones: 0, roundRobin: 'cycle' },
        { present: true, name: 'Deep Kick', kit: 'kits/Deep/kit.json#Deep Kick', samples: 6, zones: 3, roundRobin: 'cycle' },
        { present: false, name: '', kit: '', samples: 0, zones: 0, roundRobin: 'cycle' },
      ],
      presetName: 'Kick/Sub + Click',
      selectedLayer: 0,
      copySamples: true,
      userFolder: '/home/user/Documents/PalvoroWJ',
    };
    this.learn = { active: false, count: 0, analysed: false };
    this.update = { checked: true, downloadUrl: '', enabled: true, latestVersion: '', notes: '', show: false, updateAvailable: false };
    this.uiSize = {
      kind: 'reflow', mode: 'auto', scale: 1, autoScale: 1, fitScale: 1.5, presets: [0.75, 1, 1.25, 1.5, 1.75, 2],
      minWidth: 1180, minHeight: 720, maxWidth: 1920, maxHeight: 960, width: 1320, height: 780,
      defaultWidth: 1320, defaultHeight: 780, resizable: true,
    };
    // The folder's own presets first, then a sub-folder that is also called "Custom".
    this.presets = [
      { category: 'Custom', presets: ['My Kick', 'Room'], topLevel: true },
      { category: 'Custom', presets: ['Room', 'Studio B'], topLevel: false },
      { category: 'Kick', presets: ['Punch', 'Replace', 'Sub + Click'], topLevel: false },
      { category: 'Snare', presets: ['Crack', 'Fat'], topLevel: false },
      { category: 'Toms', presets: ['Deep Toms', 'Drum Gate'], topLevel: false },
      { category: 'Utility', presets: ['Drum Gate', 'MIDI Only'], topLevel: false },
    ];
    this.scope = null;
  }

  object(id) {
    const spec = paramSpec(id);
    if (!spec) return null;
    const o = {
      info: {
        id,
        title: spec.name,
        shortTitle: '',
        units: unitsArray(spec.unit),
        stepCount: spec.kind === 3 ? spec.texts.length - 1 : spec.kind === 5 ? 1 : spec.kind === 4 ? spec.max - spec.min : 0,
        flags: 1,
        defaultNormalizedValue: defaultNormalized(id),
      },
      normalized: this.values.get(id),
      precision: spec.precision,
      unitID: 0,
      isRangeParameter: spec.kind <= 2 || spec.kind === 4,
    };
    if (o.isRangeParameter) {
      o.min = spec.min;
      o.max = spec.max;
    }
    return o;
  }

  // The page functions, by name.
  handlers() {
    const v = (args, i, d) => (Array.isArray(args) && args.length > i ? args[i] : d);
    return {
      getParameterObject: (a) => this.object(v(a, 0)),
      getParameterObjects: (a) => {
        const out = [];
        for (const id of v(a, 0, [])) {
          const o = this.object(id);
          if (o) out[id] = o;
        }
        for (let i = 0; i < out.length; ++i) if (out[i] === undefined) out[i] = null;
        return out.length ? out : null;
      },
      subscribeParameter: (a) => (this.subscribed.add(v(a, 0)), true),
      setParamNormalized: (a) => (this.values.set(v(a, 0), Math.min(1, Math.max(0, v(a, 1)))), true),
      normalizedParamToPlain: () => 0,
      getParamNormalized: (a) => this.values.get(v(a, 0)) ?? 0,
      beginEdit: () => true,
      performEdit: () => true,
      endEdit: () => true,
      getParameterCount: () => PARAM_IDS.length,
      getSelectedUnit: () => 0,
      selectUnit: () => 0,
      sendMessage: () => true,
      getNqMeters: () => (this.meterSource ? this.meterSource() : this.meterAnswers.shift()) ?? { fresh: false },
      getNqInfo: () => structuredClone(this.info),
      setDrumType: (a) => ((this.info.drumType = Math.trunc(v(a, 0, 0))), true),
      setInstanceLabel: (a) => ((this.info.label = String(v(a, 0, ''))), true),
      setKeepDetection: (a) => (this.info.keepDetection = v(a, 0, false) === true),
      setSelectedLayer: (a) => ((this.info.selectedLayer = Math.min(3, Math.max(0, Math.trunc(v(a, 0, 0))))), true),
      setCopySamples: (a) => (this.info.copySamples = v(a, 0, true) !== false),
      learnStart: () => ((this.learn = { active: true, count: 0, analysed: false }), true),
      learnStop: () => ((this.learn = { ...this.learn, active: false, analysed: true }), this.learn),
      learnCancel: () => ((this.learn = { active: false, count: 0, analysed: false }), true),
      learnStatus: () => this.learn,
      learnRelabel: () => this.learn,
      learnApply: () => false,
      learnForget: () => true,
      pickLayerSample: () => ({ ok: false }),
      importLayerSample: () => ({ ok: true }),
      pickKit: () => ({ ok: false }),
      saveKitAs: () => ({ ok: false, error: 'a kit needs a name' }),
      locateLayerSample: () => ({ ok: false }),
      clearLayerSample: (a) => {
        const layer = Math.trunc(v(a, 0, 0));
        if (layer >= 0 && layer < 4) this.info.kit[layer] = { present: false, name: '', kit: '', samples: 0, zones: 0, roundRobin: 'cycle' };
        return true;
      },
      getResetValue: (a) => defaultNormalized(v(a, 0, 0)),
      getPluginVersion: () => '1.0.0.0',
      openExternalUrl: () => true,
      getUiSize: () => this.uiSize,
      setUiScale: () => true,
      setWindowSize: () => true,
      forwardKeyToHost: () => true,
      listPresetsByCategory: () => this.presets,
      loadPresetByName: () => true,
      savePresetByName: () => true,
      deletePresetByName: () => true,
      getUpdateCheckResult: () => this.update,
      setUpdateCheckEnabled: (a) => ((this.update = { ...this.update, enabled: v(a, 0) === true }), this.update),
      remindUpdateLater: () => this.update,
      skipUpdateVersion: () => this.update,
    };
  }

  // Installs the functions on a global object as the plug-in's stubs do: each call is logged
  // and answered through a promise.
  install(scope) {
    const handlers = this.handlers();
    for (const name of BOUND_FUNCTIONS) {
      scope[name] = (...args) => {
        this.calls.push([name, ...args]);
        return Promise.resolve(structuredClone(handlers[name](args)));
      };
    }
    return this;
  }

  // Plausible meter data for the samples from `from` to `now`: a kick every half second (every
  // fifth one late) with some bleed between, which the model rejects, the sidechain vetoes or
  // the threshold leaves out in turn; the detector and the gate follow them.
  synthesiseMeters(from, now, { fs = 48000 } = {}) {
    const slice = Math.round(fs * 0.0025);
    const first = Math.ceil(from / slice) * slice;
    const count = Math.max(0, Math.min(4096, Math.floor((now - first) / slice)));
    const smin = [];
    const smax = [];
    const sdet = [];
    const smask = [];
    const sgate = [];
    const hitList = [];
    const period = fs / 2;
    for (let i = 0; i < count; ++i) {
      const pos = first + i * slice;
      const since = pos % period;
      const env = Math.exp(-since / (fs * 0.08));
      const bleed = 0.05 * Math.exp(-((pos + period / 2) % period) / (fs * 0.03));
      const a = Math.max(env * 0.8, bleed) * (0.9 + 0.1 * Math.sin(pos / 37));
      smin.push(-a);
      smax.push(a * 0.95);
      sdet.push(20 * Math.log10(Math.max(1e-6, a)));
      smask.push(-6 + 20 * Math.log10(Math.max(1e-4, env)) - 8);
      sgate.push(Math.min(1, since < fs * 0.15 ? 1 : Math.max(0.05, 1 - (since - fs * 0.15) / (fs * 0.1))));
      const beat = Math.floor(pos / period);
      if (since < slice) hitList.push([pos - since + 12.25, -6.5, 101, 0.8, 0.3, 0.97, beat % 5 === 3 ? 0x29 : 0x21]);
      const bleedSince = (pos + period / 2) % period;
      const bleedFlags = [0x02, 0x04, 0x10][beat % 3];
      if (bleedSince < slice) hitList.push([pos - bleedSince + 3.5, bleedFlags === 0x10 ? -44 : -31, 0, -6.2, 0, 0.4, bleedFlags]);
    }
    const n = 256;
    const orig = [];
    const layers = [];
    for (let i = 0; i < n; ++i) {
      const t = i - 48;
      orig.push(t < 0 ? 0.01 * Math.sin(i) : Math.exp(-t / 60) * Math.sin(t / 6));
      layers.push(t < 1.5 ? 0 : 0.9 * Math.exp(-(t - 1.5) / 70) * Math.sin((t - 1.5) / 6));
    }
    return {
      fresh: true, flags: 0x1 | 0x10 | 0x40 | 0x80 | 0x200 | 0x400, armed: -1, fs, lat: 480, sliceSec: slice / fs, now,
      in: [-4.2, -4.8], out: [-2.1, -2.3], tp: -1.7, det: -5.1, mask: -20, match: 0, hits: 1, late: 0,
      totalHits: Math.floor(now / period), totalLate: 0, lastVel: 101, learnSent: 0, learnDropped: 0, modelId: 2,
      layers: [
        { active: 1, state: 0, samples: 0, missing: 0, polarity: 0 },
        { active: 1, state: 0, samples: 0, missing: 0, polarity: 0 },
        { active: 0, state: 5, samples: 6, missing: 1, polarity: 1 },
        { active: 0, state: 0, samples: 0, missing: 0, polarity: 0 },
      ],
      firstSlice: first, smin, smax, sdet, smask, gfirst: first / slice, sgate, hitList,
      scope: { orig, layers, pre: 48, offset: 1.5, corr: 0.93, polarity: 1, seq: 7 },
    };
  }
}
