#!/usr/bin/env node
// The page's benchmark: the page (web/) in Debian's headless chromium against the scripted back
// end of its browser tests (tests/page/), each figure beside a reference taken in the same run:
//   - first paint of the page, against a page of one line of text from a server of the same kind;
//   - one status poll at 200 peers and 100 downloads as the browser sees it (the network view,
//     which shows the peer rows; the downloads move on between polls): the request's time and
//     the answer's bytes, whole (a page that holds no revision) and as a delta, and the page's
//     whole poll (request, merge, every view fed); the reference is the round trip of the
//     smallest call (GetClipboardText);
//   - frame times (requestAnimationFrame deltas) while the Search view's table of 5,000 results
//     scrolls from top to bottom in 300 equal steps, one a frame, against an idle frame loop on the
//     same page and a plain table holding all 5,000 rows of the same height scrolled alike.
// Times are medians of several runs, in ms. The server time of the real desktop's poll is the
// C++ benchmark status_poll_bench. Prints the figures; MARLIX_PAGE_BENCH_JSON=<file> also
// writes them as JSON, MARLIX_PAGE_BENCH_VERBOSE=1 prints each part's figures as it ends.
// Without chromium or playwright-core it says why and exits 0.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const pageTests = path.resolve(__dirname, '..', '..', 'tests', 'page');
const {CHROMIUM_PATH, launchChromium} = require(path.join(pageTests, 'chromium.js'));

function skip(reason) {
  console.log(`page benchmark skipped: ${reason}`);
  process.exit(0);
}

if (!fs.existsSync(CHROMIUM_PATH)) skip(`${CHROMIUM_PATH} not found (scripts/install-page-deps installs it)`);
let chromium;
try {
  ({chromium} = require(require.resolve('playwright-core', {paths: [pageTests]})));
} catch (err) {
  skip('playwright-core not installed in tests/page (scripts/install-page-deps runs npm ci)');
}
const {openPage} = require(path.join(pageTests, 'browser', 'harness.js'));
const {downloadItem, peer, sampleStatus, searchResults, sha1Of} = require(path.join(pageTests, 'fixtures.js'));

const PEERS = 200;
const DOWNLOADS = 100;
const RESULTS = 5000;
const PAINT_RUNS = 7;
const POLL_RUNS = 25;
const FRAME_MS = 1000 / 60;
const SCROLL_FRAMES = 300;
const IDLE_FRAMES = 180;
const VIEWPORT = {width: 1280, height: 820};

// ---- Figures ---------------------------------------------------------------------------------

