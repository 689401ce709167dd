// The whole road of a file through three marlix-gui programs in the lab, each on a host of its
// own and driven through its page in Chromium as its user drives it:
//
//   A shares a file of random bytes and caps its uploads in its Uploads view, so the transfer
//     lasts long enough to be watched;
//   B finds the file with a keyword typed into its search box, downloads it with the result's
//     Download button and watches it in the Downloads view, from Downloading with its progress
//     to the completed list; the file in B's downloads folder has the shared file's SHA-1;
//   A's Uploads view shows the transfer to B, and its history the finished upload;
//   B's completed download is shared at once: C's search for the same keyword lists B among
//     the result's sources.
//
// sharing_lab makes the lab's two ultrapeers and the free hosts and runs this on a host of its
// own; every program joins the lab's network, so it never runs outside such a lab.
import {createHash, randomBytes} from 'node:crypto';
import {existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';
import {LabGui, kStepTimeout, labHosts, requireChromium, skip} from './support.mjs';

if (!process.env.MARLIX_LAB_SEEDS) skip('not inside the sharing lab (run through sharing_lab --hosts 3)');
const hosts = labHosts();
if (hosts.length < 3) skip(`sharing_lab gave ${hosts.length} free hosts, the road needs 3`);
const chromium = await requireChromium();
const gui = process.env.MARLIX_GUI;
if (!gui) skip('MARLIX_GUI is not set (run this test through ctest)');

const seeds = process.env.MARLIX_LAB_SEEDS.split('\n').filter(Boolean);
// A name with a word nothing else on the network has; fresh bytes on every run.
const keyword = 'ospreydusk';
const sharedName = `${keyword} harbour recording.bin`;
const fileSize = 2 << 20;
// 2 MiB (four chunks) at 128 KiB/s: about sixteen seconds of transfer, many status polls of
// both pages.
const uploadLimitKiB = 128;
const sha1 = (bytes) => createHash('sha1').update(bytes).digest('hex');

// A leaf's hits go out once two of its ultrapeers confirmed its address (a session counts once
// it held for 10 s); the sanitizers slow every program down. Guards against a hang, with room
// for a machine ten times slower than a loaded one.
const kReadyTimeout = kStepTimeout;
const kFindTimeout = 2 * kStepTimeout;
const kTransferTimeout = 2 * kStepTimeout;

const sharedDir = mkdtempSync(join(tmpdir(), 'marlix-road-shared-'));
const sharedBytes = randomBytes(fileSize);
writeFileSync(join(sharedDir, sharedName), sharedBytes);

const programs = {};
const pages = {};
let failedStep = '';

before(async () => {
  const settings = {A: {shared_folders: [sharedDir]}, B: {}, C: {}};
  for (const [i, name] of ['A', 'B', 'C'].entries()) {
    programs[name] = new LabGui(gui, {seeds, netns: hosts[i].netns, settings: settings[name], name: `road-${name}`});
    programs[name].address = `${hosts[i].address}:6346`;
  }
  // Side by side: a sanitized program's start and a browser's each take seconds on a loaded
  // machine.
  // All three settle before a failure is reported, so that no browser is still starting when
  // the programs are closed (it would outlive them).
  const opened = await Promise.allSettled(['A', 'B', 'C'].map(async (name) => {
    pages[name] = await programs[name].openPage(chromium);
  }));
  const failed = opened.find((o) => o.status === 'rejected');
  if (failed) throw failed.reason;
});

after(async () => {
  const failures = [];
  for (const [name, program] of Object.entries(programs)) {
    const code = await program.close();
    if (code !== 0) failures.push(`${name} did not stop cleanly (${code}):\n${program.output()}`);
  }
  rmSync(sharedDir, {recursive: true, force: true});
  assert.deepEqual(failures, []);
});

// Runs one step of the road; a step after a failed one fails at once, naming the first.
async function step(name, body) {
  if (failedStep) throw new Error(`not run: "${failedStep}" failed`);
  try {
    await body();
  } catch (err) {
    failedStep = name;
    throw err;
  }
}

// The text of a page's view, for a failure's message.
async function viewText(who, view) {
  const text = await pages[who].locator(`#view-${view}`).innerText().catch((err) => `(unreadable: ${err.message})`);
  return `--- ${who}'s ${view} view\n${text}`;
}

// Waits for `locator` (to be shown, or `state`); on time-out fails with `what` and the page's
// view text.
async function waitShown(who, view, locator, what, timeout, state = 'visible') {
  try {
    await locator.waitFor({timeout, state});
  } catch (err) {
    throw new Error(`${who}: ${what} within ${timeout} ms\n${await viewText(who, view)}`, {cause: err});
  }
}

async function search(who, text) {
  const page = pages[who];
  await page.click('.nav-button[data-view="search"]');
  await page.fill('#search-input', text);
  await page.click('#search-button');
  return page.locator('#results-table tr.result-row', {hasText: sharedName});
}

test('A shares the file and caps its uploads in its Uploads view', () => step('A shares', async () => {
  const a = programs.A;
  for (const msg of ['public IPv4 Gnutella endpoint verified by backbone peers', 'leaf QRP published']) {
    await a.waitForRecord(msg, kReadyTimeout);
  }
  const page = pages.A;
  await page.click('.nav-button[data-view="uploads"]');
  await page.fill('#upload-limit-exact', String(uploadLimitKiB));
  await page.press('#upload-limit-exact', 'Enter');
  await page.waitForFunction((text) => document.getElementById('toast').textContent === text,
    `Upload speed limit set to ${uploadLimitKiB} KiB/s.`, {timeout: kStepTimeout});
  assert.equal(await page.locator('#upload-limit-label').textContent(), `${uploadLimitKiB} KiB/s`);
  assert.equal(a.settings().upload_speed_limit_kib, uploadLimitKiB, 'the limit was saved');
}));

test('B finds the file, downloads it with progress to Completed, and A shows the upload', () => step('B downloads', async () => {
  const page = pages.B;
  const row = await search('B', keyword);
  const action = row.locator('.result-action');
  await waitShown('B', 'search', action.filter({hasText: /^Download$/}), `no result row for ${sharedName}`, kFindTimeout);
  await action.click();
  await page.waitForFunction((name) => document.getElementById('toast').textContent.startsWith(`${name} added at queue position `),
    sharedName, {timeout: kStepTimeout});
  // Queued while the download runs (A's upload limit makes it last many polls).
  await waitShown('B', 'search', action.filter({hasText: /^Queued$/}), 'the result\'s button never read Queued', kStepTimeout);
  assert.equal(await action.isDisabled(), true);

  // Downloading, part of the way: the row's state and its percentage below 100.
  await page.click('.nav-button[data-view="downloads"]');
  const running = page.locator('#download-list .transfer-row', {hasText: sharedName});
  const partWay = running.filter({has: page.locator('.state-badge', {hasText: /^Downloading$/})})
    .filter({has: page.locator('.transfer-meta span', {hasText: /^[1-9]\d?\.\d%$/})});
  await waitShown('B', 'downloads', partWay, 'the download never showed Downloading part of the way', kTransferTimeout);

  // Meanwhile A's Uploads view shows the transfer to B.
  const upload = pages.A.locator('#upload-list .transfer-row', {hasText: sharedName});
  await waitShown('A', 'uploads', upload.filter({has: pages.A.locator('.state-badge', {hasText: /^Uploading$/})}),
    'the upload to B was never shown as Uploading', kStepTimeout);
  await upload.locator('button[title="Show upload peers"]').click();
  await waitShown('A', 'uploads', upload.locator('td', {hasText: programs.B.address.split(':')[0]}),
    `the upload's peers never listed B (${programs.B.address})`, kStepTimeout);

  const completed = page.locator('#completed-download-list .transfer-row', {hasText: sharedName});
  await waitShown('B', 'downloads', completed.filter({hasText: /Completed/}), 'the download never completed', kTransferTimeout);
  await waitShown('B', 'downloads', running, 'the finished download stayed in the active list', kStepTimeout, 'detached');
  const arrived = programs.B.downloads(sharedName);
  assert.ok(existsSync(arrived), `${arrived} is missing`);
  assert.equal(sha1(readFileSync(arrived)), sha1(sharedBytes), 'the downloaded file differs from the shared one');

  // A's history keeps the finished upload.
  const history = pages.A.locator('#completed-upload-list .history-row', {hasText: sharedName});
  await waitShown('A', 'uploads', history, 'the finished upload never reached the history', kStepTimeout);
}));

test('B shares its completed download: C finds B as a source', () => step('C finds B', async () => {
  const page = pages.C;
  const row = await search('C', keyword);
  const b = programs.B.address;
  // Each source's endpoint is in the name's tooltip.
  await waitShown('C', 'search', row.locator(`td.name-cell[title*="${b}"]`), `no result listed B (${b})`, kFindTimeout);
  await row.locator('td.center-cell button').click();
  const lines = page.locator('tr.source-detail-row .source-detail-line');
  await waitShown('C', 'search', lines.filter({hasText: b}), `the source details never showed B (${b})`, kStepTimeout);
}));
