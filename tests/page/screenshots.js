#!/usr/bin/env node
// Screenshots of every view of the page, in Debian's chromium against the browser tests'
// scripted back end: each view at 800x600 and 1920x1080, in the light and the dark theme, plus
// a search with results, a peer list, the in-page confirmation and the path field of Add folder.
// For looking at the page as a user meets it; nothing here asserts anything.
//
//   node tests/page/screenshots.js [output folder]     (default: build/screenshots)
'use strict';

const fs = require('fs');
const path = require('path');
const {CHROMIUM_PATH, launchChromium} = require('./chromium.js');

const SIZES = [{width: 800, height: 600}, {width: 1920, height: 1080}];
const THEMES = ['light', 'dark'];
const VIEWS = ['search', 'downloads', 'uploads', 'shared', 'stats', 'network', 'settings'];

function fail(text) {
  console.error(`screenshots: ${text}`);
  process.exit(1);
}

let chromium;
try {
  ({chromium} = require(require.resolve('playwright-core', {paths: [__dirname]})));
} catch (err) {
  fail('playwright-core is not installed in tests/page (scripts/install-page-deps runs npm ci)');
}
if (!fs.existsSync(CHROMIUM_PATH)) fail(`${CHROMIUM_PATH} not found (scripts/install-page-deps installs it)`);

// The harness reads this when it is loaded: point it at the output folder first.
const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'screenshots'));
process.env.MARLIX_PAGE_ARTIFACTS = outDir;
const {openPage, openView, screenshot, until} = require('./browser/harness.js');
const {downloadItem, peer, sampleStatus, searchResults, sha1Of, SHA1_B} = require('./fixtures.js');

// A connected node with something in every list.
function busyStatus() {
  const status = sampleStatus();
  status.network.proven_peers = 3;
  status.network.connected_peers = 3;
  status.connected_seconds = 1500;
  status.uptime_seconds = 5400;
  status.network.peers = [
    peer('203.0.113.5:6346'),
    peer('[2001:db8::1]:6346', {address_family: 'ipv6', client: 'BearShare/6.0', vendor: 'BEAR'}),
    peer('198.51.100.20:6346', {proven: false, qrp_ready: false, client: 'Shareaza/2.7.10.2', vendor: 'RAZA'}),
  ];
  status.downloads.items.push(downloadItem(SHA1_B, 'a rather long name of a concert recording.flac', {
    position: 2, active: false, completed: 0, percent: 0, sources: 1, active_sources: 0, live_bps: 0,
  }));
  status.endpoint_estimate = {available: true, nodes: 1, observed_unix: 0, age_seconds: 30, source: 'local', contributors: 1};
  return status;
}

function sharedFiles(folder, count) {
  return Array.from({length: count}, (_, i) => ({
    index: i, name: `recording ${String(i).padStart(2, '0')} of a long evening.flac`, path: `${folder}/r${i}.flac`,
    size: 31457280 + i * 1000, sha1: sha1Of(100 + i), metadata: [{name: 'Artist', value: 'Nina'}, {name: 'Bitrate', value: '900'}],
    search_hits: i % 7, uploads: i % 3,
  }));
}

async function shoot(browser, name, options, body) {
  const run = await openPage(browser, options);
  try {
    const {page, backend} = run;
    await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
    await body(page, backend);
    await screenshot(page, name);
    console.log(`${name}.png`);
  } finally {
    await run.close();
  }
}

async function main() {
  fs.mkdirSync(outDir, {recursive: true});
  const browser = await launchChromium(chromium);
  try {
    for (const size of SIZES) {
      for (const theme of THEMES) {
        const tag = `${size.width}x${size.height}-${theme}`;
        const options = () => ({
          status: busyStatus(), viewport: size, colorScheme: theme,
          settings: {appearance_theme: theme, expert_mode: true},
          // Without a window, as in a browser: the picker answers so.
          beforeLoad: (page, backend) => {
            backend.pickFolder = new Error('folder picker is unavailable: no window');
          },
        });
        for (const view of VIEWS) {
          await shoot(browser, `${tag}-${view}`, options(), (page, backend) => openView(page, backend, view));
        }
        // The tables below the fold: the peers, and a shared folder's files.
        await shoot(browser, `${tag}-network-peers`, options(), async (page, backend) => {
          await openView(page, backend, 'network');
          await page.locator('#peers-table tbody tr').first().waitFor();
          await page.evaluate(() => document.getElementById('peers-table').scrollIntoView({block: 'start'}));
        });
        await shoot(browser, `${tag}-shared-files`, options(), async (page, backend) => {
          backend.sharedFiles.set('/srv/marlix/downloads', sharedFiles('/srv/marlix/downloads', 12));
          await openView(page, backend, 'shared');
          await page.locator('.folder-card .folder-head').first().click();
          await page.locator('.folder-card tbody tr').first().waitFor();
          await page.evaluate(() => document.querySelector('.folder-card table').scrollIntoView({block: 'start'}));
        });
        await shoot(browser, `${tag}-network-diagnostics`, options(), async (page, backend) => {
          await openView(page, backend, 'network');
          await page.click('[data-network-tab="diagnostics"]');
          await until(() => backend.callsOf('SetActiveView').at(-1)?.args[0] === 'network-diagnostics',
            {message: 'diagnostics shown'});
        });
        await shoot(browser, `${tag}-search-results`, options(), async (page, backend) => {
          await page.fill('#search-input', 'night drive');
          await page.click('#search-button');
          const task = await until(() => backend.startedSearches('StartSearch')[0], {message: 'a search'});
          const results = searchResults(40, 'night drive');
          results[0].name = `night drive (extended live version, recorded ${sha1Of(7)}).mp3`;
          backend.reportSearch(task.id, {results, sent_peers: 4, raw_results: 60});
          await page.waitForFunction(() => document.querySelectorAll('#results-table tbody tr.result-row').length > 0);
        });
        await shoot(browser, `${tag}-cancel-dialog`, options(), async (page, backend) => {
          await openView(page, backend, 'downloads');
          await page.locator('.transfer-row button', {hasText: /^Cancel$/}).first().click();
          await page.waitForSelector('#confirm-dialog', {state: 'visible'});
        }).catch((err) => console.log(`${tag}-cancel-dialog: not taken (${err.message.split('\n')[0]})`));
        await shoot(browser, `${tag}-add-folder-path`, options(), async (page, backend) => {
          await openView(page, backend, 'shared');
          await page.click('#add-shared-folder');
          await page.waitForSelector('#shared-folder-path', {state: 'visible', timeout: 5000});
        }).catch((err) => console.log(`${tag}-add-folder-path: not taken (${err.message.split('\n')[0]})`));
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`screenshots in ${outDir}`);
}

main().catch((err) => fail(err.stack || String(err)));
