// The page shell in chromium: start-up, the status poll and its merging, the views and the
// Network tabs, and the first-run shortcut offer.
'use strict';

const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {describe, test} = require('node:test');
const {ScriptedBackend} = require('../backend.js');
const {
  browserSession, openView, pauseClock, pollEnded, pollIdle, pollSerial, screenshot, tick, until,
} = require('./harness.js');

const onPage = browserSession();

const text = (page, selector) => page.locator(selector).textContent();

async function waitForLabel(page, label) {
  await page.waitForFunction((want) => document.getElementById('status-label').textContent === want, label);
}

describe('start-up', () => {
  test('registers the search view, polls from revision 0 and then always sends the last revision', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await until(() => backend.deltas.length >= 4, {message: 'four polls'});
      const methods = backend.calls.map((call) => call.method);
      assert.equal(methods[0], 'SetActiveView');
      assert.deepEqual(backend.calls[0].args, ['search']);
      assert.equal(methods[1], 'GetStatusDelta');

      const sent = backend.deltas.map((entry) => entry.since);
      const answered = backend.deltas.map((entry) => entry.delta.revision);
      assert.equal(sent[0], 0);
      for (let i = 1; i < sent.length; i++) assert.equal(sent[i], answered[i - 1], `poll ${i}`);
      assert.equal(backend.deltas[0].delta.full, true);
      assert.ok(backend.deltas.slice(1).every((entry) => entry.delta.full === false));

      await waitForLabel(page, 'Connecting…');
      assert.equal(await text(page, '#version-line'), 'Marlix 1.0.2');
      assert.equal(await text(page, '#queue-badge'), '2');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input');
      run.assertNoProblems();
    });
  });

  test('without GetStatusDelta the page takes GetStatus whole on every poll', async () => {
    const offered = ScriptedBackend.allOperations().filter((name) => name !== 'GetStatusDelta');
    await onPage({offered}, async (run) => {
      await until(() => run.backend.callsOf('GetStatus').length >= 2, {message: 'two GetStatus polls'});
      await waitForLabel(run.page, 'Connecting…');
      assert.equal(await text(run.page, '#queue-badge'), '2');
      assert.ok(run.backend.callsOf('GetStatus').every((call) => call.args.length === 0), 'no revision sent');
      assert.equal(run.backend.calls.filter((call) => call.method === 'GetStatusDelta').length, 0);
      run.assertNoProblems();
    });
  });

  // On the page's fake clock, stopped once the page has given up: a page that polled would
  // call within the status intervals run then.
  async function runStatusIntervals(page, count) {
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
    await page.clock.runFor(count * await page.evaluate(() => marlixPage.status.STATUS_POLL_INTERVAL_MS));
  }

  test('a page without its back end says so and polls nothing', async () => {
    await onPage({
      beforeLoad: async (page) => {
        await page.clock.install();
        await page.route('**/bridge.js', (route) =>
          route.fulfill({contentType: 'text/javascript', body: '// no bound object'}));
      },
    }, async (run) => {
      const {page, backend} = run;
      // The look-ups of the bound object run out on the clock, not in real time.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
      await page.clock.runFor(await page.evaluate(() => marlixPage.desktop.BACKEND_LOOKUP_ATTEMPTS * marlixPage.desktop.BACKEND_LOOKUP_DELAY_MS));
      await waitForLabel(page, 'Backend unavailable');
      assert.equal(await text(page, '#toast'), 'Marlix backend did not become available.');
      assert.match(await page.getAttribute('#status-dot', 'class'), /\berror\b/);
      await runStatusIntervals(page, 5);
      assert.deepEqual(await run.pageCalls(), []);
      assert.deepEqual(backend.calls, []);
    });
  });

  test('a refused first view registration ends start-up', async () => {
    await onPage({
      beforeLoad: async (page, backend) => {
        await page.clock.install();
        backend.failWith('SetActiveView', 'view registry is closed');
      },
    }, async (run) => {
      await waitForLabel(run.page, 'Backend unavailable');
      assert.equal(await text(run.page, '#toast'), 'view registry is closed');
      await runStatusIntervals(run.page, 5);
      assert.deepEqual(await run.pageCalls(), ['SetActiveView']);
      assert.equal(run.backend.callsOf('GetStatusDelta').length, 0);
    });
  });

  test('a failed poll keeps the held status and revision until a later poll succeeds', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await waitForLabel(page, 'Connecting…');
      backend.failWith('GetStatusDelta', 'bridge busy');
      await waitForLabel(page, 'Status unavailable');
      assert.equal(await page.evaluate(() => marlixPage.status.currentStatus().core_state), 'running');
      const revision = await page.evaluate(() => marlixPage.status.statusRevision());

      backend.failWith('GetStatusDelta', null);
      const failedCalls = backend.callsOf('GetStatusDelta').length;
      await waitForLabel(page, 'Connecting…');
      const next = backend.callsOf('GetStatusDelta')[failedCalls];
      assert.deepEqual(next.args, [revision], 'the poll after the failures sends the held revision');
    });
  });
});

