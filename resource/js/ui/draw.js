// Canvas drawing of the meter strip and the learn plot. One animation loop calls these; each
// draws a whole canvas from the store's meter history.

import { hitClass, hitMark, meterFraction, dbText, FLOOR_DB } from '../lib/meters.js';

let palette = null;
export function colours() {
  if (palette) return palette;
  const css = getComputedStyle(document.documentElement);
  const v = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
  palette = {
    bg: v('--trace-bg', '#101318'),
    grid: v('--grid', '#222833'),
    text: v('--text-dim', '#8a93a3'),
    accent: v('--accent', '#ffb347'),
    wave: v('--wave', '#3c4658'),
    det: v('--det', '#5fb3ff'),
    mask: v('--mask', '#a070ff'),
    threshold: v('--threshold', '#ff5c5c'),
    gate: v('--gate', '#4cd38a'),
    meterLow: v('--meter-low', '#4cd38a'),
    meterMid: v('--meter-mid', '#e6d35a'),
    meterHigh: v('--meter-high', '#ff5c5c'),
    hit: {
      accepted: v('--hit-accepted', '#ffb347'),
      late: v('--hit-late', '#ff5fc8'),
      rejected: v('--hit-rejected', '#e8ecf2'),
      vetoed: v('--hit-vetoed', '#3fd0e0'),
      below: v('--hit-below', '#7d8799'),
    },
    drum: v('--learn-drum', '#ffb347'),
    bleed: v('--learn-bleed', '#ff6b6b'),
    layers: v('--layers', '#ffb347'),
    truePeak: v('--true-peak', '#e8ecf2'),
  };
  return palette;
}

// Sizes a canvas to its box in device pixels and returns its context in CSS pixels.
export function fitCanvas(canvas) {
  // The browser's zoom (the editor's scale) is not in devicePixelRatio; the helper gives it.
  const ratio = (window.devicePixelRatio || 1) * (window.palvoroContentScale || 1);
  const w = Math.max(1, Math.round(canvas.clientWidth));
  const h = Math.max(1, Math.round(canvas.clientHeight));
  if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { g, w, h };
}

// A hit marker of the trace, centred on (x, y), about 9 pixels wide.
export function drawMark(g, shape, x, y, colour) {
  g.fillStyle = colour;
  g.strokeStyle = colour;
  g.lineWidth = 1.5;
  g.beginPath();
  if (shape === 'triangle') {
    g.moveTo(x - 4.5, y - 3.5);
    g.lineTo(x + 4.5, y - 3.5);
    g.lineTo(x, y + 4);
    g.closePath();
    g.fill();
  } else if (shape === 'diamond') {
    g.moveTo(x, y - 4.5);
    g.lineTo(x + 4.5, y);
    g.lineTo(x, y + 4.5);
    g.lineTo(x - 4.5, y);
    g.closePath();
    g.fill();
  } else if (shape === 'cross') {
    g.moveTo(x - 3.5, y - 3.5);
    g.lineTo(x + 3.5, y + 3.5);
    g.moveTo(x + 3.5, y - 3.5);
    g.lineTo(x - 3.5, y + 3.5);
    g.stroke();
  } else if (shape === 'square') {
    g.rect(x - 3.5, y - 3.5, 7, 7);
    g.stroke();
  } else {
    g.arc(x, y, 3.5, 0, Math.PI * 2);
    g.stroke();
  }
}

const METER_FLOOR = -60;
const METER_TOP = 6;

