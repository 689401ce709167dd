// Shared set-up of the browser tests: Debian's chromium through playwright-core, one scripted
// back end and test server per page, and the waits the tests need.
'use strict';

const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {after, before} = require('node:test');
const {chromium} = require('playwright-core');
const {ScriptedBackend} = require('../backend.js');
const {launchChromium} = require('../chromium.js');
const {sampleStatus} = require('../fixtures.js');
const {startPageServer} = require('../server.js');

const artifactsDir = process.env.MARLIX_PAGE_ARTIFACTS || path.join(os.tmpdir(), 'marlix-page-artifacts');

// Opens the page on a fresh scripted back end. Options: status (the record the back end
// holds), offered (operation names), firstRunPending, settings (initial gui-settings fields),
// colorScheme, beforeLoad(page, backend) to route or script before the first load.
async function openPage(browser, options = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'marlix-page-'));
  const backend = new ScriptedBackend({
    dataDir,
    status: options.status || sampleStatus(),
    offered: options.offered,
    firstRunPending: options.firstRunPending === true,
    settings: options.settings || {},
  });
  const server = await startPageServer(backend);
  const context = await browser.newContext({
    viewport: options.viewport || {width: 1280, height: 820},
    colorScheme: options.colorScheme || 'dark',
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  if (options.beforeLoad) await options.beforeLoad(page, backend);
  if (options.load !== false) await page.goto(server.url);

  return {
    page,
    backend,
    server,
    dataDir,
    problems,
    // Fails on any script error, policy violation or failed load seen by the page.
    assertNoProblems() {
      assert.deepEqual(problems, []);
    },
    async close() {
      await context.close();
      await server.close();
      fs.rmSync(dataDir, {recursive: true, force: true});
    },
  };
}

// One chromium for a whole test file. Answers onPage(options, body): body runs with a freshly
// opened page (see openPage), which is closed afterwards, pass or fail.
function browserSession() {
  let browser = null;
  before(async () => {
    browser = await launchChromium(chromium);
  });
  after(async () => {
    if (browser) await browser.close();
  });
  return async (options, body) => {
    const run = await openPage(browser, options);
    try {
      return await body(run);
    } finally {
      await run.close();
    }
  };
}

// Polls a condition of the test process (the back end's records) until it holds.
async function until(condition, {timeout = 5000, message = 'condition'} = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Waits for the next status poll answered after this moment.
async function nextPoll(backend, count = 1) {
  const seen = backend.deltas.length + backend.callsOf('GetStatus').length;
  await until(() => backend.deltas.length + backend.callsOf('GetStatus').length >= seen + count,
    {message: `${count} more status poll(s)`, timeout: 3000 + 1500 * count});
}

// Waits until the toast shows exactly this text.
async function waitForToast(page, want) {
  await page.waitForFunction((value) => document.getElementById('toast').textContent === value, want);
}

// Clicks a view's navigation button once the first status is in, and waits until the back end
// knows of the view.
async function openView(page, backend, view) {
  await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
  await page.click(`.nav-button[data-view="${view}"]`);
  await until(() => backend.callsOf('SetActiveView').at(-1)?.args[0] === view, {message: `${view} registered`});
}

async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, {recursive: true});
  await page.screenshot({path: path.join(artifactsDir, `${name}.png`)});
}

module.exports = {browserSession, nextPoll, openPage, openView, screenshot, until, waitForToast};
