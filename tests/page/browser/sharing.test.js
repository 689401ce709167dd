// The Shared view's word on whether the node answers searches, in chromium against the
// scripted bridge: shared files that no search can get an answer for are not called
// searchable; the view says why and what to do, and says "Sharing" again once it can answer.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {browserSession, openView} = require('./harness.js');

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
