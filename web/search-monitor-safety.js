// Diagnostics controller of the search monitor. It registers itself switched off and stays
// inert: it watches nothing, draws nothing and sends nothing. The page switches it off again
// whenever the search monitor setting changes and after each render of the monitor.
(function (global) {
  'use strict';
  let enabled = false;
  global.marlixSearchMonitorSafety = Object.freeze({
    get enabled() {
      return enabled;
    },
    setEnabled(value) {
      enabled = value === true;
      return enabled;
    },
  });
})(window);
