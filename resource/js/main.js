// The editor page: builds the panels from the parameter groups, reads everything from the
// plug-in once, then keeps the store up to date from parameter notices and the meter poll.

import { Bridge, SinglePoller } from './lib/bridge.js';
import { Store } from './lib/store.js';
import { MeterHistory, StatusFlag, HIT_MARKS } from './lib/meters.js';
import { PARAM_IDS, paramSpec, specToPlain, layerParamId, LAYER_LETTERS } from './lib/params.js';
import { GROUPS, SOURCE_NAMES, DRUM_TYPES } from './lib/layout.js';
import { learnState, learnActions, learnPoints, learnPlotRange, nearestPoint, learnSummary, learnPlotHint } from './lib/learn.js';
import { presetMenuItems, isValidPresetName } from './lib/presets.js';
import { slotView } from './lib/slot.js';
import { updateNotice, shouldAskAgain, UPDATE_POLL_MS } from './lib/update.js';
import { keyForwarder } from './lib/keys.js';
import { el, Knob, Switch, Segmented, ParamMenu, Menu, panel, markIcon } from './ui/controls.js';
import { drawBars, drawTrace, drawScope, drawLearnPlot } from './ui/draw.js';

const bridge = new Bridge(window);
const store = new Store();
const history = new MeterHistory({ seconds: 4 });
const ctx = { bridge, store, history };
const $ = (id) => document.getElementById(id);

// The plug-in pushes every change of a subscribed parameter here.
window.notifyParameterChange = (object) => store.applyParameterObject(object);

const plain = (id) => specToPlain(paramSpec(id), store.value(id));

// ---------------------------------------------------------------------------------- header ----

