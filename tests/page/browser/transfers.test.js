// The Downloads and Uploads views in chromium against the scripted bridge: downloads by SHA-1
// and magnet link, the wanted list and its file, the speed limits, the download list with its
// details and piece map and actions, and the upload groups and history.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {SHA1_A, SHA1_B, SHA1_W, downloadItem, sampleStatus, sha1Of} = require('../fixtures.js');
const {
  answerConfirmation, browserSession, nextPoll, openView, pauseClock, pollIdle, until, waitForToast,
} = require('./harness.js');

const onPage = browserSession();

const text = (page, selector) => page.locator(selector).first().textContent();

const short = (sha1) => `${sha1.slice(0, 8)}…${sha1.slice(-7)}`;

describe('downloads', () => {
  test('a pasted SHA-1 is looked for, shown as finding sources, and its cancel is kept in the wanted store', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await openView(page, backend, 'downloads');
      await page.click('#sha1-download-button');
      await waitForToast(page, 'Paste a SHA-1, urn:sha1 or Magnet link first.');

      const sha1 = sha1Of(42);
      backend.clipboard = `urn:sha1:${sha1.toLowerCase()}`;
      await page.focus('#sha1-download-input');
      await page.keyboard.press('Control+V');
      await page.waitForFunction((want) => document.getElementById('sha1-download-input').value === want,
        backend.clipboard);
      await page.click('#sha1-download-button');
      await waitForToast(page, 'SHA-1 added. Marlix will keep looking for a source.');
      assert.deepEqual(backend.callsOf('RequestSHA1Download')[0].args, [`urn:sha1:${sha1.toLowerCase()}`]);
      assert.equal(await page.inputValue('#sha1-download-input'), '');
      assert.ok(backend.readWantedFile().items.some((item) => item.sha1 === sha1), 'a wish in wanted-downloads.json');

      const row = page.locator('#download-list .wanted-row', {hasText: `SHA-1 ${short(sha1)}`});
      await row.waitFor();
      assert.match(await row.textContent(), /Finding sources.*Size unknown.*0 sources.*Retrying now/);
      assert.equal(await text(page, '#queue-badge'), '3');

      await row.locator('button', {hasText: 'Cancel'}).click();
      const asked = await answerConfirmation(page);
      await waitForToast(page, `Stopped source discovery for ${sha1}.`);
      assert.deepEqual(asked, {question: `Stop looking for sources for this SHA-1?\n\n${sha1}`, action: 'Stop looking',
        keep: 'Keep looking', focused: 'confirm-keep'});
      assert.deepEqual(backend.callsOf('CancelWantedSHA1')[0].args, [sha1]);
      await row.waitFor({state: 'detached'});
      const file = backend.readWantedFile();
      assert.ok(!file.items.some((item) => item.sha1 === sha1));
      assert.deepEqual(file.canceled, [sha1]);

      // A magnet link of known content goes straight into the queue, once.
      const known = sha1Of(43);
      backend.catalog.set(known, {name: 'Night Drive.flac', size: 4096});
      const magnet = `magnet:?xt=urn:sha1:${known}&dn=Night%20Drive.flac&xl=4096`;
      await page.fill('#sha1-download-input', magnet);
      await page.click('#sha1-download-button');
      await waitForToast(page, '“Night Drive.flac” added directly at queue position 2.');
      await page.fill('#sha1-download-input', magnet);
      await page.click('#sha1-download-button');
      await waitForToast(page, `SHA-1 ${known} is already queued or active`);
      assert.equal(await page.inputValue('#sha1-download-input'), magnet, 'a refused request keeps the text');
      assert.equal(await text(page, '#sha1-download-label'), 'Find & Download');
      run.assertNoProblems();
    });
  });

  // The exact field stays in KiB/s: a large limit is not shown in MiB/s, so a number typed
  // over it later is read in the unit beside it.
  test('the exact speed field keeps KiB/s across edits and polls', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await openView(page, backend, 'downloads');
      await page.fill('#download-limit-exact', '2048');
      await page.press('#download-limit-exact', 'Enter');
      await waitForToast(page, 'Download speed limit set to 2 MiB/s.');
      await nextPoll(page);
      assert.equal(await page.inputValue('#download-limit-exact'), '2048');
      assert.equal(await text(page, '#download-limit-unit'), 'KiB/s');

      await page.fill('#download-limit-exact', '50');
      await page.press('#download-limit-exact', 'Enter');
      await waitForToast(page, 'Download speed limit set to 50 KiB/s.');
      assert.deepEqual(backend.callsOf('SetBandwidthLimits').map((call) => call.args), [[2048, 0], [50, 0]]);
      assert.equal(backend.readSettingsFile().download_speed_limit_kib, 50);
      await nextPoll(page);
      assert.equal(await page.inputValue('#download-limit-exact'), '50');
      assert.equal(await text(page, '#download-limit-unit'), 'KiB/s');
      run.assertNoProblems();
    });
  });

  test('a speed slider saves its limit, the exact field checks its range, and both survive a reload', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await openView(page, backend, 'downloads');
      assert.equal(await text(page, '#download-limit-label'), 'Unlimited');
      assert.equal(await page.inputValue('#download-limit-slider'), '33');

      await page.locator('#download-limit-slider').fill('16');
      await waitForToast(page, 'Download speed limit set to 1 MiB/s.');
      assert.deepEqual(backend.callsOf('SetBandwidthLimits').map((call) => call.args), [[1024, 0]]);
      assert.equal(backend.readSettingsFile().download_speed_limit_kib, 1024);
      assert.equal(await page.inputValue('#download-limit-exact'), '1024');
      assert.equal(await text(page, '#download-limit-unit'), 'KiB/s');

      // 5 KiB/s is below the smallest limit: refused at the field, with the program's text,
      // without a call; the field keeps what was typed and nothing is saved.
      await page.fill('#download-limit-exact', '5');
      await page.press('#download-limit-exact', 'Enter');
      await page.locator('#download-limit-exact-error').waitFor();
      assert.equal(await text(page, '#download-limit-exact-error'),
          'Download speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s.');
      assert.equal(await page.getAttribute('#download-limit-exact', 'aria-invalid'), 'true');
      assert.equal(backend.callsOf('SetBandwidthLimits').length, 1);
      assert.equal(backend.readSettingsFile().download_speed_limit_kib, 1024);
      assert.equal(await page.inputValue('#download-limit-exact'), '5');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'download-limit-exact');

      await page.fill('#download-limit-exact', '2560');
      await page.press('#download-limit-exact', 'Enter');
      await waitForToast(page, 'Download speed limit set to 2.5 MiB/s.');
      assert.deepEqual(backend.callsOf('SetBandwidthLimits').at(-1).args, [2560, 0]);
      assert.equal(await page.locator('#download-limit-exact-error').count(), 0, 'the message goes with the fix');
      assert.equal(await page.getAttribute('#download-limit-exact', 'aria-invalid'), null);

      await openView(page, backend, 'uploads');
      backend.failWith('SetBandwidthLimits', 'apply transfer bandwidth limits: limiter busy');
      await page.fill('#upload-limit-exact', '750');
      await page.press('#upload-limit-exact', 'Enter');
      await waitForToast(page, 'apply transfer bandwidth limits: limiter busy');
      assert.equal(await page.inputValue('#upload-limit-exact'), '0', 'back to the held setting');
      backend.failWith('SetBandwidthLimits', null);
      await page.fill('#upload-limit-exact', '750');
      await page.press('#upload-limit-exact', 'Enter');
      await waitForToast(page, 'Upload speed limit set to 750 KiB/s.');
      assert.deepEqual(backend.callsOf('SetBandwidthLimits').at(-1).args, [2560, 750], 'the download limit unchanged');

      await page.reload();
      await openView(page, backend, 'uploads');
      await page.waitForFunction(() => document.getElementById('upload-limit-label').textContent === '750 KiB/s');
      assert.equal(await page.inputValue('#upload-limit-slider'), '15');
      assert.equal(await text(page, '#download-limit-label'), '2.5 MiB/s');
      run.assertNoProblems();
    });
  });

  test('cancelling asks in the page: Keep, Escape and Enter on the focused button keep the download; "Cancel download" cancels it', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await openView(page, backend, 'downloads');
      const item = page.locator('#download-list .transfer-row', {hasText: 'song.mp3'});
      const cancel = item.locator('button', {hasText: 'Cancel'});
      const question = 'Do you want to cancel this active download and discard its partial data?\n\nsong.mp3';
      for (const choice of ['keep', 'escape']) {
        await cancel.click();
        assert.deepEqual(await answerConfirmation(page, choice),
          {question, action: 'Cancel download', keep: 'Keep', focused: 'confirm-keep'}, choice);
      }
      // Tab moves between the two buttons only; Enter presses the one with the focus.
      await cancel.click();
      await page.waitForSelector('#confirm-dialog', {state: 'visible'});
      const focusAfterTabs = [];
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press('Tab');
        focusAfterTabs.push(await page.evaluate(() => document.activeElement.id));
      }
      assert.deepEqual(focusAfterTabs, ['confirm-action', 'confirm-keep', 'confirm-action']);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#confirm-dialog', {state: 'hidden'});
      assert.deepEqual(await run.pageCalls().then((calls) => calls.filter((name) => name === 'CancelDownload')), [],
        'nothing was cancelled');
      assert.equal(await item.count(), 1);

      await cancel.click();
      await answerConfirmation(page, 'action');
      await waitForToast(page, 'song.mp3 canceled.');
      assert.deepEqual(backend.callsOf('CancelDownload').map((call) => call.args), [[`${SHA1_A}:1048576`]]);
      await item.waitFor({state: 'detached'});
      run.assertNoProblems();
    });
  });

  test('an expanded download shows its sources and piece map; pause, resume, cancel and the lists act', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      const contentID = backend.status.downloads.items[0].content_id;
      backend.downloadDetails.set(contentID, {
        content_id: contentID, name: 'song.mp3', size: 1048576, chunk_size: 1024, completed: 0,
        total_speed_bps: 2048, active_sources: 1, known_sources: 2,
        sources: [
          {key: 'k1', endpoint: '198.51.100.1:6346', status: 'downloading', id: 'ABCDEF0123456789ABCDEF0123456789',
            client: 'Marlix', nickname: 'marlix-<b>bob</b>', live_bps: 4096, active: true, mesh_good: true},
          {key: 'k2', endpoint: '198.51.100.2:6346', client: 'Shareaza', partial: true},
        ],
        pieces: Array.from({length: 1000}, (_, i) => ({
          index: i, start: i * 1024, end: i * 1024 + 1023, status: i < 500 ? 'complete' : i < 520 ? 'downloading' : 'missing',
          source_key: i < 520 ? 'k1' : '',
        })),
      });
      backend.status.downloads.completed = [
        {id: 'c1', content_id: 'X:1', name: 'old.flac', path: '/srv/old.flac', size: 10, completed_unix: 1700000000},
        {id: 'c2', content_id: 'Y:1', name: 'older.flac', path: '', size: 20, completed_unix: 1600000000},
      ];
      await openView(page, backend, 'downloads');
      const item = page.locator('#download-list .transfer-row', {hasText: 'song.mp3'});
      await item.locator('.expand-button').click();
      await page.waitForSelector('.piece-map');
      assert.equal(await page.locator('.piece-map .piece').count(), 200);
      assert.equal(await page.getAttribute('.piece-map .piece >> nth=0', 'title'),
        'Chunks 1-5\nBytes 0-5119\ncomplete\nSource: marlix-<b>bob</b> · Marlix · 198.51.100.1:6346');
      assert.equal(await page.getAttribute('.piece-map .piece >> nth=199', 'title'), 'Chunks 996-1000\nBytes 1018880-1023999\nmissing');
      assert.match(await item.textContent(), /1 active · 2 known · 2\.00 KiB\/s total · 1\.00 KiB pieces/);
      assert.match(await item.textContent(), /Pieces · 500 complete · 20 downloading · 480 missing/);
      assert.match(await item.textContent(), /Marlix \(<b>bob<\/b>\)/, 'a nickname is text');
      assert.match(await item.textContent(), /4\.00 KiB\/s live/);
      await until(() => backend.callsOf('GetDownloadDetails').length >= 2, {message: 'details refreshed'});

      await item.locator('button', {hasText: 'Pause'}).click();
      await waitForToast(page, 'song.mp3 paused. Received pieces were kept.');
      await item.locator('button', {hasText: 'Resume'}).waitFor();
      assert.match(await item.textContent(), /Paused.*50\.0% · paused/);
      await item.locator('button', {hasText: 'Resume'}).click();
      await waitForToast(page, 'song.mp3 resumed at queue position 1.');
      // The toast comes with the answer, the row only with the next status: until then it still
      // reads paused, and Cancel would rightly ask about a paused download.
      await item.locator('button', {hasText: 'Pause'}).waitFor();
      await item.locator('button', {hasText: 'Cancel'}).click();
      const cancelled = await answerConfirmation(page);
      await waitForToast(page, 'song.mp3 canceled.');
      assert.equal(cancelled.question, 'Do you want to remove this queued download?\n\nsong.mp3');
      assert.equal(cancelled.action, 'Remove download');
      await item.waitFor({state: 'detached'});

      // The completed list: newest first, one entry removed, then the rest without a question.
      assert.deepEqual(await page.locator('#completed-download-list .transfer-name').allTextContents(), ['old.flac', 'older.flac']);
      await page.locator('#completed-download-list .transfer-row', {hasText: 'older.flac'}).locator('button', {hasText: 'Remove'}).click();
      await waitForToast(page, 'older.flac removed from history. The file was not deleted.');
      assert.equal(await page.isHidden('#confirm-dialog'), true, 'removing one entry asks nothing');
      await page.locator('#completed-download-list .transfer-row', {hasText: 'older.flac'}).waitFor({state: 'detached'});
      await page.click('#clear-completed-downloads');
      await waitForToast(page, '1 completed download removed from history. The file was not deleted.');
      assert.equal(await page.isHidden('#confirm-dialog'), true, 'clearing the history asks nothing');

      // Hide the wish, which survives a reload; then remove everything left.
      await page.check('#hide-sourceless-downloads');
      await page.waitForFunction(() => document.getElementById('download-hidden-count').textContent === '1 hidden · Finding sources');
      assert.match(await text(page, '#download-list'), /1 download hidden.*Marlix is still finding sources in the background\./);
      await page.reload();
      await openView(page, backend, 'downloads');
      await page.waitForFunction(() => document.getElementById('hide-sourceless-downloads').checked);
      await page.uncheck('#hide-sourceless-downloads');
      await page.locator('#download-list .wanted-row').waitFor();
      await page.click('#remove-all-downloads');
      const removeAll = await answerConfirmation(page);
      await waitForToast(page, '1 non-completed download removed.');
      assert.match(removeAll.question, /^Remove all 1 non-completed download\?\n\nThis stops active, queued, paused/);
      assert.equal(removeAll.action, 'Remove download');
      assert.equal(backend.readWantedFile().canceled.includes(SHA1_W), true);
      await page.click('#open-downloads-folder');
      await until(() => backend.openedFolders === 1, {message: 'the folder opened'});
      run.assertNoProblems();
    });
  });
});

