// The Search view in chromium against the scripted bridge: rounds and their polls, the
// refusals, stopping, the windowed results table, queueing a result, and the workspace that
// keeps the tabs across a restart.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {ScriptedBackend} = require('../backend.js');
const {searchResult, searchResults, sha1Of} = require('../fixtures.js');
const {browserSession, nextPoll, pauseClock, startedUp, until, waitForToast} = require('./harness.js');

const onPage = browserSession();

// Quick long polls: the pacing of the bridge is not what these tests look at.
function quickSearches(page, backend) {
  backend.searchPolicy = {foreground: {interval: 40, wait: 300}, background: {interval: 80, wait: 300}};
}

// Quick searches on the fake clock, which the test sets going once the page is loaded.
async function quickSearchesOnClock(page, backend) {
  quickSearches(page, backend);
  await page.clock.install();
}

const text = (page, selector) => page.locator(selector).textContent();

async function waitForText(page, selector, want) {
  await page.waitForFunction(([sel, value]) => {
    const node = document.querySelector(sel);
    return !!node && (value instanceof RegExp ? value.test(node.textContent) : node.textContent === value);
  }, [selector, want]);
}

async function search(page, query) {
  await page.fill('#search-input', query);
  await page.click('#search-button');
}

// The task the page started last with an operation, once it exists.
async function started(backend, operation, count) {
  return until(() => backend.startedSearches(operation)[count - 1], {message: `${operation} #${count}`});
}

// Waits until no search tab polls any more, and answers the operations the page called from
// its last call of `operation` on.
async function afterLoopsEnded(run, operation) {
  await run.page.waitForFunction(() => marlixPage.searchTabs.runningSearchPolls() === 0);
  const calls = await run.pageCalls();
  return calls.slice(calls.lastIndexOf(operation));
}

function resultRowNames(page) {
  return page.evaluate(() => [...document.querySelectorAll('#results-table tbody tr.result-row td.name-cell')]
    .map((cell) => cell.textContent));
}

