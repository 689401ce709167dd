// Binds the operations of the Marlix program to the page as window.go.main.DesktopApp.
//
// The program lists its operations at /api/methods; each becomes a function that posts
// {"method": name, "args": [...]} to /api/call and returns a promise. The promise resolves
// with the operation's result (null when it has none), rejects with the operation's error
// text as a plain string, and rejects with an Error carrying the server's reason when the
// call never reached the operation. The session cookie travels with every request by itself.
(function () {
  'use strict';

  async function call(method, args) {
    const response = await fetch('/api/call', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({method, args}),
      credentials: 'same-origin',
      cache: 'no-store',
    });
    const text = await response.text();
    if (response.status !== 200) {
      throw new Error(text || 'HTTP ' + response.status);
    }
    let answer;
    try {
      answer = JSON.parse(text);
    } catch (err) {
      throw new Error('unreadable answer to ' + method + ': ' + err.message);
    }
    if (answer !== null && typeof answer === 'object' && 'error' in answer) {
      throw String(answer.error);
    }
    return answer !== null && typeof answer === 'object' && answer.result !== undefined
      ? answer.result
      : null;
  }

  async function bind() {
    const response = await fetch('/api/methods', {credentials: 'same-origin', cache: 'no-store'});
    const text = await response.text();
    if (response.status !== 200) {
      throw new Error(text || 'HTTP ' + response.status);
    }
    const names = JSON.parse(text);
    const app = {};
    for (const name of names) {
      if (typeof name === 'string') {
        app[name] = (...args) => call(name, args);
      }
    }
    window.go = {main: {DesktopApp: Object.freeze(app)}};
  }

  bind().catch((err) => {
    console.error('Marlix: the operations could not be bound:', err);
  });
})();
