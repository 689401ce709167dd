// Loads the page's scripts without a DOM, the way the browser does: one after another in
// index.html's order, sharing one global scope. Answers an object through which the scripts'
// functions and constants are reached by name.
'use strict';

const fs = require('fs');
const path = require('path');
const vm = require('vm');

const webDir = path.resolve(__dirname, '..', '..', '..', 'web');

// The page's own scripts in document order (the inert diagnostics script plays no part).
function pageScripts() {
  const html = fs.readFileSync(path.join(webDir, 'index.html'), 'utf8');
  return [...html.matchAll(/<script src="([\w.-]+)"/g)].map((match) => match[1])
    .filter((name) => name !== 'search-monitor-safety.js');
}

let loaded = null;

function loadPage() {
  if (!loaded) {
    // Run in this context so that the scripts' objects are of this realm and compare equal.
    for (const name of pageScripts()) {
      const file = path.join(webDir, name);
      vm.runInThisContext(fs.readFileSync(file, 'utf8'), {filename: file});
    }
    loaded = new Proxy({}, {
      get(target, name) {
        if (typeof name !== 'string') return undefined;
        try {
          return vm.runInThisContext(name);
        } catch (err) {
          if (err instanceof ReferenceError) return undefined;
          throw err;
        }
      },
    });
  }
  return loaded;
}

module.exports = {loadPage};
