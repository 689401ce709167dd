// marlix-gui in the lab among marlix-node peers, used as a user uses it: a keyword typed into
// the page's search box finds the file a peer shares, its Download button queues it, and the
// download shows in the Downloads view and arrives whole. sharing_lab runs this on a lab host
// of its own once the sharing peer answers queries; the program joins the real network, so it
// never runs outside such a lab.
import {createHash} from 'node:crypto';
import {existsSync, readFileSync} from 'node:fs';
import {basename} from 'node:path';
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';
import {LabGui, kStepTimeout, requireChromium, skip} from './support.mjs';

if (!process.env.MARLIX_LAB_NAMESPACE || !process.env.MARLIX_LAB_SEED) {
  skip('not inside the sharing lab (run through sharing_lab)');
}
const chromium = await requireChromium();
const gui = process.env.MARLIX_GUI;
if (!gui) skip('MARLIX_GUI is not set (run this test through ctest)');

// The peer's file: a name with a word nothing else on the network has.
const keyword = 'kestrelwing';
const sharedPath = (process.env.MARLIX_LAB_SHARED ?? '').split('\n').find((p) => basename(p).includes(keyword));
assert.ok(sharedPath, `the lab shares no file named with "${keyword}": ${process.env.MARLIX_LAB_SHARED}`);
const sharedName = basename(sharedPath);
const sha1 = (path) => createHash('sha1').update(readFileSync(path)).digest('hex');

// The first search waits for a proven ultrapeer (a session counts once it held for 10 s), and
// the sanitizers slow the nodes down: guards against a hang, with room for a machine ten times
// slower than a loaded one.
const kFindTimeout = 2 * kStepTimeout;
const kDownloadTimeout = kStepTimeout;

let program;
let page;

before(async () => {
  // A leaf of the lab's ultrapeer alone.
  program = new LabGui(gui, {seeds: [process.env.MARLIX_LAB_SEED], name: 'gui-search'});
  page = await program.openPage(chromium);
});

after(async () => {
  const code = program ? await program.close() : 0;
  assert.equal(code, 0, `marlix-gui did not stop cleanly:\n${program?.output()}`);
});

test('a keyword typed into the search box finds the peer\'s file; Download queues it', async () => {
  assert.equal(program.settings().peer_mode, 'leaf', 'the settings were taken');

  await page.click('.nav-button[data-view="search"]');
  await page.fill('#search-input', keyword);
  await page.click('#search-button');
  const row = page.locator('#results-table tr.result-row', {hasText: sharedName});
  const action = row.locator('.result-action');
  try {
    await action.filter({hasText: /^Download$/}).waitFor({timeout: kFindTimeout});
  } catch (err) {
    const summary = await page.locator('#result-summary').textContent();
    throw new Error(`no result row for ${sharedName} (${summary}):\n${program.output()}`, {cause: err});
  }
  assert.equal(await row.locator('td.name-cell').textContent(), sharedName);

  await action.click();
  // A peer that answered directly: queued at once, not a wish that goes on looking for sources.
  await page.waitForFunction((name) => document.getElementById('toast').textContent.startsWith(`${name} added at queue position `),
    sharedName);
  // The button reads Queued, then Have it once the download is done (a megabyte in the lab may
  // take less than a poll); never Download again.
  await action.filter({hasText: /^(Queued|Have it)$/}).waitFor({timeout: kStepTimeout});
  assert.equal(await action.isDisabled(), true);

  // The download shows in the Downloads view: listed while it runs, among the completed ones
  // once it arrived (a megabyte in the lab may take less than a poll).
  await page.click('.nav-button[data-view="downloads"]');
  const listed = page.locator('#download-list .transfer-row, #completed-download-list .transfer-row',
    {hasText: sharedName});
  await listed.first().waitFor({timeout: kStepTimeout});
  await page.locator('#completed-download-list .transfer-row', {hasText: sharedName})
    .waitFor({timeout: kDownloadTimeout});
  const arrived = program.downloads(sharedName);
  assert.ok(existsSync(arrived), `${arrived} is missing`);
  assert.equal(sha1(arrived), sha1(sharedPath));
});
