// Stand-in for the window shell's bridge script, used while the shell's own one is not in the
// tree. It follows the same contract: one function per offered operation on
// go.main.DesktopApp, each posting {"method", "args"} to /api/call.
(function () {
  'use strict';

  async function call(method, args) {
    const response = await fetch('/api/call', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({method, args}),
    });
    const text = await response.text();
    if (response.status !== 200) throw new Error(text || `HTTP ${response.status}`);
    const body = JSON.parse(text);
    if (body && typeof body === 'object' && 'error' in body) throw String(body.error);
    return body && body.result !== undefined ? body.result : null;
  }

  fetch('/api/methods')
    .then((response) => response.json())
    .then((names) => {
      const app = {};
      for (const name of names) {
        if (typeof name === 'string') app[name] = (...args) => call(name, args);
      }
      window.go = {main: {DesktopApp: app}};
    })
    .catch(() => {
      // No bound object: the page reports the backend as unavailable.
    });
})();
