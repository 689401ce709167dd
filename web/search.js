// The Search view, part one: search tabs and their rounds, the results each poll brings into a
// tab, and the workspace that keeps the open tabs across restarts. The results table, the tab
// strip and the summary line are in results.js.
//
// Every bridge call is awaited on the page's one thread, so after each await a loop checks
// again that its tab is still open, not stopped and still polling the same bridge search.
'use strict';

const SEARCH_POLL_PAUSE_MS = 180;
const SEARCH_CONTROLS_TICK_MS = 1000;
const SEARCH_ENDPOINTS_LIMIT = 16;
const SEARCH_SOURCE_DETAILS_LIMIT = 64;
const SEARCH_METADATA_LIMIT = 32;
const WORKSPACE_MAX_TABS = 32;
const WORKSPACE_RETRY_MIN_MS = 1000;
const WORKSPACE_RETRY_MAX_MS = 30000;
const TOO_BROAD_SEARCH = 'Search is too broad. Add a name or keyword, for example "velanto mp3" or "ubuntu iso".';

// Counters of a search report that add up over a tab's rounds, and the names the tab keeps
// for the finished rounds' share.
const REPORT_COUNTERS = [
  ['raw_results', 'raw'], ['query_hit_packets', 'packets'], ['malformed_hits', 'malformed'],
  ['dropped_inbound', 'dropped'], ['sent_peers', 'sent'],
];

// =============================================================================================
// Input
// =============================================================================================

// The SHA-1 in a search text: a bare Base32 SHA-1, one behind "urn:sha1:", or a content
// identity "SHA1:SIZE"; upper case, or "" when the text is none of these.
function normalizeSHA1(text) {
  let value = trimmedText(text).replace(/^urn:sha1:/i, '');
  const identity = /^([A-Za-z2-7]{32}):\d+$/.exec(value);
  if (identity) value = identity[1];
  value = value.toUpperCase();
  return /^[A-Z2-7]{32}$/.test(value) ? value : '';
}

function normalizeNetworkQuery(text) {
  const sha1 = normalizeSHA1(text);
  return sha1 ? `urn:sha1:${sha1}` : text;
}

function sha1Label(sha1) {
  return `SHA ${sha1.slice(0, 8)}…`;
}