function quantile(sorted, q) {
  if (sorted.length === 0) return 0;
  const at = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[at];
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return 0;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Frame deltas as the figures read them: median, p95, max, frames over one 60 Hz interval
// (16.7 ms) and frames that took the time of two or more (dropped frames).
function frameFigures(deltas) {
  const sorted = [...deltas].sort((a, b) => a - b);
  return {
    frames: deltas.length,
    median_ms: median(deltas),
    p95_ms: quantile(sorted, 0.95),
    max_ms: sorted.at(-1) || 0,
    over_16_7ms: deltas.filter((d) => d > 16.7).length,
    dropped: deltas.filter((d) => d > 1.5 * FRAME_MS).length,
  };
}

const ms = (value) => `${value.toFixed(value < 10 ? 2 : 1)} ms`;
const ratio = (value, reference) => (reference > 0 ? `${(value / reference).toFixed(2)}x` : 'n/a');

// ---- Fixtures --------------------------------------------------------------------------------

// The status of a busy node: 200 peers and 100 downloads, 20 of them active.
function busyStatus() {
  const status = sampleStatus();
  status.network.peers = Array.from({length: PEERS}, (_, i) => peer(
    i % 4 === 0 ? `[2001:db8::${(i + 1).toString(16)}]:6346` : `198.51.${Math.floor(i / 200)}.${(i % 200) + 1}:${6346 + (i % 7)}`,
    {
      connected_seconds: 60 + 17 * i, rtt_millis: 20 + (i % 180), proven: i % 5 !== 0,
      client: i % 3 === 0 ? 'LimeWire/5.5.16' : 'gtk-gnutella/1.2.2', vendor: i % 3 === 0 ? 'LIME' : 'GTKG',
      direction: i % 3 === 0 ? 'in' : 'out', address_family: i % 4 === 0 ? 'ipv6' : 'ipv4',
    }));
  Object.assign(status.network, {connected_peers: PEERS, proven_peers: PEERS * 4 / 5, known_peers: 4000});
  const size = 734003200;
  status.downloads.items = Array.from({length: DOWNLOADS}, (_, i) => downloadItem(sha1Of(i),
    `Artist ${i % 37} - Live at the Hall, disc ${(i % 3) + 1} (${String(i).padStart(3, '0')}).flac`, {
      content_id: `${sha1Of(i)}:${size}`, position: i + 1, active: i < 20, paused: i >= 90, size,
      completed: i * 7340032, percent: (i * 7340032 * 100) / size, sources: 1 + (i % 12),
      active_sources: i < 20 ? 1 + (i % 4) : 0, live_bps: i < 20 ? 262144 + i : 0, priority: i % 10 ? 'normal' : 'high',
    }));
  Object.assign(status.downloads, {queued: DOWNLOADS, active_downloads: 20, paused: 10});
  return status;
}

// One second on for every download of the scripted status.
function progressDownloads(status) {
  for (const item of status.downloads.items) {
    item.completed = (item.completed + 262144) % item.size;
    item.percent = (item.completed * 100) / item.size;
  }
}

// A server of the same kind as the page's test server, for the reference pages.
function startReferenceServer(pages) {
  const server = http.createServer((req, res) => {
    const body = pages[new URL(req.url, 'http://127.0.0.1').pathname];
    res.writeHead(body ? 200 : 404, {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'});
    res.end(body || 'not found');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    pages,
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => {
      server.closeAllConnections();
      server.close(() => done());
    }),
  })));
}

const ONE_LINE_PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>one line</title></head>' +
  '<body><p>Marlix</p></body></html>';

// All 5,000 rows in the document, as high as the page's rows, in a scroll area as large as the
// page's workspace.
function plainTablePage(names, rowHeight, area) {
  const rows = names.map((name, i) => `<tr><td>${name}</td><td>Audio</td><td>1.0 MB</td><td>${1 + (i % 5)}</td>` +
    `<td>${sha1Of(i)}</td></tr>`).join('');
  return '<!doctype html><html><head><meta charset="utf-8"><style>' +
    'body{margin:0;font:13px sans-serif}' +
    `#area{position:absolute;left:${area.left}px;top:${area.top}px;width:${area.width}px;height:${area.height}px;overflow:auto}` +
    `table{width:100%;border-collapse:collapse}td{height:${rowHeight}px;padding:0 8px;box-sizing:border-box;` +
    'white-space:nowrap;border-bottom:1px solid #ccc}' +
    `</style></head><body><div id="area"><table><tbody>${rows}</tbody></table></div></body></html>`;
}

// ---- Measurements in the page ----------------------------------------------------------------

// Paint entries of a freshly loaded page, in ms from the start of the navigation.
async function paintTimes(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const read = () => {
      const entries = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
      if (entries['first-contentful-paint'] !== undefined) {
        resolve({first_paint: entries['first-paint'] ?? entries['first-contentful-paint'], first_contentful_paint: entries['first-contentful-paint']});
        return true;
      }
      return false;
    };
    if (read()) return;
    new PerformanceObserver(() => read()).observe({type: 'paint', buffered: true});
  }));
}

// The step that scrolls an area from top to bottom in SCROLL_FRAMES frames.
function scrollStep(scrollHeight, clientHeight) {
  return Math.ceil((scrollHeight - clientHeight) / SCROLL_FRAMES);
}

