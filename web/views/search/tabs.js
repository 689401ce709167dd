// The Search view's tabs: starting a search and polling its rounds, the automatic second round
// and Search more, stopping, the progress bar and controls, the type chips, the summary line
// and the tab strip.
//
// Every bridge call is awaited on the page's one thread, so after each await a loop checks
// again that its tab is still open, not stopped and still polling the same bridge search.

import {call, offered} from '../../lib/desktop.js';
import {byId, el, setText} from '../../lib/dom.js';
import {formatInteger} from '../../lib/format.js';
import {paced} from '../../lib/poller.js';
import {activeView, setView} from '../../lib/shell.js';
import {errorText, showToast} from '../../lib/toast.js';
import {clamp, finiteNumber, plural, recordOrEmpty, sleep, trimmedText} from '../../lib/util.js';
import {pointerGuard} from '../../lib/widgets.js';
import {
  beginResultRound, compactCompletedSearchResults, filteredResults, invalidateSearchResultCaches,
  isExtensionOnlySearch, mergeResultItems, normalizeNetworkQuery, normalizeSHA1, resultCeiling, sha1Label,
} from './catalog.js';
import {refreshActiveSearchOwnership, renderResults, updateSortHeaders} from './results.js';
import {REPORT_COUNTERS, SEARCH_ROUND_SECONDS, activeTab, createSearchTab, state} from './state.js';
import {markWorkspaceTabRemoved, scheduleWorkspaceSave} from './workspace.js';

const SEARCH_POLL_PAUSE_MS = 180;
const SEARCH_CONTROLS_TICK_MS = 1000;
const SEARCH_MORE_COOLDOWN_MS = 5 * 60 * 1000;
const SEARCH_LIVE_RENDER_INTERVAL_MS = 500;
const SEARCH_LIVE_WORKSPACE_MAX_RESULTS = 500;
const TOO_BROAD_SEARCH = 'Search is too broad. Add a name or keyword, for example "velanto mp3" or "ubuntu iso".';

// While the user presses inside the tab strip its renders wait (see pointerGuard).
let stripPointer = {active: false};
// Paces the controls' refresh (the Search more cooldown) within the progress tick.
const controlsTick = paced(SEARCH_CONTROLS_TICK_MS);

// =============================================================================================
// Starting a search
// =============================================================================================

function selectedTypesForNewSearch() {
  const tab = activeTab();
  return new Set(tab ? tab.types : state.newSearchTypes);
}

// Starts a search's first round in the bridge and opens its tab, which becomes the active one
// unless the user chose another tab (or started another search) while it was starting.
async function startSearchTab({query, label, exactSHA = false, newest = false}) {
  const choice = ++state.tabChoice;
  const answer = recordOrEmpty(newest ?
    await call('StartNewestSearch') :
    await call('StartSearch', query));
  // The bridge names the query it sent; the page keeps no copy of the What's New text.
  if (newest) query = trimmedText(answer.query);
  if (!newest) {
    // The bridge's reading of the input wins: a magnet link becomes a SHA-1 search.
    query = trimmedText(answer.query) || query;
    const sha1 = normalizeSHA1(answer.sha1) || normalizeSHA1(query);
    if (sha1) {
      exactSHA = true;
      label = trimmedText(answer.name) || sha1Label(sha1);
    }
  }
  const id = String(answer.search_id ?? '');
  if (!id) throw new Error('The search did not start.');
  const tab = createSearchTab({id, label, query, exactSHA, newest, types: selectedTypesForNewSearch()});
  state.searchTabs.set(id, tab);
  state.tabOrder.push(id);
  if (state.tabChoice === choice) {
    state.activeSearchTabID = id;
    state.newSearchTypes = new Set(tab.types);
    const filter = byId('result-filter');
    if (filter) {
      filter.disabled = false;
      filter.value = '';
    }
  }
  renderSearchView();
  scheduleWorkspaceSave('normal', tab);
  pollSearchTab(tab, id);
  return tab;
}

