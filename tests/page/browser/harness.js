// Shared set-up of the browser tests: Debian's chromium through playwright-core, one scripted
// back end and test server per test, the page's clock under the test's control, and the waits
// the tests need.
//
// Waits are on events (a call the back end received, a state of the page, a finished status
// poll); their deadlines only guard against a hang and allow a machine ten times slower than
// a loaded one. Periods of the page (its status poll, paced fetches, grace times, delays) are
// driven on its fake clock: pauseClock() stops it, tick() moves it on poll by poll.
'use strict';

const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {after, before} = require('node:test');
const {chromium} = require('playwright-core');
const {ScriptedBackend} = require('../backend.js');
const {connectChromium} = require('../chromium.js');
const {sampleStatus} = require('../fixtures.js');
const {startPageServer} = require('../server.js');

const artifactsDir = process.env.MARLIX_PAGE_ARTIFACTS || path.join(os.tmpdir(), 'marlix-page-artifacts');

// The guard of every wait against a hang: far beyond what any step takes, loaded or not.
const HANG_MS = 60000;
// The entries of its time line a failed test prints at most: the first ones and the last.
const FAILURE_LOG_HEAD = 100;
const FAILURE_LOG_TAIL = 300;

// Records, in the page, the name of every operation the page calls, in the order it calls them:
// what the page did not call can then be told without waiting for requests to arrive.
function recordPageCalls() {
  const fetch = window.fetch;
  const calls = [];
  Object.defineProperty(window, '__marlixPageCalls', {value: calls});
  window.fetch = function (input, init) {
    if (String(input) === '/api/call' && init && typeof init.body === 'string') {
      try {
        calls.push(JSON.parse(init.body).method);
      } catch (err) {
        calls.push('(unreadable)');
      }
    }
    return fetch.apply(this, arguments);
  };
}

async function newPageContext(browser) {
  const context = await browser.newContext();
  await context.addInitScript(recordPageCalls);
  const page = await context.newPage();
  page.setDefaultTimeout(HANG_MS);
  return {context, page};
}

