// The meter history the page draws: detector slices, gate gains and hits of the last seconds on
// the engine's sample clock, peak bars with a falling hold, and the last scope capture. Fed with
// the answers of getNqMeters; each answer reports what arrived since the previous one.

export const FLOOR_DB = -200;

// Status bits of the meter block.
export const StatusFlag = Object.freeze({
  Playing: 0x1,
  Recording: 0x2,
  Sidechain: 0x4,
  Learning: 0x8,
  ModelScores: 0x10,
  ModelBlocked: 0x20,
  ModelValid: 0x40,
  Template: 0x80,
  KitLoading: 0x100,
  HostContext: 0x200,
  GateActive: 0x400,
});

// Hit record flags.
export const HitFlag = Object.freeze({
  Accepted: 0x1,
  ScoreRejected: 0x2,
  Vetoed: 0x4,
  Late: 0x8,
  BelowThreshold: 0x10,
  Aligned: 0x20,
});

// The kind of a hit's marker. A hit that is not played names the first reason it reads as: the
// sidechain veto, then the model, then the threshold.
export function hitClass(flags) {
  if (flags & HitFlag.Accepted) return flags & HitFlag.Late ? 'late' : 'accepted';
  if (flags & HitFlag.Vetoed) return 'vetoed';
  if (flags & HitFlag.ScoreRejected) return 'rejected';
  return 'below';
}

// How each kind is marked on the trace and in its key, in the key's order. Played hits draw a
// solid line through the trace, the others a dotted one; every kind has a shape and a colour
// (a CSS variable `--hit-<kind>`) of its own, so neither alone has to carry it.
export const HIT_MARKS = Object.freeze([
  { kind: 'accepted', label: 'Hit', title: 'Accepted and played on time', shape: 'triangle', line: 'solid' },
  { kind: 'late', label: 'Late', title: 'Accepted, but a voice or the MIDI note started late', shape: 'diamond', line: 'solid' },
  { kind: 'rejected', label: 'Rejected (model)', title: 'Rejected by the learned model as bleed', shape: 'cross', line: 'dotted' },
  { kind: 'vetoed', label: 'Vetoed', title: 'Vetoed by the sidechain', shape: 'square', line: 'dotted' },
  { kind: 'below', label: 'Below threshold', title: 'Below Detect Threshold, not played', shape: 'circle', line: 'dotted' },
]);

export const hitMark = (kind) => HIT_MARKS.find((m) => m.kind === kind);

const PEAK_FALL_DB_PER_S = 24;

export class MeterHistory {
  constructor({ seconds = 4, maxFrames = 8192 } = {}) {
    this.seconds = seconds;
    this.maxFrames = maxFrames;
    this.clear();
    this.peaks = { in: [FLOOR_DB, FLOOR_DB], out: [FLOOR_DB, FLOOR_DB], tp: FLOOR_DB, det: FLOOR_DB };
    this.peakTime = 0;
    this.last = null; // the last fresh answer
  }

  clear() {
    this.frames = []; // {pos, min, max, det, mask}
    this.gates = []; // {index, gain}
    this.hits = []; // {pos, level, vel, score, shift, corr, flags}
    this.scope = null;
    this.fs = 0;
    this.sliceSamples = 0;
    this.now = 0;
  }