// The search form: a text, a SHA-1 or a magnet link.
export async function runSearch() {
  const input = byId('search-input');
  const button = byId('search-button');
  const text = input.value.trim();
  if (!text) {
    showToast('Enter a search term or SHA-1 first.', true);
    input.focus();
    return;
  }
  const sha1 = normalizeSHA1(text);
  if (!sha1 && isExtensionOnlySearch(text, state.hiddenExtensions)) {
    showToast(TOO_BROAD_SEARCH, true);
    input.focus();
    return;
  }
  if (!offered('StartSearch')) return;
  button.disabled = true;
  try {
    await startSearchTab({query: normalizeNetworkQuery(text), label: sha1 ? sha1Label(sha1) : text, exactSHA: !!sha1});
    input.value = '';
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    updateSearchControls();
    input.focus();
  }
}

export async function runNewestSearch() {
  if (!offered('StartNewestSearch')) return;
  const chip = byId('newest-search-button');
  chip.disabled = true;
  try {
    await startSearchTab({label: 'Newest', newest: true});
    showToast('Newest search started.');
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    chip.disabled = false;
    updateSearchControls();
  }
}

// =============================================================================================
// Polling and rounds
// =============================================================================================

function searchTabUsesForegroundTransport(tab) {
  return activeView() === 'search' && state.activeSearchTabID === tab.id;
}

// One long poll of a round: deltas from the tab's revision, the foreground forms for the tab
// the user looks at, the background ones for the others.
function getSearchSnapshotForTab(tab, searchID) {
  const since = tab.backendRevision || 0;
  const foreground = () => {
    if (offered('GetSearchDelta')) return call('GetSearchDelta', searchID, since);
    if (offered('GetSearch')) return call('GetSearch', searchID);
    return Promise.reject(new Error('Search results are unavailable.'));
  };
  if (searchTabUsesForegroundTransport(tab)) return foreground();
  if (offered('GetSearchBackgroundDelta')) return call('GetSearchBackgroundDelta', searchID, since);
  if (offered('GetSearchBackground')) return call('GetSearchBackground', searchID);
  return foreground();
}

// A poll answer still belongs to the tab when it is open, not stopped and polls the same round.
function searchTabCurrent(tab, searchID) {
  return !tab.closed && !tab.stopped && tab.backendSearchID === searchID;
}

// Poll loops of tabs that run now (the page's tests wait for them to end).
let runningPolls = 0;

export function runningSearchPolls() {
  return runningPolls;
}

// Polls a tab's rounds until it is closed, complete, or polls another bridge search.
async function pollSearchTab(tab, searchID) {
  runningPolls++;
  try {
    await pollSearchRounds(tab, searchID);
  } finally {
    runningPolls--;
  }
}

async function pollSearchRounds(tab, searchID) {
  while (!tab.closed && !tab.complete && tab.backendSearchID === searchID) {
    const progressBefore = effectiveSearchProgressPercent(tab, Date.now());
    let answer;
    try {
      answer = recordOrEmpty(await getSearchSnapshotForTab(tab, searchID));
    } catch (err) {
      if (searchTabCurrent(tab, searchID)) failSearchTab(tab, errorText(err), progressBefore);
      return;
    }
    if (!searchTabCurrent(tab, searchID)) return;

    let liveSaveDue = false;
    const revision = finiteNumber(answer.revision);
    if (revision > 0) {
      tab.backendRevision = revision;
      if (revision !== tab.workspaceRevision) {
        tab.workspaceRevision = revision;
        liveSaveDue = true;
      }
    }
    if (applySearchReport(tab, recordOrEmpty(answer.report))) tab.resultsRenderDue = true;
    tab.complete = false;
    tab.stopped = false;
    tab.error = String(answer.error ?? '');

    if (answer.complete === true) {
      const next = await finishSearchRound(tab, searchID, progressBefore);
      if (!next) return;
      searchID = next;
      continue;
    }

    if (state.activeSearchTabID === tab.id) {
      updateResultSummary();
      // Only a change of the results rebuilds the rows: a long poll that timed out would
      // otherwise rebuild the shown window twice a second while the user scrolls it.
      const now = Date.now();
      if (tab.resultsRenderDue && now - tab.lastResultsRenderAtMs >= SEARCH_LIVE_RENDER_INTERVAL_MS) {
        tab.lastResultsRenderAtMs = now;
        tab.resultsRenderDue = false;
        renderResults({preserveViewport: true});
      }
    }
    renderSearchTabs();
    if (liveSaveDue && tab.results.length <= SEARCH_LIVE_WORKSPACE_MAX_RESULTS) scheduleWorkspaceSave('live', tab);
    await sleep(SEARCH_POLL_PAUSE_MS);
  }
}