describe('rounds', () => {
  test('a search runs two rounds as one sequence; then Search more waits five minutes and opens a new batch', async () => {
    await onPage({beforeLoad: quickSearchesOnClock}, async (run) => {
      const {page, backend} = run;
      await page.clock.resume();
      await search(page, '  velanto mp3 ');
      const first = await started(backend, 'StartSearch', 1);
      assert.deepEqual(backend.callsOf('StartSearch')[0].args, ['velanto mp3']);
      await waitForText(page, '#result-summary', 'Searching · 0 results');
      assert.equal(await page.inputValue('#search-input'), '');
      assert.equal(await text(page, '#search-tabs .search-tab-label'), 'velanto mp3');
      assert.equal(await page.isEnabled('#stop-search-button'), true);
      assert.equal(await page.isDisabled('#search-more-button'), true);
      assert.equal(await page.isEnabled('#result-filter'), true);

      backend.reportSearch(first.id, {results: searchResults(3), sent_peers: 4, raw_results: 5});
      await waitForText(page, '#result-summary', 'Searching · 3 results');
      await until(async () => (await resultRowNames(page)).length === 3, {message: 'three rows'});
      const polls = backend.callsOf('GetSearchDelta').filter((call) => call.args[0] === first.id);
      assert.equal(polls[0].args[1], 0, 'the first poll asks from revision 0');
      assert.ok(polls.slice(1).every((call) => call.args[1] > 0), 'later polls send the revision held');

      // Round 1 ends: its task is closed and the automatic round asks again, same ceiling.
      backend.completeSearch(first.id);
      const second = await started(backend, 'StartSearchMore', 1);
      assert.deepEqual(backend.callsOf('StartSearchMore')[0].args, ['velanto mp3']);
      await until(() => backend.callsOf('CloseSearch').some((call) => call.args[0] === first.id),
        {message: 'round 1 closed'});
      await waitForText(page, '#result-summary', 'Expanding search · 3 results');
      const during = await page.evaluate(() => {
        const tab = marlixPage.searchState.activeTab();
        return {duration: tab.progressDurationSeconds, limit: tab.resultLimit, round: tab.roundNumber, id: tab.id};
      });
      assert.deepEqual(during, {duration: 40, limit: 1000, round: 2, id: first.id});

      backend.reportSearch(second.id, {results: searchResults(5), sent_peers: 2, raw_results: 6});
      await waitForText(page, '#result-summary', 'Expanding search · 5 results');
      assert.equal(await page.evaluate(() => marlixPage.searchState.activeTab().report.raw_results), 11, 'counters add up over rounds');
      // Round 2 ends while the page waits for its poll's answer and its clock stands still, so
      // that the cooldown starts at the clock's time.
      const answer = backend.gateCalls('GetSearchDelta', (id) => id === second.id);
      await until(() => answer.waiting === 1, {message: 'a poll of round 2 at the bridge'});
      await pauseClock(page);
      backend.completeSearch(second.id);
      answer.open();
      await waitForToast(page, 'Search complete: 5 results.');
      await waitForText(page, '#result-summary', 'Complete · 5 results');
      assert.match(await page.getAttribute('#search-progress-fill', 'class'), /\bcomplete\b/);
      assert.equal(await page.isDisabled('#stop-search-button'), true);
      assert.equal(await page.isDisabled('#search-more-button'), true);
      assert.match(await text(page, '#search-more-button'), /^Search more \((5:00|4:5\d)\)$/);
      assert.equal(backend.startedSearches('StartSearchMore').length, 1, 'no third round on its own');

      await page.clock.fastForward(4 * 60 * 1000 + 1000);
      await waitForText(page, '#search-more-button', /^Search more \(0:[0-5]\d\)$/);
      assert.equal(await page.isDisabled('#search-more-button'), true);
      await page.clock.fastForward(60 * 1000);
      await waitForText(page, '#search-more-button', 'Search more');
      // Round 3 polls on a running clock.
      await page.clock.resume();
      await page.click('#search-more-button');
      const third = await started(backend, 'StartSearchMore', 2);
      await page.waitForFunction(() => marlixPage.searchState.activeTab().roundNumber === 3);
      assert.equal(await page.evaluate(() => marlixPage.searchState.activeTab().resultLimit), 2000, 'Search more opens another batch');
      await waitForText(page, '#result-summary', 'Searching · 5 results');
      backend.completeSearch(third.id, {error: 'no ultrapeer answered'});
      await waitForText(page, '#result-summary', 'Search failed · 5 results · no ultrapeer answered');
      assert.match(await page.getAttribute('#search-progress-fill', 'class'), /\bstopped\b/);
      run.assertNoProblems();
    });
  });

  test('the box refuses empty and extension-only texts; SHA-1s and magnets open SHA-1 tabs; bridge refusals show', async () => {
    await onPage({beforeLoad: quickSearches}, async (run) => {
      const {page, backend} = run;
      await page.waitForFunction(() => marlixPage.status.currentStatus() !== null);
      assert.equal(await page.isDisabled('#search-button'), true, 'nothing typed yet');
      await page.evaluate(() => marlixPage.searchTabs.runSearch());
      await waitForToast(page, 'Enter a search term or SHA-1 first.');
      for (const query of ['mp3', '*.MP3', '"iso"', 'exe']) {
        await page.evaluate(() => {
          document.getElementById('toast').textContent = '';
        });
        await search(page, query);
        await waitForToast(page, 'Search is too broad. Add a name or keyword, for example "velanto mp3" or "ubuntu iso".');
      }
      assert.equal(backend.callsOf('StartSearch').length, 0);

      const sha1 = sha1Of(77);
      await search(page, sha1.toLowerCase());
      await until(() => backend.callsOf('StartSearch').length === 1, {message: 'the SHA-1 search'});
      assert.deepEqual(backend.callsOf('StartSearch')[0].args, [`urn:sha1:${sha1}`]);
      await waitForText(page, '.search-tab.active .search-tab-label', `SHA ${sha1.slice(0, 8)}…`);

      // The bridge reads the magnet; the page takes its SHA-1 and display name.
      await search(page, `magnet:?xt=urn:sha1:${sha1}&dn=Night%20Drive.flac&xl=4096`);
      await waitForText(page, '.search-tab.active .search-tab-label', 'Night Drive.flac');
      assert.equal(await page.evaluate(() => marlixPage.searchState.activeTab().exactSHA), true);
      assert.equal(await page.evaluate(() => marlixPage.searchState.activeTab().query), `urn:sha1:${sha1}`);
      const [exact] = backend.startedSearches('StartSearch').slice(-1);
      backend.reportSearch(exact.id, {results: [searchResult('setup.exe', {sha1})]});
      await until(async () => (await resultRowNames(page)).includes('setup.exe'),
        {message: 'a hidden extension shown in a SHA-1 search'});

      backend.failWith('StartSearch', 'maximum of 8 simultaneous searches reached');
      await search(page, 'ubuntu iso');
      await waitForToast(page, 'maximum of 8 simultaneous searches reached');
      assert.equal(await page.inputValue('#search-input'), 'ubuntu iso', 'the text stays for another try');
      assert.equal(await page.locator('.search-tab').count(), 2);
      run.assertNoProblems();
    });
  });

  test('Stop closes the round; a stop while the automatic round starts closes that task too', async () => {
    await onPage({beforeLoad: quickSearches}, async (run) => {
      const {page, backend} = run;
      await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
      await search(page, 'quiet storm');
      const first = await started(backend, 'StartSearch', 1);
      backend.reportSearch(first.id, {results: searchResults(4)});
      await waitForText(page, '#result-summary', 'Searching · 4 results');
      await page.click('#stop-search-button');
      await waitForText(page, '#result-summary', 'Stopped · 4 results');
      await until(() => backend.callsOf('CloseSearch').some((call) => call.args[0] === first.id), {message: 'closed'});
      assert.match(await page.getAttribute('#search-progress-fill', 'class'), /\bstopped\b/);
      assert.equal(await page.isDisabled('#stop-search-button'), true);
      assert.equal(await text(page, '#search-more-button'), 'Search more', 'no cooldown after round 1');
      assert.equal(await page.isEnabled('#search-more-button'), true);
      assert.ok(!(await afterLoopsEnded(run, 'CloseSearch')).some((method) => /^GetSearch/.test(method)),
        'no poll after the stop');

      // The automatic round is under way when the user stops (the bridge holds its start until
      // then): the new task is closed at once.
      const automaticStart = backend.gateCalls('StartSearchMore');
      await search(page, 'slow dawn');
      const next = await started(backend, 'StartSearch', 2);
      backend.completeSearch(next.id);
      await until(() => automaticStart.waiting === 1, {message: 'automatic round asked'});
      await page.click('#stop-search-button');
      automaticStart.open();
      const automatic = await started(backend, 'StartSearchMore', 1);
      await until(() => backend.callsOf('CloseSearch').some((call) => call.args[0] === automatic.id),
        {message: 'the automatic task closed'});
      await waitForText(page, '#result-summary', 'Stopped · 0 results');
      assert.equal(await page.evaluate(() => marlixPage.searchState.activeTab().roundNumber), 1);
      run.assertNoProblems();
    });
  });

  test('Newest runs one round with no cooldown; the background tab polls the background form', async () => {
    await onPage({beforeLoad: quickSearches}, async (run) => {
      const {page, backend} = run;
      await search(page, 'first tab');
      const first = await started(backend, 'StartSearch', 1);
      await page.click('#newest-search-button');
      const newest = await started(backend, 'StartNewestSearch', 1);
      await waitForToast(page, 'Newest search started.');
      await waitForText(page, '.search-tab.active .search-tab-label', 'Newest');
      assert.equal(await page.getAttribute('#newest-search-button', 'aria-pressed'), 'true');
      await until(() => backend.callsOf('GetSearchBackgroundDelta').some((call) => call.args[0] === first.id),
        {message: 'the first tab polled in the background'});
      // The shown tab's polls run on their own: the first may still be on its way.
      await until(() => backend.callsOf('GetSearchDelta').some((call) => call.args[0] === newest.id),
        {message: 'the Newest tab polled in the foreground'});

      backend.completeSearch(newest.id, {report: {results: searchResults(2, 'fresh')}});
      await waitForText(page, '#result-summary', 'Complete · 2 results');
      assert.equal(backend.callsOf('StartSearchMore').length, 0, 'no automatic round for Newest');
      assert.equal(await page.isEnabled('#search-more-button'), true, 'and no cooldown');
      await page.click('#search-more-button');
      await started(backend, 'StartNewestSearch', 2);
      run.assertNoProblems();
    });
  });
});

