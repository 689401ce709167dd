// The Search view's state, which its modules share and no other view writes: the open tabs,
// the settings the results are filtered by, and the content queued or looking for sources.

export const SEARCH_ROUND_SECONDS = 20;
export const AUTO_SEARCH_SEQUENCE_SECONDS = 40;
export const DEFAULT_SEARCH_BATCH_SIZE = 1000;

// Counters of a search report that add up over a tab's rounds, and the names the tab keeps
// for the finished rounds' share.
export const REPORT_COUNTERS = [
  ['raw_results', 'raw'], ['query_hit_packets', 'packets'], ['malformed_hits', 'malformed'],
  ['dropped_inbound', 'dropped'], ['sent_peers', 'sent'],
];

export const state = {
  // Followed from the settings (and set by the Settings view when it saves them).
  hiddenExtensions: new Set(['.torrent', '.exe']),
  searchBatchSize: DEFAULT_SEARCH_BATCH_SIZE,
  // The tabs by ID, their order on the strip, and the one shown ('' for none).
  searchTabs: new Map(),
  tabOrder: [],
  activeSearchTabID: '',
  // Counts the user's choices of the tab shown (a search started, a tab clicked): a search's
  // tab opened by a late answer is shown only when no choice came after its start.
  tabChoice: 0,
  // The file types a new search takes while no tab is open.
  newSearchTypes: new Set(['all']),
  searchMoreInFlight: false,
  // Result rows whose source details are open, as "tabID|resultKey".
  expandedSourceRows: new Set(),
  // Renders held back while the user presses inside the results table or the tab strip.
  pendingResultsRender: false,
  pendingResultsPreserveScroll: false,
  pendingTabsRender: false,
  // Content IDs of queued downloads and upper-case SHA-1s the wanted list looks for, each with
  // the signature that tells whether it changed; the ones queued or wished from this page, each
  // with the status poll serial current when the queue answered (a poll already under way then
  // brings the queue and the wanted list as they were before).
  queuedContent: new Set(),
  // Content whose QueueDownload has not answered yet: a row drawn anew meanwhile says so.
  queuingContent: new Set(),
  queuedContentSignature: '',
  queuedLocally: new Map(),
  findingSourceSHA1: new Set(),
  findingSourceSignature: '',
  findingLocally: new Map(),
  // Content that moved from the queue to the completed list, each with the count of ownership
  // checks started then: until a later check answers, its rows read Have it rather than
  // Download (the check follows the poll that showed the move, not with it).
  completedHere: new Map(),
  ownershipChecks: 0,
  // The results' action buttons no longer match the queued and looked-for content.
  searchActionsDirty: true,
};

export function activeTab() {
  return state.searchTabs.get(state.activeSearchTabID) || null;
}

// A new tab record; `now` is the time its first round starts.
export function createSearchTab({id, label, query, exactSHA = false, newest = false, types, now = Date.now()}) {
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
    // The results held when the running round began, by key (null in the first round).
    earlierRounds: null,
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
