// Shows the editor page in an ordinary browser against the fake plug-in, with synthetic meters:
// serve the repository root on 127.0.0.1 (python3 -m http.server -b 127.0.0.1) and open
// tools/page-preview/preview.html (or take a screenshot with tools/page-preview/shot). Add ?learn
// (an analysed Learn run), ?listening (Learn capturing), ?keep (Keep detection on), ?update or
// ?layer=N to show those states, ?presets to open the preset menu, ?clear to clear the shown
// layer's sample slot.
import { FakePlugin } from '../../tests/page/fake-plugin.mjs';

const params = new URLSearchParams(location.search);
const page = await (await fetch('../../resource/index.html')).text();
const doc = new DOMParser().parseFromString(page, 'text/html');
document.body.innerHTML = doc.body.innerHTML;

const fake = new FakePlugin();
if (params.has('update')) {
  fake.update = { ...fake.update, updateAvailable: true, show: true, latestVersion: '1.1.0', notes: 'Faster kit loading and a new tom preset.', downloadUrl: 'https://example.invalid/download' };
}
if (params.has('learn')) {
  const points = [];
  for (let i = 0; i < 40; ++i) points.push([-8 - (i % 5) * 1.3, 0.7, 1, i === 3 ? 1 : 0, 0.5 + i * 0.5]);
  for (let i = 0; i < 12; ++i) points.push([-31 - (i % 4) * 2, -4, 0, i === 2 ? 1 : 0, 0.75 + i * 1.6]);
  fake.learn = { active: false, count: points.length, analysed: true, ok: true, message: 'Learned 40 drum hits and 12 bleed hits.', target: 40, bleed: 12, hasBleed: true, threshold: -21.5, release: 180, velLow: -16.2, velHigh: -6.1, f0: 58.4, coupling: -14.5, template: true, boundary50: 0, points };
}
if (params.has('listening')) fake.learn = { active: true, count: 16, analysed: false };
if (params.has('keep')) fake.info.keepDetection = true;
if (params.has('layer')) fake.info.selectedLayer = Number(params.get('layer'));
fake.install(window);
const start = performance.now();
let last = 48000 * 5;
fake.meterSource = () => {
  const now = 48000 * 5 + Math.round(((performance.now() - start) / 1000) * 48000);
  const answer = fake.synthesiseMeters(last, now);
  last = now;
  return answer;
};
await import('../../resource/js/main.js');
if (params.has('learn') || params.has('listening')) document.querySelector('.learn-button')?.click();
if (params.has('clear')) setTimeout(() => document.querySelector('.layer-body:not([hidden]) .slot .button.quiet')?.click(), 300);
if (params.has('presets')) setTimeout(() => document.querySelector('.preset-menu .menu-button')?.click(), 300);