export function drawBars(canvas, history) {
  const { g, w, h } = fitCanvas(canvas);
  const c = colours();
  g.clearRect(0, 0, w, h);
  const top = 14;
  const bottom = h - 16;
  const span = bottom - top;
  const bars = [
    { label: 'IN', values: history.peaks.in },
    { label: 'OUT', values: history.peaks.out, truePeak: history.peaks.tp },
  ];
  const barW = 9;
  const groupW = barW * 2 + 4;
  const gap = (w - 26 - groupW * 2) / 3;
  // Scale on the left.
  g.font = '9px system-ui, sans-serif';
  g.fillStyle = c.text;
  g.textAlign = 'right';
  for (const db of [6, 0, -12, -24, -36, -48]) {
    const y = bottom - meterFraction(db, METER_FLOOR, METER_TOP) * span;
    // +6 is only a line: its label would sit on the 0 dB one.
    if (db !== 6) g.fillText(String(db), 20, y + 3);
    g.fillStyle = c.grid;
    g.fillRect(24, Math.round(y), w - 24, 1);
    g.fillStyle = c.text;
  }
  bars.forEach((bar, b) => {
    const x0 = 26 + gap + b * (groupW + gap);
    bar.values.forEach((db, ch) => {
      const x = x0 + ch * (barW + 4);
      g.fillStyle = c.grid;
      g.fillRect(x, top, barW, span);
      const f = meterFraction(db, METER_FLOOR, METER_TOP);
      const grad = g.createLinearGradient(0, bottom, 0, top);
      grad.addColorStop(0, c.meterLow);
      grad.addColorStop(meterFraction(-12, METER_FLOOR, METER_TOP), c.meterLow);
      grad.addColorStop(meterFraction(-3, METER_FLOOR, METER_TOP), c.meterMid);
      grad.addColorStop(meterFraction(0, METER_FLOOR, METER_TOP), c.meterHigh);
      g.fillStyle = grad;
      g.fillRect(x, bottom - f * span, barW, f * span);
    });
    // The output's true peak, which can lie above both sample peaks, as a hold line across them.
    if (bar.truePeak !== undefined && meterFraction(bar.truePeak, METER_FLOOR, METER_TOP) > 0) {
      g.fillStyle = bar.truePeak > 0 ? c.meterHigh : c.truePeak;
      const y = bottom - meterFraction(bar.truePeak, METER_FLOOR, METER_TOP) * span;
      g.fillRect(x0, Math.round(y) - 1, groupW, 2);
    }
    g.fillStyle = c.text;
    g.textAlign = 'center';
    g.fillText(bar.label, x0 + groupW / 2, h - 4);
    const peak = Math.max(...bar.values);
    g.fillStyle = peak > 0 ? c.meterHigh : c.text;
    g.fillText(dbText(peak), x0 + groupW / 2, 10);
  });
}

// Room the level scale takes at the trace's left edge.
const SCALE_W = 34;