function buildHeader() {
  // Presets: a menu by category, save and delete beside it.
  const presetMenu = new Menu({
    className: 'preset-menu',
    title: 'Presets',
    onselect: async (name) => {
      const ok = await bridge.call('loadPresetByName', name);
      store.setError('preset', ok === false ? `Could not load "${name}"` : '');
      refreshInfo();
    },
  });
  const saveBox = el('input', { type: 'text', class: 'inline-input', placeholder: 'Preset name', hidden: true, spellcheck: 'false' });
  const saveButton = el('button', { type: 'button', class: 'icon-button', title: 'Save the current settings as a preset', text: 'Save' });
  const deleteButton = el('button', { type: 'button', class: 'icon-button', title: 'Delete the loaded preset', text: 'Delete' });
  saveButton.addEventListener('click', async () => {
    if (saveBox.hidden) {
      saveBox.hidden = false;
      saveBox.value = store.info?.presetName || '';
      saveBox.focus();
      saveBox.select();
      return;
    }
    await savePresetAs(saveBox.value);
  });
  async function savePresetAs(name) {
    name = name.trim();
    saveBox.hidden = true;
    if (!name) return;
    if (!isValidPresetName(name)) {
      store.setError('preset', `"${name}" cannot be a preset name: no '\\', and '/' only between a folder and a name`);
      return;
    }
    const ok = await bridge.call('savePresetByName', name);
    store.setError('preset', ok === false ? `Could not save "${name}"` : '');
    await refreshPresets();
    refreshInfo();
  }
  saveBox.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') savePresetAs(saveBox.value);
    if (e.key === 'Escape') saveBox.hidden = true;
  });
  let armedDelete = false;
  deleteButton.addEventListener('click', async () => {
    const name = store.info?.presetName;
    if (!name) return;
    if (!armedDelete) {
      armedDelete = true;
      deleteButton.textContent = 'Sure?';
      setTimeout(() => {
        armedDelete = false;
        deleteButton.textContent = 'Delete';
      }, 2500);
      return;
    }
    armedDelete = false;
    deleteButton.textContent = 'Delete';
    const ok = await bridge.call('deletePresetByName', name);
    store.setError('preset', ok === false ? `Could not delete "${name}"` : '');
    refreshPresets();
  });
  const renderPresets = () => {
    const current = store.info?.presetName || '';
    const items = presetMenuItems(store.presets);
    if (!items.length) items.push({ text: 'No presets', value: '', disabled: true });
    presetMenu.setItems(items, current);
    presetMenu.setText(current || 'Presets');
    deleteButton.disabled = !current;
  };
  store.on('presets', renderPresets);
  store.on('info', renderPresets);
  const presetError = el('span', { class: 'cell-error' });
  store.on('error', () => (presetError.textContent = store.errors.get('preset') ?? ''));
  // Keep detection (switched on by the learn run's Apply) makes every later preset leave the
  // detector alone: shown here, where presets are loaded, for as long as it is on.
  const keepChip = el('button', {
    type: 'button',
    class: 'keep-chip',
    hidden: true,
    title: 'Presets leave the learned detection and velocity settings alone. Click to let presets set them again.',
  }, el('span', { text: 'Keep detection' }), el('span', { class: 'keep-off', text: '×' }));
  keepChip.addEventListener('click', () => setKeepDetection(false));
  store.on('info', (info) => (keepChip.hidden = !info?.keepDetection));
  $('preset-cell').append(el('span', { class: 'cell-label', text: 'Preset' }), presetMenu.root, saveBox, saveButton, deleteButton, keepChip, presetError);

  // Instance: drum type, label, keep detection.
  const drumMenu = new Menu({
    label: 'Drum',
    className: 'drum-menu',
    title: 'What this instance is on: sets MIDI note and detector filters',
    onselect: async (type) => {
      await bridge.call('setDrumType', type);
      refreshInfo();
    },
  });
  const label = el('input', { type: 'text', class: 'label-input', placeholder: 'Label', maxlength: 64, spellcheck: 'false', title: 'A name for this instance' });
  label.addEventListener('change', () => bridge.call('setInstanceLabel', label.value));
  label.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') label.blur();
  });
  store.on('info', (info) => {
    const type = Number(info?.drumType) || 0;
    drumMenu.setItems(DRUM_TYPES.map((text, value) => ({ text, value })), type);
    drumMenu.setText(DRUM_TYPES[type] ?? 'Other');
    if (document.activeElement !== label) label.value = info?.label ?? '';
  });
  drumMenu.setItems(DRUM_TYPES.map((text, value) => ({ text, value })), 0);
  drumMenu.setText('Other');
  $('instance-cell').append(drumMenu.root, label);

  // Global: Learn, Bypass, Listen and Listen Match.
  const learnButton = el('button', { type: 'button', class: 'switch learn-button', text: 'Learn', title: 'Teach the detector this drum' });
  learnButton.addEventListener('click', () => toggleLearnDrawer());
  store.on('learn', (status) => learnButton.classList.toggle('capturing', Boolean(status?.active)));
  const bypass = new Switch(ctx, 1, { label: 'Bypass', className: 'bypass' });
  const listen = new ParamMenu(ctx, 2, { label: 'Listen' });
  const match = new Switch(ctx, 3, { label: 'Match', className: 'small' });
  $('global-cell').append(learnButton, listen.root, match.root, bypass.root);

  // Size.
  const sizeMenu = new Menu({
    label: 'Size',
    className: 'size-menu',
    title: 'Editor scale',
    onselect: async (value) => {
      if (value === 'default') {
        const s = store.uiSize;
        await bridge.call('setWindowSize', s?.defaultWidth ?? 1320, s?.defaultHeight ?? 780);
      } else {
        await bridge.call('setUiScale', value);
      }
      refreshUiSize();
    },
  });
  store.on('uiSize', (s) => {
    const presets = Array.isArray(s?.presets) ? s.presets : [0.75, 1, 1.25, 1.5, 1.75, 2];
    const current = s?.mode === 'fixed' ? s.scale : 'auto';
    const items = [{ text: `Auto (${Math.round((s?.autoScale ?? 1) * 100)} %)`, value: 'auto' }];
    for (const p of presets) items.push({ text: `${Math.round(p * 100)} %`, value: p, disabled: s?.fitScale !== undefined && p > s.fitScale + 1e-9 });
    items.push({ text: 'Default size', value: 'default', disabled: !s?.resizable });
    sizeMenu.setItems(items, current);
    sizeMenu.setText(s ? `${s.mode === 'fixed' ? '' : 'Auto '}${Math.round((s.scale ?? 1) * 100)} %` : '100 %');
  });
  sizeMenu.setText('100 %');
  $('size-cell').append(sizeMenu.root);
}