// Takes a poll answer's report: its results merged into the tab, its counters added to the
// finished rounds' share. Answers whether the tab's results changed.
export function applySearchReport(tab, report, now = Date.now()) {
  const changed = mergeResultItems(tab, report.results);
  const merged = {...report, results: tab.results, result_groups: tab.results.length};
  for (const [key, base] of REPORT_COUNTERS) {
    merged[key] = finiteNumber(tab.statsBase[base]) + finiteNumber(report[key]);
  }
  tab.report = merged;
  applySearchDispatch(tab, report, now);
  return changed;
}

// What a round's report says of the way its query went out. While the search waits for an
// ultrapeer connection nothing is sent, so the progress bar stays at its start; the round's
// time runs from the moment the query goes out.
function applySearchDispatch(tab, report, now) {
  const route = String(report.sent_over ?? '');
  const sent = finiteNumber(report.sent_peers);
  tab.sentOverLinks = finiteNumber(tab.routeBase.links) + (route === 'links' ? sent : 0);
  tab.sentOverGUESS = finiteNumber(tab.routeBase.guess) + (route === 'guess' ? sent : 0);
  const freeIn = finiteNumber(report.links_free_in_seconds);
  if (freeIn > 0) tab.linksFreeAtMs = now + freeIn * 1000;
  const waiting = report.waiting_for_peers === true;
  if (waiting) {
    tab.progressStartedAtMs = 0;
    tab.progressFrozenPct = 0;
  } else if (tab.waitingForPeers && route) {
    tab.progressStartedAtMs = now;
  }
  tab.waitingForPeers = waiting;
}

// The tab's search gave up waiting for an ultrapeer connection, having sent nothing.
function searchGaveUpWaiting(tab) {
  const report = recordOrEmpty(tab.report);
  return !!tab.error && report.waiting_for_peers !== true && !report.sent_over &&
    finiteNumber(report.required_peers) > finiteNumber(report.proven_peers);
}

// "3 ultrapeers", "1 ultrapeer".
function ultrapeerCount(n) {
  return `${formatInteger(n)} ${n === 1 ? 'ultrapeer' : 'ultrapeers'}`;
}

function clockTime(ms) {
  return new Date(ms).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
}

// What the tab shown says of where its query went, in plain words, or null when there is
// nothing to add to the summary: {text, network}, `network` when the way on is the Network
// view (connecting, adding an ultrapeer).
export function searchDispatchNote(tab, now) {
  if (!tab || tab.stopped) return null;
  const report = recordOrEmpty(tab.report);
  if (!tab.complete && tab.waitingForPeers) {
    return {
      text: 'Waiting for a connection to an ultrapeer: nothing is sent until one is ready. ' +
        'Marlix keeps connecting; you can also add an ultrapeer you know in the Network view.',
      network: true,
    };
  }
  if (searchGaveUpWaiting(tab)) {
    return {
      text: 'Nothing was sent: no connection to an ultrapeer was ready in time. Open the Network ' +
        'view to see the connections or add an ultrapeer, then search again.',
      network: true,
    };
  }
  if (tab.error) return null;
  if (finiteNumber(tab.linksFreeAtMs) > 0) {
    let text = 'This text went out over your ultrapeer connections less than 30 minutes ago, ' +
      'so this search was not sent over them again';
    if (tab.sentOverGUESS > 0) {
      text += `; ${ultrapeerCount(tab.sentOverGUESS)} ${tab.sentOverGUESS === 1 ? 'was' : 'were'} ` +
        'asked directly over UDP (GUESS) instead.';
    } else if (tab.complete) {
      text += ', and no ultrapeer could be asked over UDP (GUESS) instead: nothing was sent.';
    } else {
      text += '; it is asked directly over UDP (GUESS) instead.';
    }
    const left = tab.linksFreeAtMs - now;
    text += left > 0 ?
      ` It may go out over the connections again from ${clockTime(tab.linksFreeAtMs)} ` +
        `(in ${Math.ceil(left / 60000)} min).` :
      ' It may go out over them again now: start a new search.';
    return {text, network: false};
  }
  if (tab.complete && 'sent_over' in report && finiteNumber(report.sent_peers) === 0) {
    return {
      text: 'Nothing was sent: no ultrapeer could be asked, over the connections or over UDP ' +
        '(GUESS). Open the Network view to see the connections or add an ultrapeer.',
      network: true,
    };
  }
  return null;
}