// Scrolls `selector` from top to bottom by `step` px per frame (or idles `idleFrames` frames)
// and answers the rAF deltas.
function frameDeltas(page, {selector = null, step = 0, idleFrames = 0}) {
  return page.evaluate(({selector, step, idleFrames}) => new Promise((resolve) => {
    const area = selector ? document.querySelector(selector) : null;
    if (area) area.scrollTop = 0;
    const deltas = [];
    let last = null;
    let warmup = 10;
    const frame = (now) => {
      if (warmup > 0) {
        warmup--;
        last = now;
        requestAnimationFrame(frame);
        return;
      }
      deltas.push(now - last);
      last = now;
      if (area) {
        if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) {
          resolve(deltas);
          return;
        }
        area.scrollTop += step;
      } else if (deltas.length >= idleFrames) {
        resolve(deltas);
        return;
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }), {selector, step, idleFrames});
}

// ---- The three benchmarks --------------------------------------------------------------------

async function measureFirstPaint(browser, reference) {
  const marlix = [];
  const plain = [];
  const firstStatus = [];
  for (let i = 0; i < PAINT_RUNS; i++) {
    // Alternate, so that load that comes and goes falls on both alike.
    const run = await openPage(browser, {status: busyStatus()});
    try {
      marlix.push(await paintTimes(run.page));
      firstStatus.push(await run.page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null &&
        performance.now(), null, {polling: 'raf'}).then((handle) => handle.jsonValue()));
      run.assertNoProblems();
    } finally {
      await run.close();
    }
    const context = await browser.newContext({viewport: VIEWPORT});
    try {
      const page = await context.newPage();
      await page.goto(`${reference.url}/one-line`);
      plain.push(await paintTimes(page));
    } finally {
      await context.close();
    }
  }
  return {
    first_paint_ms: median(marlix.map((p) => p.first_paint)),
    first_contentful_paint_ms: median(marlix.map((p) => p.first_contentful_paint)),
    first_status_shown_ms: median(firstStatus),
    reference_first_contentful_paint_ms: median(plain.map((p) => p.first_contentful_paint)),
  };
}

// One call as the bridge posts it, timed in the page: the request (until the whole body is in)
// and the answer's bytes.
function timedCall(page, method, args) {
  return page.evaluate(async ({method, args}) => {
    const t0 = performance.now();
    const response = await fetch('/api/call', {
      method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({method, args}),
      credentials: 'same-origin', cache: 'no-store',
    });
    const text = await response.text();
    const t1 = performance.now();
    const answer = JSON.parse(text);
    const t2 = performance.now();
    return {request_ms: t1 - t0, parse_ms: t2 - t1, bytes: new TextEncoder().encode(text).length,
      revision: answer.result?.revision ?? 0, full: answer.result?.full === true};
  }, {method, args});
}

async function measureStatusPoll(browser) {
  const run = await openPage(browser, {status: busyStatus()});
  try {
    const {page, backend} = run;
    await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
    await page.click('.nav-button[data-view="network"]');
    await page.waitForFunction(() => document.querySelectorAll('#peers-table tbody tr').length >= 200);
    // The page's own polls stop: the benchmark polls alone.
    await page.evaluate(() => {
      marlixPage.desktop.useDesktop(null);
    });
    const full = [];
    const delta = [];
    const reference = [];
    const pagePoll = [];
    let last = null;
    for (let i = 0; i < POLL_RUNS; i++) {
      progressDownloads(backend.status);
      full.push(await timedCall(page, 'GetStatusDelta', [0]));
      progressDownloads(backend.status);
      last = await timedCall(page, 'GetStatusDelta', [backend.revision]);
      if (last.full) throw new Error('the delta poll was answered whole');
      delta.push(last);
      reference.push(await timedCall(page, 'GetClipboardText', []));
      // The page's whole poll of a delta: request, merge and every view fed.
      progressDownloads(backend.status);
      pagePoll.push(await page.evaluate(async (revision) => {
        marlixPage.desktop.useDesktop(window.go.main.DesktopApp);
        marlixPage.status.adoptRevision(revision);
        const t0 = performance.now();
        await marlixPage.status.pollStatus();
        const t1 = performance.now();
        marlixPage.desktop.useDesktop(null);
        return t1 - t0;
      }, backend.revision));
    }
    run.assertNoProblems();
    return {
      full_request_ms: median(full.map((r) => r.request_ms)),
      full_parse_ms: median(full.map((r) => r.parse_ms)),
      full_bytes: full.at(-1).bytes,
      delta_request_ms: median(delta.map((r) => r.request_ms)),
      delta_parse_ms: median(delta.map((r) => r.parse_ms)),
      delta_bytes: last.bytes,
      page_poll_ms: median(pagePoll),
      reference_call_ms: median(reference.map((r) => r.request_ms)),
      reference_bytes: reference.at(-1).bytes,
    };
  } finally {
    await run.close();
  }
}