// ------------------------------------------------------------------------------ left column ----

// A grid of knobs; an element in the list takes a cell as it is (a list parameter's buttons).
function knobs(items) {
  return el(
    'div',
    { class: 'knob-grid' },
    items.map((item) => (typeof item === 'number' ? new Knob(ctx, item).root : item)),
  );
}

function listCell(id, label, entries) {
  return new Segmented(ctx, id, { label, entries, className: 'vertical' }).root;
}

function buildLeft() {
  const detectKnobs = [100, 101, 104, 111, 102, 103, 108, 110, 105, 106];
  const detect = panel('Detect', [], knobs([...detectKnobs, listCell(107, 'Slope'), listCell(109, 'Sidechain')]));
  const velocity = panel('Velocity', [], knobs(GROUPS.velocity));
  $('col-left').append(detect, velocity);
}

// ------------------------------------------------------------------------------- layers -------

let selectedLayer = 0;
const layerTabs = [];
const layerBodies = [];

function selectLayer(layer, tell = true) {
  selectedLayer = Math.max(0, Math.min(3, layer));
  layerTabs.forEach((t, i) => t.classList.toggle('on', i === selectedLayer));
  layerBodies.forEach((b, i) => (b.hidden = i !== selectedLayer));
  if (tell) bridge.call('setSelectedLayer', selectedLayer);
}

function sourceOf(layer) {
  return plain(layerParamId(layer, 1));
}

function buildLayer(layer) {
  const id = (k) => layerParamId(layer, k);
  const top = el(
    'div',
    { class: 'row layer-top' },
    new Switch(ctx, id(0), { label: 'On', className: 'power' }).root,
    new Segmented(ctx, id(1), { className: 'source' }).root,
    el('div', { class: 'spacer' }),
    new Switch(ctx, id(13), { label: 'Mute', className: 'small mute' }).root,
    new Switch(ctx, id(14), { label: 'Solo', className: 'small solo' }).root,
    new Switch(ctx, id(11), { label: 'Invert', className: 'small' }).root,
    new Switch(ctx, id(15), { label: 'Choke', className: 'small' }).root,
  );
  const common = knobs([2, 3, 4, 12, 10, 5, 6, 7, 8, 9].map(id));
  const tone = el('div', { class: 'source-area', dataset: { source: 1 } }, el('h3', { text: 'Tone' }), knobs([16, 17, 18, 19, 20].map(id)));
  const noise = el('div', { class: 'source-area', dataset: { source: 2 } }, el('h3', { text: 'Noise' }), knobs([21, 22, 23].map(id)));
  const sample = buildSampleSlot(layer);
  const areas = [sample, tone, noise];
  const showSource = () => {
    const s = sourceOf(layer);
    areas.forEach((a, i) => (a.hidden = i !== s));
  };
  store.on(`param:${id(1)}`, showSource);
  showSource();
  const body = el('div', { class: 'layer-body', dataset: { layer } }, top, common, ...areas);
  body.hidden = layer !== 0;
  return body;
}