  // Folds one answer in; `t` is the page's clock in seconds, for the falling peak hold.
  apply(answer, t = 0) {
    this.fallPeaks(t);
    if (!answer || !answer.fresh) return false;
    const fs = Number(answer.fs) || 0;
    const sliceSamples = Math.round((Number(answer.sliceSec) || 0) * fs);
    const now = Number(answer.now) || 0;
    // The engine clock starts again at every reset (activation, a new rate): start over.
    if (now < this.now || fs !== this.fs || sliceSamples !== this.sliceSamples) this.clear();
    this.fs = fs;
    this.sliceSamples = sliceSamples;
    this.now = now;
    this.last = answer;

    const { smin = [], smax = [], sdet = [], smask = [] } = answer;
    const first = Number(answer.firstSlice) || 0;
    const n = Math.min(smin.length, smax.length, sdet.length, smask.length);
    const lastPos = this.frames.length ? this.frames[this.frames.length - 1].pos : -Infinity;
    for (let i = 0; i < n; ++i) {
      const pos = first + i * sliceSamples;
      if (pos <= lastPos) continue;
      this.frames.push({ pos, min: smin[i], max: smax[i], det: sdet[i], mask: smask[i] });
    }
    const sgate = answer.sgate ?? [];
    const gfirst = Number(answer.gfirst) || 0;
    const lastGate = this.gates.length ? this.gates[this.gates.length - 1].index : -Infinity;
    for (let i = 0; i < sgate.length; ++i) {
      if (gfirst + i > lastGate) this.gates.push({ index: gfirst + i, gain: sgate[i] });
    }
    for (const h of answer.hitList ?? []) {
      if (!Array.isArray(h) || h.length < 7) continue;
      this.hits.push({ pos: h[0], level: h[1], vel: h[2], score: h[3], shift: h[4], corr: h[5], flags: h[6] });
    }
    if (answer.scope) this.scope = answer.scope;
    this.trim();

    const peak = (a, b) => Math.max(a, Number.isFinite(b) ? b : FLOOR_DB);
    this.peaks.in = [0, 1].map((c) => peak(this.peaks.in[c], answer.in?.[c]));
    this.peaks.out = [0, 1].map((c) => peak(this.peaks.out[c], answer.out?.[c]));
    this.peaks.tp = peak(this.peaks.tp, answer.tp);
    this.peaks.det = peak(this.peaks.det, answer.det);
    return true;
  }

  fallPeaks(t) {
    const dt = Math.max(0, t - this.peakTime);
    this.peakTime = t;
    const fall = (v) => Math.max(FLOOR_DB, v - dt * PEAK_FALL_DB_PER_S);
    this.peaks.in = this.peaks.in.map(fall);
    this.peaks.out = this.peaks.out.map(fall);
    this.peaks.tp = fall(this.peaks.tp);
    this.peaks.det = fall(this.peaks.det);
  }

  // Keeps what the trace can show.
  trim() {
    const keepFrom = this.now - this.seconds * this.fs;
    const dropFrames = this.frames.findIndex((f) => f.pos >= keepFrom);
    if (dropFrames > 0) this.frames.splice(0, dropFrames);
    if (this.frames.length > this.maxFrames) this.frames.splice(0, this.frames.length - this.maxFrames);
    if (this.sliceSamples > 0) {
      const keepIndex = keepFrom / this.sliceSamples;
      const dropGates = this.gates.findIndex((g) => g.index >= keepIndex);
      if (dropGates > 0) this.gates.splice(0, dropGates);
    }
    if (this.gates.length > this.maxFrames) this.gates.splice(0, this.gates.length - this.maxFrames);
    const dropHits = this.hits.findIndex((h) => h.pos >= keepFrom);
    if (dropHits > 0) this.hits.splice(0, dropHits);
    else if (dropHits < 0) this.hits.length = 0;
  }

  // Horizontal place of an engine position in a trace `width` wide that ends at the newest
  // sample: 0 at the left edge, width at "now".
  xOf(pos, width) {
    if (!(this.fs > 0)) return -1;
    const span = this.seconds * this.fs;
    return width - ((this.now - pos) / span) * width;
  }
}

export const dbText = (db, digits = 1) => (db <= -150 || !Number.isFinite(db) ? '-inf' : db.toFixed(digits));

// A level in dB as a bar height fraction over the meter's range.
export function meterFraction(db, floor = -60, top = 6) {
  if (!Number.isFinite(db) || db <= floor) return 0;
  return Math.min(1, (db - floor) / (top - floor));
}