describe('status merging across polls', () => {
  test('incremental answers change what changed and keep the lists that were not resent', async () => {
    await onPage({beforeLoad: (page) => page.clock.install()}, async (run) => {
      const {page, backend} = run;
      await waitForLabel(page, 'Connecting…');
      assert.equal(await text(page, '#queue-badge'), '2');
      assert.equal(await text(page, '#census-line'), '— Gnutella clients');

      backend.status.network.proven_peers = 2;
      backend.status.uptime_seconds = 7325;
      backend.status.connected_seconds = 3725;
      await waitForLabel(page, 'Online · 1h 2m');
      assert.match(await page.getAttribute('#status-dot', 'class'), /\bonline\b/);
      const lastDelta = backend.deltas.at(-1).delta;
      assert.equal(lastDelta.full, false);
      assert.ok(!('download_items' in lastDelta) && !('wanted' in lastDelta), 'lists not resent');
      assert.equal(await text(page, '#queue-badge'), '2', 'the held lists still count');

      const unchanged = backend.deltas.length;
      backend.status.downloads.items = [];
      await page.waitForFunction(() => document.getElementById('queue-badge').textContent === '1');
      assert.deepEqual(backend.deltas.slice(unchanged).map((entry) => entry.delta.download_items).filter(Boolean), [[]],
        'the changed list is sent once');

      backend.status.downloads.wanted = [];
      await page.waitForFunction(() => document.getElementById('queue-badge').hidden);

      // The estimate's age is the page's own reckoning from when it was observed: on the paused
      // clock the poll after it was observed 42 s ago answers 43 s.
      const now = Math.floor(await pauseClock(page) / 1000);
      backend.status.endpoint_estimate = {
        available: true, nodes: 12345, observed_unix: now - 42, age_seconds: 42, source: 'local', contributors: 1,
      };
      await tick(page);
      assert.equal(await page.evaluate(() => document.getElementById('census-line').classList.contains('available')), true);
      assert.equal(await text(page, '#census-line'), `~${(12345).toLocaleString()} Gnutella clients`);
      assert.match(await page.getAttribute('#census-line', 'title'),
        /^Network Census · local Marlix Ultrapeer · updated 4\d?s ago$/);

      backend.status.core_state = 'failed';
      await tick(page);
      await waitForLabel(page, 'Core error');
      assert.match(await page.getAttribute('#status-dot', 'class'), /\berror\b/);
      run.assertNoProblems();
    });
  });

  // On the paused clock: the wish is due 120 s after the moment it is sent, and three polls
  // later, three seconds on, neither list has been sent again.
  test('the page ages what the bridge does not resend', async () => {
    await onPage({beforeLoad: (page) => page.clock.install()}, async (run) => {
      const {page, backend} = run;
      const now = Math.floor(await pauseClock(page) / 1000);
      backend.status.downloads.wanted[0].next_attempt_unix = now + 120;
      await pollIdle(page);
      await openView(page, backend, 'network');
      await tick(page, 3);
      const deltas = backend.deltas.slice(-3).map((entry) => entry.delta);
      assert.ok(deltas.every((delta) => !('network_peers' in delta) && !('wanted' in delta)));
      const [retry, connected] = await page.evaluate(() => [
        marlixPage.status.currentStatus().downloads.wanted[0].retry_in_seconds,
        marlixPage.status.currentStatus().network.peers[0].connected_seconds,
      ]);
      assert.ok(retry > 100 && retry <= 120, `retry in ${retry}`);
      assert.ok(connected > 120, `connected for ${connected}`);
    });
  });

  test('a reloaded page starts again from revision 0 with a full answer', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await until(() => backend.deltas.length >= 2, {message: 'two polls'});
      const before = backend.deltas.length;
      await page.reload();
      await until(() => backend.deltas.length > before && backend.deltas.slice(before).some((d) => d.since === 0),
        {message: 'a poll from revision 0'});
      const first = backend.deltas.slice(before).find((entry) => entry.since === 0);
      assert.equal(first.delta.full, true);
    });
  });

  // On the paused clock: the badge keeps its count for the grace time after the last poll that
  // saw an upload, and goes with the first poll after it.
  test('the upload badge rides out short pauses between uploads', async () => {
    await onPage({beforeLoad: (page) => page.clock.install()}, async (run) => {
      const {page, backend} = run;
      await pauseClock(page);
      const [grace, interval] = await page.evaluate(() => [marlixPage.shell.UPLOAD_BADGE_GRACE_MS, marlixPage.status.STATUS_POLL_INTERVAL_MS]);
      backend.status.shared.active_uploads = 2;
      await tick(page);
      assert.equal(await page.isHidden('#upload-badge'), false);
      assert.equal(await text(page, '#upload-badge'), '2');
      backend.status.shared.active_uploads = 0;
      await tick(page, grace / interval - 1);
      assert.equal(await page.isHidden('#upload-badge'), false, 'within the grace time');
      assert.equal(await text(page, '#upload-badge'), '2');
      await tick(page);
      assert.equal(await page.isHidden('#upload-badge'), true, 'the grace time is over');
    });
  });
});