// Why Search more waits, while it does.
export function searchMoreCooldownNote(tab, now) {
  const remaining = tab ? searchMoreCooldownRemainingMs(tab, now) : 0;
  if (remaining <= 0) return '';
  const clock = formatSearchMoreCooldown(remaining).replace(/^Search more \((.*)\)$/, '$1');
  return `Search more asks further ultrapeers directly over UDP (GUESS). It opens again in ${clock}: ` +
    'a search may ask for more once every 5 minutes, so that the network is not asked the same ' +
    'thing over and over.';
}

function updateSearchNote() {
  const note = byId('search-note');
  const more = byId('search-more-note');
  const tab = activeTab();
  const now = Date.now();
  if (note) {
    const shown = searchDispatchNote(tab, now);
    note.hidden = !shown;
    setText('search-note-text', shown ? shown.text : '');
    const network = byId('search-note-network');
    if (network) network.hidden = !shown || !shown.network;
  }
  if (more) {
    const text = searchMoreCooldownNote(tab, now);
    more.hidden = !text;
    more.textContent = text;
  }
}

// A round came back complete: its task is closed, and a normal search goes on with its
// automatic second round. Answers the bridge ID to poll next, or "" when polling ends.
async function finishSearchRound(tab, searchID, progressBefore) {
  tab.roundStartedAtMs = 0;
  if (offered('CloseSearch')) {
    try {
      await call('CloseSearch', searchID);
      if (tab.backendSearchID === searchID) {
        tab.backendSearchID = '';
        tab.backendClosed = true;
      }
    } catch (err) {
      // The task ends with the round anyway.
    }
  }
  if (tab.closed || tab.stopped) return '';

  if (!tab.error && !tab.newest && tab.autoExpandPending && tab.roundNumber === 1 && offered('StartSearchMore')) {
    tab.autoExpandPending = false;
    let answer;
    try {
      answer = recordOrEmpty(await call('StartSearchMore', tab.query));
    } catch (err) {
      if (tab.closed || tab.stopped) return '';
      completeSearchTab(tab, {frozen: 100, cooldown: false});
      renderSearchTab(tab);
      showToast(`Search complete, but automatic expansion could not start: ${errorText(err)}`, true);
      scheduleWorkspaceSave('immediate', tab);
      return '';
    }
    const nextID = String(answer.search_id ?? '');
    if (tab.closed || tab.stopped) {
      closeBridgeSearchQuietly(nextID);
      return '';
    }
    tab.autoExpanded = true;
    tab.keepResultLimitForNextRound = true;
    beginAdditionalSearchRound(tab, nextID, true);
    renderSearchTab(tab);
    scheduleWorkspaceSave('normal', tab);
    return nextID;
  }

  completeSearchTab(tab, {frozen: tab.error ? progressBefore : 100, cooldown: true});
  renderSearchTab(tab);
  if (!tab.error) showToast(`Search complete: ${plural(filteredResults(tab).length, 'result')}.`);
  scheduleWorkspaceSave('immediate', tab);
  return '';
}

function closeBridgeSearchQuietly(searchID) {
  if (!searchID || !offered('CloseSearch')) return;
  call('CloseSearch', searchID).catch(() => {});
}

// The tab stops searching: complete, its results cut to its ceiling, the progress frozen, and
// after a second or later round of a normal search, Search more waits.
function completeSearchTab(tab, {frozen, cooldown}) {
  tab.complete = true;
  tab.roundStartedAtMs = 0;
  tab.autoExpandPending = false;
  tab.progressFrozenPct = frozen;
  if (cooldown) startSearchMoreCooldown(tab);
  compactCompletedSearchResults(tab);
}

function startSearchMoreCooldown(tab) {
  if (tab.roundNumber >= 2 && !tab.newest) tab.searchMoreAvailableAtMs = Date.now() + SEARCH_MORE_COOLDOWN_MS;
}

// A poll was refused: the tab fails with the refusal's text; its task is left to the bridge.
function failSearchTab(tab, text, progressBefore) {
  tab.error = text;
  completeSearchTab(tab, {frozen: progressBefore, cooldown: true});
  renderSearchTab(tab);
  scheduleWorkspaceSave('normal', tab);
}