describe('searches started one after another', () => {
  // The first search's start answers only after the second's: the tab the user chose last
  // stays shown, and the first one opens beside it.
  test('a search whose start answers late opens its tab behind the one started after it', async () => {
    await onPage({beforeLoad: quickSearches}, async (run) => {
      const {page, backend} = run;
      await startedUp(page);
      const late = backend.gateCalls('StartSearch');
      await search(page, 'first tab');
      await until(() => late.waiting === 1, {message: 'the first start held'});
      await page.click('#newest-search-button');
      await waitForToast(page, 'Newest search started.');
      await waitForText(page, '.search-tab.active .search-tab-label', 'Newest');
      late.open();
      const first = await started(backend, 'StartSearch', 1);
      await page.locator('.search-tab', {hasText: 'first tab'}).waitFor();
      assert.equal(await text(page, '.search-tab.active .search-tab-label'), 'Newest');
      await until(() => backend.callsOf('GetSearchBackgroundDelta').some((call) => call.args[0] === first.id),
        {message: 'the first tab polled in the background'});
      run.assertNoProblems();
    });
  });
});

describe('what a search did', () => {
  const note = (page) => text(page, '#search-note-text');

  test('a repeated search says it went over GUESS only and when its text may go over the connections again', async () => {
    await onPage({beforeLoad: quickSearchesOnClock}, async (run) => {
      const {page, backend} = run;
      await page.clock.resume();
      await search(page, 'velanto mp3');
      const first = await started(backend, 'StartSearch', 1);
      // The bridge kept the text off the connections: asked over GUESS, 25 minutes to go.
      backend.reportSearch(first.id, {sent_over: 'guess', links_free_in_seconds: 1500});
      await waitForText(page, '#search-note-text', /not sent over them again; it is asked directly over UDP \(GUESS\) instead\./);
      assert.match(await note(page), /It may go out over the connections again from \d{1,2}:\d{2}[^(]* \(in 25 min\)\.$/);
      assert.equal(await page.isHidden('#search-note-network'), true, 'nothing to connect');
      assert.equal(await text(page, '#result-summary'), 'Searching · 0 results');

      backend.completeSearch(first.id, {report: {sent_over: 'guess', sent_peers: 3, links_free_in_seconds: 1490,
        results: searchResults(2)}});
      const second = await started(backend, 'StartSearchMore', 1);
      backend.completeSearch(second.id, {report: {sent_over: 'guess', sent_peers: 2, results: searchResults(2)}});
      await waitForText(page, '#result-summary', 'Complete · 2 results');
      await waitForText(page, '#search-note-text', /; 5 ultrapeers were asked directly over UDP \(GUESS\) instead\. /);
      assert.match(await note(page), /\(in 25 min\)\.$/);
      // The Search more countdown says what it waits for.
      assert.match(await text(page, '#search-more-button'), /^Search more \((5:00|4:5\d)\)$/);
      assert.match(await text(page, '#search-more-note'),
        /^Search more asks further ultrapeers directly over UDP \(GUESS\)\. It opens again in (5:00|4:5\d): a search may ask for more once every 5 minutes/);

      await page.clock.fastForward(5 * 60 * 1000 + 1000);
      await waitForText(page, '#search-more-button', 'Search more');
      assert.equal(await page.isHidden('#search-more-note'), true);
      await page.clock.fastForward(21 * 60 * 1000);
      await waitForText(page, '#search-note-text', /It may go out over them again now: start a new search\.$/);

      // A search that went out over the connections needs no word more.
      await search(page, 'quiet storm');
      const fresh = await started(backend, 'StartSearch', 2);
      backend.reportSearch(fresh.id, {sent_over: 'links', sent_peers: 3, results: searchResults(1)});
      await waitForText(page, '#result-summary', 'Searching · 1 result');
      assert.equal(await page.isHidden('#search-note'), true);
      run.assertNoProblems();
    });
  });

  test('a search while not connected waits visibly without progress, then says nothing was sent and how to connect', async () => {
    await onPage({beforeLoad: quickSearchesOnClock}, async (run) => {
      const {page, backend} = run;
      await page.clock.resume();
      await search(page, 'quiet storm');
      const first = await started(backend, 'StartSearch', 1);
      backend.reportSearch(first.id, {waiting_for_peers: true, proven_peers: 0, required_peers: 1});
      await waitForText(page, '#result-summary', 'Connecting to the network… 0 of 1 ultrapeers ready · 0 results');
      assert.match(await note(page), /^Waiting for a connection to an ultrapeer: nothing is sent until one is ready\./);
      assert.equal(await page.isVisible('#search-note-network'), true);
      // No progress while nothing is sent, however long the wait.
      await page.clock.fastForward(60 * 1000);
      await page.waitForFunction(() => document.getElementById('search-progress').getAttribute('aria-valuenow') === '0');

      // The wait gives up: the tab says so in the user's words, and no automatic round follows.
      backend.reportSearch(first.id, {waiting_for_peers: false, proven_peers: 0, required_peers: 1});
      backend.completeSearch(first.id, {error: 'insufficient proven ultrapeers: have 0, need 1'});
      await waitForText(page, '#result-summary', 'Search failed · 0 results · not connected to the network');
      assert.match(await note(page), /^Nothing was sent: no connection to an ultrapeer was ready in time\. Open the Network view/);
      await until(() => backend.callsOf('CloseSearch').some((call) => call.args[0] === first.id), {message: 'closed'});
      assert.equal(backend.callsOf('StartSearchMore').length, 0);
      await page.click('#search-note-network');
      await page.waitForFunction(() => marlixPage.shell.activeView() === 'network' && document.activeElement.id === 'manual-peer-input');

      // Another search waits, then a connection is ready: it goes out and its time starts then.
      await page.click('.nav-button[data-view="search"]');
      await search(page, 'slow dawn');
      const second = await started(backend, 'StartSearch', 2);
      backend.reportSearch(second.id, {waiting_for_peers: true, proven_peers: 0, required_peers: 1});
      await waitForText(page, '#result-summary', /^Connecting to the network… 0 of 1 ultrapeers ready/);
      await page.clock.fastForward(60 * 1000);
      backend.reportSearch(second.id, {sent_over: 'links', sent_peers: 1, results: searchResults(1)});
      await waitForText(page, '#result-summary', 'Searching · 1 result');
      assert.equal(await page.isHidden('#search-note'), true);
      // 10 s of a 40 s run: a quarter, not the minute spent waiting.
      await page.clock.fastForward(10 * 1000);
      await page.waitForFunction(() => {
        const value = Number(document.getElementById('search-progress').getAttribute('aria-valuenow'));
        return value >= 25 && value < 50;
      });
      run.assertNoProblems();
    });
  });
});

describe('results table', () => {
  test('a large result set renders a window of 200 rows that follows the scroll', async () => {
    await onPage({beforeLoad: quickSearches}, async (run) => {
      const {page, backend} = run;
      await search(page, 'big library');
      const task = await started(backend, 'StartSearch', 1);
      // Equal source counts: the table's order (sources, descending) falls to the names, descending.
      const results = searchResults(1000).map((result) => ({...result, sources: 1, endpoints: result.endpoints.slice(0, 1),
        source_details: result.source_details.slice(0, 1)}));
      backend.reportSearch(task.id, {results});
      await waitForText(page, '#result-summary', 'Searching · 1000 results');
      await until(async () => (await resultRowNames(page)).length === 200, {message: '200 rows'});
      // The saved tabs read back at the end of the start-up draw the view anew.
      await startedUp(page);
      // Rows below the window stand as one spacer, as high as they would be (once measured).
      await page.waitForFunction(() => {
        const spacers = [...document.querySelectorAll('#results-table tr.results-spacer')];
        const height = marlixPage.searchState.activeTab().virtualRowHeight;
        return spacers.length === 1 && height > 0 &&
          Math.abs(spacers[0].firstElementChild.getBoundingClientRect().height - 800 * height) <= 1;
      });

      // Scroll the 100th row to the top: the window moves on to 40-239, keeping the rows that
      // stay (the same elements) and building only the entering ones.
      await page.evaluate(() => {
        for (const row of document.querySelectorAll('#results-table tr.result-row')) row.dataset.drawnBefore = 'yes';
        const area = document.getElementById('workspace');
        const body = document.querySelector('#results-table tbody').getBoundingClientRect().top;
        area.scrollTop += body - area.getBoundingClientRect().top + 100 * marlixPage.searchState.activeTab().virtualRowHeight;
      });
      await page.waitForFunction(() => marlixPage.searchState.activeTab().virtualStart === 40);
      const moved = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('#results-table tbody tr')];
        const height = marlixPage.searchState.activeTab().virtualRowHeight;
        return {
          kinds: rows.map((row) => row.className),
          names: rows.filter((row) => row.classList.contains('result-row')).map((row) => row.cells[0].textContent),
          kept: rows.filter((row) => row.dataset.drawnBefore === 'yes').map((row) => row.cells[0].textContent),
          spacers: rows.filter((row) => row.classList.contains('results-spacer'))
            .map((row) => Math.round(row.firstElementChild.getBoundingClientRect().height / height)),
          sticky: rows.filter((row) => row.classList.contains('result-row'))
            .every((row) => row.querySelector('td.action-cell').classList.contains('sticky-column')),
        };
      });
      const trackNames = (from, to) => Array.from({length: to - from}, (_, i) => `track ${String(999 - from - i).padStart(4, '0')}.mp3`);
      assert.deepEqual(moved.names, trackNames(40, 240));
      assert.deepEqual(moved.kept, trackNames(40, 200));
      assert.deepEqual(moved.kinds, ['results-spacer', ...Array(200).fill('result-row'), 'results-spacer']);
      assert.deepEqual(moved.spacers, [40, 760]);
      assert.equal(moved.sticky, true);

      // Scroll the 500th row to the top of the results: the window starts at 440.
      await page.evaluate(() => {
        const area = document.getElementById('workspace');
        const body = document.querySelector('#results-table tbody').getBoundingClientRect().top;
        area.scrollTop += body - area.getBoundingClientRect().top + 500 * marlixPage.searchState.activeTab().virtualRowHeight;
      });
      await page.waitForFunction(() => marlixPage.searchState.activeTab().virtualStart === 440);
      const names = await resultRowNames(page);
      assert.equal(names.length, 200);
      assert.equal(names[0], 'track 0559.mp3');
      assert.equal(names.at(-1), 'track 0360.mp3');
      const visible = await page.evaluate(() => {
        const area = document.getElementById('workspace').getBoundingClientRect();
        const top = document.getElementById('topbar').getBoundingClientRect().bottom;
        return [...document.querySelectorAll('#results-table tr.result-row')]
          .find((row) => row.getBoundingClientRect().bottom > Math.max(area.top, top)).textContent;
      });
      assert.match(visible, /^track 0(49\d|50\d)\.mp3/, 'the scrolled-to rows are the ones in view');
      run.assertNoProblems();
    });
  });

  test('long polls that bring nothing new leave the rows alone; a changed result rebuilds them', async () => {
    await onPage({beforeLoad: quickSearches}, async (run) => {
      const {page, backend} = run;
      await search(page, 'quiet hour');
      const task = await started(backend, 'StartSearch', 1);
      backend.reportSearch(task.id, {results: searchResults(3, 'quiet hour')});
      await until(async () => (await resultRowNames(page)).length === 3, {message: '3 rows'});
      // The saved tabs read back at the end of the start-up draw the view anew.
      await startedUp(page);
      const first = await page.$('#results-table tr.result-row');
      // Each poll waits 300 ms for a change that does not come.
      const polls = backend.callsOf('GetSearchDelta').length;
      await until(() => backend.callsOf('GetSearchDelta').length >= polls + 4, {message: '4 idle polls'});
      assert.equal(await first.evaluate((row) => row.isConnected), true, 'the same row element is shown');

      backend.reportSearch(task.id, {results: searchResults(4, 'quiet hour')});
      await until(async () => (await resultRowNames(page)).length === 4, {message: '4 rows'});
      assert.equal(await first.evaluate((row) => row.isConnected), false);
      run.assertNoProblems();
    });
  });

  test('Download turns into Queued or Finding sources; ownership turns rows into Have it', async () => {
    await onPage({beforeLoad: quickSearches}, async (run) => {
      const {page, backend} = run;
      await search(page, 'night drive');
      const task = await started(backend, 'StartSearch', 1);
      const direct = searchResult('night drive.mp3', {sha1: sha1Of(1), sources: 9});
      const hidden = searchResult('night drive (lan).mp3', {sha1: sha1Of(2), endpoints: ['192.168.1.4:6346'], sources: 5});
      const mine = searchResult('night drive (mine).mp3', {sha1: sha1Of(3), sources: 1});
      backend.reportSearch(task.id, {results: [direct, hidden, mine]});
      const action = (name) => page.locator('#results-table tr.result-row', {hasText: name}).locator('.result-action');
      await until(async () => (await action('night drive.mp3').textContent()) === 'Download', {message: 'rows'});

      backend.failWith('QueueDownload', 'download queue is full');
      await action('night drive.mp3').click();
      await waitForToast(page, 'download queue is full');
      assert.equal(await action('night drive.mp3').textContent(), 'Download');
      backend.failWith('QueueDownload', null);

      await action('night drive.mp3').click();
      await waitForToast(page, 'night drive.mp3 added at queue position 2.');
      const [input] = backend.callsOf('QueueDownload').at(-1).args;
      assert.ok(input.startsWith('marlix-result:'));
      assert.deepEqual(Object.keys(JSON.parse(input.slice('marlix-result:'.length))),
        ['content_id', 'name', 'size', 'sha1', 'endpoints', 'source_details']);
      assert.equal(await action('night drive.mp3').textContent(), 'Queued');
      assert.equal(await action('night drive.mp3').isDisabled(), true);

      await action('night drive (lan).mp3').click();
      await waitForToast(page, 'night drive (lan).mp3 added. Marlix will keep looking for a direct source.');
      assert.equal(await action('night drive (lan).mp3').textContent(), 'Finding sources');
      assert.ok(backend.status.downloads.wanted.some((wish) => wish.sha1 === sha1Of(2)));

      // Later polls keep both rows where the status puts them.
      await page.waitForFunction(([queued, wanted]) => marlixPage.searchState.state.queuedContent.has(queued) && marlixPage.searchState.state.findingSourceSHA1.has(wanted),
        [direct.content_id, sha1Of(2)]);
      backend.reportSearch(task.id, {results: [{...direct, sources: 10}, hidden, mine]});
      const directRow = page.locator('#results-table tr.result-row', {hasText: 'night drive.mp3'});
      await until(async () => (await directRow.locator('.sources-toggle').textContent()) === '+ 10', {message: 'row rebuilt'});
      await nextPoll(page);
      assert.equal(await action('night drive.mp3').textContent(), 'Queued');
      assert.equal(await action('night drive (lan).mp3').textContent(), 'Finding sources');

      backend.ownedContent.add(mine.content_id);
      await page.click('.nav-button[data-view="downloads"]');
      await page.click('.nav-button[data-view="search"]');
      await until(async () => (await action('night drive (mine).mp3').textContent()) === 'Have it', {message: 'Have it'});
      const have = page.locator('#results-table tr.result-row', {hasText: 'night drive (mine).mp3'}).locator('td[data-cell="owned"]');
      assert.equal(await have.textContent(), '✓');
      const checked = backend.callsOf('CheckContentOwnership').at(-1).args[0];
      assert.deepEqual([...checked].sort(), [direct, hidden, mine].map((result) => result.content_id).sort());

      await page.click('#results-table th .sort-button[data-sort-key="name"]');
      // The sorted table is drawn on the next frame, not within the click.
      const byName = ['night drive (lan).mp3', 'night drive (mine).mp3', 'night drive.mp3'];
      await until(async () => JSON.stringify(await resultRowNames(page)) === JSON.stringify(byName), {message: 'rows sorted by name'});
      await page.locator('#results-table tr.result-row', {hasText: 'night drive.mp3'}).locator('.sources-toggle').click();
      await page.waitForSelector('#results-table tr.source-detail-row');
      assert.match(await text(page, '#results-table tr.source-detail-row'), /01234567…ABCDEF/);
      run.assertNoProblems();
    });
  });

  // A result the core queues reads Queued; one it can only wish for (its sources are hidden)
  // reads Finding sources. Either way an older status must not bring Download back.
  const heldPollCases = [
    {name: 'night drive.mp3', options: {sha1: sha1Of(1), sources: 9}, label: 'Queued',
      toast: 'night drive.mp3 added at queue position 2.',
      forget: (downloads, result) => {
        downloads.items = downloads.items.filter((item) => item.content_id !== result.content_id);
      }},
    {name: 'night drive (lan).mp3', options: {sha1: sha1Of(2), endpoints: ['192.168.1.4:6346'], sources: 9},
      label: 'Finding sources', toast: 'night drive (lan).mp3 added. Marlix will keep looking for a direct source.',
      forget: (downloads) => {
        downloads.wanted = downloads.wanted.filter((wish) => wish.sha1 !== sha1Of(2));
      }},
  ];
  for (const c of heldPollCases) {
    test(`a status poll already under way when Download answers does not bring Download back (${c.label})`, async () => {
      await onPage({beforeLoad: quickSearches}, async (run) => {
        const {page, backend} = run;
        await search(page, 'night drive');
        const task = await started(backend, 'StartSearch', 1);
        const result = searchResult(c.name, c.options);
        backend.reportSearch(task.id, {results: [result]});
        const row = page.locator('#results-table tr.result-row', {hasText: c.name});
        const action = row.locator('.result-action');
        await until(async () => (await action.textContent()) === 'Download', {message: 'rows'});

        // A poll takes the status before the queueing and answers after it; the next poll, asked
        // after the queueing, is held while the search's next answer rebuilds the row.
        const earlier = backend.holdAnswers('GetStatusDelta');
        await until(() => earlier.held === 1, {message: 'a held status poll'});
        const older = backend.deltas.at(-1).delta.revision;
        await action.click();
        await waitForToast(page, c.toast);
        const later = backend.holdAnswers('GetStatusDelta');
        earlier.release();
        await page.waitForFunction((revision) => marlixPage.status.statusRevision() >= revision, older);
        await until(() => later.held === 1, {message: 'a poll asked after the queueing'});
        backend.reportSearch(task.id, {results: [{...result, sources: 10}]});
        await until(async () => (await row.locator('.sources-toggle').textContent()) === '+ 10', {message: 'row rebuilt'});
        assert.equal(await action.textContent(), c.label);
        assert.equal(await action.isDisabled(), true);

        // The status asked after the queueing decides from then on, also once it no longer holds
        // the download.
        later.release();
        await page.waitForFunction((revision) => marlixPage.status.statusRevision() > revision + 1, older);
        assert.equal(await action.textContent(), c.label);
        c.forget(backend.status.downloads, result);
        await until(async () => (await action.textContent()) === 'Download', {message: 'Download back'});
        assert.equal(backend.callsOf('QueueDownload').length, 1);
        run.assertNoProblems();
      });
    });
  }

  // The table is drawn anew (here by the search's next answer) while Download waits for its
  // answer: the new row must neither offer Download again nor keep it once the answer came.
  const redrawnCases = [
    {label: 'queued', fails: null, toast: 'night drive.mp3 added at queue position 2.', after: 'Queued', disabled: true},
    {label: 'refused', fails: 'download queue is full', toast: 'download queue is full', after: 'Download', disabled: false},
  ];
  for (const c of redrawnCases) {
    test(`a row drawn anew while Download runs says so, then shows the answer (${c.label})`, async () => {
      await onPage({beforeLoad: quickSearches}, async (run) => {
        const {page, backend} = run;
        await search(page, 'night drive');
        const task = await started(backend, 'StartSearch', 1);
        const result = searchResult('night drive.mp3', {sha1: sha1Of(1), sources: 9});
        backend.reportSearch(task.id, {results: [result]});
        const row = page.locator('#results-table tr.result-row', {hasText: 'night drive.mp3'});
        const action = row.locator('.result-action');
        await until(async () => (await action.textContent()) === 'Download', {message: 'rows'});
        await startedUp(page);

        if (c.fails) backend.failWith('QueueDownload', c.fails);
        const queue = backend.gateCalls('QueueDownload');
        await action.click();
        await until(() => queue.waiting === 1, {message: 'the queueing held'});
        backend.reportSearch(task.id, {results: [{...result, sources: 10}]});
        await until(async () => (await row.locator('.sources-toggle').textContent()) === '+ 10', {message: 'row rebuilt'});
        assert.equal(await action.textContent(), 'Queuing…');
        assert.equal(await action.isDisabled(), true);

        queue.open();
        await waitForToast(page, c.toast);
        assert.equal(await action.textContent(), c.after);
        assert.equal(await action.isDisabled(), c.disabled);
        assert.equal(backend.callsOf('QueueDownload').length, 1);
        run.assertNoProblems();
      });
    });
  }

  // A queued download completes: from the poll that shows it on, the row reads Have it, never
  // Download, until the ownership check that the change brings answers; that one decides (the
  // file may have been moved away meanwhile).
  const queuedDirect = {options: {sha1: sha1Of(1), sources: 9}, toast: 'night drive.mp3 added at queue position 2.',
    before: 'Queued', leave: (downloads, result) => {
      downloads.items = downloads.items.filter((item) => item.content_id !== result.content_id);
    }};
  const wished = {options: {sha1: sha1Of(2), endpoints: ['192.168.1.4:6346'], sources: 9},
    toast: 'night drive.mp3 added. Marlix will keep looking for a direct source.', before: 'Finding sources',
    leave: (downloads) => {
      downloads.wanted = downloads.wanted.filter((wish) => wish.sha1 !== sha1Of(2));
    }};
  const completedCases = [
    {label: 'file kept', ...queuedDirect, owned: true, after: 'Have it', disabled: true},
    {label: 'file moved away', ...queuedDirect, owned: false, after: 'Download', disabled: false},
    {label: 'a wish that found its source', ...wished, owned: true, after: 'Have it', disabled: true},
  ];
  for (const c of completedCases) {
    test(`a download that completes reads Have it until the core says where the file is (${c.label})`, async () => {
      await onPage({beforeLoad: quickSearches}, async (run) => {
        const {page, backend} = run;
        await search(page, 'night drive');
        const task = await started(backend, 'StartSearch', 1);
        const result = searchResult('night drive.mp3', c.options);
        backend.reportSearch(task.id, {results: [result]});
        const row = page.locator('#results-table tr.result-row', {hasText: 'night drive.mp3'});
        const action = row.locator('.result-action');
        await until(async () => (await action.textContent()) === 'Download', {message: 'rows'});
        await startedUp(page);

        await action.click();
        await waitForToast(page, c.toast);
        await nextPoll(page, 2);
        assert.equal(await action.textContent(), c.before);
        await page.evaluate(() => {
          window.actionLabels = [];
          new MutationObserver(() => {
            const button = document.querySelector('#results-table tr.result-row .result-action');
            if (button) window.actionLabels.push(button.textContent);
          }).observe(document.getElementById('results-table'), {childList: true, subtree: true, characterData: true});
        });

        const downloads = backend.status.downloads;
        c.leave(downloads, result);
        downloads.completed.push({id: 'done-1', content_id: result.content_id, name: result.name,
          path: '/downloads/night drive.mp3', size: result.size, completed_unix: 1_800_000_000});
        if (c.owned) backend.ownedContent.add(result.content_id);
        await page.waitForFunction(() => window.actionLabels.length > 0);
        await page.waitForFunction(() => marlixPage.searchState.state.completedHere.size === 0);
        await nextPoll(page);
        assert.equal(await action.textContent(), c.after);
        assert.equal(await action.isDisabled(), c.disabled);
        const labels = await page.evaluate(() => window.actionLabels);
        assert.equal(labels[0], 'Have it', `labels shown: ${labels.join(', ')}`);
        if (c.owned) assert.ok(!labels.includes('Download'), `labels shown: ${labels.join(', ')}`);
        else assert.equal(labels.at(-1), 'Download');
        run.assertNoProblems();
      });
    });
  }

  // An ownership check asked for while another runs is not dropped: it runs once that one has
  // answered, so what changed in between shows without waiting for the paced check (here the
  // clock stands still and never brings one).
  test('an ownership check asked for while one runs follows it', async () => {
    await onPage({beforeLoad: quickSearchesOnClock}, async (run) => {
      const {page, backend} = run;
      await page.clock.resume();
      await search(page, 'night drive');
      const task = await started(backend, 'StartSearch', 1);
      const result = searchResult('night drive.mp3', {sha1: sha1Of(1), sources: 9});
      backend.reportSearch(task.id, {results: [result]});
      const action = page.locator('#results-table tr.result-row', {hasText: 'night drive.mp3'}).locator('.result-action');
      await until(async () => (await action.textContent()) === 'Download', {message: 'rows'});
      await pauseClock(page);
      // The view is shown anew on the next frame: a frame's worth of the paused clock.
      const reshow = async () => {
        await page.click('.nav-button[data-view="downloads"]');
        await page.click('.nav-button[data-view="search"]');
        await page.clock.runFor(50);
      };

      const before = backend.callsOf('CheckContentOwnership').length;
      const check = backend.holdAnswers('CheckContentOwnership');
      await reshow();
      await until(() => check.held === 1, {message: 'a check under way'});
      backend.ownedContent.add(result.content_id);
      await reshow();
      check.release();
      await until(async () => (await action.textContent()) === 'Have it', {message: 'Have it'});
      assert.equal(backend.callsOf('CheckContentOwnership').length, before + 2);
      run.assertNoProblems();
    });
  });

  test('type chips choose the columns and the results a tab keeps', async () => {
    await onPage({beforeLoad: quickSearches}, async (run) => {
      const {page, backend} = run;
      await page.click('.type-chip[data-file-type="audio"]');
      await search(page, 'mixed bag');
      const task = await started(backend, 'StartSearch', 1);
      backend.reportSearch(task.id, {results: [
        searchResult('song.flac', {sha1: sha1Of(1), source_details: [{endpoint: '198.51.100.1:1', index: 1, id: '',
          client: 'Phex', metadata: [{name: 'Artist', value: 'Nina'}, {name: 'Bitrate', value: '320'}]}]}),
        searchResult('movie.mkv', {sha1: sha1Of(2)}),
        searchResult('tool.exe', {sha1: sha1Of(3)}),
      ]});
      await waitForText(page, '#result-summary', 'Searching · 1 result');
      const headers = await page.evaluate(() => [...document.querySelectorAll('#results-table thead th')]
        .map((cell) => cell.dataset.columnKey));
      assert.deepEqual(headers, ['name', 'artist', 'album', 'bitrate', 'duration', 'type', 'size', 'sources',
        'sha1', 'owned', 'action']);
      assert.equal(await text(page, '#results-table tr.result-row td:nth-child(2)'), 'Nina');
      assert.equal(await page.evaluate(() => marlixPage.searchState.activeTab().results.length), 1, 'other types are never stored');

      await page.click('.type-chip[data-file-type="video"]');
      assert.equal(await page.locator('#results-table thead th').count(), 7, 'two types: the general columns');
      assert.equal(await page.getAttribute('.type-chip[data-file-type="audio"]', 'aria-pressed'), 'true');
      run.assertNoProblems();
    });
  });
});

