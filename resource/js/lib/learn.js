// What the Learn panel shows for a learn status, and where its points sit in the plot.

export const LearnState = Object.freeze({
  Idle: 'idle',
  Capturing: 'capturing',
  Analysed: 'analysed',
  CapturingAnalysed: 'capturing+analysed',
});

export function learnState(status) {
  if (!status) return LearnState.Idle;
  if (status.active && status.analysed) return LearnState.CapturingAnalysed;
  if (status.active) return LearnState.Capturing;
  if (status.analysed) return LearnState.Analysed;
  return LearnState.Idle;
}

// Which buttons make sense now.
export function learnActions(status) {
  const state = learnState(status);
  const capturing = state === LearnState.Capturing || state === LearnState.CapturingAnalysed;
  const count = Number(status?.count) || 0;
  return {
    start: !capturing,
    stop: capturing,
    cancel: capturing || count > 0,
    apply: Boolean(status?.analysed && status?.ok),
    relabel: Boolean(status?.analysed),
  };
}

// One plot point per capture: [level dB, score, class, labelled, onset s].
export function learnPoints(status) {
  const points = Array.isArray(status?.points) ? status.points : [];
  return points.map((p, index) => ({
    index,
    level: Number(p[0]),
    score: Number(p[1]),
    drum: Number(p[2]) !== 0,
    labelled: Boolean(p[3]),
    time: Number(p[4]),
  }));
}

// Plot ranges: time from the first to the last capture, level from the quietest to the loudest,
// each with some room.
export function learnPlotRange(points) {
  if (!points.length) return { t0: 0, t1: 1, l0: -60, l1: 0 };
  let t0 = Infinity;
  let t1 = -Infinity;
  let l0 = Infinity;
  let l1 = -Infinity;
  for (const p of points) {
    if (Number.isFinite(p.time)) {
      t0 = Math.min(t0, p.time);
      t1 = Math.max(t1, p.time);
    }
    if (Number.isFinite(p.level) && p.level > -150) {
      l0 = Math.min(l0, p.level);
      l1 = Math.max(l1, p.level);
    }
  }
  if (!Number.isFinite(t0)) [t0, t1] = [0, 1];
  if (!Number.isFinite(l0)) [l0, l1] = [-60, 0];
  const tPad = Math.max(0.25, (t1 - t0) * 0.05);
  const lPad = Math.max(3, (l1 - l0) * 0.1);
  return { t0: t0 - tPad, t1: t1 + tPad, l0: l0 - lPad, l1: Math.min(6, l1 + lPad) };
}

// The capture nearest to a click in plot coordinates (fractions 0..1 of width and height), within
// `radius` of the plot's size.
export function nearestPoint(points, range, fx, fy, radius = 0.04) {
  let best = null;
  let bestD = radius * radius;
  for (const p of points) {
    const x = (p.time - range.t0) / (range.t1 - range.t0);
    const y = 1 - (p.level - range.l0) / (range.l1 - range.l0);
    const d = (x - fx) ** 2 + (y - fy) ** 2;
    if (d <= bestD) {
      bestD = d;
      best = p;
    }
  }
  return best;
}

const hitsText = (n) => `${n} hit${n === 1 ? '' : 's'}`;

export function learnSummary(status) {
  const state = learnState(status);
  const count = Number(status?.count) || 0;
  if (state === LearnState.Idle) return count ? `${hitsText(count)} kept` : 'Press Start, then play the drum';
  if (state === LearnState.Capturing) return `Listening… ${hitsText(count)} captured`;
  return status.message || (status.ok ? 'Ready to apply' : '');
}

// The text across the plot while it has no points to show: the captures are analysed, and so
// placed, only when Learn stops.
export function learnPlotHint(status, pointCount) {
  if (pointCount > 0) return '';
  const count = Number(status?.count) || 0;
  if (status?.active) return count ? `${hitsText(count)} captured: they appear here when you press Stop` : 'Listening: play the drum';
  return 'Press Start and play the drum: the hits appear here when you press Stop';
}