// A status poll asked for before an action was answered may answer from before it (the
// program serves the two side by side); the poll the action asks for then comes once that one
// has ended, so the row follows the action without waiting for the next second.
describe('a poll under way when an action answers', () => {
  const cases = [
    {label: 'Pause', before: {}, button: 'Pause', toast: 'song.mp3 paused. Received pieces were kept.', after: 'Resume'},
    {label: 'Resume', before: {paused: true, active: false}, button: 'Resume', toast: 'song.mp3 resumed at queue position 1.',
      after: 'Pause'},
  ];
  for (const {label, before, button, toast, after} of cases) {
    test(`the row follows ${label} after it`, async () => {
      await onPage({beforeLoad: (page) => page.clock.install()}, async (run) => {
        const {page, backend} = run;
        Object.assign(backend.status.downloads.items[0], before);
        await pauseClock(page);
        await openView(page, backend, 'downloads');
        const item = page.locator('#download-list .transfer-row', {hasText: 'song.mp3'});
        const buttons = () => item.locator('button').allTextContents();
        await item.locator('button', {hasText: button}).waitFor();

        const interval = await page.evaluate(() => marlixPage.status.STATUS_POLL_INTERVAL_MS);
        const stale = backend.holdAnswers('GetStatusDelta');
        await page.clock.runFor(interval);
        await until(() => stale.held === 1, {message: 'a poll answered and held'});
        await item.locator('button', {hasText: button}).click();
        // The list holds still while pressed, and draws again a moment after the press ends.
        await page.clock.runFor(1);
        await waitForToast(page, toast);
        stale.release();
        await pollIdle(page);
        assert.ok((await buttons()).includes(after), `the row offers ${after}: ${await buttons()}`);
        run.assertNoProblems();
      });
    });
  }
});