async function measureScroll(browser, reference) {
  // The search's polls keep the bridge's pace: its automatic second round runs on, finding
  // nothing, while the table scrolls.
  const run = await openPage(browser, {status: busyStatus(), settings: {search_batch_size: RESULTS}});
  try {
    const {page, backend} = run;
    await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null && marlixPage.searchState.state.searchBatchSize === 5000);
    await page.fill('#search-input', 'live at the hall');
    await page.click('#search-button');
    const deadline = Date.now() + 10000;
    while (!backend.startedSearches('StartSearch')[0]) {
      if (Date.now() > deadline) throw new Error('the search did not start');
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    const task = backend.startedSearches('StartSearch')[0];
    const results = searchResults(RESULTS, 'live at the hall');
    backend.completeSearch(task.id, {report: {results, sent_peers: 32, raw_results: RESULTS * 2}});
    await page.waitForFunction((count) => document.getElementById('result-summary').textContent.includes(`${count} results`) &&
      document.querySelectorAll('#results-table tr.result-row').length > 0 && marlixPage.searchState.activeTab().virtualRowHeight > 0, RESULTS);
    const layout = await page.evaluate(() => {
      const area = document.getElementById('workspace').getBoundingClientRect();
      return {
        rowHeight: marlixPage.searchState.activeTab().virtualRowHeight,
        area: {left: area.left, top: area.top, width: area.width, height: area.height},
        scrollHeight: document.getElementById('workspace').scrollHeight,
        clientHeight: document.getElementById('workspace').clientHeight,
        rowsInDocument: document.querySelectorAll('#results-table tr.result-row').length,
      };
    });
    const idle = await frameDeltas(page, {idleFrames: IDLE_FRAMES});
    const step = scrollStep(layout.scrollHeight, layout.clientHeight);
    const scrolled = await frameDeltas(page, {selector: '#workspace', step});
    const rowsAfter = await page.evaluate(() => document.querySelectorAll('#results-table tr.result-row').length);
    run.assertNoProblems();

    const names = results.map((result) => result.name);
    reference.pages['/plain-table'] = plainTablePage(names, layout.rowHeight, layout.area);
    const context = await browser.newContext({viewport: VIEWPORT});
    let plain;
    try {
      const plainPage = await context.newPage();
      await plainPage.goto(`${reference.url}/plain-table`);
      await plainPage.waitForFunction(() => document.querySelectorAll('tr').length === 5000);
      const size = await plainPage.evaluate(() => [document.getElementById('area').scrollHeight, document.getElementById('area').clientHeight]);
      plain = await frameDeltas(plainPage, {selector: '#area', step: scrollStep(...size)});
    } finally {
      await context.close();
    }
    return {
      row_height_px: layout.rowHeight,
      scroll_height_px: layout.scrollHeight,
      rows_in_document: Math.max(layout.rowsInDocument, rowsAfter),
      step_px: step,
      results: frameFigures(scrolled),
      idle: frameFigures(idle),
      plain_table: frameFigures(plain),
    };
  } finally {
    await run.close();
  }
}

