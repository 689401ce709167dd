#!/usr/bin/env node
// Runs one group of the page tests with node's test runner: "unit" (the page script's pure
// functions, no browser) or "browser" (Playwright driving Debian's chromium). When the group
// cannot run here it says why and exits 77, which ctest counts as skipped.
'use strict';

const {spawn} = require('child_process');
const fs = require('fs');
const path = require('path');
const {BROWSER_ENDPOINT_VARIABLE, CHROMIUM_PATH, launchChromiumServer} = require('./chromium.js');
const {SEED_VARIABLE, describe, jitterSettings, pickSeed} = require('./jitter.js');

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

let chromium = null;
if (group === 'browser') {
  if (!fs.existsSync(CHROMIUM_PATH)) skip(`${CHROMIUM_PATH} not found (scripts/install-page-deps installs it)`);
  try {
    ({chromium} = require(require.resolve('playwright-core', {paths: [__dirname]})));
  } catch (err) {
    skip('playwright-core not installed in tests/page (scripts/install-page-deps runs npm ci)');
  }
}

// The test files under node's runner, four at a time (most of a browser test is waiting on
// the page, not computing); answers its exit status.
function runFiles(files, env) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--test', '--test-concurrency=4', ...files], {stdio: 'inherit', env});
    child.on('exit', (code) => resolve(code === null ? 1 : code));
  });
}

// With late answers asked for (see jitter.js), every test file draws from one seed, this one
// picks it when none was given and says how to repeat the run.
function jitterEnvironment() {
  const settings = jitterSettings();
  if (!settings) return process.env;
  if (settings.seed === null) settings.seed = pickSeed();
  console.log(describe(settings));
  return {...process.env, [SEED_VARIABLE]: String(settings.seed)};
}

async function main() {
  const env = jitterEnvironment();
  const dir = path.join(__dirname, group);
  const files = fs.readdirSync(dir).filter((name) => name.endsWith('.test.js')).sort()
    .map((name) => path.join(dir, name));
  if (!chromium) return runFiles(files, env);
  // One chromium serves every browser test file; each opens its own contexts in it. It lives
  // in this process, which therefore waits for the runner without blocking.
  const server = await launchChromiumServer(chromium);
  try {
    return await runFiles(files, {...env, [BROWSER_ENDPOINT_VARIABLE]: server.wsEndpoint()});
  } finally {
    await server.close();
  }
}

main().then((status) => process.exit(status), (err) => {
  console.error(err);
  process.exit(1);
});
