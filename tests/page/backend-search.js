// Search tasks and the search workspace of the scripted back end, answered the way the desktop
// bridge answers them: tasks with revisions and per-result publications, long polls held open
// until something changed or the maximum wait passed, and the workspace file with its
// change-list path.
//
// Tests drive a task with reportSearch(id, {...}) and completeSearch(id, {...}); a hook
// onSearchStart(task, operation) runs when a task starts, so a test can script its rounds.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const {OperationError, clone, deepEqual, normalizeSHA1, parseDownloadInput, writeFileAtomically} =
  require('./backend-util.js');

// Minimum interval between answers and maximum wait for a change, in ms.
const SEARCH_POLICIES = {
  foreground: {interval: 250, wait: 750},
  background: {interval: 1000, wait: 1000},
};

const MAX_RUNNING_SEARCHES = 8;
const MAX_QUERY_BYTES = 512;
const WORKSPACE_FILE = 'gui-search-workspace.json';
const EMPTY_WORKSPACE = '{"version":1,"active_id":"","tabs":[]}';
const WORKSPACE_MAX_TABS = 32;

function emptyReport(query) {
  return {
    query, elapsed_seconds: 0, sent_peers: 0, query_hit_packets: 0, raw_results: 0,
    malformed_hits: 0, dropped_inbound: 0, result_groups: 0, results: [],
    sent_over: '', waiting_for_peers: false, proven_peers: 0, required_peers: 0, links_free_in_seconds: 0,
  };
}

function publicationKey(result) {
  if (result.content_id) return `id:${result.content_id}`;
  return `r:${result.sha1}|${result.size}|${result.name}`;
}

function withoutRank(result) {
  const copy = {...result};
  delete copy.rank;
  return copy;
}

// The bridge's reading of the search box: a magnet link or a SHA-1 becomes a URN query.
function normalizeSearchInput(text) {
  const value = String(text ?? '').trim();
  if (!value) throw new OperationError('search query is empty');
  if (value.toLowerCase().startsWith('magnet:')) {
    let parsed;
    try {
      parsed = parseDownloadInput(value);
    } catch (err) {
      throw new OperationError(`invalid Magnet link: ${err.message}`);
    }
    return {query: `urn:sha1:${parsed.sha1}`, sha1: parsed.sha1, name: parsed.name, size: parsed.size};
  }
  try {
    const sha1 = normalizeSHA1(value);
    return {query: `urn:sha1:${sha1}`, sha1, name: '', size: 0};
  } catch (err) {
    return {query: value, sha1: '', name: '', size: 0};
  }
}