function buildSampleSlot(layer) {
  const name = el('div', { class: 'slot-name', text: 'No sample' });
  const detail = el('div', { class: 'slot-detail', text: 'Drop a WAV file here or load one' });
  const error = el('div', { class: 'slot-error' });
  const result = (place) => (answer) => {
    const ok = answer?.ok === true;
    store.setError(place, ok ? '' : answer?.error ?? '');
    refreshInfo();
    return ok;
  };
  const pick = el('button', { type: 'button', class: 'button', text: 'Load sample…' });
  pick.addEventListener('click', () => bridge.call('pickLayerSample', layer).then(result(`slot${layer}`)));
  const locate = el('button', { type: 'button', class: 'button', text: 'Locate…', title: 'Point a missing sample at its file' });
  locate.addEventListener('click', () => bridge.call('locateLayerSample', layer).then(result(`slot${layer}`)));
  const clear = el('button', { type: 'button', class: 'button quiet', text: 'Clear' });
  clear.addEventListener('click', () => bridge.call('clearLayerSample', layer).then(() => refreshInfo()));
  const box = el('div', { class: 'slot', dataset: { layer } }, el('div', { class: 'slot-text' }, name, detail, error), el('div', { class: 'slot-buttons' }, pick, locate, clear));
  box.addEventListener('dragover', (e) => {
    e.preventDefault();
    box.classList.add('drop');
  });
  box.addEventListener('dragleave', () => box.classList.remove('drop'));
  box.addEventListener('drop', async (e) => {
    e.preventDefault();
    box.classList.remove('drop');
    const file = e.dataTransfer?.files?.[0];
    if (!file) return;
    const data = await fileToBase64(file);
    result(`slot${layer}`)(await bridge.call('importLayerSample', layer, file.name, data));
  });
  const render = () => {
    const view = slotView(store.info?.kit?.[layer], history.last?.layers?.[layer]);
    name.textContent = view.name;
    detail.textContent = view.detail;
    box.classList.toggle('missing', view.missing > 0);
    locate.disabled = !view.canLocate;
    clear.disabled = !view.canClear;
    error.textContent = store.errors.get(`slot${layer}`) ?? '';
  };
  store.on('info', render);
  store.on('meters', render);
  store.on('error', render);
  render();
  return el('div', { class: 'source-area', dataset: { source: 0 } }, el('h3', { text: 'Sample' }), box);
}

function fileToBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result);
      resolve(text.slice(text.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function buildMid() {
  const tabs = el('div', { class: 'tabs', role: 'tablist' });
  for (let layer = 0; layer < 4; ++layer) {
    const tab = el('button', { type: 'button', class: 'tab', role: 'tab', dataset: { layer } });
    const dot = el('span', { class: 'tab-dot' });
    const letter = el('span', { class: 'tab-letter', text: LAYER_LETTERS[layer] });
    const source = el('span', { class: 'tab-source' });
    const voices = el('span', { class: 'tab-voices' });
    tab.append(dot, letter, source, voices);
    tab.addEventListener('click', () => selectLayer(layer));
    const render = () => {
      tab.classList.toggle('enabled', store.value(layerParamId(layer, 0)) >= 0.5);
      tab.classList.toggle('muted', store.value(layerParamId(layer, 13)) >= 0.5);
      const s = sourceOf(layer);
      const slotName = s === 0 && store.info?.kit?.[layer]?.present ? store.info.kit[layer].name : '';
      source.textContent = slotName || SOURCE_NAMES[s];
    };
    store.on(`param:${layerParamId(layer, 0)}`, render);
    store.on(`param:${layerParamId(layer, 1)}`, render);
    store.on(`param:${layerParamId(layer, 13)}`, render);
    store.on('info', render);
    store.on('meters', () => {
      const active = Number(history.last?.layers?.[layer]?.active) || 0;
      voices.classList.toggle('on', active > 0);
    });
    render();
    layerTabs.push(tab);
    tabs.append(tab);
  }
  for (let layer = 0; layer < 4; ++layer) layerBodies.push(buildLayer(layer));

  // Kit files and the copy switch, shared by the four layers.
  const kitName = el('input', { type: 'text', class: 'inline-input', placeholder: 'Kit name', spellcheck: 'false', hidden: true });
  const saveKit = el('button', { type: 'button', class: 'button', text: 'Save kit…', title: 'Save the Sample layers as a kit with copies of their samples' });
  const loadKit = el('button', { type: 'button', class: 'button', text: 'Load kit…' });
  const copy = el('button', { type: 'button', class: 'switch small', text: 'Copy samples', title: 'Copy picked samples into the user folder' });
  const kitError = el('span', { class: 'slot-error' });
  loadKit.addEventListener('click', async () => {
    const r = await bridge.call('pickKit');
    store.setError('kit', r?.ok === false ? r?.error ?? '' : '');
    refreshInfo();
  });
  const doSave = async () => {
    const name = kitName.value.trim();
    kitName.hidden = true;
    if (!name) return;
    const r = await bridge.call('saveKitAs', name);
    store.setError('kit', r?.ok === false ? r?.error ?? '' : '');
  };
  saveKit.addEventListener('click', () => {
    if (kitName.hidden) {
      kitName.hidden = false;
      kitName.focus();
    } else doSave();
  });
  kitName.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') doSave();
    if (e.key === 'Escape') kitName.hidden = true;
  });
  copy.addEventListener('click', async () => {
    const on = await bridge.call('setCopySamples', !(store.info?.copySamples ?? true));
    if (store.info) store.setInfo({ ...store.info, copySamples: Boolean(on) });
  });
  store.on('info', (info) => copy.classList.toggle('on', Boolean(info?.copySamples)));
  store.on('error', () => (kitError.textContent = store.errors.get('kit') ?? ''));
  const kitRow = el('div', { class: 'row kit-row' }, loadKit, kitName, saveKit, copy, kitError);

  $('col-mid').append(el('section', { class: 'panel layers' }, el('div', { class: 'panel-head' }, el('h2', { class: 'panel-title', text: 'Layers' }), tabs), ...layerBodies, kitRow));
}

