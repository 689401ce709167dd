// Loads the page's modules without a DOM: every ES module below web/ but the page's start
// (main.js, which wires the document) and the inert diagnostics script, as node loads them.
// Answers one object through which the modules' exports are reached by name.
'use strict';

const fs = require('fs');
const path = require('path');

const webDir = path.resolve(__dirname, '..', '..', '..', 'web');
const NOT_MODULES = new Set(['main.js', 'search-monitor-safety.js']);

function pageModules(dir) {
  const files = [];
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) files.push(...pageModules(full));
    else if (entry.name.endsWith('.js') && !(dir === webDir && NOT_MODULES.has(entry.name))) files.push(full);
  }
  return files.sort();
}

let loaded = null;

function loadPage() {
  if (!loaded) {
    if (!process.features.require_module) {
      throw new Error(`node ${process.version} cannot require the page's ES modules (node 20.19 or later can)`);
    }
    // Loaded into this realm, so that the modules' objects compare equal with the tests' own.
    loaded = {};
    for (const file of pageModules(webDir)) {
      for (const [name, value] of Object.entries(require(file))) {
        // A module re-exporting another's name passes the same thing on.
        if (name in loaded && loaded[name] !== value) {
          throw new Error(`two page modules export ${name}: ${path.relative(webDir, file)} and another`);
        }
        loaded[name] = value;
      }
    }
  }
  return loaded;
}

module.exports = {loadPage};
