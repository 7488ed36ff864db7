// Runs the bridge's page-side texts (stubs, replies, unbind, a change notice) and the helper's
// echo and scale scripts in a fake window and checks what the page sees. Called by
// test_webbridge with the texts' file.
'use strict';
const fs = require('fs');
const vm = require('vm');
const assert = require('assert');

const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const posted = [];
const notices = [];
const echoes = [];
const events = new EventTarget();
const window = {
  external: {invoke: (s) => posted.push(s)},
  notifyParameterChange: (p) => notices.push(p),
  addEventListener: (type, fn) => events.addEventListener(type, fn),
  dispatchEvent: (e) => events.dispatchEvent(e),
  MessageEvent,
};
window.window = window;
const context = vm.createContext(window);
const run = (code) => vm.runInContext(code, context);
// Values made inside the context have its own prototypes; compare them as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

(async () => {
  run(texts.stubA);
  run(texts.stubB);
  assert.strictEqual(typeof window.callA, 'function');
  assert.strictEqual(typeof window.callB, 'function');

  // Two calls before either reply; sequence numbers are shared by all stubs.
  const first = window.callA(1, 'x');
  const second = window.callB({k: [true, null]});
  assert.strictEqual(posted.length, 2);
  assert.deepStrictEqual(JSON.parse(posted[0]), {id: 1, method: 'callA', params: [1, 'x']});
  assert.deepStrictEqual(JSON.parse(posted[1]), {id: 2, method: 'callB', params: [{k: [true, null]}]});
  assert.strictEqual(window._rpc.nextSeq, 3);
  assert.ok(window._rpc[1] && window._rpc[2]);

  run(texts.reply2);
  run(texts.reply1);
  const [a, b] = await Promise.all([first, second]);
  assert.deepStrictEqual(plain(a), texts.odd);
  assert.strictEqual(a.a, '\u00e9');
  assert.strictEqual(a.b, 'q"\\\n');
  assert.deepStrictEqual(plain(b), ['second', texts.odd]);
  assert.strictEqual(window._rpc[1], undefined);
  assert.strictEqual(window._rpc[2], undefined);

  // A second run of a stub (a later document) keeps the shared table.
  run(texts.stubA);
  window.callA();
  assert.deepStrictEqual(JSON.parse(posted[2]).id, 3);

  run(texts.unbindA);
  assert.strictEqual(window.callA, undefined);
  assert.strictEqual(typeof window.callB, 'function');

  run(texts.notice);
  assert.deepStrictEqual(plain(notices), [{normalized: 0.25}]);

  // The helper's echo script delivers a message event carrying the text unchanged.
  window.addEventListener('message', (e) => echoes.push(e.data));
  run(texts.echo);
  assert.deepStrictEqual(echoes, [texts.echoText]);

  run(texts.scale);
  assert.strictEqual(window.palvoroContentScale, 1.5);
  console.log('page side ok');
})().catch((e) => { console.error(e); process.exit(1); });