// ---- Report ----------------------------------------------------------------------------------

function frameLine(label, f) {
  return `  ${label.padEnd(30)} ${String(f.frames).padStart(5)} frames  median ${ms(f.median_ms).padStart(9)}` +
    `  p95 ${ms(f.p95_ms).padStart(9)}  max ${ms(f.max_ms).padStart(9)}  >16.7 ms ${String(f.over_16_7ms).padStart(4)}` +
    `  dropped ${String(f.dropped).padStart(4)}`;
}

function printFigures(figures) {
  const {paint, poll, scroll} = figures;
  const lines = [
    `== page benchmark (headless chromium ${figures.chromium}, scripted back end; medians)`,
    'first paint (fresh context, medians of ' + PAINT_RUNS + ' loads)',
    `  first paint                    ${ms(paint.first_paint_ms)}`,
    `  first contentful paint         ${ms(paint.first_contentful_paint_ms)}  ` +
      `(one-line page: ${ms(paint.reference_first_contentful_paint_ms)}, ratio ${ratio(paint.first_contentful_paint_ms, paint.reference_first_contentful_paint_ms)})`,
    `  first status shown             ${ms(paint.first_status_shown_ms)}`,
    `status poll at ${PEERS} peers and ${DOWNLOADS} downloads, network view (medians of ${POLL_RUNS})`,
    `  whole answer                   ${ms(poll.full_request_ms)}  ${poll.full_bytes} bytes  parse ${ms(poll.full_parse_ms)}  ` +
      `(ratio ${ratio(poll.full_request_ms, poll.reference_call_ms)})`,
    `  delta answer                   ${ms(poll.delta_request_ms)}  ${poll.delta_bytes} bytes  parse ${ms(poll.delta_parse_ms)}  ` +
      `(ratio ${ratio(poll.delta_request_ms, poll.reference_call_ms)})`,
    `  the page's whole delta poll    ${ms(poll.page_poll_ms)}  (request, merge, views fed)`,
    `  reference: smallest call       ${ms(poll.reference_call_ms)}  ${poll.reference_bytes} bytes`,
    `scrolling ${RESULTS} results, ${scroll.step_px} px a frame over ${scroll.scroll_height_px} px ` +
      `(rows of ${scroll.row_height_px} px; at most ${scroll.rows_in_document} rows in the document)`,
    frameLine('search results', scroll.results),
    frameLine('reference: idle frames', scroll.idle),
    frameLine('reference: plain 5,000-row table', scroll.plain_table),
    `  ratio of p95 frame times: results / plain table ${ratio(scroll.results.p95_ms, scroll.plain_table.p95_ms)}, ` +
      `results / idle ${ratio(scroll.results.p95_ms, scroll.idle.p95_ms)}`,
  ];
  console.log(lines.join('\n'));
}

async function main() {
  const reference = await startReferenceServer({'/one-line': ONE_LINE_PAGE});
  const browser = await launchChromium(chromium);
  try {
    const figures = {chromium: browser.version()};
    const timed = async (name, measure) => {
      const t0 = Date.now();
      const value = await measure();
      if (process.env.MARLIX_PAGE_BENCH_VERBOSE) console.error(`${name}: ${Date.now() - t0} ms ${JSON.stringify(value)}`);
      return value;
    };
    figures.paint = await timed('paint', () => measureFirstPaint(browser, reference));
    figures.poll = await timed('poll', () => measureStatusPoll(browser));
    figures.scroll = await timed('scroll', () => measureScroll(browser, reference));
    printFigures(figures);
    if (process.env.MARLIX_PAGE_BENCH_JSON) {
      fs.writeFileSync(process.env.MARLIX_PAGE_BENCH_JSON, `${JSON.stringify(figures, null, 2)}\n`);
    }
  } finally {
    await browser.close();
    await reference.close();
  }
}

main().catch((err) => {
  console.error(`page benchmark failed: ${err.stack || err}`);
  process.exit(1);
});