// Whether a search text names nothing but an extension ("mp3", ".mp3", "*.mp3", "'exe'"),
// which would ask the whole network for every file of a type.
function isExtensionOnlySearch(text, hiddenExtensions) {
  let value = String(text ?? '').trim().toLowerCase();
  if (!value || /\s/.test(value)) return false;
  value = value.replace(/^["']/, '').replace(/["']$/, '');
  if (value.startsWith('*.')) value = value.slice(2);
  else if (value.startsWith('.') || value.startsWith('*')) value = value.slice(1);
  value = value.replace(/\*$/, '');
  if (!value) return false;
  const extension = `.${value}`;
  return FILE_TYPE_BY_EXTENSION.has(extension) || [...(hiddenExtensions || [])].includes(extension);
}

// =============================================================================================
// Results of a tab
// =============================================================================================

// The identity of a result within a tab (and within the bridge's merge).
function resultKey(result) {
  const record = recordOrEmpty(result);
  const contentID = String(record.content_id ?? '');
  if (contentID) return contentID;
  return `${String(record.sha1 ?? '').toUpperCase()}:${finiteNumber(record.size)}:${String(record.name ?? '').toLowerCase()}`;
}

function cloneMetadata(list) {
  return cleanMetadataList(list, SEARCH_METADATA_LIMIT);
}

// Both sides' metadata in order, the first pair of each name winning, at most 32 pairs.
function mergeMetadata(earlier, later) {
  return cleanMetadataList([...cloneMetadata(earlier), ...cloneMetadata(later)], SEARCH_METADATA_LIMIT);
}

function cloneSourceDetails(list) {
  return listOrEmpty(list).filter(isRecord).map((source) => ({...source, metadata: cloneMetadata(source.metadata)}));
}

function cloneResult(result) {
  return {
    ...result,
    endpoints: [...listOrEmpty(result.endpoints)],
    clients: [...listOrEmpty(result.clients)],
    source_details: cloneSourceDetails(result.source_details),
  };
}

function cloneResults(list) {
  return listOrEmpty(list).filter(isRecord).map(cloneResult);
}

// The key of one source of a result. Sources with neither endpoint, index nor ID never merge.
function sourceDetailKey(source, count) {
  const key = `${String(source.endpoint ?? '').toLowerCase()}|${finiteNumber(source.index)}|${String(source.id ?? '').toLowerCase()}`;
  return key === '|0|' ? `unknown|${String(source.client ?? '').toLowerCase()}|${count}` : key;
}

// The sources of two sightings of a result, the earlier first: a known source has its empty
// endpoint, ID and client filled from the later one and its metadata merged. At most 64.
function mergeSourceDetails(earlier, later) {
  const merged = new Map();
  for (const source of [...listOrEmpty(earlier), ...listOrEmpty(later)]) {
    if (!isRecord(source)) continue;
    const key = sourceDetailKey(source, merged.size);
    const kept = merged.get(key);
    if (!kept) {
      if (merged.size < SEARCH_SOURCE_DETAILS_LIMIT) {
        merged.set(key, {...source, metadata: cloneMetadata(source.metadata)});
      }
      continue;
    }
    for (const field of ['endpoint', 'id', 'client']) {
      if (!kept[field] && source[field]) kept[field] = source[field];
    }
    if (!finiteNumber(kept.index) && finiteNumber(source.index)) kept.index = source.index;
    kept.metadata = mergeMetadata(kept.metadata, source.metadata);
  }
  return [...merged.values()];
}

function mergeTextLists(earlier, later, limit) {
  const merged = [];
  for (const value of [...listOrEmpty(earlier), ...listOrEmpty(later)]) {
    if (merged.length >= limit) break;
    if (!merged.includes(value)) merged.push(value);
  }
  return merged;
}

// The sources of a result as shown: its source details, or one per endpoint when it has none.
function resultSourceDetails(result) {
  const details = listOrEmpty(result.source_details);
  if (details.length > 0) return details;
  const clients = listOrEmpty(result.clients);
  const client = clients.length === 1 ? clients[0] : '';
  return listOrEmpty(result.endpoints).map((endpoint) => ({endpoint, index: 0, id: '', client}));
}

// A result's metadata: the metadata of its sources merged in order.
const resultMetadataCache = new WeakMap();

function resultMetadata(result) {
  let metadata = resultMetadataCache.get(result);
  if (!metadata) {
    metadata = cleanMetadataList(resultSourceDetails(result).flatMap((source) => listOrEmpty(source.metadata)),
      SEARCH_METADATA_LIMIT);
    resultMetadataCache.set(result, metadata);
  }
  return metadata;
}

// The most results a tab keeps: one batch per user-requested round, never fewer than 100.
function resultCeiling(tab) {
  return Math.max(100, finiteNumber(tab.resultLimit) || state.searchBatchSize);
}

// Whether the tab's settings let a result in: every result of a SHA-1 search; otherwise not one
// whose extension is hidden nor one whose file type the tab does not show.
function resultVisibleBySettings(tab, result) {
  if (tab.exactSHA) return true;
  const name = String(result.name ?? '');
  if (state.hiddenExtensions.has(extensionOf(name))) return false;
  return tab.types.has('all') || tab.types.has(fileTypeOf(name));
}

function searchCatalogAllows(tab, result) {
  return resultVisibleBySettings(tab, result);
}

function rebuildResultIndex(tab) {
  tab.resultIndex = new Map(tab.results.map((result, index) => [resultKey(result), index]));
}

function ensureResultIndex(tab) {
  if (!tab.resultIndex || tab.resultIndex.size !== tab.results.length) rebuildResultIndex(tab);
  return tab.resultIndex;
}

function invalidateSearchResultCaches(tab) {
  tab.filterCache = null;
  tab.sortCache = null;
}

// Merges the results of one poll answer into the tab. A result the tab does not hold yet is
// taken only when its type filter admits it and the tab is below its ceiling; a result it holds
// takes the newer fields and the union of both sightings' sources. Answers whether anything
// changed.
function mergeResultItems(tab, incoming) {
  const ceiling = resultCeiling(tab);
  const index = ensureResultIndex(tab);
  let changed = false;
  for (const result of listOrEmpty(incoming)) {
    if (!isRecord(result)) continue;
    const key = resultKey(result);
    const position = index.get(key);
    if (position === undefined) {
      if (!searchCatalogAllows(tab, result) || tab.results.length >= ceiling) continue;
      index.set(key, tab.results.length);
      tab.results.push(cloneResult(result));
      changed = true;
      continue;
    }
    const previous = tab.results[position];
    const merged = {...previous, ...result};
    merged.name = searchCatalogAllows(tab, result) && result.name ? result.name : previous.name;
    merged.endpoints = mergeTextLists(previous.endpoints, result.endpoints, SEARCH_ENDPOINTS_LIMIT);
    merged.clients = mergeTextLists(previous.clients, result.clients, SEARCH_ENDPOINTS_LIMIT);
    merged.source_details = mergeSourceDetails(previous.source_details, result.source_details);
    merged.sources = Math.max(finiteNumber(previous.sources), finiteNumber(result.sources),
      merged.endpoints.length, merged.source_details.length);
    merged.downloadable = previous.downloadable === true || result.downloadable === true;
    if (JSON.stringify(merged) !== JSON.stringify(previous)) {
      tab.results[position] = merged;
      changed = true;
    }
  }
  if (changed) {
    tab.resultsRevision++;
    invalidateSearchResultCaches(tab);
  }
  return changed;
}

// A finished tab keeps at most its ceiling of results: those with the most sources, ties by name.
function compactCompletedSearchResults(tab) {
  const ceiling = resultCeiling(tab);
  if (tab.results.length <= ceiling) return;
  tab.results = tab.results.slice().sort((a, b) =>
    finiteNumber(b.sources) - finiteNumber(a.sources) || compareNatural(a.name, b.name)).slice(0, ceiling);
  tab.report.results = tab.results;
  tab.report.result_groups = tab.results.length;
  rebuildResultIndex(tab);
  tab.resultsRevision++;
  invalidateSearchResultCaches(tab);
}

// =============================================================================================
// Tabs
// =============================================================================================

function activeTab() {
  return state.searchTabs.get(state.activeSearchTabID) || null;
}

function normalizedSearchSHA1(result) {
  return String(recordOrEmpty(result).sha1 ?? '').trim().toUpperCase();
}

function resultFindingSources(result) {
  const sha1 = normalizedSearchSHA1(result);
  return sha1 !== '' && state.findingSourceSHA1.has(sha1);
}

// A new tab record; `now` is the time its first round starts.
function createSearchTab({id, label, query, exactSHA = false, newest = false, types, now = Date.now()}) {
  return {
    id,
    backendSearchID: id,
    backendRevision: 0,
    backendClosed: false,
    label,
    query,
    exactSHA,
    newest,
    report: {query, results: [], result_groups: 0, raw_results: 0, query_hit_packets: 0},
    results: [],
    resultIndex: new Map(),
    complete: false,
    stopped: false,
    error: '',
    closed: false,
    textFilter: '',
    types: new Set(types && types.size ? types : ['all']),
    sortKey: 'sources',
    sortDirection: 'desc',
    statsBase: {raw: 0, packets: 0, malformed: 0, dropped: 0, sent: 0},
    // How the query went out, over the rounds: ultrapeers reached over the connections and over
    // UDP, the finished rounds' share of both, whether the running round waits for a connection,
    // and when a text kept off the connections may go out over them again (0: it was not).
    sentOverLinks: 0,
    sentOverGUESS: 0,
    routeBase: {links: 0, guess: 0},
    waitingForPeers: false,
    linksFreeAtMs: 0,
    roundStartedAtMs: now,
    roundNumber: 1,
    resultLimit: state.searchBatchSize,
    autoExpandPending: !newest,
    autoExpanded: false,
    keepResultLimitForNextRound: false,
    searchMoreAvailableAtMs: 0,
    progressStartedAtMs: now,
    progressDurationSeconds: newest ? SEARCH_ROUND_SECONDS : AUTO_SEARCH_SEQUENCE_SECONDS,
    progressFrozenPct: 0,
    workspaceRevision: 0,
    resultsRevision: 0,
    lastResultsRenderAtMs: 0,
    resultsRenderDue: false,
  };
}

function selectedTypesForNewSearch() {
  const tab = activeTab();
  return new Set(tab ? tab.types : state.newSearchTypes);
}

// Starts a search's first round in the bridge and opens its tab, which becomes the active one.
async function startSearchTab({query, label, exactSHA = false, newest = false}) {
  const answer = recordOrEmpty(newest ?
    await state.backend.StartNewestSearch() :
    await state.backend.StartSearch(query));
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
  state.activeSearchTabID = id;
  state.newSearchTypes = new Set(tab.types);

  const filter = byId('result-filter');
  if (filter) {
    filter.disabled = false;
    filter.value = '';
  }
  renderSearchView();
  scheduleWorkspaceSave('normal', tab);
  pollSearchTab(tab, id);
  return tab;
}

// The search form: a text, a SHA-1 or a magnet link.
async function runSearch() {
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

async function runNewestSearch() {
  if (!offered('StartNewestSearch')) return;
  const chip = byId('newest-search-button');
  chip.disabled = true;
  try {
    await startSearchTab({query: WHATS_NEW_QUERY, label: 'Newest', newest: true});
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
  return state.activeView === 'search' && state.activeSearchTabID === tab.id;
}

// One long poll of a round: deltas from the tab's revision, the foreground forms for the tab
// the user looks at, the background ones for the others.
function getSearchSnapshotForTab(tab, searchID) {
  const since = tab.backendRevision || 0;
  const foreground = () => {
    if (offered('GetSearchDelta')) return state.backend.GetSearchDelta(searchID, since);
    if (offered('GetSearch')) return state.backend.GetSearch(searchID);
    return Promise.reject(new Error('Search results are unavailable.'));
  };
  if (searchTabUsesForegroundTransport(tab)) return foreground();
  if (offered('GetSearchBackgroundDelta')) return state.backend.GetSearchBackgroundDelta(searchID, since);
  if (offered('GetSearchBackground')) return state.backend.GetSearchBackground(searchID);
  return foreground();
}

// A poll answer still belongs to the tab when it is open, not stopped and polls the same round.
function searchTabCurrent(tab, searchID) {
  return !tab.closed && !tab.stopped && tab.backendSearchID === searchID;
}

async function pollSearchTab(tab, searchID) {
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
function applySearchReport(tab, report, now = Date.now()) {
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
function searchDispatchNote(tab, now) {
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
function searchMoreCooldownNote(tab, now) {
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
      await state.backend.CloseSearch(searchID);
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
      answer = recordOrEmpty(await state.backend.StartSearchMore(tab.query));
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
  if (!tab.error) showToast(`Search complete: ${filteredResults(tab).length} results.`);
  scheduleWorkspaceSave('immediate', tab);
  return '';
}

function closeBridgeSearchQuietly(searchID) {
  if (!searchID || !offered('CloseSearch')) return;
  state.backend.CloseSearch(searchID).catch(() => {});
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
function beginAdditionalSearchRound(tab, searchID, keepProgress) {
  const now = Date.now();
  for (const [key, base] of REPORT_COUNTERS) tab.statsBase[base] = finiteNumber(tab.report[key]);
  tab.routeBase = {links: finiteNumber(tab.sentOverLinks), guess: finiteNumber(tab.sentOverGUESS)};
  tab.waitingForPeers = false;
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

let searchMoreInFlight = false;

async function searchMoreActiveTab() {
  const tab = activeTab();
  if (!tab || !tab.complete || searchMoreCooldownRemainingMs(tab, Date.now()) > 0 || searchMoreInFlight) {
    updateSearchControls();
    return;
  }
  const operation = tab.newest ? 'StartNewestSearch' : 'StartSearchMore';
  if (!offered(operation)) return;
  searchMoreInFlight = true;
  updateSearchControls();
  try {
    const answer = recordOrEmpty(tab.newest ?
      await state.backend.StartNewestSearch() :
      await state.backend.StartSearchMore(tab.query));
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
    searchMoreInFlight = false;
    updateSearchControls();
  }
}

async function stopActiveSearch() {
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
      await state.backend.CloseSearch(searchID);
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
function renderSearchView() {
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
function formatSearchMoreCooldown(ms) {
  const seconds = Math.ceil(Math.max(0, ms) / 1000);
  return `Search more (${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')})`;
}

function effectiveSearchProgressPercent(tab, now) {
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

function updateSearchControls() {
  const input = byId('search-input');
  const search = byId('search-button');
  const more = byId('search-more-button');
  const stop = byId('stop-search-button');
  if (search && input) search.disabled = input.value.trim() === '';
  const tab = activeTab();
  const remaining = tab ? searchMoreCooldownRemainingMs(tab, Date.now()) : 0;
  if (more) {
    more.disabled = !tab || !tab.complete || remaining > 0 || searchMoreInFlight;
    more.textContent = remaining > 0 ? formatSearchMoreCooldown(remaining) : 'Search more';
    more.title = 'Asks further ultrapeers directly over UDP (GUESS) for this search' +
      (remaining > 0 ? '; open again once the countdown ends (once every 5 minutes per search)' : '');
  }
  if (stop) stop.disabled = !tab || tab.complete;
  updateSearchNote();
}

let searchControlsTickAt = 0;

// Every 100 ms: the progress of the tab shown, and once a second the controls (the cooldown).
function tickLiveSearchProgress() {
  const tab = activeTab();
  if (!tab) return;
  if (!tab.complete) updateSearchProgress();
  const now = Date.now();
  if (now - searchControlsTickAt >= SEARCH_CONTROLS_TICK_MS) {
    searchControlsTickAt = now;
    updateSearchControls();
  }
}

// =============================================================================================
// Type chips
// =============================================================================================

function toggleType(type) {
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

function updateTypeChips() {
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
// Workspace
// =============================================================================================

// The report as stored: everything but its result list, which the tab stores once.
function workspaceReportSnapshot(tab) {
  const report = {...recordOrEmpty(tab.report)};
  delete report.results;
  return report;
}

function workspaceTabSnapshot(tab) {
  const ceiling = Math.max(100, finiteNumber(tab.resultLimit) || state.searchBatchSize);
  return {
    id: tab.id,
    label: tab.label,
    query: tab.query,
    exactSHA: tab.exactSHA === true,
    newest: tab.newest === true,
    report: workspaceReportSnapshot(tab),
    results: tab.results.slice(0, ceiling),
    stopped: tab.stopped === true,
    error: tab.error || '',
    textFilter: tab.textFilter || '',
    types: tab.types && tab.types.size ? [...tab.types] : ['all'],
    sortKey: tab.sortKey || 'sources',
    sortDirection: tab.sortDirection || 'desc',
    resultLimit: ceiling,
    roundNumber: Math.max(1, finiteNumber(tab.roundNumber)),
    searchMoreAvailableAtMs: Math.max(0, finiteNumber(tab.searchMoreAvailableAtMs)),
    sentOverLinks: Math.max(0, finiteNumber(tab.sentOverLinks)),
    sentOverGUESS: Math.max(0, finiteNumber(tab.sentOverGUESS)),
    linksFreeAtMs: Math.max(0, finiteNumber(tab.linksFreeAtMs)),
  };
}

function workspacePayload() {
  return JSON.stringify({
    version: 1,
    active_id: state.activeSearchTabID || '',
    tabs: state.tabOrder.map((id) => state.searchTabs.get(id)).filter(Boolean).map(workspaceTabSnapshot),
  });
}

function workspaceDeltaPayload(dirtyIDs, removedIDs) {
  return JSON.stringify({
    version: 1,
    upserts: [...dirtyIDs].map((id) => state.searchTabs.get(id)).filter((tab) => tab && !tab.closed)
      .map(workspaceTabSnapshot),
    remove_ids: [...removedIDs],
    tab_order: state.tabOrder.slice(0, WORKSPACE_MAX_TABS),
  });
}

function markWorkspaceTabDirty(tab) {
  if (!tab || tab.closed || !tab.id) return;
  state.workspaceRemovedTabIDs.delete(tab.id);
  state.workspaceDirtyTabIDs.add(tab.id);
}

function markWorkspaceTabRemoved(id) {
  if (!id) return;
  state.workspaceDirtyTabIDs.delete(id);
  state.workspaceRemovedTabIDs.add(id);
}

// The wait before a save: none when immediate; in live mode at least 4 s after the previous
// save; otherwise 700 ms, restarted by every request.
function workspaceSaveDelay(mode, now, lastSavedAt) {
  if (mode === 'immediate') return 0;
  if (mode === 'live') {
    return Math.max(WORKSPACE_SAVE_DELAY_MS, WORKSPACE_LIVE_SAVE_INTERVAL_MS - Math.max(0, now - lastSavedAt));
  }
  return WORKSPACE_SAVE_DELAY_MS;
}

function scheduleWorkspaceSave(mode, tab) {
  if (!offered('SaveSearchWorkspace')) return;
  if (tab) markWorkspaceTabDirty(tab);
  startWorkspaceTimer(workspaceSaveDelay(mode, Date.now(), state.workspaceLastSavedAt));
}

function startWorkspaceTimer(delay) {
  clearTimeout(state.workspaceSaveTimer);
  state.workspaceSaveTimer = setTimeout(() => {
    state.workspaceSaveTimer = null;
    flushWorkspaceSave();
  }, delay);
}

let workspaceRetryDelayMs = 0;

async function flushWorkspaceSave() {
  if (!offered('SaveSearchWorkspace')) return;
  if (state.workspaceSaveInFlight) {
    state.workspaceSaveQueued = true;
    return;
  }
  const dirty = new Set(state.workspaceDirtyTabIDs);
  const removed = new Set(state.workspaceRemovedTabIDs);
  if (dirty.size === 0 && removed.size === 0) return;
  state.workspaceDirtyTabIDs.clear();
  state.workspaceRemovedTabIDs.clear();

  state.workspaceSaveInFlight = true;
  let saved = false;
  try {
    if (offered('SaveSearchWorkspaceDelta')) {
      await state.backend.SaveSearchWorkspaceDelta(workspaceDeltaPayload(dirty, removed));
    } else {
      await state.backend.SaveSearchWorkspace(workspacePayload());
    }
    saved = true;
    state.workspaceLastSavedAt = Date.now();
    workspaceRetryDelayMs = 0;
  } catch (err) {
    // Not shown: the tabs stay marked and a later save carries them.
    for (const id of removed) {
      if (!state.workspaceDirtyTabIDs.has(id)) state.workspaceRemovedTabIDs.add(id);
    }
    for (const id of dirty) {
      const tab = state.searchTabs.get(id);
      if (tab && !tab.closed && !state.workspaceRemovedTabIDs.has(id)) state.workspaceDirtyTabIDs.add(id);
    }
  } finally {
    state.workspaceSaveInFlight = false;
  }
  const pending = state.workspaceDirtyTabIDs.size > 0 || state.workspaceRemovedTabIDs.size > 0;
  if (!state.workspaceSaveQueued && !pending) return;
  state.workspaceSaveQueued = false;
  if (saved) {
    startWorkspaceTimer(0);
  } else {
    // A failing save is retried after a pause that grows with every failure.
    workspaceRetryDelayMs = Math.min(WORKSPACE_RETRY_MAX_MS, Math.max(WORKSPACE_RETRY_MIN_MS, workspaceRetryDelayMs * 2));
    startWorkspaceTimer(workspaceRetryDelayMs);
  }
}

// One tab as stored, made a tab record again: complete, without a bridge search.
function restoredSearchTab(stored, position, now) {
  const record = recordOrEmpty(stored);
  const id = typeof record.id === 'string' || typeof record.id === 'number' ? String(record.id) : '';
  const text = (value) => (typeof value === 'string' ? value : '');
  const tab = createSearchTab({
    id: id || `saved-${now}-${position}`,
    label: text(record.label) || text(record.query) || 'Saved search',
    query: text(record.query),
    exactSHA: record.exactSHA === true,
    newest: record.newest === true,
    types: Array.isArray(record.types) && record.types.length ? new Set(record.types.map(String)) : null,
    now,
  });
  tab.results = cloneResults(record.results);
  rebuildResultIndex(tab);
  const report = recordOrEmpty(record.report);
  tab.report = {...report, results: tab.results, result_groups: tab.results.length};
  for (const [key, base] of REPORT_COUNTERS) tab.statsBase[base] = finiteNumber(report[key]);
  tab.stopped = record.stopped === true;
  tab.error = text(record.error);
  tab.textFilter = text(record.textFilter);
  tab.sortKey = text(record.sortKey) || 'sources';
  tab.sortDirection = record.sortDirection === 'asc' ? 'asc' : 'desc';
  tab.complete = true;
  tab.backendSearchID = '';
  tab.backendClosed = true;
  tab.roundNumber = Math.max(1, finiteNumber(record.roundNumber));
  tab.resultLimit = Math.max(100, finiteNumber(record.resultLimit) || state.searchBatchSize);
  tab.searchMoreAvailableAtMs = Math.max(0, finiteNumber(record.searchMoreAvailableAtMs));
  tab.sentOverLinks = Math.max(0, finiteNumber(record.sentOverLinks));
  tab.sentOverGUESS = Math.max(0, finiteNumber(record.sentOverGUESS));
  tab.linksFreeAtMs = Math.max(0, finiteNumber(record.linksFreeAtMs));
  tab.autoExpandPending = false;
  tab.roundStartedAtMs = 0;
  tab.progressStartedAtMs = 0;
  tab.progressDurationSeconds = SEARCH_ROUND_SECONDS;
  tab.progressFrozenPct = 100;
  tab.resultsRevision = 1;
  return tab;
}

// Brings back the tabs saved before the last restart. Nothing changes unless the stored text
// is a version-1 workspace with a list of tabs.
async function restoreSearchWorkspace() {
  if (!offered('LoadSearchWorkspace')) return;
  let workspaceRecord;
  try {
    const text = await state.backend.LoadSearchWorkspace();
    workspaceRecord = text === null || text === undefined || String(text).trim() === '' ? {} : JSON.parse(text);
  } catch (err) {
    return;
  }
  if (!isRecord(workspaceRecord) || workspaceRecord.version !== 1 || !Array.isArray(workspaceRecord.tabs)) return;

  state.searchTabs = new Map();
  state.tabOrder = [];
  const now = Date.now();
  for (const stored of workspaceRecord.tabs.slice(0, WORKSPACE_MAX_TABS)) {
    const tab = restoredSearchTab(stored, state.tabOrder.length, now);
    if (state.searchTabs.has(tab.id)) continue;
    state.searchTabs.set(tab.id, tab);
    state.tabOrder.push(tab.id);
  }
  const activeID = String(workspaceRecord.active_id ?? '');
  state.activeSearchTabID = state.searchTabs.has(activeID) ? activeID : '';

  const filter = byId('result-filter');
  if (filter) {
    const tab = activeTab();
    filter.disabled = !tab;
    filter.value = tab ? tab.textFilter : '';
  }
  renderSearchView();
}

// =============================================================================================
// Wiring
// =============================================================================================

function wireSearchControls() {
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
  wireResultsPanel();
  updateTypeChips();
  updateSortHeaders();
  updateSearchControls();
}

registerViewHandler('search', {
  prepare: wireSearchControls,
  restoreWorkspace: restoreSearchWorkspace,
  tickProgress: tickLiveSearchProgress,
});