describe('download progress and finished files', () => {
  // A 1.61 MiB download 10 KiB in, below its first 512 KiB piece, at 10 KiB/s; one paused and
  // one queued; two finished files, one whose location the history lacks.
  function progressStatus() {
    const status = sampleStatus();
    const size = 1688207;
    status.downloads.items = [
      downloadItem(SHA1_A, 'slow.mp3', {
        content_id: `${SHA1_A}:${size}`, size, completed: 10240, percent: 10240 * 100 / size,
        live_bps: 10240, seconds_left: 164,
      }),
      downloadItem(SHA1_B, 'held.mp3', {active: false, paused: true, position: 0, live_bps: 0, seconds_left: null}),
      downloadItem(sha1Of(7), 'later.mp3', {active: false, position: 2, completed: 0, percent: 0, live_bps: 0, seconds_left: null}),
    ];
    status.downloads.wanted = [];
    status.downloads.completed = [
      {id: 'c1', content_id: 'X:1', name: 'old.flac', path: '/srv/marlix/downloads/old.flac', size: 10, completed_unix: 1700000000},
      {id: 'c2', content_id: 'Y:1', name: 'lost.flac', path: '', size: 20, completed_unix: 1600000000},
    ];
    return status;
  }
  const row = (page, name) => page.locator('.transfer-row', {hasText: name});

  test('a download below one piece shows its bytes, a tenth of a percent and its time left; others read unknown', async () => {
    await onPage({status: progressStatus()}, async (run) => {
      const {page, backend} = run;
      await openView(page, backend, 'downloads');
      const slow = row(page, 'slow.mp3');
      await slow.waitFor();
      assert.match(await slow.locator('.transfer-meta').textContent(), /^10\.0 KiB \/ 1\.61 MiB0\.6%10\.0 KiB\/s/);
      assert.equal(await slow.locator('.time-left').textContent(), '2m 44s left');
      assert.equal(await row(page, 'held.mp3').locator('.time-left').textContent(), '—');
      assert.equal(await row(page, 'later.mp3').locator('.time-left').textContent(), '—');

      // The next poll brings more bytes and a new estimate; a stalled download reads unknown.
      Object.assign(backend.status.downloads.items[0], {completed: 20480, percent: 20480 * 100 / 1688207, seconds_left: 3725});
      await page.waitForFunction(() => document.querySelector('.active-row .time-left')?.textContent === '1h 2m left');
      assert.match(await slow.textContent(), /20\.0 KiB \/ 1\.61 MiB1\.2%/);
      Object.assign(backend.status.downloads.items[0], {live_bps: 0, seconds_left: null});
      await page.waitForFunction(() => document.querySelector('.active-row .time-left')?.textContent === '—');
      assert.doesNotMatch(await page.locator('#download-list').textContent(), /NaN|undefined/);
      run.assertNoProblems();
    });
  });

  test('a finished file opens and shows in its folder by its history ID; one without a location cannot', async () => {
    await onPage({status: progressStatus()}, async (run) => {
      const {page, backend} = run;
      await openView(page, backend, 'downloads');
      const old = row(page, 'old.flac');
      await old.waitFor();
      assert.equal(await old.locator('.transfer-path').textContent(), '/srv/marlix/downloads/old.flac');
      await old.locator('button', {hasText: 'Open'}).click();
      await until(() => backend.openedFiles?.length === 1, {message: 'the file opened'});
      await old.locator('button', {hasText: 'Show in folder'}).click();
      await until(() => backend.shownFolders?.length === 1, {message: 'the folder shown'});
      assert.deepEqual(backend.callsOf('OpenCompletedDownload').map((call) => call.args), [['c1']]);
      assert.deepEqual(backend.callsOf('ShowCompletedDownloadInFolder').map((call) => call.args), [['c1']]);
      assert.deepEqual(backend.openedFiles, ['/srv/marlix/downloads/old.flac']);
      assert.deepEqual(backend.shownFolders, ['/srv/marlix/downloads']);

      const lost = row(page, 'lost.flac');
      assert.equal(await lost.locator('button', {hasText: 'Open'}).isDisabled(), true);
      assert.equal(await lost.locator('button', {hasText: 'Show in folder'}).isDisabled(), true);
      assert.equal(await lost.locator('.transfer-path').textContent(), 'Location unknown');

      // The core's refusal is shown, and nothing opens.
      backend.missingFiles = new Set(['/srv/marlix/downloads/old.flac']);
      await old.locator('button', {hasText: 'Open'}).click();
      await waitForToast(page, '/srv/marlix/downloads/old.flac: the file is no longer there');
      assert.equal(backend.openedFiles.length, 1);
      run.assertNoProblems();
    });
  });
});