// A further round of a tab under a new bridge ID. The finished rounds' counters become the
// base the new round's counters add to; the ceiling grows by one batch unless the round is the
// automatic second one.
export function beginAdditionalSearchRound(tab, searchID, keepProgress) {
  const now = Date.now();
  for (const [key, base] of REPORT_COUNTERS) tab.statsBase[base] = finiteNumber(tab.report[key]);
  tab.routeBase = {links: finiteNumber(tab.sentOverLinks), guess: finiteNumber(tab.sentOverGUESS)};
  tab.waitingForPeers = false;
  beginResultRound(tab);
  tab.backendSearchID = searchID;
  tab.backendRevision = 0;
  tab.backendClosed = false;
  tab.complete = false;
  tab.stopped = false;
  tab.error = '';
  tab.roundStartedAtMs = now;
  tab.roundNumber++;
  if (!tab.keepResultLimitForNextRound) {
    tab.resultLimit = (finiteNumber(tab.resultLimit) || state.searchBatchSize) + state.searchBatchSize;
  }
  tab.keepResultLimitForNextRound = false;
  if (!keepProgress) {
    tab.progressStartedAtMs = now;
    tab.progressDurationSeconds = SEARCH_ROUND_SECONDS;
    tab.progressFrozenPct = 0;
  }
}

export async function searchMoreActiveTab() {
  const tab = activeTab();
  if (!tab || !tab.complete || searchMoreCooldownRemainingMs(tab, Date.now()) > 0 || state.searchMoreInFlight) {
    updateSearchControls();
    return;
  }
  const operation = tab.newest ? 'StartNewestSearch' : 'StartSearchMore';
  if (!offered(operation)) return;
  state.searchMoreInFlight = true;
  updateSearchControls();
  try {
    const answer = recordOrEmpty(tab.newest ?
      await call('StartNewestSearch') :
      await call('StartSearchMore', tab.query));
    const searchID = String(answer.search_id ?? '');
    if (tab.closed) {
      closeBridgeSearchQuietly(searchID);
      return;
    }
    tab.autoExpandPending = false;
    beginAdditionalSearchRound(tab, searchID, false);
    renderSearchTab(tab);
    scheduleWorkspaceSave('normal', tab);
    pollSearchTab(tab, searchID);
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    state.searchMoreInFlight = false;
    updateSearchControls();
  }
}

export async function stopActiveSearch() {
  const tab = activeTab();
  if (!tab || tab.complete) return;
  const searchID = tab.backendSearchID;
  tab.progressFrozenPct = effectiveSearchProgressPercent(tab, Date.now());
  tab.autoExpandPending = false;
  startSearchMoreCooldown(tab);
  tab.stopped = true;
  tab.complete = true;
  tab.error = '';
  tab.backendSearchID = '';
  tab.roundStartedAtMs = 0;
  compactCompletedSearchResults(tab);
  updateResultSummary();
  renderSearchTabs();
  if (searchID && !tab.backendClosed && offered('CloseSearch')) {
    try {
      await call('CloseSearch', searchID);
      tab.backendClosed = true;
    } catch (err) {
      showToast(`Local search stop failed: ${errorText(err)}`, true);
    }
  }
  updateSearchControls();
  scheduleWorkspaceSave('normal', tab);
}

// After a round changed a tab: the strip always, the rest only when the tab is shown.
function renderSearchTab(tab) {
  if (state.activeSearchTabID === tab.id) {
    updateResultSummary();
    renderResults({preserveViewport: true});
  }
  renderSearchTabs();
  updateSearchControls();
}

// Everything of the Search view at once: after a tab opened, closed or the workspace came back.
export function renderSearchView() {
  renderSearchTabs();
  updateTypeChips();
  updateSortHeaders();
  updateResultSummary();
  renderResults();
}

// =============================================================================================
// Progress and controls
// =============================================================================================

function searchMoreCooldownRemainingMs(tab, now) {
  return Math.max(0, finiteNumber(tab.searchMoreAvailableAtMs) - now);
}

// "Search more (4:05)": the time left, rounded up to whole seconds.
export function formatSearchMoreCooldown(ms) {
  const seconds = Math.ceil(Math.max(0, ms) / 1000);
  return `Search more (${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')})`;
}

export function effectiveSearchProgressPercent(tab, now) {
  if (tab.complete) return tab.stopped || tab.error ? finiteNumber(tab.progressFrozenPct) : 100;
  if (tab.progressStartedAtMs > 0) {
    const duration = Math.max(1, finiteNumber(tab.progressDurationSeconds)) * 1000;
    return clamp(((now - tab.progressStartedAtMs) / duration) * 100, 0, 99.5);
  }
  return finiteNumber(tab.progressFrozenPct);
}