const searchMethods = {
  initSearch() {
    this.searchTasks = new Map();
    this.searchPolicy = clone(SEARCH_POLICIES);
    this.onSearchStart = null;
    this.workspacePath = path.join(this.dataDir, WORKSPACE_FILE);
    this.workspaceCache = null;
  },

  // --- Tasks ---------------------------------------------------------------------------------

  startSearchTask(input, operation) {
    const normalized = operation === 'StartNewestSearch' ?
      {query: 'WhatIsNewXOXO', sha1: '', name: '', size: 0} : normalizeSearchInput(input);
    if (Buffer.byteLength(normalized.query) > MAX_QUERY_BYTES) {
      throw new OperationError('search query must not exceed 512 bytes');
    }
    if (this.status.core_state !== 'running') throw new OperationError(`core is ${this.status.core_state}`);
    const running = [...this.searchTasks.values()].filter((task) => !task.complete).length;
    if (running >= MAX_RUNNING_SEARCHES) throw new OperationError('maximum of 8 simultaneous searches reached');

    const task = {
      id: crypto.randomBytes(12).toString('hex'),
      operation,
      query: normalized.query,
      revision: 1,
      complete: false,
      error: '',
      report: emptyReport(normalized.query),
      publications: new Map(),
      waiters: new Set(),
      deltaPublishedAt: 0,
      publishedAt: 0,
      publishedRevision: 0,
      closed: false,
    };
    this.searchTasks.set(task.id, task);
    this.searchStarted = (this.searchStarted || []).concat([task]);
    const answer = {search_id: task.id, query: normalized.query};
    if (normalized.sha1) answer.sha1 = normalized.sha1;
    if (normalized.name) answer.name = normalized.name;
    if (normalized.size) answer.size = normalized.size;
    if (this.onSearchStart) this.onSearchStart(task, operation);
    return answer;
  },

  StartSearch(query) {
    return this.startSearchTask(query, 'StartSearch');
  },

  StartSearchMore(query) {
    return this.startSearchTask(query, 'StartSearchMore');
  },

  StartNewestSearch() {
    return this.startSearchTask('', 'StartNewestSearch');
  },

  // The tasks started so far, in order (closed ones included).
  startedSearches(operation) {
    return (this.searchStarted || []).filter((task) => !operation || task.operation === operation);
  },

  wakeSearch(task) {
    for (const wake of task.waiters) wake();
    task.waiters.clear();
  },

  // Applies a report to a task as a progressive search update does: the report replaces the
  // task's, the changed results are published at the next revision, and pollers wake.
  applySearchReport(id, report, {complete = false, error = ''} = {}) {
    const task = this.searchTasks.get(id);
    if (!task) return;
    const hasContent = !!report && (report.query || (report.results || []).length > 0 || report.sent_peers > 0);
    if (hasContent) {
      const next = {...emptyReport(task.query), ...clone(report)};
      next.result_groups = next.results.length;
      const revision = task.revision + 1;
      for (const result of next.results) {
        const key = publicationKey(result);
        const publication = task.publications.get(key);
        if (!publication || !deepEqual(withoutRank(publication.result), withoutRank(result))) {
          task.publications.set(key, {revision, seenAt: revision, result});
        } else {
          publication.seenAt = revision;
          publication.result = result;
        }
      }
      for (const [key, publication] of task.publications) {
        if (publication.seenAt !== revision) task.publications.delete(key);
      }
      task.report = next;
    }
    if (complete) {
      task.complete = true;
      task.error = error;
    }
    if (hasContent || complete) {
      task.revision++;
      this.wakeSearch(task);
    }
  },

  // Test controls: a progressive report (the whole result list so far) and the end of a search.
  reportSearch(id, report) {
    const task = this.searchTasks.get(id);
    this.note(`search ${id} reports ${(report.results || []).length} results${task ? '' : ' (no such task)'}`);
    this.applySearchReport(id, {query: task ? task.query : '', ...report});
  },

  completeSearch(id, {report = null, error = ''} = {}) {
    const task = this.searchTasks.get(id);
    this.note(`search ${id} completes${error ? ` with error ${JSON.stringify(error)}` : ''}` +
      `${report ? ` with ${(report.results || []).length} results` : ''}${task ? '' : ' (no such task)'}`);
    this.applySearchReport(id, report ? {query: task ? task.query : '', ...report} : null, {complete: true, error});
  },

  // --- Polls ---------------------------------------------------------------------------------

  searchTaskOrFail(id) {
    const task = this.searchTasks.get(String(id ?? '').trim());
    if (!task) throw new OperationError('search not found');
    return task;
  },

  // Waits for a change of the task or the time, whichever comes first.
  waitForSearchChange(task, ms) {
    return new Promise((resolve) => {
      let timer = null;
      const wake = () => {
        clearTimeout(timer);
        resolve('changed');
      };
      timer = setTimeout(() => {
        task.waiters.delete(wake);
        resolve('timeout');
      }, Math.max(0, ms));
      task.waiters.add(wake);
    });
  },

  searchState(task, since) {
    const report = clone(task.report);
    if (since > 0 && since <= task.revision) {
      report.results = task.report.results.filter((result) => {
        const publication = task.publications.get(publicationKey(result));
        return !publication || publication.revision > since;
      }).map(clone);
    }
    return {search_id: task.id, revision: task.revision, complete: task.complete, error: task.error, report};
  },

  // The long poll of both forms: `since` for deltas, the task's own bookkeeping for whole states.
  async pollSearch(id, since, policyName, whole) {
    const {interval, wait} = this.searchPolicy[policyName];
    let timedOut = false;
    for (;;) {
      const task = this.searchTaskOrFail(id);
      const now = Date.now();
      const held = whole ? task.publishedRevision : since;
      const publishedAt = whole ? task.publishedAt : task.deltaPublishedAt;
      if (held === 0 || timedOut) return this.answerSearchPoll(task, since, now, whole);
      if (held !== task.revision) {
        if (task.complete || interval === 0 || publishedAt === 0 || now - publishedAt >= interval) {
          return this.answerSearchPoll(task, since, now, whole);
        }
        await this.waitForSearchChange(task, interval - (now - publishedAt));
        continue;
      }
      if (wait === 0) return this.answerSearchPoll(task, since, now, whole);
      timedOut = (await this.waitForSearchChange(task, wait)) === 'timeout';
    }
  },

  answerSearchPoll(task, since, now, whole) {
    if (whole) {
      task.publishedAt = now;
      task.publishedRevision = task.revision;
      return this.searchState(task, 0);
    }
    task.deltaPublishedAt = now;
    return this.searchState(task, since);
  },

  GetSearchDelta(id, since) {
    return this.pollSearch(id, Number(since) || 0, 'foreground', false);
  },

  GetSearchBackgroundDelta(id, since) {
    return this.pollSearch(id, Number(since) || 0, 'background', false);
  },

  GetSearch(id) {
    return this.pollSearch(id, 0, 'foreground', true);
  },

  GetSearchBackground(id) {
    return this.pollSearch(id, 0, 'background', true);
  },

  CloseSearch(id) {
    const task = this.searchTasks.get(String(id ?? '').trim());
    if (!task) return;
    task.closed = true;
    this.searchTasks.delete(task.id);
    this.wakeSearch(task);
  },

  // --- Workspace -----------------------------------------------------------------------------

  LoadSearchWorkspace() {
    let text;
    try {
      text = fs.readFileSync(this.workspacePath, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return EMPTY_WORKSPACE;
      throw new OperationError(`read search workspace: ${err.message}`);
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch (err) {
      fs.renameSync(this.workspacePath, `${this.workspacePath}.corrupt-${process.hrtime.bigint()}`);
      return EMPTY_WORKSPACE;
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return text;
    value.active_id = '';
    return JSON.stringify(value);
  },

  SaveSearchWorkspace(text) {
    const trimmed = String(text ?? '').trim() || EMPTY_WORKSPACE;
    try {
      JSON.parse(trimmed);
    } catch (err) {
      throw new OperationError('search workspace is not valid JSON');
    }
    writeFileAtomically(this.workspacePath, `${trimmed}\n`);
    this.workspaceCache = null;
  },

  workspaceTabID(tab) {
    if (tab === null || typeof tab !== 'object' || typeof tab.id !== 'string') {
      throw new OperationError('decode search workspace tab identity: tab id is not a string');
    }
    const id = tab.id.trim();
    if (!id) throw new OperationError('search workspace tab id is empty');
    return id;
  },

  loadWorkspaceCache() {
    if (this.workspaceCache) return this.workspaceCache;
    const cache = {tabs: new Map(), order: []};
    if (fs.existsSync(this.workspacePath)) {
      let file;
      try {
        file = JSON.parse(fs.readFileSync(this.workspacePath, 'utf8'));
      } catch (err) {
        throw new OperationError('search workspace is not valid JSON');
      }
      if (file === null || typeof file !== 'object' || Array.isArray(file)) {
        throw new OperationError('decode search workspace for delta: not an object');
      }
      const tabs = Array.isArray(file.tabs) ? file.tabs : [];
      if (tabs.length > WORKSPACE_MAX_TABS) throw new OperationError('search workspace contains too many tabs');
      for (const tab of tabs) {
        const id = this.workspaceTabID(tab);
        if (cache.tabs.has(id)) throw new OperationError(`duplicate search workspace tab id "${id}"`);
        cache.tabs.set(id, JSON.stringify(tab));
        cache.order.push(id);
      }
    }
    this.workspaceCache = cache;
    return cache;
  },

  SaveSearchWorkspaceDelta(text) {
    const trimmed = String(text ?? '').trim();
    if (!trimmed) throw new OperationError('search workspace delta is empty');
    let delta;
    try {
      delta = JSON.parse(trimmed);
    } catch (err) {
      throw new OperationError('search workspace delta is not valid JSON');
    }
    if (delta.version !== 1) throw new OperationError(`unsupported search workspace delta version ${delta.version}`);
    const upserts = delta.upserts || [];
    const removals = (delta.remove_ids || []).map((id) => String(id).trim()).filter(Boolean);
    const order = delta.tab_order || [];
    if ([upserts, delta.remove_ids || [], order].some((list) => list.length > WORKSPACE_MAX_TABS)) {
      throw new OperationError('search workspace delta contains too many tabs');
    }
    const upserted = upserts.map((tab) => [this.workspaceTabID(tab), JSON.stringify(tab)]);

    const cache = this.loadWorkspaceCache();
    for (const [id, raw] of upserted) cache.tabs.set(id, raw);
    for (const id of removals) cache.tabs.delete(id);
    // A failed order leaves the cache without one: only a change list naming every tab mends it.
    const previous = cache.order || [];
    cache.order = null;
    if (cache.tabs.size > WORKSPACE_MAX_TABS) throw new OperationError('search workspace contains too many tabs');
    const next = [];
    for (const id of [...order, ...previous, ...upserted.map(([id]) => id)]) {
      const trimmedID = String(id).trim();
      if (trimmedID && cache.tabs.has(trimmedID) && !next.includes(trimmedID)) next.push(trimmedID);
    }
    if (next.length !== cache.tabs.size) throw new OperationError('search workspace tab order could not be normalized');
    cache.order = next;
    writeFileAtomically(this.workspacePath,
      `{"version":1,"active_id":"","tabs":[${next.map((id) => cache.tabs.get(id)).join(',')}]}\n`);
    this.workspaceSaves = (this.workspaceSaves || 0) + 1;
  },

  // The tabs of the workspace file as stored (for the tests).
  readWorkspaceFile() {
    return JSON.parse(fs.readFileSync(this.workspacePath, 'utf8'));
  },
};

module.exports = {SEARCH_POLICIES, searchMethods};