describe('views', () => {
  const views = [
    ['search', 'Find files across Gnutella', 'Search the public Gnutella network and open several searches at once.'],
    ['downloads', 'Downloads', 'Verified transfers, queue and progress'],
    ['uploads', 'Uploads', 'Outgoing transfers and completed upload history'],
    ['shared', 'Shared', 'Files this Marlix client advertises to the network'],
    ['stats', 'Stats', 'Live Gnutella network and protocol statistics'],
    ['network', 'Network', 'Live ultrapeer and bootstrap health'],
    ['settings', 'Settings', 'Simple controls for normal day-to-day use'],
  ];

  test('each navigation button shows its view alone and tells the back end, which is polled next', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await waitForLabel(page, 'Connecting…');
      // Leave search first so that clicking it again is a real switch.
      for (const [view, title, subtitle] of [...views.slice(1), views[0]]) {
        const before = backend.calls.length;
        await page.click(`.nav-button[data-view="${view}"]`);
        await until(() => backend.calls.slice(before).some((call) =>
          call.method === 'SetActiveView' && call.args[0] === view), {message: `SetActiveView ${view}`});
        await until(() => {
          const later = backend.calls.slice(before);
          const set = later.findIndex((call) => call.method === 'SetActiveView');
          return later.slice(set + 1).some((call) => call.method === 'GetStatusDelta');
        }, {message: `a poll after ${view}`});
        assert.equal(await text(page, '#page-title'), title);
        assert.equal(await text(page, '#page-subtitle'), subtitle);
        const shown = await page.evaluate(() =>
          [...document.querySelectorAll('section.view')].filter((s) => !s.hidden).map((s) => s.dataset.view));
        assert.deepEqual(shown, [view]);
        const current = await page.evaluate(() =>
          [...document.querySelectorAll('.nav-button[aria-current="page"]')].map((b) => b.dataset.view));
        assert.deepEqual(current, [view]);
        assert.equal(await page.evaluate(() => document.getElementById('topbar').classList.contains('search-mode')),
          view === 'search');
        await screenshot(page, `view-${view}`);
      }
      run.assertNoProblems();
    });
  });

  // The registration of the earlier view is held at the bridge while the user chooses the later
  // one; on the paused clock only the answers move the page. The program serves calls side by
  // side, so the page tells it the later view only once the earlier one is answered: told in the
  // other order, it would keep the lists of a view no longer shown.
  test('a late answer for an earlier view never renders it over the newer one, nor leaves the program on it', async () => {
    await onPage({beforeLoad: (page) => page.clock.install()}, async (run) => {
      const {page, backend} = run;
      await waitForLabel(page, 'Connecting…');
      await pauseClock(page);
      await page.evaluate(() => {
        window.renders = [];
        for (const view of ['downloads', 'uploads']) {
          marlixPage.shell.registerView(view, {render: () => window.renders.push([view, marlixPage.shell.activeView()])});
        }
      });
      await pollIdle(page);
      const late = backend.gateCalls('SetActiveView', (view) => view === 'downloads');
      await page.click('.nav-button[data-view="downloads"]');
      await until(() => late.waiting === 1, {message: 'the downloads registration held'});
      await page.click('.nav-button[data-view="uploads"]');
      await page.waitForFunction(() => document.getElementById('page-title').textContent === 'Uploads');
      late.open();
      const told = () => backend.callsOf('SetActiveView').filter((call) => call.args[0] !== 'search');
      await until(() => told().length === 2 && told().every((call) => call.endedAt !== undefined),
        {message: 'both views told and answered'});
      // Frames and polls of the clock: what the page draws after both answers.
      await tick(page, 2);
      const renders = await page.evaluate(() => window.renders);
      assert.ok(renders.length > 0);
      assert.deepEqual(renders.filter(([view, active]) => view !== active), []);
      assert.equal(await text(page, '#page-title'), 'Uploads');
      assert.equal(backend.activeView, 'uploads', 'the program was told the view shown last');
    });
  });

  // The switch's poll waits for the end of the poll under way, not for a timer: on the paused
  // clock no timer fires, and the view must still get its status.
  test('a view chosen while a poll is under way is polled once that poll has ended', async () => {
    await onPage({beforeLoad: (page) => page.clock.install()}, async (run) => {
      const {page, backend} = run;
      await pauseClock(page);
      await pollIdle(page);
      const interval = await page.evaluate(() => marlixPage.status.STATUS_POLL_INTERVAL_MS);
      const running = backend.holdAnswers('GetStatusDelta');
      await page.clock.runFor(interval);
      await until(() => running.held === 1, {message: 'a poll answered and held'});
      const serial = await pollSerial(page);
      await page.click('.nav-button[data-view="downloads"]');
      const told = await until(() => backend.callsOf('SetActiveView').find((call) => call.args[0] === 'downloads' &&
        call.endedAt !== undefined), {message: 'downloads told'});
      running.release();
      await pollEnded(page, serial + 1);
      assert.ok(backend.callsOf('GetStatusDelta').at(-1).at >= told.endedAt, 'a poll asked for after the switch');
      run.assertNoProblems();
    });
  });

  test('the Network view: overview on entry, diagnostics only in expert mode', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      const lastView = () => backend.callsOf('SetActiveView').at(-1).args[0];
      await waitForLabel(page, 'Connecting…');
      await page.click('.nav-button[data-view="network"]');
      await until(() => lastView() === 'network', {message: 'network registered'});
      assert.equal(await page.isHidden('#network-tabs'), true, 'no tabs without expert mode');
      await page.evaluate(() => marlixPage.diagnostics.setNetworkTab('diagnostics'));
      assert.equal(await page.evaluate(() => marlixPage.diagnostics.networkTab()), 'overview');

      backend.SetExpertMode(true);
      await page.waitForSelector('#network-tabs', {state: 'visible'});
      await page.click('[data-network-tab="diagnostics"]');
      await until(() => lastView() === 'network-diagnostics', {message: 'diagnostics registered'});
      assert.equal(await text(page, '#page-subtitle'), 'Extra network diagnostics');
      assert.equal(await page.isHidden('#network-overview'), true);
      assert.equal(await page.evaluate(() => document.getElementById('network-diagnostics').hidden), false);
      assert.equal(await page.getAttribute('[data-network-tab="diagnostics"]', 'aria-selected'), 'true');
      await screenshot(page, 'view-network-diagnostics');

      await page.click('.nav-button[data-view="search"]');
      await page.click('.nav-button[data-view="network"]');
      await until(() => lastView() === 'network', {message: 'back on the overview'});
      assert.equal(await page.evaluate(() => marlixPage.diagnostics.networkTab()), 'overview');
      assert.equal(await page.isVisible('#network-overview'), true);

      await page.click('[data-network-tab="diagnostics"]');
      await until(() => lastView() === 'network-diagnostics', {message: 'diagnostics again'});
      backend.SetExpertMode(false);
      await until(() => lastView() === 'network', {message: 'expert mode off falls back to the overview'});
      await page.waitForSelector('#network-tabs', {state: 'hidden'});
      assert.equal(await text(page, '#page-subtitle'), 'Live ultrapeer and bootstrap health');
      assert.equal(await page.isVisible('#network-overview'), true);
      run.assertNoProblems();
    });
  });
});