function updateSearchProgress() {
  const bar = byId('search-progress');
  const fill = byId('search-progress-fill');
  if (!bar || !fill) return;
  const tab = activeTab();
  bar.hidden = !tab;
  if (!tab) return;
  const percent = effectiveSearchProgressPercent(tab, Date.now());
  fill.style.width = `${percent}%`;
  fill.classList.toggle('complete', tab.complete && !tab.stopped && !tab.error);
  fill.classList.toggle('stopped', tab.complete && (tab.stopped || !!tab.error));
  bar.setAttribute('aria-valuenow', String(Math.round(percent)));
}

export function updateSearchControls() {
  const input = byId('search-input');
  const search = byId('search-button');
  const more = byId('search-more-button');
  const stop = byId('stop-search-button');
  if (search && input) search.disabled = input.value.trim() === '';
  const tab = activeTab();
  const remaining = tab ? searchMoreCooldownRemainingMs(tab, Date.now()) : 0;
  if (more) {
    more.disabled = !tab || !tab.complete || remaining > 0 || state.searchMoreInFlight;
    more.textContent = remaining > 0 ? formatSearchMoreCooldown(remaining) : 'Search more';
    more.title = 'Asks further ultrapeers directly over UDP (GUESS) for this search' +
      (remaining > 0 ? '; open again once the countdown ends (once every 5 minutes per search)' : '');
  }
  if (stop) stop.disabled = !tab || tab.complete;
  updateSearchNote();
}

// Every 100 ms: the progress of the tab shown, and once a second the controls (the cooldown).
export function tickLiveSearchProgress() {
  const tab = activeTab();
  if (!tab) return;
  if (!tab.complete) updateSearchProgress();
  const now = Date.now();
  if (controlsTick.due(false, now)) {
    controlsTick.mark(now);
    updateSearchControls();
  }
}

// =============================================================================================
// Type chips
// =============================================================================================

export function toggleType(type) {
  if (type === 'newest') {
    runNewestSearch();
    return;
  }
  const tab = activeTab();
  const types = tab ? tab.types : state.newSearchTypes;
  if (type === 'all') {
    types.clear();
    types.add('all');
  } else {
    types.delete('all');
    if (types.has(type)) types.delete(type);
    else types.add(type);
    if (types.size === 0) types.add('all');
  }
  updateTypeChips();
  if (tab) {
    invalidateSearchResultCaches(tab);
    updateResultSummary();
    renderResults();
    scheduleWorkspaceSave('normal', tab);
  }
}