describe('uploads', () => {
  const session = (extra) => ({
    id: 0, name: 'song.mp3', sha1: SHA1_A, size: 1000, peer: '203.0.113.1:6346', client: 'LimeWire/5.5',
    status: 'active', started_unix: 1700000000, updated_unix: 1700000100, completed_unix: 0, requests: 2,
    sent_bytes: 100, speed_bps: 1024, completed_bytes: 100, ranges: [], current_ranges: [], ...extra,
  });

  test('uploads group per file, priorities change, and history entries are removed', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      backend.status.shared.active_uploads = 1;
      backend.status.shared.sessions = [
        session({id: 1, ranges: [{start: 0, end: 99}]}),
        session({id: 2, peer: '203.0.113.2:6346', client: 'Marlix/1.0', ranges: [{start: 100, end: 199}],
          current_ranges: [{start: 200, end: 299}], updated_unix: 1700000200}),
        session({id: 3, name: 'album.zip', sha1: sha1Of(5), size: 5000, status: 'completed', completed_unix: 1700000300}),
        session({id: 4, name: 'album.zip', sha1: sha1Of(5), size: 5000, status: 'completed', completed_unix: 1700000400}),
        session({id: 5, name: 'album.zip', sha1: sha1Of(5), size: 5000, status: 'completed', completed_unix: 1700000500,
          started_unix: 0, partial: true}),
        session({id: 6, name: 'solo.txt', sha1: sha1Of(6), size: 10, status: 'completed', completed_unix: 1600000000}),
      ];
      await openView(page, backend, 'uploads');
      const group = page.locator('#upload-list .upload-row');
      await group.waitFor();
      assert.equal(await group.count(), 1, 'two sessions of one file are one row');
      assert.match(await group.textContent(), /song\.mp3.*Uploading.*2 endpoints · 2 clients.*200 B sent · 200 B unique \/ 1000 B/);
      await group.locator('.expand-button').click();
      await page.waitForSelector('#upload-list .transfer-detail');
      const lines = await page.locator('#upload-list .range-line').allTextContents();
      assert.deepEqual(lines, ['Covered: 100-199 · In flight: 200-299', 'Covered: 0-99']);

      await group.locator('.priority-button').click();
      await page.click('.priority-menu button:has-text("High")');
      await until(() => backend.callsOf('SetUploadPriority').length === 1, {message: 'priority set'});
      assert.deepEqual(backend.callsOf('SetUploadPriority')[0].args, [SHA1_A, 1000, 'high']);

      const history = page.locator('#completed-upload-list .history-row:not(.history-head)');
      await until(async () => (await history.count()) === 2, {message: 'two history groups'});
      assert.match(await history.first().textContent(), /album\.zip.*4\.88 KiB.*300 B.*3 transfers/);
      await history.first().locator('input[type="checkbox"]').check();
      await page.click('#remove-selected-uploads');
      await waitForToast(page, '3 completed upload transfers removed from history.');
      assert.deepEqual([...backend.callsOf('RemoveCompletedUploads')[0].args[0]].sort(), [3, 4, 5]);
      await until(async () => (await history.count()) === 1, {message: 'one history group left'});

      assert.equal(await page.isHidden('#confirm-dialog'), true, 'removing the ticked entries asks nothing');
      await page.click('#clear-completed-uploads');
      const cleared = await answerConfirmation(page);
      await waitForToast(page, '1 completed upload transfer removed from history.');
      assert.deepEqual(cleared, {
        question: 'Remove all 1 completed transfer across 1 file?\n\nThis only clears local history. It does not change any shared files.',
        action: 'Clear history', keep: 'Keep', focused: 'confirm-keep',
      });
      await page.waitForFunction(() => document.getElementById('completed-upload-list').textContent.includes('No completed uploads in history'));
      assert.equal(await page.isDisabled('#clear-completed-uploads'), true);
      run.assertNoProblems();
    });
  });
});