// The page as the test sees it: the same page, except that what would outlive the test on a
// reused page is noted. Listeners and init scripts the test adds are taken off again when it
// ends; a test that reaches for the clock or the context leaves its context unfit to reuse.
function watchedPage(page, run) {
  const tracked = new Set(['on', 'once', 'addListener', 'prependListener']);
  return new Proxy(page, {
    get(target, name) {
      if (name === 'clock' || name === 'context' || name === 'exposeBinding' || name === 'exposeFunction') {
        run.tainted = true;
      }
      const value = Reflect.get(target, name, target);
      if (tracked.has(name)) {
        return (event, listener) => {
          run.listeners.push([event, listener]);
          target[name](event, listener);
          return run.page;
        };
      }
      if (name === 'addInitScript') {
        return async (...args) => {
          const script = await target.addInitScript(...args);
          run.initScripts.push(script);
          return script;
        };
      }
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
}

// Opens the page on a fresh scripted back end, in `reuse` ({context, page} a passed test left
// clean) or else in a context of its own. Options: status (the record the back end holds),
// offered (operation names), firstRunPending, settings (initial gui-settings fields), viewport,
// colorScheme, beforeLoad(page, backend) to route or script before the first load, load
// (false: the test loads the page itself).
async function openPage(browser, options = {}, reuse = null) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'marlix-page-'));
  const backend = new ScriptedBackend({
    dataDir,
    status: options.status || sampleStatus(),
    offered: options.offered,
    firstRunPending: options.firstRunPending === true,
    settings: options.settings || {},
  });
  const server = await startPageServer(backend);
  const {context, page: raw} = reuse || await newPageContext(browser);
  await raw.setViewportSize(options.viewport || {width: 1280, height: 820});
  await raw.emulateMedia({colorScheme: options.colorScheme || 'dark'});
  const problems = [];
  // Everything the page said, for the log of a failed test.
  const said = [];
  const onPageError = (err) => {
    problems.push(`page error: ${err.message}`);
    said.push({at: Date.now(), text: `page error: ${err.message}`});
  };
  const onConsole = (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
    said.push({at: Date.now(), text: `page console ${message.type()}: ${message.text()}`});
  };
  const onRequestFailed = (request) => {
    said.push({at: Date.now(), text: `page request failed: ${request.method()} ${request.url()} ` +
      `(${request.failure()?.errorText || 'no reason given'})`});
  };
  raw.on('pageerror', onPageError);
  raw.on('console', onConsole);
  raw.on('requestfailed', onRequestFailed);

  const run = {
    backend,
    server,
    dataDir,
    problems,
    tainted: false,
    listeners: [],
    initScripts: [],
    // Fails on any script error, policy violation or failed load seen by the page.
    assertNoProblems() {
      assert.deepEqual(problems, []);
    },
    // What the page said and what the back end was asked, answered and told by the test, in
    // one time line from the back end's start. A long one keeps its start (the page's start-up)
    // and its end (where the test stopped).
    failureLog() {
      const entries = [...said, ...backend.describeJournal()].sort((a, b) => a.at - b.at);
      const line = ({at, text}) => `+${((at - backend.createdAt) / 1000).toFixed(3)}s ${text}`;
      const lines = [`--- page and back end, ${entries.length} entries ---`];
      if (entries.length <= FAILURE_LOG_HEAD + FAILURE_LOG_TAIL) {
        lines.push(...entries.map(line));
      } else {
        lines.push(...entries.slice(0, FAILURE_LOG_HEAD).map(line),
          `... ${entries.length - FAILURE_LOG_HEAD - FAILURE_LOG_TAIL} entries left out ...`,
          ...entries.slice(-FAILURE_LOG_TAIL).map(line));
      }
      return lines.join('\n');
    },
    // The operations the page has called so far, in its order (from the first load on).
    async pageCalls() {
      return raw.evaluate(() => [...(window.__marlixPageCalls || [])]);
    },
    // Waits until every call of `method` the page has made so far has reached the back end and
    // been answered: counts of the back end's calls taken then hold no call still on its way.
    async callsAnswered(method) {
      await until(async () => {
        const made = (await run.pageCalls()).filter((name) => name === method).length;
        const seen = backend.callsOf(method);
        return seen.length === made && seen.every((call) => call.endedAt !== undefined);
      }, {message: `every ${method} call answered`});
    },
    // Ends the test's use of the page. With `keep` and nothing left behind that cannot be
    // undone, answers the context and page, emptied, for the next test; otherwise closes them.
    async close({keep = false} = {}) {
      raw.off('pageerror', onPageError);
      raw.off('console', onConsole);
      raw.off('requestfailed', onRequestFailed);
      let spare = null;
      if (keep && !run.tainted) {
        for (const [event, listener] of run.listeners) raw.off(event, listener);
        for (const script of run.initScripts) await script.dispose();
        await raw.unrouteAll({behavior: 'ignoreErrors'});
        // The page's document goes with its timers and requests before its server does.
        await raw.goto('about:blank');
        spare = {context, page: raw};
      } else {
        await context.close();
      }
      await server.close();
      fs.rmSync(dataDir, {recursive: true, force: true});
      return spare;
    },
  };
  run.page = watchedPage(raw, run);
  try {
    if (options.beforeLoad) await options.beforeLoad(run.page, backend);
    if (options.load !== false) await raw.goto(server.url);
  } catch (err) {
    const failure = withFailureLog(err, run);
    await run.close();
    throw failure;
  }
  return run;
}

// The failure of a test with the log of its page and back end added to its message, which the
// test runner prints with the failure (and only then).
function withFailureLog(err, run) {
  let log;
  try {
    log = run.failureLog();
  } catch (logErr) {
    log = `(no log: ${logErr.message})`;
  }
  if (!(err instanceof Error)) return new Error(`${String(err)}\n\n${log}`);
  err.message = `${err.message}\n\n${log}`;
  return err;
}

// One chromium for the whole suite (run.js starts it; a file run alone starts its own), and one
// page per test file that every test loads afresh. Answers onPage(options, body): body runs with
// a freshly loaded page (see openPage) on its own back end and server, which go afterwards,
// pass or fail. A failed test takes its page with it.
function browserSession() {
  let browser = null;
  let spare = null;
  before(async () => {
    browser = await connectChromium(chromium);
  });
  after(async () => {
    if (browser) await browser.close();
  });
  return async (options, body) => {
    const run = await openPage(browser, options, spare);
    spare = null;
    let passed = false;
    try {
      const value = await body(run);
      passed = true;
      return value;
    } catch (err) {
      throw withFailureLog(err, run);
    } finally {
      spare = await run.close({keep: passed});
    }
  };
}

// Polls a condition of the test process (the back end's records, or the page's) until it holds:
// at once, then ever less often, so that a long wait does not keep the browser busy answering.
async function until(condition, {timeout = HANG_MS, message = 'condition'} = {}) {
  const end = Date.now() + timeout;
  for (let pause = 10; ; pause = Math.min(2 * pause, 200)) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
}

// The serial of the page's last status poll started.
function pollSerial(page) {
  return page.evaluate(() => marlixPage.status.statusPollSerial());
}