export function updateTypeChips() {
  const tab = activeTab();
  const types = tab ? tab.types : state.newSearchTypes;
  for (const chip of document.querySelectorAll('.type-chip[data-file-type]')) {
    const type = chip.dataset.fileType;
    const active = type === 'newest' ? !!(tab && tab.newest) : types.has(type);
    chip.classList.toggle('active', active);
    chip.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
}

// =============================================================================================
// Summary, tab strip and filter
// =============================================================================================

export function updateResultSummary() {
  const summary = byId('result-summary');
  const tab = activeTab();
  if (summary) {
    if (!tab) {
      summary.textContent = 'Run a search to open a result tab.';
    } else {
      const ceiling = resultCeiling(tab);
      const shown = Math.min(filteredResults(tab).length, ceiling);
      const retained = Math.min(tab.results.length, ceiling);
      if (tab.error) {
        // The bridge's words for a search that never went out are the core's; these are the user's.
        const reason = searchGaveUpWaiting(tab) ? 'not connected to the network' : tab.error;
        summary.textContent = `Search failed · ${plural(shown, 'result')} · ${reason}`;
      } else {
        let prefix = 'Searching · ';
        if (tab.stopped) prefix = 'Stopped · ';
        else if (tab.complete) prefix = 'Complete · ';
        else if (tab.waitingForPeers) {
          const report = recordOrEmpty(tab.report);
          prefix = `Connecting to the network… ${formatInteger(report.proven_peers)} of ` +
            `${formatInteger(report.required_peers)} ultrapeers ready · `;
        } else if (!tab.newest && tab.autoExpanded && tab.roundNumber === 2) {
          prefix = retained >= ceiling ? 'Expanding sources · ' : 'Expanding search · ';
        }
        summary.textContent = `${prefix}${plural(shown, 'result')}`;
      }
    }
  }
  updateSearchProgress();
  updateSearchControls();
}

export function renderSearchTabs() {
  const strip = byId('search-tabs');
  if (!strip) return;
  if (stripPointer.active) {
    state.pendingTabsRender = true;
    return;
  }
  strip.hidden = state.tabOrder.length === 0;
  strip.replaceChildren(...state.tabOrder.map((id) => state.searchTabs.get(id)).filter(Boolean).map((tab) => {
    const active = tab.id === state.activeSearchTabID;
    let dot = 'running';
    if (tab.error) dot = 'error';
    else if (tab.complete) dot = 'complete';
    const count = Math.min(filteredResults(tab).length, resultCeiling(tab));
    const close = el('span', {className: 'search-tab-close', text: '×', title: 'Close search', attrs: {'aria-hidden': 'true'}});
    const button = el('button', {
      type: 'button',
      className: `search-tab${active ? ' active' : ''}`,
      title: tab.label,
      attrs: {role: 'tab', 'aria-selected': active ? 'true' : 'false', 'data-tab-id': tab.id},
    }, [
      el('span', {className: `search-tab-dot ${dot}`, attrs: {'aria-hidden': 'true'}}),
      el('span', {className: 'search-tab-label', text: tab.label}),
      el('span', {className: 'search-tab-count', text: String(count)}),
      close,
    ]);
    button.addEventListener('click', (event) => {
      if (event.target === close) closeSearchTab(tab.id);
      else activateSearchTab(tab.id);
    });
    return button;
  }));
}

function activateSearchTab(id) {
  const tab = state.searchTabs.get(id);
  if (!tab) return;
  state.tabChoice++;
  state.activeSearchTabID = id;
  const filter = byId('result-filter');
  if (filter) {
    filter.disabled = false;
    filter.value = tab.textFilter || '';
  }
  renderSearchView();
  refreshActiveSearchOwnership(true);
}

function closeSearchTab(id) {
  const tab = state.searchTabs.get(id);
  if (!tab) return;
  tab.closed = true;
  if (!tab.backendClosed && tab.backendSearchID) {
    closeBridgeSearchQuietly(tab.backendSearchID);
    tab.backendClosed = true;
  }
  const position = state.tabOrder.indexOf(id);
  state.searchTabs.delete(id);
  state.tabOrder = state.tabOrder.filter((other) => other !== id);
  for (const key of [...state.expandedSourceRows]) {
    if (key.startsWith(`${id}|`)) state.expandedSourceRows.delete(key);
  }
  if (state.activeSearchTabID === id) {
    state.activeSearchTabID = state.tabOrder[Math.min(position, state.tabOrder.length - 1)] || '';
  }
  const filter = byId('result-filter');
  const next = activeTab();
  if (filter) {
    filter.disabled = !next;
    filter.value = next ? next.textFilter || '' : '';
  }
  renderSearchView();
  markWorkspaceTabRemoved(id);
  scheduleWorkspaceSave('immediate');
}

// =============================================================================================
// Wiring
// =============================================================================================

function releaseTabsRender() {
  if (!state.pendingTabsRender) return;
  state.pendingTabsRender = false;
  renderSearchTabs();
}

export function wireSearchControls() {
  stripPointer = pointerGuard(byId('search-tabs'), releaseTabsRender);
  const form = byId('search-form');
  if (!form) return;
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    runSearch();
  });
  byId('search-input').addEventListener('input', updateSearchControls);
  byId('search-more-button').addEventListener('click', searchMoreActiveTab);
  byId('stop-search-button').addEventListener('click', stopActiveSearch);
  byId('search-note-network').addEventListener('click', () => {
    setView('network');
    const input = byId('manual-peer-input');
    if (input) input.focus();
  });
  for (const chip of document.querySelectorAll('.type-chip[data-file-type]')) {
    chip.addEventListener('click', () => toggleType(chip.dataset.fileType));
  }
  const filter = byId('result-filter');
  filter.addEventListener('input', () => {
    const tab = activeTab();
    if (!tab) return;
    tab.textFilter = filter.value;
    renderSearchTabs();
    renderResults();
    updateResultSummary();
    scheduleWorkspaceSave('normal', tab);
  });
}