export function drawTrace(canvas, history, thresholdDb, { floorDb = -80 } = {}) {
  const { g, w, h } = fitCanvas(canvas);
  const c = colours();
  g.fillStyle = c.bg;
  g.fillRect(0, 0, w, h);
  const gateH = Math.round(h * 0.18);
  const detH = h - gateH - 4;
  // The markers' lane along the top, above the 0 dB line.
  const markY = 6;
  const laneH = 12;
  const yDb = (db) => {
    const f = Math.min(1, Math.max(0, (db - floorDb) / -floorDb));
    return detH - f * (detH - laneH);
  };
  // Grid: every 12 dB and every second.
  g.fillStyle = c.grid;
  for (let db = 0; db >= floorDb; db -= 12) g.fillRect(0, Math.round(yDb(db)), w, 1);
  if (history.fs > 0) {
    const sec = history.fs;
    const startPos = history.now - history.seconds * history.fs;
    for (let p = Math.ceil(startPos / sec) * sec; p <= history.now; p += sec) {
      g.fillRect(Math.round(history.xOf(p, w)), 0, 1, h);
    }
  }
  const frames = history.frames;
  const step = history.sliceSamples;
  const widthOf = step > 0 && history.fs > 0 ? (step / (history.seconds * history.fs)) * w : 1;
  // The input waveform's envelope behind everything, around the middle of the detector lane.
  g.fillStyle = c.wave;
  const mid = detH / 2;
  for (const f of frames) {
    const x = history.xOf(f.pos, w);
    if (x < -widthOf) continue;
    const top = mid - Math.min(1, Math.abs(f.max)) * mid;
    const bottom = mid + Math.min(1, Math.abs(f.min)) * mid;
    g.fillRect(x, top, Math.max(1, widthOf), Math.max(1, bottom - top));
  }
  // Detector level as a filled area, the adaptive mask as a line.
  g.fillStyle = c.det + '55';
  g.strokeStyle = c.det;
  g.lineWidth = 1.25;
  // A gap in the frames (blocks the plug-in could not send) breaks the area instead of
  // bridging it with a slope that never happened.
  const gap = step > 0 ? 2 * step : Infinity;
  let runStart = -1;
  let prevPos = -Infinity;
  let prevX = 0;
  const closeRun = () => {
    if (runStart < 0) return;
    g.lineTo(prevX + widthOf, detH);
    g.closePath();
    g.fill();
    runStart = -1;
  };
  for (const f of frames) {
    const x = history.xOf(f.pos, w);
    const y = yDb(f.det <= FLOOR_DB ? floorDb : f.det);
    if (runStart >= 0 && f.pos - prevPos > gap) closeRun();
    if (runStart < 0) {
      g.beginPath();
      g.moveTo(x, detH);
      runStart = x;
    }
    g.lineTo(x, y);
    g.lineTo(x + widthOf, y);
    prevPos = f.pos;
    prevX = x;
  }
  closeRun();
  g.strokeStyle = c.mask;
  g.setLineDash([3, 3]);
  g.beginPath();
  let started = false;
  prevPos = -Infinity;
  for (const f of frames) {
    if (!(f.mask > floorDb) || f.pos - prevPos > gap) started = false;
    prevPos = f.pos;
    if (!(f.mask > floorDb)) continue;
    const x = history.xOf(f.pos, w);
    if (!started) g.moveTo(x, yDb(f.mask));
    else g.lineTo(x, yDb(f.mask));
    started = true;
  }
  g.stroke();
  g.setLineDash([]);
  // Threshold.
  if (Number.isFinite(thresholdDb)) {
    g.strokeStyle = c.threshold;
    g.lineWidth = 1;
    g.beginPath();
    g.moveTo(0, Math.round(yDb(thresholdDb)) + 0.5);
    g.lineTo(w, Math.round(yDb(thresholdDb)) + 0.5);
    g.stroke();
    g.fillStyle = c.threshold;
    g.font = '10px system-ui, sans-serif';
    g.textAlign = 'left';
    g.fillText(`${thresholdDb.toFixed(1)} dB`, SCALE_W, yDb(thresholdDb) - 3);
  }
  // The level scale at the left edge, on every second grid line, where the oldest levels are,
  // on a backing that keeps it readable over them.
  g.font = '9px system-ui, sans-serif';
  g.textAlign = 'left';
  for (let db = 0; db > floorDb; db -= 24) {
    const text = db === 0 ? '0 dB' : String(db);
    const y = Math.round(yDb(db));
    g.fillStyle = c.bg + 'cc';
    g.fillRect(0, y - 10, g.measureText(text).width + 6, 10);
    g.fillStyle = c.text;
    g.fillText(text, 3, y - 2);
  }
  // Hits: played ones with a solid line through the lane, the others dotted; each kind its
  // own mark in the top lane.
  for (const hit of history.hits) {
    const x = history.xOf(hit.pos, w);
    if (x < 0 || x > w) continue;
    const kind = hitClass(hit.flags);
    const mark = hitMark(kind);
    const colour = c.hit[kind];
    g.fillStyle = colour;
    if (mark.line === 'solid') g.fillRect(Math.round(x) - 1, laneH, 2, detH - laneH);
    else for (let y = laneH; y < detH; y += 4) g.fillRect(Math.round(x), y, 1, 2);
    drawMark(g, mark.shape, Math.round(x), markY, colour);
  }
  // Gate lane: the gate's gain per slice.
  const gy = h - gateH;
  g.fillStyle = c.grid;
  g.fillRect(0, gy - 2, w, 1);
  g.fillStyle = c.gate + 'aa';
  for (const gate of history.gates) {
    const x = history.xOf(gate.index * step, w);
    if (x < -widthOf) continue;
    const gh = Math.max(0, Math.min(1, gate.gain)) * gateH;
    g.fillRect(x, h - gh, Math.max(1, widthOf), gh);
  }
}