// ----------------------------------------------------------------------------- right column ----

function buildRight() {
  const output = panel(
    'Output',
    [new Segmented(ctx, 200).root, new Switch(ctx, 203, { label: 'Phase Align', className: 'small' }).root],
    knobs([201, 202, 205, 204]),
    el('h3', { text: 'Humanise' }),
    knobs([206, 207, 208]),
  );
  const gate = panel('Gate', [new Switch(ctx, 405, { label: 'Ring Hold', className: 'small' }).root, new Switch(ctx, 400, { label: 'Gate', className: 'small' }).root], knobs([401, 402, 403, 404]));
  const midi = panel('MIDI', [new Switch(ctx, 209, { label: 'MIDI Out', className: 'small' }).root], knobs([210, 211, 212]));
  $('col-right').append(output, gate, midi);
}

// ---------------------------------------------------------------------------------- learn -----

let learnOpen = false;
let markAs = 1;
let learnPlot = null;
let learnCache = { points: [], range: learnPlotRange([]), hint: '' };

async function setKeepDetection(on) {
  const kept = await bridge.call('setKeepDetection', on);
  if (store.info) store.setInfo({ ...store.info, keepDetection: kept === true });
}

function toggleLearnDrawer(open = !learnOpen) {
  learnOpen = open;
  $('learn').hidden = !open;
  document.body.classList.toggle('learn-open', open);
  if (open) pollLearn();
}

