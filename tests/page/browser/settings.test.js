// The Shared and Settings views in chromium against the scripted bridge: shared folders added
// through the (scripted) folder picker and paged, and every settings card saved and read back
// after a reload.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {sha1Of} = require('../fixtures.js');
const {browserSession, nextPoll, openView, pauseClock, pollIdle, tick, until, waitForToast} = require('./harness.js');

const onPage = browserSession();

function sharedFiles(folder, count) {
  return Array.from({length: count}, (_, i) => ({
    index: i, name: `tune ${String(i).padStart(3, '0')}.mp3`, path: `${folder}/tune ${i}.mp3`, size: 1000 + i,
    sha1: sha1Of(i), metadata: i === 0 ? [{name: 'Artist', value: 'Nina'}, {name: 'Bitrate', value: '320'}] : [],
    search_hits: i % 7, uploads: i % 3,
  }));
}

describe('shared folders', () => {
  // On the paused clock an open folder's files are fetched again only when the test moves the
  // clock past the refresh period, however long the steps before take.
  test('a folder chosen in the picker is shared, paged 250 files at a time, refreshed, and can be removed', async () => {
    await onPage({beforeLoad: (page) => page.clock.install()}, async (run) => {
      const {page, backend} = run;
      backend.sharedFiles.set('/music', sharedFiles('/music', 600));
      await pauseClock(page);
      await openView(page, backend, 'shared');
      await page.locator('.folder-card', {hasText: '/srv/marlix/downloads'}).waitFor();
      assert.match(await page.locator('.folder-card').first().textContent(), /Downloads · automatic/);

      // A cancelled picker changes nothing but still says so.
      await page.click('#add-shared-folder');
      await waitForToast(page, 'Shared folder updated and library rescanned.');
      assert.equal(await page.locator('.folder-card').count(), 1);

      backend.pickFolder = '/music';
      await page.click('#add-shared-folder');
      await waitForToast(page, 'Shared folder updated and library rescanned.');
      const card = page.locator('.folder-card', {hasText: '/music'});
      await card.waitFor();
      assert.deepEqual(backend.readSettingsFile().shared_folders, ['/music']);
      assert.equal(await page.textContent('#add-shared-folder'), 'Add folder');

      await card.locator('.folder-head').click();
      await card.locator('tbody tr >> nth=249').waitFor();
      assert.deepEqual(backend.callsOf('GetSharedFolderFiles')[0].args, ['/music', 0, 250]);
      assert.equal(await card.locator('tbody tr').count(), 250);
      const more = card.locator('button', {hasText: 'Load more'});
      assert.equal(await more.textContent(), 'Load more (250 / 600)');
      assert.equal(await card.locator('tbody tr >> nth=0').locator('td >> nth=3').textContent(), 'Artist: Nina · 320');
      await more.click();
      await card.locator('button', {hasText: 'Load more (500 / 600)'}).waitFor();
      await card.locator('button', {hasText: 'Load more'}).click();
      await card.locator('tbody tr >> nth=599').waitFor();
      assert.equal(await card.locator('button', {hasText: 'Load more'}).count(), 0);
      assert.deepEqual(backend.callsOf('GetSharedFolderFiles').map((call) => call.args.slice(1)), [[0, 250], [250, 250], [500, 250]]);
      // The refresh every 30 s fetches what is shown, all of it at once. Its period runs from
      // the last render of the view's lists, which the last page's arrival may have forced
      // between two polls: one poll more covers it.
      const interval = await page.evaluate(() => marlixPage.status.STATUS_POLL_INTERVAL_MS);
      await tick(page, Math.ceil(30000 / interval) - 1);
      assert.equal(backend.callsOf('GetSharedFolderFiles').length, 3, 'no refresh within 30 s');
      await tick(page, 2);
      await until(() => backend.callsOf('GetSharedFolderFiles').length === 4, {message: 'the folder refreshed'});
      assert.deepEqual(backend.callsOf('GetSharedFolderFiles')[3].args, ['/music', 0, 600]);
      await card.locator('tbody tr >> nth=599').waitFor();
      const headers = await card.evaluate((node) => [...node.querySelectorAll('thead th')].map((th) => th.dataset.columnKey));
      assert.deepEqual(headers, ['name', 'type', 'size', 'metadata', 'search_hits', 'uploads', 'sha1']);

      await card.locator('thead button', {hasText: 'Size'}).click();
      assert.equal(await card.locator('tbody tr >> nth=0').locator('td >> nth=0').textContent(), 'tune 599.mp3');

      await page.click('#rescan-shared-files');
      await waitForToast(page, 'Shared library rescanned and QRP refreshed.');
      assert.equal(backend.rescans, 1);

      await card.locator('button', {hasText: 'Remove'}).click();
      await waitForToast(page, 'Shared folder removed and library rescanned.');
      await card.waitFor({state: 'detached'});
      assert.equal(backend.readSettingsFile().shared_folders.length, 0);
      run.assertNoProblems();
    });
  });
});

