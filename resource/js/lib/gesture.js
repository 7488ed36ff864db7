// An edit of one parameter as the host expects it: beginEdit, then at every step the controller's
// own value (setParamNormalized) and the host's (performEdit), then endEdit. Values are clamped
// to 0..1 before they leave the page.

import { clamp01, paramSpec, specToNormalized, specToPlain, isDiscrete } from './params.js';

export class EditGesture {
  constructor(bridge, store, id) {
    this.bridge = bridge;
    this.store = store;
    this.id = id;
    this.open = false;
    this.last = null;
  }

  begin() {
    if (this.open) return;
    this.open = true;
    this.last = null;
    this.store.dragging.add(this.id);
    this.bridge.call('beginEdit', this.id);
  }

  set(normalized) {
    if (!this.open) this.begin();
    const v = snap(this.id, clamp01(Number.isFinite(normalized) ? normalized : 0));
    if (v === this.last) return v;
    this.last = v;
    this.store.setLocal(this.id, v);
    this.bridge.call('setParamNormalized', this.id, v);
    this.bridge.call('performEdit', this.id, v);
    return v;
  }

  end() {
    if (!this.open) return;
    this.open = false;
    this.store.dragging.delete(this.id);
    this.bridge.call('endEdit', this.id);
  }
}

// Discrete parameters move between their entries only, so the host records whole steps.
function snap(id, v) {
  const spec = paramSpec(id);
  if (!spec || !isDiscrete(spec)) return v;
  return specToNormalized(spec, specToPlain(spec, v));
}

// A whole edit in one go: a click on a switch, a list choice, a typed value, a reset.
export function editOnce(bridge, store, id, normalized) {
  const gesture = new EditGesture(bridge, store, id);
  gesture.begin();
  const v = gesture.set(normalized);
  gesture.end();
  return v;
}

// Vertical drag: the full range over `span` pixels, a tenth of that with the fine modifier.
export function dragValue(start, deltaPixels, { fine = false, span = 220 } = {}) {
  const scale = fine ? 0.1 : 1;
  return clamp01(start - (deltaPixels / span) * scale);
}

// One wheel notch or arrow key: a list or integer entry, or a hundredth of the range (a
// thousandth with the fine modifier).
export function stepValue(id, start, direction, { fine = false } = {}) {
  const spec = paramSpec(id);
  if (!spec) return start;
  if (spec.kind === 5) return direction > 0 ? 1 : 0;
  if (isDiscrete(spec)) {
    const plain = specToPlain(spec, start) + (direction > 0 ? 1 : -1);
    return specToNormalized(spec, plain);
  }
  return clamp01(start + (direction > 0 ? 1 : -1) * (fine ? 0.001 : 0.01));
}
