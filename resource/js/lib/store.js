// One store for everything the page shows: parameter values, the instance information, meters,
// learn, presets, the update notice and the editor size. Panels subscribe to topics and render
// from it; nothing else holds state.

import { clamp01, paramSpec, PARAM_IDS } from './params.js';

export class Store {
  constructor() {
    this.values = new Map(); // id -> normalized value
    this.defaults = new Map(); // id -> the host's default normalized value
    this.dragging = new Set(); // ids whose control is being edited by the user
    this.info = null;
    this.learn = null;
    this.presets = [];
    this.update = null;
    this.uiSize = null;
    this.version = '';
    this.errors = new Map(); // place -> text
    this.listeners = new Map(); // topic -> Set of functions
    for (const id of PARAM_IDS) this.values.set(id, 0);
  }

  on(topic, fn) {
    if (!this.listeners.has(topic)) this.listeners.set(topic, new Set());
    this.listeners.get(topic).add(fn);
    return () => this.listeners.get(topic).delete(fn);
  }

  emit(topic, payload) {
    for (const fn of this.listeners.get(topic) ?? []) fn(payload);
  }

  value(id) {
    return this.values.get(id) ?? 0;
  }

  // A value from the page's own edit.
  setLocal(id, normalized) {
    const v = clamp01(normalized);
    this.values.set(id, v);
    this.emit(`param:${id}`, v);
    this.emit('param', id);
  }

  // A parameter object pushed by the plug-in (notifyParameterChange) or read at start. A control
  // that the user is dragging ignores notices of its own parameter: the echo of an earlier step
  // would make it jump back.
  applyParameterObject(object) {
    const id = object?.info?.id;
    if (typeof id !== 'number' || !paramSpec(id)) return false;
    if (typeof object.info.defaultNormalizedValue === 'number') {
      this.defaults.set(id, object.info.defaultNormalizedValue);
    }
    if (this.dragging.has(id) || typeof object.normalized !== 'number') return false;
    this.setLocal(id, object.normalized);
    return true;
  }

  setInfo(info) {
    this.info = info;
    this.emit('info', info);
  }

  setLearn(status) {
    this.learn = status;
    this.emit('learn', status);
  }

  setPresets(categories) {
    this.presets = Array.isArray(categories) ? categories : [];
    this.emit('presets', this.presets);
  }

  setUpdate(result) {
    this.update = result;
    this.emit('update', result);
  }

  setUiSize(size) {
    this.uiSize = size;
    this.emit('uiSize', size);
  }

  setError(place, text) {
    if (text) this.errors.set(place, text);
    else this.errors.delete(place);
    this.emit('error', place);
  }
}