export function drawScope(canvas, scope) {
  const { g, w, h } = fitCanvas(canvas);
  const c = colours();
  g.fillStyle = c.bg;
  g.fillRect(0, 0, w, h);
  g.fillStyle = c.grid;
  g.fillRect(0, Math.round(h / 2), w, 1);
  if (!scope || !Array.isArray(scope.orig) || scope.orig.length < 2) {
    g.fillStyle = c.text;
    g.font = '11px system-ui, sans-serif';
    g.textAlign = 'center';
    g.fillText('No hit yet', w / 2, h / 2 - 8);
    return;
  }
  const n = scope.orig.length;
  let peak = 1e-6;
  for (const v of scope.orig) peak = Math.max(peak, Math.abs(v));
  for (const v of scope.layers ?? []) peak = Math.max(peak, Math.abs(v));
  const x = (i) => (i / (n - 1)) * w;
  const y = (v) => h / 2 - (v / peak) * (h / 2 - 6);
  const pre = Number(scope.pre) || 0;
  g.fillStyle = c.grid;
  g.fillRect(Math.round(x(pre)), 0, 1, h);
  const line = (values, colour, width) => {
    g.strokeStyle = colour;
    g.lineWidth = width;
    g.beginPath();
    values.forEach((v, i) => (i ? g.lineTo(x(i), y(v)) : g.moveTo(x(i), y(v))));
    g.stroke();
  };
  line(scope.orig, c.det, 1.25);
  if (Array.isArray(scope.layers) && scope.layers.length === n) line(scope.layers, c.layers, 1.25);
}

export function drawLearnPlot(canvas, points, range, { thresholdDb, hover, hint = '' } = {}) {
  const { g, w, h } = fitCanvas(canvas);
  const c = colours();
  g.fillStyle = c.bg;
  g.fillRect(0, 0, w, h);
  const px = (t) => ((t - range.t0) / (range.t1 - range.t0)) * w;
  const py = (l) => (1 - (l - range.l0) / (range.l1 - range.l0)) * h;
  g.font = '10px system-ui, sans-serif';
  g.textAlign = 'left';
  const stepDb = range.l1 - range.l0 > 40 ? 12 : 6;
  for (let db = Math.ceil(range.l0 / stepDb) * stepDb; db <= range.l1; db += stepDb) {
    g.fillStyle = c.grid;
    g.fillRect(0, Math.round(py(db)), w, 1);
    g.fillStyle = c.text;
    g.fillText(`${db} dB`, 4, py(db) - 2);
  }
  if (Number.isFinite(thresholdDb) && thresholdDb > range.l0 && thresholdDb < range.l1) {
    g.strokeStyle = c.threshold;
    g.setLineDash([4, 3]);
    g.beginPath();
    g.moveTo(0, py(thresholdDb));
    g.lineTo(w, py(thresholdDb));
    g.stroke();
    g.setLineDash([]);
  }
  for (const p of points) {
    const x = px(p.time);
    const y = py(Math.max(range.l0, p.level));
    g.fillStyle = p.drum ? c.drum : c.bleed;
    g.beginPath();
    g.arc(x, y, p === hover ? 5.5 : 4, 0, Math.PI * 2);
    g.fill();
    if (p.labelled) {
      g.strokeStyle = '#ffffff';
      g.lineWidth = 1.5;
      g.beginPath();
      g.arc(x, y, 7, 0, Math.PI * 2);
      g.stroke();
    }
  }
  if (hint) {
    // On a backing of its own: the threshold line may run through the middle.
    g.font = '12px system-ui, sans-serif';
    g.textAlign = 'center';
    const tw = g.measureText(hint).width;
    g.fillStyle = c.bg;
    g.fillRect(w / 2 - tw / 2 - 10, h / 2 - 15, tw + 20, 22);
    g.fillStyle = c.text;
    g.fillText(hint, w / 2, h / 2);
  }
}