describe('workspace', () => {
  test('saves wait for a quiet moment, a closed tab is removed at once, and the tabs come back after a restart', async () => {
    await onPage({
      beforeLoad: async (page, backend) => {
        quickSearches(page, backend);
        // Automatic rounds end at once with what round 1 found.
        backend.onSearchStart = (task, operation) => {
          if (operation === 'StartSearchMore') setTimeout(() => backend.completeSearch(task.id), 50);
        };
        await page.clock.install();
      },
    }, async (run) => {
      const {page, backend} = run;
      await page.clock.resume();
      for (const [query, count] of [['alpha', 3], ['beta', 2]]) {
        await search(page, query);
        const task = await until(() => backend.startedSearches('StartSearch').find((t) => t.query === query),
          {message: query});
        backend.completeSearch(task.id, {report: {results: searchResults(count, query)}});
        await waitForText(page, '#result-summary', `Complete · ${count} results`);
      }
      const ids = await page.evaluate(() => [...marlixPage.searchState.state.tabOrder]);
      await until(() => {
        const file = backend.readWorkspaceFile();
        return file.tabs.length === 2 && file.tabs.every((tab) => tab.results.length > 0);
      }, {message: 'both tabs stored'});

      // Typing in the filter saves 700 ms after the last change, only the tab that changed.
      // A save the page made before is counted once it has arrived.
      await pauseClock(page);
      await run.callsAnswered('SaveSearchWorkspaceDelta');
      const saves = backend.callsOf('SaveSearchWorkspaceDelta').length;
      const called = (await run.pageCalls()).length;
      for (const value of ['b', 'be', 'bet']) {
        await page.fill('#result-filter', value);
        await page.clock.runFor(300);
      }
      await page.clock.runFor(300);
      assert.ok(!(await run.pageCalls()).slice(called).includes('SaveSearchWorkspaceDelta'), 'nothing saved while typing');
      assert.equal(backend.callsOf('SaveSearchWorkspaceDelta').length, saves, 'nothing saved while typing');
      await page.clock.runFor(150);
      await until(() => backend.callsOf('SaveSearchWorkspaceDelta').length === saves + 1, {message: 'one save'});
      const change = JSON.parse(backend.callsOf('SaveSearchWorkspaceDelta').at(-1).args[0]);
      assert.deepEqual(change.upserts.map((tab) => [tab.id, tab.textFilter]), [[ids[1], 'bet']]);
      assert.deepEqual(change.tab_order, ids);

      // Closing a tab removes it from the file without waiting (for the save under way only,
      // which on the paused clock must have ended before the one tick the test gives).
      await page.waitForFunction(() => !marlixPage.searchWorkspace.workspaceSaving());
      await page.locator('.search-tab', {hasText: 'alpha'}).locator('.search-tab-close').click();
      await page.clock.runFor(1);
      await until(() => backend.callsOf('SaveSearchWorkspaceDelta').length === saves + 2, {message: 'removal saved'});
      const removal = JSON.parse(backend.callsOf('SaveSearchWorkspaceDelta').at(-1).args[0]);
      assert.deepEqual(removal.remove_ids, [ids[0]]);
      assert.deepEqual(removal.tab_order, [ids[1]]);
      assert.deepEqual(backend.readWorkspaceFile().tabs.map((tab) => tab.id), [ids[1]]);

      // A restart: the page loads again and the bridge still has its file.
      await page.clock.resume();
      await page.reload();
      await page.waitForSelector('.search-tab');
      assert.deepEqual(await page.evaluate(() => [...marlixPage.searchState.state.tabOrder]), [ids[1]]);
      assert.equal(await text(page, '#result-summary'), 'Run a search to open a result tab.');
      assert.equal(await page.isDisabled('#result-filter'), true);
      await page.click('.search-tab');
      await waitForText(page, '#result-summary', 'Complete · 2 results');
      assert.equal(await page.inputValue('#result-filter'), 'bet');
      assert.match(await text(page, '#search-more-button'), /^Search more \(\d:\d\d\)$/, 'the cooldown holds');
      assert.deepEqual(await resultRowNames(page), ['beta 0000.mp3', 'beta 0001.mp3']);
      run.assertNoProblems();
    });
  });

  // The saved tabs come back after the page's first status; a search started before they
  // arrive keeps its tab (shown and drawn as its results come), after them, and no save is
  // made before they are read, for a save of the whole workspace would write over them.
  const earlySearchCases = [
    {label: 'saves of changes', offered: ScriptedBackend.allOperations()},
    {label: 'saves of the whole workspace',
      offered: ScriptedBackend.allOperations().filter((name) => name !== 'SaveSearchWorkspaceDelta')},
  ];
  for (const c of earlySearchCases) {
    test(`a search started before the saved tabs are back stays open and shown beside them (${c.label})`, async () => {
      let restore = null;
      await onPage({
        offered: c.offered,
        beforeLoad: async (page, backend) => {
          quickSearches(page, backend);
          backend.SaveSearchWorkspace(JSON.stringify({version: 1, active_id: '', tabs: [
            {id: 'saved-tab', label: 'earlier', query: 'earlier', results: [searchResult('earlier.mp3', {sha1: sha1Of(7)})]},
          ]}));
          restore = backend.gateCalls('LoadSearchWorkspace');
          await page.clock.install();
        },
      }, async (run) => {
        const {page, backend} = run;
        await page.clock.resume();
        await until(() => restore.waiting === 1, {message: 'the saved tabs asked for'});
        await search(page, 'early bird');
        const task = await started(backend, 'StartSearch', 1);
        backend.reportSearch(task.id, {results: [searchResult('early bird.mp3', {sha1: sha1Of(8)})]});
        await until(async () => JSON.stringify(await resultRowNames(page)) === '["early bird.mp3"]', {message: 'the row'});
        // Past the wait of a save of the new tab.
        await page.clock.runFor(1000);
        assert.ok(!(await run.pageCalls()).some((method) => method.startsWith('SaveSearchWorkspace')),
          'nothing saved before the saved tabs are read');

        restore.open();
        await page.waitForSelector('.search-tab[data-tab-id="saved-tab"]');
        assert.deepEqual(await page.evaluate(() => [...marlixPage.searchState.state.tabOrder]), ['saved-tab', task.id]);
        assert.equal(await page.evaluate(() => marlixPage.searchState.state.activeSearchTabID), task.id);
        assert.deepEqual(await resultRowNames(page), ['early bird.mp3']);
        backend.reportSearch(task.id, {results: [
          searchResult('early bird.mp3', {sha1: sha1Of(8)}), searchResult('early bird (live).mp3', {sha1: sha1Of(9)}),
        ]});
        await until(async () => (await resultRowNames(page)).length === 2, {message: 'the next result drawn'});

        // The save held back comes once they are read, and keeps both.
        await until(() => {
          const ids = backend.readWorkspaceFile().tabs.map((tab) => tab.id);
          return ids.length === 2 && ids[0] === 'saved-tab' && ids[1] === task.id;
        }, {message: 'both tabs stored'});
        run.assertNoProblems();
      });
    });
  }

  test('closing a running tab closes its task and ends its polls', async () => {
    await onPage({beforeLoad: quickSearches}, async (run) => {
      const {page, backend} = run;
      await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
      await search(page, 'gone soon');
      const task = await started(backend, 'StartSearch', 1);
      await until(() => backend.callsOf('GetSearchDelta').length > 0, {message: 'polling'});
      await page.click('.search-tab-close');
      await until(() => backend.callsOf('CloseSearch').some((call) => call.args[0] === task.id), {message: 'closed'});
      // The back end records the call as it comes in; the page redraws once it has the answer.
      await page.waitForSelector('#search-tabs', {state: 'hidden'});
      await waitForText(page, '#result-summary', 'Run a search to open a result tab.');
      await until(() => backend.callsOf('SaveSearchWorkspaceDelta').some((call) =>
        JSON.parse(call.args[0]).remove_ids?.includes(task.id)), {message: 'removal saved'});
      assert.ok(!(await afterLoopsEnded(run, 'CloseSearch')).some((method) => /^GetSearch/.test(method)),
        'no poll after the close');
      run.assertNoProblems();
    });
  });
});
