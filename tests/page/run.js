#!/usr/bin/env node
// Runs one group of the page tests with node's test runner: "unit" (the page script's pure
// functions, no browser) or "browser" (Playwright driving Debian's chromium). When the group
// cannot run here it says why and exits 77, which ctest counts as skipped.
'use strict';

const {spawnSync} = require('child_process');
const fs = require('fs');
const path = require('path');
const {CHROMIUM_PATH} = require('./chromium.js');

const SKIP = 77;
const group = process.argv[2];
if (group !== 'unit' && group !== 'browser') {
  console.error('usage: run.js unit|browser');
  process.exit(2);
}

function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(SKIP);
}

if (group === 'browser') {
  if (!fs.existsSync(CHROMIUM_PATH)) skip(`${CHROMIUM_PATH} not found (scripts/install-page-deps installs it)`);
  try {
    require.resolve('playwright-core', {paths: [__dirname]});
  } catch (err) {
    skip('playwright-core not installed in tests/page (scripts/install-page-deps runs npm ci)');
  }
}

const dir = path.join(__dirname, group);
const files = fs.readdirSync(dir).filter((name) => name.endsWith('.test.js')).sort()
  .map((name) => path.join(dir, name));
// Each browser test file starts its own chromium; two at a time is plenty.
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...files], {stdio: 'inherit'});
process.exit(result.status === null ? 1 : result.status);