// Waits until the page's status poll `serial` (or a later one) has ended. Polls run one at a
// time, so a newer one started means the one before it has ended.
async function pollEnded(page, serial) {
  await page.waitForFunction((last) => marlixPage.status.statusPollSerial() > last ||
    (marlixPage.status.statusPollSerial() === last && !marlixPage.status.statusPollRunning()),
    serial);
}

// Waits until `count` status polls started after this call have ended: their answers are merged
// and shown, and what they fetch for the shown view has been fetched and shown as well.
async function nextPoll(page, count = 1) {
  await pollEnded(page, await pollSerial(page) + count);
}

// Waits until no status poll is running.
async function pollIdle(page) {
  await page.waitForFunction(() => !marlixPage.status.statusPollRunning());
}

// Waits until the page's start-up has ended: the saved search tabs read back (which draws the
// Search view anew) and the status poll set going, which it shows by starting a poll after its
// first.
async function startedUp(page) {
  await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.statusPollSerial() >= 2);
}

// Stops the page's fake clock (installed before the load, with page.clock.install()) once the
// page polls its status on its own, and lines its timers up: every timer due within one status interval fires once at the answered time,
// so the status poll falls due on whole intervals from it. Until the clock moves again, no
// timer of the page fires.
async function pauseClock(page) {
  await startedUp(page);
  const interval = await page.evaluate(() => marlixPage.status.STATUS_POLL_INTERVAL_MS);
  for (;;) {
    const at = (await page.evaluate(() => Date.now())) + interval;
    try {
      await page.clock.pauseAt(at);
    } catch (err) {
      // Its time ran past `at` on the way here: ask again, now that it stands still.
      if (/fast-forward to the past/.test(err.message)) continue;
      throw err;
    }
    await page.clock.fastForward(interval);
    return at + interval;
  }
}

// Moves the paused clock on by `count` status intervals, one at a time: each brings exactly one
// status poll, decided at the interval's end, and is waited for until that poll has ended.
async function tick(page, count = 1) {
  const interval = await page.evaluate(() => marlixPage.status.STATUS_POLL_INTERVAL_MS);
  for (let i = 0; i < count; i++) {
    await pollIdle(page);
    const serial = await pollSerial(page);
    await page.clock.runFor(interval);
    await pollEnded(page, serial + 1);
  }
}

// Waits until the toast shows exactly this text.
async function waitForToast(page, want) {
  await page.waitForFunction((value) => document.getElementById('toast').textContent === value, want);
}

// Answers the page's own confirmation once it shows: `choice` "action" takes the action, "keep"
// keeps things as they are, "escape" presses Escape. Answers what it asked (its heading, a
// blank line and its text, as the question was put), the buttons' labels and which button had
// the focus when it opened.
async function answerConfirmation(page, choice = 'action') {
  await page.waitForSelector('#confirm-dialog', {state: 'visible'});
  const shown = await page.evaluate(() => {
    const text = document.getElementById('confirm-text');
    const title = document.getElementById('confirm-title').textContent;
    return {
      question: text.hidden ? title : `${title}\n\n${text.textContent}`,
      action: document.getElementById('confirm-action').textContent,
      keep: document.getElementById('confirm-keep').textContent,
      focused: document.activeElement ? document.activeElement.id : '',
    };
  });
  if (choice === 'escape') await page.keyboard.press('Escape');
  else await page.click(choice === 'keep' ? '#confirm-keep' : '#confirm-action');
  await page.waitForSelector('#confirm-dialog', {state: 'hidden'});
  return shown;
}

// Clicks a view's navigation button once the first status is in, and waits until the back end
// knows of the view and the status poll that follows the switch has ended (on a paused clock:
// the one the switch itself starts).
async function openView(page, backend, view) {
  await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
  const serial = await pollSerial(page);
  await page.click(`.nav-button[data-view="${view}"]`);
  await until(() => backend.callsOf('SetActiveView').at(-1)?.args[0] === view, {message: `${view} registered`});
  await pollEnded(page, serial + 1);
}

// Takes a screenshot into the artifacts folder once what the page draws on its next frame is
// drawn.
async function screenshot(page, name) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  fs.mkdirSync(artifactsDir, {recursive: true});
  await page.screenshot({path: path.join(artifactsDir, `${name}.png`)});
}

module.exports = {
  HANG_MS, answerConfirmation, browserSession, nextPoll, openPage, openView, pauseClock, pollEnded, pollIdle, pollSerial, screenshot,
  startedUp, tick, until, waitForToast,
};
