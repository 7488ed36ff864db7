import { greet } from './lib.js';

const state = window.pageState = {
  loaded: true,
  externalIsOurs: typeof window.external.invoke === 'function',
  reply: null,
  notices: [],
  echoes: [],
};
window.notifyParameterChange = (p) => { state.notices.push(p); };
window.addEventListener('message', (e) => { state.echoes.push(e.data); });

greet('page \u00e9').then((r) => {
  state.reply = r;
  document.getElementById('reply').textContent = r.greeting;
});
