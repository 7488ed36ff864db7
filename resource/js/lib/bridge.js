// The page's side of the plug-in bridge. The plug-in injects one global function per bound name;
// each returns a promise that the plug-in settles. Everything the page may call is listed here,
// so that a test can check the page calls nothing the plug-in does not bind.

export const BOUND_FUNCTIONS = Object.freeze([
  // parameters
  'getParameterObject',
  'getParameterObjects',
  'subscribeParameter',
  'setParamNormalized',
  'normalizedParamToPlain',
  'getParamNormalized',
  'beginEdit',
  'performEdit',
  'endEdit',
  'getParameterCount',
  'getSelectedUnit',
  'selectUnit',
  'sendMessage',
  // editor
  'getNqMeters',
  'getNqInfo',
  'setDrumType',
  'setInstanceLabel',
  'setKeepDetection',
  'setSelectedLayer',
  'setCopySamples',
  'learnStart',
  'learnStop',
  'learnCancel',
  'learnStatus',
  'learnRelabel',
  'learnApply',
  'learnForget',
  'pickLayerSample',
  'importLayerSample',
  'pickKit',
  'saveKitAs',
  'locateLayerSample',
  'clearLayerSample',
  'getResetValue',
  'getPluginVersion',
  'openExternalUrl',
  'getUiSize',
  'setUiScale',
  'setWindowSize',
  'forwardKeyToHost',
  // presets
  'listPresetsByCategory',
  'loadPresetByName',
  'savePresetByName',
  'deletePresetByName',
  // update check
  'getUpdateCheckResult',
  'setUpdateCheckEnabled',
  'remindUpdateLater',
  'skipUpdateVersion',
]);

const BOUND = new Set(BOUND_FUNCTIONS);

// Wraps the global object that holds the injected functions (the window, or a test's fake).
export class Bridge {
  constructor(scope) {
    this.scope = scope;
  }

  available(name) {
    return BOUND.has(name) && typeof this.scope[name] === 'function';
  }

  // Calls a bound function. A name the plug-in has not bound (an older plug-in, or the page opened
  // outside it) answers undefined instead of failing, so that the page still draws.
  call(name, ...args) {
    if (!BOUND.has(name)) return Promise.reject(new Error(`not a page function: ${name}`));
    const fn = this.scope[name];
    if (typeof fn !== 'function') return Promise.resolve(undefined);
    try {
      return Promise.resolve(fn(...args));
    } catch (error) {
      return Promise.reject(error);
    }
  }
}

// A poller that keeps at most one request of one function in flight: a tick while the previous
// answer is still awaited does nothing. A request that was never answered (the plug-in drops a
// request it cannot serve) stops blocking after `staleMs`.
export class SinglePoller {
  constructor(request, onAnswer, { now = () => Date.now(), staleMs = 2000 } = {}) {
    this.request = request;
    this.onAnswer = onAnswer;
    this.now = now;
    this.staleMs = staleMs;
    this.inFlight = false;
    this.started = 0;
    this.generation = 0;
  }

  tick() {
    if (this.inFlight && this.now() - this.started < this.staleMs) return false;
    const generation = ++this.generation;
    this.inFlight = true;
    this.started = this.now();
    const settle = () => {
      if (generation === this.generation) this.inFlight = false;
    };
    Promise.resolve()
      .then(() => this.request())
      .then(
        (answer) => {
          settle();
          if (answer !== undefined && answer !== null) this.onAnswer(answer);
        },
        settle,
      );
    return true;
  }
}