// An edit of a field stays as the user left it through the polls that come before it is saved,
// while the user is on another field or pressing Save, also when such a poll brings changed
// settings (here another setting, changed elsewhere).
// The message beside a field, and the field marked invalid.
async function fieldError(page, id, text) {
  await page.locator(`#${id}-error`).waitFor();
  assert.equal(await page.textContent(`#${id}-error`), text);
  assert.equal(await page.getAttribute(`#${id}`, 'aria-invalid'), 'true');
}

async function leaveFieldForAPoll(page, backend) {
  await page.evaluate(() => document.activeElement.blur());
  backend.updateSettings((settings) => {
    settings.peer_target = settings.peer_target % 8 + 1;
  });
  await nextPoll(page);
}

describe('settings', () => {
  test('each card saves its setting at once and shows it again after a reload', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await openView(page, backend, 'settings');
      await page.waitForFunction(() => document.getElementById('node-id').textContent !== '—');
      assert.equal(await page.getAttribute('#node-id', 'title'), 'Persistent Node ID: 0123456789ABCDEF0123456789ABCDEF');
      assert.equal(await page.inputValue('#nickname-input'), 'marlix-tester');
      assert.equal(await page.textContent('#storage-downloads-dir'), '/srv/marlix/downloads');

      await page.selectOption('#appearance-theme', 'light');
      await waitForToast(page, 'Appearance set to Light.');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');

      await page.fill('#hidden-extensions-input', 'mp3; .AVI,,  exe');
      await leaveFieldForAPoll(page, backend);
      assert.equal(await page.inputValue('#hidden-extensions-input'), 'mp3; .AVI,,  exe', 'the edit survives a poll');
      await page.click('#save-hidden-extensions');
      await waitForToast(page, 'Search result filters saved.');
      assert.deepEqual(backend.callsOf('SetHiddenExtensions')[0].args, [['.mp3', '.avi', '.exe']]);
      assert.equal(await page.inputValue('#hidden-extensions-input'), '.avi, .exe, .mp3');

      // A value out of range is told at its field with the program's text, stays there through
      // a poll, and is not saved.
      for (const size of ['99', '5001', '50']) {
        await page.fill('#search-batch-size', size);
        await page.click('#save-search-batch-size');
        await fieldError(page, 'search-batch-size', 'Search batch size must be between 100 and 5000.');
        await leaveFieldForAPoll(page, backend);
        assert.equal(await page.inputValue('#search-batch-size'), size, 'the refused value stays to be fixed');
        await fieldError(page, 'search-batch-size', 'Search batch size must be between 100 and 5000.');
      }
      assert.deepEqual(backend.callsOf('SetSearchBatchSize'), []);
      assert.equal(backend.readSettingsFile().search_batch_size, 1000);
      await page.fill('#search-batch-size', '5000');
      assert.equal(await page.locator('#search-batch-size-error').count(), 0, 'typing takes the message away');
      await leaveFieldForAPoll(page, backend);
      assert.equal(await page.inputValue('#search-batch-size'), '5000', 'the edit survives a poll');
      await page.click('#save-search-batch-size');
      await waitForToast(page, 'Search result batch size set to 5000.');
      assert.deepEqual(backend.callsOf('SetSearchBatchSize').map((call) => call.args), [[5000]]);
      assert.equal(await page.evaluate(() => marlixPage.searchState.state.searchBatchSize), 5000);

      assert.equal(await page.isDisabled('#search-monitor-enabled'), true, 'no monitor without expert mode');
      await page.check('#expert-mode-enabled');
      await waitForToast(page, 'Extra network diagnostics enabled. Network Diagnostics is now available.');
      await page.check('#search-monitor-enabled');
      await waitForToast(page, 'Search Monitor diagnostics enabled. Up to 500 recent raw queries may be retained in RAM.');

      await page.fill('#max-downloads-input', '129');
      await page.click('#save-transfer-limits');
      await fieldError(page, 'max-downloads-input', 'Maximum concurrent downloads must be between 0 (unlimited) and 128.');
      assert.deepEqual(backend.callsOf('SetTransferLimits'), []);
      // The program's own refusal is told at the field its text names, too.
      backend.failWith('SetTransferLimits', 'maximum concurrent uploads must be between 0 (unlimited) and 256');
      await page.fill('#max-downloads-input', '0');
      await page.click('#save-transfer-limits');
      await fieldError(page, 'max-uploads-input', 'Maximum concurrent uploads must be between 0 (unlimited) and 256.');
      assert.equal(await page.locator('#max-downloads-input-error').count(), 0);
      backend.failWith('SetTransferLimits', null);
      await page.fill('#max-uploads-input', '7');
      await page.fill('#max-downloads-input', '0');
      await leaveFieldForAPoll(page, backend);
      assert.equal(await page.inputValue('#max-uploads-input'), '7', 'the edit survives a poll');
      await page.click('#save-transfer-limits');
      await waitForToast(page, 'Transfer limits saved · downloads Unlimited · uploads 7.');
      assert.deepEqual(backend.callsOf('SetTransferLimits').map((call) => call.args), [[0, 0], [0, 7]],
          'the refused call, then the saved one');

      await page.uncheck('#download-complete-sound');
      await waitForToast(page, 'Download-complete sound disabled.');

      await page.fill('#nickname-input', '   ');
      await page.click('#save-nickname');
      await fieldError(page, 'nickname-input', 'Choose a nickname first.');
      assert.deepEqual(backend.callsOf('SetMarlixNickname'), []);
      await page.fill('#nickname-input', ' Nina ');
      await leaveFieldForAPoll(page, backend);
      assert.equal(await page.inputValue('#nickname-input'), ' Nina ', 'the edit survives a poll');
      await page.click('#save-nickname');
      await waitForToast(page, 'Marlix nickname saved. The Node ID stayed unchanged.');
      assert.deepEqual(backend.callsOf('SetMarlixNickname')[0].args, ['Nina']);

      await page.click('#settings-open-downloads-folder');
      await until(() => backend.openedFolders === 1, {message: 'the folder opened'});

      const saved = backend.readSettingsFile();
      assert.deepEqual({
        theme: saved.appearance_theme, hidden: saved.hidden_extensions, batch: saved.search_batch_size,
        expert: saved.expert_mode, monitor: saved.search_monitor_enabled, downloads: saved.max_concurrent_downloads,
        uploads: saved.max_concurrent_uploads, sound: saved.download_complete_sound_enabled,
      }, {
        theme: 'light', hidden: ['.avi', '.exe', '.mp3'], batch: 5000, expert: true, monitor: true, downloads: 0,
        uploads: 7, sound: false,
      });

      await page.reload();
      await openView(page, backend, 'settings');
      await page.waitForFunction(() => document.getElementById('search-batch-size').value === '5000');
      assert.equal(await page.inputValue('#appearance-theme'), 'light');
      assert.equal(await page.inputValue('#hidden-extensions-input'), '.avi, .exe, .mp3');
      assert.equal(await page.isChecked('#expert-mode-enabled'), true);
      assert.equal(await page.isChecked('#search-monitor-enabled'), true);
      assert.equal(await page.isEnabled('#search-monitor-enabled'), true);
      assert.equal(await page.inputValue('#max-downloads-input'), '0');
      assert.equal(await page.inputValue('#max-uploads-input'), '7');
      assert.equal(await page.isChecked('#download-complete-sound'), false);
      assert.equal(await page.inputValue('#nickname-input'), 'Nina');

      await page.click('#reset-hidden-extensions');
      await waitForToast(page, 'Default filters restored.');
      assert.equal(await page.inputValue('#hidden-extensions-input'), '.exe, .torrent');

      // Expert mode off takes the monitor switch's place away again.
      await page.uncheck('#expert-mode-enabled');
      await waitForToast(page, 'Extra network diagnostics disabled. Network stays on Overview; automatic protection remains active.');
      assert.equal(await page.isDisabled('#search-monitor-enabled'), true);
      run.assertNoProblems();
    });
  });

  // A poll asked for before a save is answered may bring the settings from before it (the
  // program serves the two side by side): the control keeps what the save answered, and the
  // next poll agrees with it.
  const staleSettingsCases = [
    {label: 'hidden extensions',
      save: async (page) => {
        await page.fill('#hidden-extensions-input', 'mp3');
        await page.click('#save-hidden-extensions');
      },
      toast: 'Search result filters saved.',
      shown: (page) => page.inputValue('#hidden-extensions-input'), want: '.mp3'},
    {label: 'theme',
      save: (page) => page.selectOption('#appearance-theme', 'light'),
      toast: 'Appearance set to Light.',
      shown: (page) => page.evaluate(() => `${document.documentElement.dataset.theme} ` +
        `${document.getElementById('appearance-theme').value}`),
      want: 'light light'},
    {label: 'expert mode',
      save: (page) => page.check('#expert-mode-enabled'),
      toast: 'Extra network diagnostics enabled. Network Diagnostics is now available.',
      shown: (page) => page.evaluate(() => `${document.getElementById('expert-mode-enabled').checked} ` +
        `${document.getElementById('search-monitor-enabled').disabled}`),
      want: 'true false'},
  ];
  for (const {label, save, toast, shown, want} of staleSettingsCases) {
    test(`a poll answered from the settings before a save does not undo it (${label})`, async () => {
      await onPage({beforeLoad: (page) => page.clock.install()}, async (run) => {
        const {page, backend} = run;
        await pauseClock(page);
        await openView(page, backend, 'settings');
        const interval = await page.evaluate(() => marlixPage.status.STATUS_POLL_INTERVAL_MS);
        const stale = backend.holdAnswers('GetStatusDelta');
        await page.clock.runFor(interval);
        await until(() => stale.held === 1, {message: 'a poll answered and held'});
        await save(page);
        await waitForToast(page, toast);
        assert.equal(await shown(page), want);
        stale.release();
        await pollIdle(page);
        assert.equal(await shown(page), want, 'the older settings leave the control as saved');
        await tick(page);
        assert.equal(await shown(page), want, 'the next poll brings the saved settings');
        run.assertNoProblems();
      });
    });
  }

  test('a refused save restores the control and names the reason', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      await openView(page, backend, 'settings');
      backend.failWith('SetExpertMode', 'write GUI settings: disk full');
      await page.click('#expert-mode-enabled');
      await waitForToast(page, 'write GUI settings: disk full');
      assert.equal(await page.isChecked('#expert-mode-enabled'), false);
      backend.failWith('SetAppearanceTheme', 'appearance theme must be system, dark or light');
      await page.selectOption('#appearance-theme', 'light');
      await waitForToast(page, 'appearance theme must be system, dark or light');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await page.inputValue('#appearance-theme'), 'dark');
      run.assertNoProblems();
    });
  });
});