function buildLearn() {
  const drawer = $('learn');
  const title = el('h2', { class: 'panel-title', text: 'Learn' });
  const state = el('span', { class: 'learn-state' });
  const close = el('button', { type: 'button', class: 'icon-button', text: 'Close', onclick: () => toggleLearnDrawer(false) });
  const act = (name) => async () => {
    const answer = await bridge.call(name);
    if (name === 'learnApply') store.setError('learn', answer === false ? 'Nothing to apply yet' : '');
    pollLearn();
    if (name === 'learnApply' || name === 'learnForget') refreshInfo();
  };
  const buttons = {
    start: el('button', { type: 'button', class: 'button primary', text: 'Start', onclick: act('learnStart') }),
    stop: el('button', { type: 'button', class: 'button', text: 'Stop', onclick: act('learnStop') }),
    cancel: el('button', { type: 'button', class: 'button quiet', text: 'Cancel', onclick: act('learnCancel') }),
    apply: el('button', { type: 'button', class: 'button primary', text: 'Apply', onclick: act('learnApply') }),
  };
  const forget = el('button', { type: 'button', class: 'button quiet', text: 'Forget model', onclick: act('learnForget') });
  const keep = el('button', { type: 'button', class: 'switch small', text: 'Keep detection', title: 'Presets leave the learned detection and velocity settings alone' });
  keep.addEventListener('click', () => setKeepDetection(!(store.info?.keepDetection ?? false)));
  const markDrum = el('button', { type: 'button', class: 'seg on', text: 'Drum' });
  const markBleed = el('button', { type: 'button', class: 'seg', text: 'Bleed' });
  const setMark = (v) => {
    markAs = v;
    markDrum.classList.toggle('on', v === 1);
    markBleed.classList.toggle('on', v === 0);
  };
  markDrum.addEventListener('click', () => setMark(1));
  markBleed.addEventListener('click', () => setMark(0));
  const summary = el('div', { class: 'learn-summary' });
  const facts = el('dl', { class: 'learn-facts' });
  const error = el('div', { class: 'slot-error' });
  const model = el('div', { class: 'learn-model' });
  learnPlot = el('canvas', { class: 'learn-plot', title: 'Click a hit to mark it' });
  const key = (shape, kind, text) => el('span', { class: 'key-item' }, markIcon(shape, kind), text);
  const plotKey = el(
    'div',
    { class: 'plot-key' },
    key('dot', 'drum', 'Drum'),
    key('dot', 'bleed', 'Bleed'),
    key('ring', 'marked', 'Marked by you'),
    key('dashed', 'threshold', 'Threshold'),
  );
  learnPlot.addEventListener('click', async (e) => {
    const r = learnPlot.getBoundingClientRect();
    const p = nearestPoint(learnCache.points, learnCache.range, (e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height);
    if (!p) return;
    store.setLearn(await bridge.call('learnRelabel', p.index, markAs));
  });
  drawer.append(
    el('div', { class: 'panel-head' }, title, state, el('div', { class: 'spacer' }), close),
    el('div', { class: 'row' }, buttons.start, buttons.stop, buttons.cancel, buttons.apply, el('div', { class: 'spacer' }), el('span', { class: 'seg-label', text: 'Mark clicks as' }), el('div', { class: 'seg-row' }, markDrum, markBleed)),
    el('div', { class: 'learn-body' }, el('div', { class: 'learn-plot-box' }, learnPlot, plotKey), el('div', { class: 'learn-side' }, summary, facts, error, model, el('div', { class: 'row' }, keep, forget))),
  );
  store.on('learn', (status) => {
    const s = learnState(status);
    state.textContent = { idle: 'Idle', capturing: 'Listening', analysed: 'Analysed', 'capturing+analysed': 'Listening · analysed' }[s];
    drawer.dataset.state = s;
    const a = learnActions(status);
    for (const [k, b] of Object.entries(buttons)) b.disabled = !a[k];
    summary.textContent = learnSummary(status);
    learnCache.points = learnPoints(status);
    learnCache.range = learnPlotRange(learnCache.points);
    learnCache.hint = learnPlotHint(status, learnCache.points.length);
    facts.replaceChildren();
    if (status?.analysed) {
      const row = (k, v) => facts.append(el('dt', { text: k }), el('dd', { text: v }));
      row('Hits', `${status.count} (drum ${status.target}, bleed ${status.bleed})`);
      row('Threshold', `${Number(status.threshold).toFixed(1)} dB`);
      row('Adaptive release', `${Math.round(Number(status.release))} ms`);
      row('Velocity in', `${Number(status.velLow).toFixed(1)} … ${Number(status.velHigh).toFixed(1)} dB`);
      if (Number(status.f0) > 0) row('Pitch', `${Number(status.f0).toFixed(1)} Hz`);
      row('Template', status.template ? 'yes' : 'no');
      if (status.coupling !== null && status.coupling !== undefined) row('Sidechain coupling', `${Number(status.coupling).toFixed(1)} dB`);
    }
    error.textContent = store.errors.get('learn') ?? '';
  });
  store.on('info', (info) => {
    const m = info?.model;
    model.textContent = info?.learned
      ? `Model in use${m?.template ? ' · template' : ''}${m?.hasBleed ? ' · bleed known' : ''}${m?.f0 > 0 ? ` · ${m.f0.toFixed(0)} Hz` : ''}`
      : 'No learned model';
    forget.disabled = !info?.learned;
    keep.classList.toggle('on', Boolean(info?.keepDetection));
  });
}

let learnTimer = 0;
async function pollLearn() {
  clearTimeout(learnTimer);
  const status = await bridge.call('learnStatus');
  if (status) store.setLearn(status);
  if (learnOpen || status?.active) learnTimer = setTimeout(pollLearn, status?.active ? 400 : 1500);
}

// --------------------------------------------------------------------------- update notice ----

function buildNotice() {
  const box = $('notice');
  const text = el('div', { class: 'notice-text' });
  const notes = el('div', { class: 'notice-notes' });
  const get = el('button', { type: 'button', class: 'button primary', text: 'Download' });
  const later = el('button', { type: 'button', class: 'button', text: 'Remind me later' });
  const skip = el('button', { type: 'button', class: 'button quiet', text: 'Skip this version' });
  box.append(el('div', {}, text, notes), el('div', { class: 'row' }, get, later, skip));
  let notice = null;
  get.addEventListener('click', () => notice?.url && bridge.call('openExternalUrl', notice.url));
  later.addEventListener('click', async () => store.setUpdate(await bridge.call('remindUpdateLater')));
  skip.addEventListener('click', async () => notice && store.setUpdate(await bridge.call('skipUpdateVersion', notice.version)));
  store.on('update', (result) => {
    notice = updateNotice(result);
    box.hidden = !notice;
    if (!notice) return;
    text.textContent = `PalvoroWJ ${notice.version} is available`;
    notes.textContent = notice.notes;
    get.disabled = !notice.url;
  });
}

async function pollUpdate() {
  const result = await bridge.call('getUpdateCheckResult');
  if (result) store.setUpdate(result);
  if (result && shouldAskAgain(result)) setTimeout(pollUpdate, UPDATE_POLL_MS);
}

// --------------------------------------------------------------------------------- status -----

function buildStatus() {
  const footer = $('status');
  const chip = (text, title) => el('span', { class: 'chip', text, title });
  const chips = {
    transport: chip('Stopped', 'Host transport'),
    rec: chip('Rec', 'The host records'),
    armed: chip('Armed', 'The track is armed for recording'),
    sidechain: chip('Sidechain', 'A sidechain signal is in use'),
    model: chip('No model', 'Learned model'),
    kit: chip('Kit loading…', 'The kit loader is building the layers'),
    gate: chip('Gate', 'The gate is open'),
  };
  const counters = el('span', { class: 'counters' });
  const folder = el('span', { class: 'folder' });
  const updateToggle = el('button', { type: 'button', class: 'switch tiny', text: 'Update check', title: 'Ask once a day whether a newer version exists' });
  updateToggle.addEventListener('click', async () => {
    const result = await bridge.call('setUpdateCheckEnabled', !(store.update?.enabled ?? true));
    if (result) store.setUpdate(result);
    if (result && shouldAskAgain(result)) setTimeout(pollUpdate, UPDATE_POLL_MS);
  });
  store.on('update', (r) => updateToggle.classList.toggle('on', Boolean(r?.enabled)));
  footer.append(...Object.values(chips), counters, el('div', { class: 'spacer' }), folder, updateToggle, el('span', { class: 'version-foot', id: 'version-foot' }));
  const render = () => {
    const m = history.last;
    const f = Number(m?.flags) || 0;
    chips.transport.textContent = f & StatusFlag.Playing ? 'Playing' : 'Stopped';
    chips.transport.classList.toggle('on', Boolean(f & StatusFlag.Playing));
    chips.rec.hidden = !(f & StatusFlag.Recording);
    chips.rec.classList.toggle('alert', Boolean(f & StatusFlag.Recording));
    chips.armed.hidden = !(m?.armed === 1);
    chips.armed.classList.toggle('alert', m?.armed === 1);
    chips.sidechain.hidden = !(f & StatusFlag.Sidechain);
    chips.sidechain.classList.toggle('on', Boolean(f & StatusFlag.Sidechain));
    let modelText = 'No model';
    if (f & StatusFlag.ModelScores) modelText = 'Model scores hits';
    else if (f & StatusFlag.ModelBlocked) modelText = 'Model: lookahead too short';
    else if (f & StatusFlag.ModelValid) modelText = 'Model ready';
    if (f & StatusFlag.Template) modelText += ' · template';
    chips.model.textContent = modelText;
    chips.model.classList.toggle('on', Boolean(f & StatusFlag.ModelScores));
    chips.model.classList.toggle('warn', Boolean(f & StatusFlag.ModelBlocked));
    chips.kit.hidden = !(f & StatusFlag.KitLoading);
    chips.gate.hidden = !(f & StatusFlag.GateActive);
    chips.gate.classList.toggle('on', Boolean(f & StatusFlag.GateActive));
    counters.textContent = m ? `Hits ${m.totalHits}  ·  late ${m.totalLate}${m.learnDropped ? `  ·  learn dropped ${m.learnDropped}` : ''}` : '';
  };
  store.on('meters', render);
  render();
  store.on('info', (info) => {
    folder.textContent = info?.userFolder ? info.userFolder : '';
    folder.title = 'User folder';
  });
}

// ------------------------------------------------------------------------------ meter loop ----

// The trace's key: the marker of each kind of hit, then the lines behind them.
function buildTraceLegend() {
  const item = (shape, kind, text, title) => el('span', { class: 'key-item', title }, markIcon(shape, kind), text);
  $('trace-legend').append(
    ...HIT_MARKS.map((m) => item(m.shape, m.kind, m.label, m.title)),
    el('span', { class: 'key-gap' }),
    item('block', 'det', 'Detector', 'The detector level'),
    item('dashed', 'mask', 'Mask', 'The adaptive mask after each hit'),
    item('line', 'threshold', 'Threshold', 'Detect Threshold'),
    item('block', 'gate', 'Gate', 'The gate\'s gain, in the lane below'),
  );
}

const meterPoller = new SinglePoller(
  () => bridge.call('getNqMeters'),
  (answer) => {
    if (history.apply(answer, performance.now() / 1000)) store.emit('meters', answer);
  },
);

function scopeText(scope) {
  if (!scope) return '';
  const pol = Number(scope.polarity);
  return `offset ${Number(scope.offset).toFixed(1)} smp · corr ${Number(scope.corr).toFixed(2)}${pol ? ` · polarity ${pol > 0 ? '+' : '−'}` : ''}`;
}

function frame() {
  meterPoller.tick();
  history.fallPeaks(performance.now() / 1000);
  drawBars($('bars-canvas'), history);
  drawTrace($('trace-canvas'), history, plain(100));
  drawScope($('scope-canvas'), history.scope);
  $('scope-text').textContent = scopeText(history.scope);
  if (learnOpen && learnPlot) drawLearnPlot(learnPlot, learnCache.points, learnCache.range, { thresholdDb: plain(100), hint: learnCache.hint });
  requestAnimationFrame(frame);
}

// ---------------------------------------------------------------------------------- start -----

async function refreshInfo() {
  const info = await bridge.call('getNqInfo');
  if (info) store.setInfo(info);
}

async function refreshPresets() {
  const list = await bridge.call('listPresetsByCategory');
  if (Array.isArray(list)) store.setPresets(list);
}

async function refreshUiSize() {
  const size = await bridge.call('getUiSize');
  if (size) store.setUiSize(size);
}

async function loadParameters() {
  const objects = await bridge.call('getParameterObjects', PARAM_IDS);
  if (Array.isArray(objects)) for (const o of objects) if (o) store.applyParameterObject(o);
  for (const id of PARAM_IDS) bridge.call('subscribeParameter', id);
}

function forwardKeys() {
  const forwarder = keyForwarder((args) => bridge.call('forwardKeyToHost', ...args));
  const handler = (down) => (e) => {
    if (forwarder.key(e, down, document.activeElement)) e.preventDefault();
  };
  document.addEventListener('keydown', handler(true));
  document.addEventListener('keyup', handler(false));
  window.addEventListener('blur', () => forwarder.blur());
}

async function start() {
  buildHeader();
  buildLeft();
  buildMid();
  buildRight();
  buildLearn();
  buildNotice();
  buildStatus();
  buildTraceLegend();
  forwardKeys();
  requestAnimationFrame(frame);
  await loadParameters();
  const [version] = await Promise.all([bridge.call('getPluginVersion'), refreshInfo(), refreshPresets(), refreshUiSize(), pollLearn()]);
  if (typeof version === 'string') {
    $('version').textContent = version;
    $('version-foot').textContent = `v${version}`;
  }
  if (store.info) selectLayer(Number(store.info.selectedLayer) || 0, false);
  pollUpdate();
  // Slot names and counts change when the kit loader finishes; the information is cheap.
  setInterval(refreshInfo, 2000);
  window.addEventListener('resize', () => refreshUiSize());
}

start();