describe('first-run shortcuts', () => {
  test('Continue creates the chosen shortcuts, writes the marker, and the offer is gone afterwards', async () => {
    await onPage({firstRunPending: true}, async (run) => {
      const {page, backend, dataDir} = run;
      await page.waitForSelector('#first-run-dialog', {state: 'visible'});
      assert.equal(await page.isChecked('#first-run-desktop'), true);
      assert.equal(await page.isChecked('#first-run-start-menu'), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'first-run-continue');
      await screenshot(page, 'first-run-dialog');

      await page.uncheck('#first-run-desktop');
      await page.click('#first-run-continue');
      await page.waitForSelector('#first-run-dialog', {state: 'hidden'});
      assert.deepEqual(backend.callsOf('CompleteFirstRunShortcuts').map((call) => call.args), [[false, true]]);
      assert.equal(fs.readFileSync(path.join(dataDir, 'first-run-shortcuts.done'), 'utf8'), 'completed\n');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input');

      const asked = backend.callsOf('GetFirstRunShortcutPrompt').length;
      await page.reload();
      await until(() => backend.callsOf('GetFirstRunShortcutPrompt').length > asked, {message: 'asked again'});
      // Start-up ends by focusing the search box only when it shows no dialog.
      await page.waitForFunction(() => document.activeElement.id === 'search-input');
      assert.equal(await page.isHidden('#first-run-dialog'), true);
      run.assertNoProblems();
    });
  });

  test('Skip declines both shortcuts and still writes the marker', async () => {
    await onPage({firstRunPending: true}, async (run) => {
      await run.page.click('#first-run-skip');
      await run.page.waitForSelector('#first-run-dialog', {state: 'hidden'});
      assert.deepEqual(run.backend.callsOf('CompleteFirstRunShortcuts').map((call) => call.args), [[false, false]]);
      assert.ok(fs.existsSync(path.join(run.dataDir, 'first-run-shortcuts.done')));
    });
  });

  test('a failed completion keeps the dialog open to try again', async () => {
    await onPage({firstRunPending: true}, async (run) => {
      const {page, backend} = run;
      backend.failWith('CompleteFirstRunShortcuts', 'create Windows shortcut: access denied');
      await page.click('#first-run-continue');
      await page.waitForFunction(() => document.getElementById('toast').textContent ===
        'create Windows shortcut: access denied');
      assert.match(await page.getAttribute('#toast', 'class'), /\berror\b/);
      assert.equal(await page.isVisible('#first-run-dialog'), true);
      assert.equal(await page.isEnabled('#first-run-continue'), true);
      assert.equal(await page.isEnabled('#first-run-skip'), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'first-run-continue');
      assert.ok(!fs.existsSync(path.join(run.dataDir, 'first-run-shortcuts.done')));

      backend.failWith('CompleteFirstRunShortcuts', null);
      await page.click('#first-run-continue');
      await page.waitForSelector('#first-run-dialog', {state: 'hidden'});
      assert.ok(fs.existsSync(path.join(run.dataDir, 'first-run-shortcuts.done')));
    });
  });

  test('an unanswerable prompt shows no dialog', async () => {
    const warnings = [];
    await onPage({
      firstRunPending: true,
      beforeLoad: (page, backend) => {
        backend.failWith('GetFirstRunShortcutPrompt', 'marker unreadable');
        page.on('console', (message) => {
          if (message.type() === 'warning') warnings.push(message.text());
        });
      },
    }, async (run) => {
      await until(() => warnings.some((w) => w.startsWith('First-run shortcut prompt unavailable:')),
        {message: 'the console line'});
      assert.equal(await run.page.isHidden('#first-run-dialog'), true);
      await until(() => run.backend.deltas.length >= 2, {message: 'polling goes on'});
    });
  });
});
