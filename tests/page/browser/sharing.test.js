// The Shared view in chromium against the scripted bridge: its word on whether the node
// answers searches (shared files that no search can get an answer for are not called
// searchable; the view says why and what to do, and says "Sharing" again once it can answer),
// and adding a folder by its path where the folder picker cannot open.
'use strict';

const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {describe, test} = require('node:test');
const {browserSession, openView, waitForToast} = require('./harness.js');

const onPage = browserSession();

// The core's words (kNotAnsweringDescription of src/sharing/engine.h).
const NOT_ANSWERING =
  'Not answering searches: this node does not know its own address yet (no peer has reported it, and no ' +
  'network interface holds a public one), so an answer could not say where to download from. It learns the ' +
  'address from the first peer it connects to: open the Network view and add an ultrapeer if none connects.';
const SHARING = '3 files are indexed, searchable and available through the Gnutella HTTP transfer route.';

const descriptionClasses = (page) =>
  page.evaluate(() => [...document.getElementById('shared-description').classList].sort());

describe('answering searches', () => {
  test('files no search can get an answer for are shown as not answered, with why and what to do', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      Object.assign(backend.status.shared, {status: 'Not answering searches', description: NOT_ANSWERING, answering: false});
      await openView(page, backend, 'shared');
      await page.waitForFunction(
        () => document.getElementById('shared-card-engine').textContent === 'Not answering searches');
      assert.equal(await page.textContent('#shared-description'), NOT_ANSWERING);
      assert.deepEqual(await descriptionClasses(page), ['help', 'notice', 'warning']);

      // A peer told the node its address: the files are answered again.
      Object.assign(backend.status.shared, {status: 'Sharing', description: SHARING, answering: true});
      await page.waitForFunction(() => document.getElementById('shared-card-engine').textContent === 'Sharing');
      assert.equal(await page.textContent('#shared-description'), SHARING);
      assert.deepEqual(await descriptionClasses(page), ['help']);
      run.assertNoProblems();
    });
  });
});

describe('adding a folder without a window', () => {
  test('a failed picker offers the path field; refused paths are named at the field and kept, a folder is shared', async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'marlix-share-'));
    const music = path.join(root, 'music');
    fs.mkdirSync(music);
    fs.writeFileSync(path.join(root, 'song.mp3'), 'x');
    try {
      await onPage({}, async (run) => {
        const {page, backend} = run;
        backend.pickFolder = new Error('folder picker is unavailable: no window');
        await openView(page, backend, 'shared');
        assert.equal(await page.isHidden('#shared-folder-path-form'), true, 'no path field before the picker failed');
        await page.click('#add-shared-folder');
        await page.waitForSelector('#shared-folder-path', {state: 'visible'});
        assert.equal(await page.evaluate(() => document.activeElement.id), 'shared-folder-path');
        assert.match(await page.textContent('#shared-folder-path-note'), /folder picker is unavailable: no window/);

        const refused = [
          ['', 'Type the folder\'s full path first.'],
          ['music', 'folder path must be absolute: "music"'],
          ['~/music', 'folder path must be absolute: "~/music"'],
          [path.join(root, 'none'), `no such folder: ${JSON.stringify(path.join(root, 'none'))}`],
          [path.join(root, 'song.mp3'), `not a folder: ${JSON.stringify(path.join(root, 'song.mp3'))}`],
        ];
        for (const [typed, reason] of refused) {
          await page.fill('#shared-folder-path', typed);
          await page.click('#shared-folder-path-add');
          await page.waitForFunction((want) => document.getElementById('shared-folder-path-error').textContent === want, reason);
          assert.equal(await page.inputValue('#shared-folder-path'), typed, 'the refused text stays to be corrected');
          assert.equal(await page.getAttribute('#shared-folder-path', 'aria-invalid'), 'true');
        }
        assert.deepEqual(backend.loadSettings().shared_folders, [], 'nothing refused was saved');
        assert.equal(backend.callsOf('AddSharedFolder').length, refused.length - 1, 'a blank field is not sent');

        // Typing clears the reason; the path is sent as typed and kept in the clean form.
        await page.fill('#shared-folder-path', ` ${music}/ `);
        assert.equal(await page.isHidden('#shared-folder-path-error'), true);
        await page.press('#shared-folder-path', 'Enter');
        await waitForToast(page, 'Shared folder updated and library rescanned.');
        await page.waitForSelector('#shared-folder-path-form', {state: 'hidden'});
        assert.deepEqual(backend.callsOf('AddSharedFolder').at(-1).args, [` ${music}/ `]);
        assert.deepEqual(backend.readSettingsFile().shared_folders, [music]);
        await page.locator('.folder-card', {hasText: music}).waitFor();

        // Once the picker failed, Add folder goes to the field at once.
        const pickerCalls = backend.callsOf('ChooseSharedFolder').length;
        await page.click('#add-shared-folder');
        await page.waitForSelector('#shared-folder-path', {state: 'visible'});
        assert.equal(backend.callsOf('ChooseSharedFolder').length, pickerCalls);
        await page.click('#shared-folder-path-cancel');
        await page.waitForSelector('#shared-folder-path-form', {state: 'hidden'});
        run.assertNoProblems();
      });
    } finally {
      fs.rmSync(root, {recursive: true, force: true});
    }
  });
});
