// The search workspace: the open tabs saved as they change (only the changed ones when the
// program takes deltas), so that they come back after a restart.

import {call, offered} from '../../lib/desktop.js';
import {finiteNumber, isRecord, recordOrEmpty} from '../../lib/util.js';
import {cloneResults, rebuildResultIndex} from './catalog.js';
import {REPORT_COUNTERS, SEARCH_ROUND_SECONDS, createSearchTab, state} from './state.js';

const WORKSPACE_MAX_TABS = 32;
const WORKSPACE_SAVE_DELAY_MS = 700;
const WORKSPACE_LIVE_SAVE_INTERVAL_MS = 4000;
const WORKSPACE_RETRY_MIN_MS = 1000;
const WORKSPACE_RETRY_MAX_MS = 30000;

// The pending save: its timer, whether one runs and another is asked for meanwhile, when the
// last one succeeded, the pause before a retry, and the tabs changed or closed since.
const saving = {
  timer: null,
  inFlight: false,
  queued: false,
  lastSavedAt: 0,
  retryDelayMs: 0,
  dirtyTabIDs: new Set(),
  removedTabIDs: new Set(),
};

// Until the saved tabs have been read at start-up, saves wait: a save of the whole workspace
// would write over them, and a tab saved before the read would come back as a finished copy.
const restore = {done: false};

// The report as stored: everything but its result list, which the tab stores once.
function workspaceReportSnapshot(tab) {
  const report = {...recordOrEmpty(tab.report)};
  delete report.results;
  return report;
}

export function workspaceTabSnapshot(tab) {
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
  saving.removedTabIDs.delete(tab.id);
  saving.dirtyTabIDs.add(tab.id);
}

export function markWorkspaceTabRemoved(id) {
  if (!id) return;
  saving.dirtyTabIDs.delete(id);
  saving.removedTabIDs.add(id);
}

// The wait before a save: none when immediate; in live mode at least 4 s after the previous
// save; otherwise 700 ms, restarted by every request.
export function workspaceSaveDelay(mode, now, lastSavedAt) {
  if (mode === 'immediate') return 0;
  if (mode === 'live') {
    return Math.max(WORKSPACE_SAVE_DELAY_MS, WORKSPACE_LIVE_SAVE_INTERVAL_MS - Math.max(0, now - lastSavedAt));
  }
  return WORKSPACE_SAVE_DELAY_MS;
}

// Whether a save is under way (a change made meanwhile is saved once it has ended).
export function workspaceSaving() {
  return saving.inFlight;
}

export function scheduleWorkspaceSave(mode, tab) {
  if (!offered('SaveSearchWorkspace')) return;
  if (tab) markWorkspaceTabDirty(tab);
  startWorkspaceTimer(workspaceSaveDelay(mode, Date.now(), saving.lastSavedAt));
}

function startWorkspaceTimer(delay) {
  clearTimeout(saving.timer);
  saving.timer = setTimeout(() => {
    saving.timer = null;
    flushWorkspaceSave();
  }, delay);
}

async function flushWorkspaceSave() {
  if (!offered('SaveSearchWorkspace')) return;
  if (saving.inFlight || !restore.done) {
    saving.queued = true;
    return;
  }
  const dirty = new Set(saving.dirtyTabIDs);
  const removed = new Set(saving.removedTabIDs);
  if (dirty.size === 0 && removed.size === 0) return;
  saving.dirtyTabIDs.clear();
  saving.removedTabIDs.clear();

  saving.inFlight = true;
  let saved = false;
  try {
    if (offered('SaveSearchWorkspaceDelta')) {
      await call('SaveSearchWorkspaceDelta', workspaceDeltaPayload(dirty, removed));
    } else {
      await call('SaveSearchWorkspace', workspacePayload());
    }
    saved = true;
    saving.lastSavedAt = Date.now();
    saving.retryDelayMs = 0;
  } catch (err) {
    // Not shown: the tabs stay marked and a later save carries them.
    for (const id of removed) {
      if (!saving.dirtyTabIDs.has(id)) saving.removedTabIDs.add(id);
    }
    for (const id of dirty) {
      const tab = state.searchTabs.get(id);
      if (tab && !tab.closed && !saving.removedTabIDs.has(id)) saving.dirtyTabIDs.add(id);
    }
  } finally {
    saving.inFlight = false;
  }
  const pending = saving.dirtyTabIDs.size > 0 || saving.removedTabIDs.size > 0;
  if (!saving.queued && !pending) return;
  saving.queued = false;
  if (saved) {
    startWorkspaceTimer(0);
  } else {
    // A failing save is retried after a pause that grows with every failure.
    saving.retryDelayMs = Math.min(WORKSPACE_RETRY_MAX_MS, Math.max(WORKSPACE_RETRY_MIN_MS, saving.retryDelayMs * 2));
    startWorkspaceTimer(saving.retryDelayMs);
  }
}

// One tab as stored, made a tab record again: complete, without a bridge search.
export function restoredSearchTab(stored, position, now) {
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
// is a version-1 workspace with a list of tabs; answers whether the tabs were replaced. Tabs
// opened while it was read stay as they are, after the stored ones, and the one shown stays
// shown. The saves held back until now follow.
export async function restoreSearchWorkspace() {
  try {
    return await readSearchWorkspace();
  } finally {
    restore.done = true;
    if (saving.queued || saving.dirtyTabIDs.size > 0 || saving.removedTabIDs.size > 0) {
      saving.queued = false;
      startWorkspaceTimer(0);
    }
  }
}

async function readSearchWorkspace() {
  if (!offered('LoadSearchWorkspace')) return false;
  let workspaceRecord;
  try {
    const text = await call('LoadSearchWorkspace');
    workspaceRecord = text === null || text === undefined || String(text).trim() === '' ? {} : JSON.parse(text);
  } catch (err) {
    return false;
  }
  if (!isRecord(workspaceRecord) || workspaceRecord.version !== 1 || !Array.isArray(workspaceRecord.tabs)) return false;

  const opened = state.tabOrder.map((id) => state.searchTabs.get(id)).filter(Boolean);
  const live = new Map(opened.map((tab) => [tab.id, tab]));
  const shown = live.has(state.activeSearchTabID) ? state.activeSearchTabID : '';
  const tabs = new Map();
  const order = [];
  const now = Date.now();
  for (const stored of workspaceRecord.tabs.slice(0, Math.max(0, WORKSPACE_MAX_TABS - opened.length))) {
    const tab = restoredSearchTab(stored, order.length, now);
    if (tabs.has(tab.id)) continue;
    tabs.set(tab.id, live.get(tab.id) || tab);
    order.push(tab.id);
  }
  for (const tab of opened) {
    if (tabs.has(tab.id)) continue;
    tabs.set(tab.id, tab);
    order.push(tab.id);
  }
  state.searchTabs = tabs;
  state.tabOrder = order;
  const activeID = shown || String(workspaceRecord.active_id ?? '');
  state.activeSearchTabID = state.searchTabs.has(activeID) ? activeID : '';
  return true;
}
