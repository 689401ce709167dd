// A scripted DesktopApp for the page tests: it holds a status record that a test changes at
// will, hands out revisions and deltas the way the desktop bridge does, keeps the GUI settings
// in a gui-settings.json of its own data folder, and records every call it receives.
'use strict';

const fs = require('fs');
const path = require('path');
const {OperationError, brief, clone, deepEqual} = require('./backend-util.js');
const {makeJitter} = require('./jitter.js');
const {searchMethods} = require('./backend-search.js');
const {settingsMethods} = require('./backend-settings.js');
const {transferMethods} = require('./backend-transfers.js');

const VIEWS = [
  'search', 'downloads', 'uploads', 'shared', 'stats', 'network', 'settings', 'network-diagnostics',
];

const KNOWN_TABLE_COLUMNS = {
  'search-all': ['name', 'type', 'size', 'sources', 'sha1', 'owned'],
  'search-audio': ['name', 'artist', 'album', 'bitrate', 'duration', 'type', 'size', 'sources', 'sha1', 'owned'],
  'search-video': ['name', 'resolution', 'bitrate', 'duration', 'type', 'size', 'sources', 'sha1', 'owned'],
  shared: ['name', 'type', 'size', 'metadata', 'search_hits', 'uploads', 'sha1'],
  network: ['address', 'role', 'client', 'status', 'ping', 'connected', 'routing', 'action'],
  monitor: ['last_seen', 'query', 'routing', 'seen', 'peers', 'via'],
};

const CORE_KEYS = [
  'app_version', 'core_state', 'core_error', 'root', 'downloads_dir', 'uptime_seconds', 'connected_seconds',
  'catalog_entries', 'search_busy',
];

// Where each list of the status travels in a delta, and which field of its elements is left out
// of the comparison (the page ages that field itself).
const LIST_SECTIONS = [
  {key: 'network_peers', section: 'network', field: 'peers', ageing: 'connected_seconds'},
  {key: 'inbound_diagnostics', section: 'ultrapeer', field: 'inbound_diagnostics'},
  {key: 'ultrapeer_leaves', section: 'ultrapeer', field: 'leaves', ageing: 'connected_seconds'},
  {key: 'download_items', section: 'downloads', field: 'items'},
  {key: 'wanted', section: 'downloads', field: 'wanted', ageing: 'retry_in_seconds'},
  {key: 'completed', section: 'downloads', field: 'completed'},
  {key: 'shared_folders', section: 'shared', field: 'folders'},
  {key: 'shared_folder_summaries', section: 'shared', field: 'folder_summaries'},
  {key: 'shared_sessions', section: 'shared', field: 'sessions'},
];
const SUMMARY_SECTIONS = ['network', 'ultrapeer', 'downloads', 'shared'];
const WHOLE_SECTIONS = ['endpoint_estimate', 'nat', 'settings'];

const DEFAULT_SETTINGS = {
  version: 14,
  peer_target: 8,
  ultrapeer_target: 32,
  hidden_extensions: ['.exe', '.torrent'],
  search_batch_size: 1000,
  peer_mode: 'auto',
  listen_port: 55555,
  upnp_enabled: false,
  network_mode: 'dual',
  shared_folders: [],
  max_concurrent_downloads: 0,
  max_concurrent_uploads: 0,
  download_speed_limit_kib: 0,
  upload_speed_limit_kib: 0,
  table_column_widths: {},
  appearance_theme: 'dark',
  search_monitor_enabled: false,
  expert_mode: false,
  download_complete_sound_enabled: true,
};

function withoutKeys(record, keys) {
  const copy = {...record};
  for (const key of keys) delete copy[key];
  return copy;
}

function listsDiffer(previous, current, ageing) {
  if (!ageing) return !deepEqual(previous, current);
  if (!Array.isArray(previous) || !Array.isArray(current)) return !deepEqual(previous, current);
  if (previous.length !== current.length) return true;
  return previous.some((entry, i) => !deepEqual(withoutKeys(entry, [ageing]), withoutKeys(current[i], [ageing])));
}

function sortedKeys(value) {
  if (Array.isArray(value)) return value.map(sortedKeys);
  if (value === null || typeof value !== 'object') return value;
  return Object.fromEntries(Object.keys(value).sort().map((key) => [key, sortedKeys(value[key])]));
}

class ScriptedBackend {
  // status: the full status record (as GetStatus answers it) whose "settings" the settings file
  // overrides; offered: the operation names bound on the page (all by default).
  constructor({dataDir, status, offered, firstRunPending = false, settings = {}}) {
    this.dataDir = dataDir;
    this.status = status;
    this.offered = offered || ScriptedBackend.allOperations();
    this.activeView = 'search';
    this.revision = 0;
    this.cache = null;
    this.calls = [];
    // Every call (the records of this.calls, which note their gate, hold and answer) and every
    // control a test used, in order: what a failed test prints (see describeJournal()).
    this.journal = [];
    this.createdAt = Date.now();
    this.deltas = [];
    this.failures = new Map();
    this.holds = new Map();
    this.gates = new Map();
    this.clipboard = '';
    // Late answers when MARLIX_PAGE_JITTER_MS asks for them (see jitter.js); null otherwise.
    this.jitter = makeJitter();
    this.firstRunPending = firstRunPending;
    this.settingsPath = path.join(dataDir, 'gui-settings.json');
    this.markerPath = path.join(dataDir, 'first-run-shortcuts.done');
    fs.mkdirSync(dataDir, {recursive: true});
    if (Object.keys(settings).length > 0) this.saveSettings({...DEFAULT_SETTINGS, ...settings});
    this.initSearch();
    this.initTransfers();
    this.initSettings();
  }

  static allOperations() {
    return Object.getOwnPropertyNames(ScriptedBackend.prototype)
      .filter((name) => /^[A-Z]/.test(name));
  }

  // Makes the next calls of an operation fail with the text (until cleared with null).
  failWith(method, text) {
    this.note(text === null ? `${method} answers again` : `${method} fails with ${JSON.stringify(text)}`);
    if (text === null) this.failures.delete(method);
    else this.failures.set(method, text);
  }

  // Holds the answers of an operation: each call still runs when it arrives (its answer is what
  // the back end held then) but answers only once the returned gate's release() is called.
  // gate.held counts the calls waiting.
  holdAnswers(method) {
    let open;
    const gate = {held: 0, released: new Promise((resolve) => {
      open = resolve;
    })};
    gate.release = () => {
      this.note(`answers of ${method} released (${gate.held} held)`);
      if (this.holds.get(method) === gate) this.holds.delete(method);
      open();
    };
    this.note(`answers of ${method} held from now on`);
    this.holds.set(method, gate);
    return gate;
  }

  // Holds back the calls of an operation whose arguments `matches` (all when omitted): each
  // waits, before it runs, until the returned gate's open() is called. gate.waiting counts the
  // calls held.
  gateCalls(method, matches = () => true) {
    let open;
    const gate = {waiting: 0, matches, opened: new Promise((resolve) => {
      open = resolve;
    })};
    gate.open = () => {
      this.note(`calls of ${method} let through (${gate.waiting} waiting)`);
      if (this.gates.get(method) === gate) this.gates.delete(method);
      open();
    };
    this.note(`calls of ${method} held back from now on`);
    this.gates.set(method, gate);
    return gate;
  }

  callsOf(method) {
    return this.calls.filter((call) => call.method === method);
  }

  // A line in the journal from the test's side (a hold, a gate, a report of a search).
  note(text) {
    this.journal.push({at: Date.now(), text});
  }

  async call(method, args) {
    if (!this.offered.includes(method) || typeof this[method] !== 'function') {
      this.note(`call of ${method}, which is not offered`);
      const err = new Error(`unknown method ${method}`);
      err.httpStatus = 404;
      throw err;
    }
    // A jittered call reaches the back end late: until then neither the test nor the journal
    // sees it.
    const arrivalDelay = this.jitter ? await this.jitter.before(method) : 0;
    const record = {method, args, at: Date.now()};
    if (this.jitter) record.jitter = {arrival: arrivalDelay};
    this.calls.push(record);
    this.journal.push({at: record.at, call: record});
    try {
      const entry = this.gates.get(method);
      if (entry && entry.matches(...args)) {
        entry.waiting++;
        record.gated = true;
        await entry.opened;
        record.gateOpenedAt = Date.now();
      }
      if (this.failures.has(method)) throw new OperationError(this.failures.get(method));
      const result = await this[method](...args);
      const answer = result === undefined ? null : result;
      // In short and at once: later changes to the answer do not show, and it is not kept.
      record.answer = brief(answer);
      const gate = this.holds.get(method);
      if (gate) {
        gate.held++;
        record.heldAt = Date.now();
        await gate.released;
      }
      if (this.jitter) record.jitter.answer = await this.jitter.after(method);
      return answer;
    } catch (err) {
      record.error = err.message;
      if (this.jitter) record.jitter.answer = await this.jitter.after(method);
      throw err;
    } finally {
      record.endedAt = Date.now();
    }
  }

  // The journal as lines {at, text}: each call with its arguments, when it was held back or its
  // answer held, and what it answered (in short) or that it has not answered yet.
  describeJournal() {
    const since = (at) => `+${((at - this.createdAt) / 1000).toFixed(3)}s`;
    return this.journal.map(({at, text, call}) => {
      if (!call) return {at, text: `test: ${text}`};
      const steps = [];
      if (call.jitter) steps.push(`arrived ${call.jitter.arrival} ms late`);
      if (call.gated) steps.push(call.gateOpenedAt ? `held back until ${since(call.gateOpenedAt)}` : 'held back');
      if (call.heldAt) steps.push(`answer held from ${since(call.heldAt)}`);
      if (call.endedAt === undefined) steps.push('no answer yet');
      else if (call.error !== undefined) steps.push(`failed at ${since(call.endedAt)}: ${call.error}`);
      else {
        const late = call.jitter?.answer ? ` (${call.jitter.answer} ms late)` : '';
        steps.push(`answered at ${since(call.endedAt)}${late}: ${call.answer}`);
      }
      const args = call.args.map((arg) => brief(arg)).join(', ');
      return {at, text: `call: ${call.method}(${args}) ${steps.join(', ')}`};
    });
  }

  // --- Settings file -------------------------------------------------------------------------

  loadSettings() {
    try {
      return {...DEFAULT_SETTINGS, ...JSON.parse(fs.readFileSync(this.settingsPath, 'utf8'))};
    } catch (err) {
      return clone(DEFAULT_SETTINGS);
    }
  }

  saveSettings(settings) {
    const record = clone(settings);
    if (Object.keys(record.table_column_widths || {}).length === 0) delete record.table_column_widths;
    else record.table_column_widths = sortedKeys(record.table_column_widths);
    fs.writeFileSync(this.settingsPath, `${JSON.stringify(record, null, 2)}\n`);
  }

  readSettingsFile() {
    return JSON.parse(fs.readFileSync(this.settingsPath, 'utf8'));
  }

  settingsStatus(identity) {
    const s = this.loadSettings();
    const status = {
      peer_target: s.peer_target,
      ultrapeer_target: s.ultrapeer_target,
      hidden_extensions: s.hidden_extensions.length ? [...s.hidden_extensions] : null,
      search_batch_size: s.search_batch_size,
      peer_mode: s.peer_mode,
      listen_port: s.listen_port,
      upnp_enabled: s.upnp_enabled,
      network_mode: s.network_mode,
      shared_folders: s.shared_folders.length ? [...s.shared_folders] : null,
      identity: identity || {node_id: '', short_id: '', nickname: ''},
      max_concurrent_downloads: s.max_concurrent_downloads,
      max_concurrent_uploads: s.max_concurrent_uploads,
      download_speed_limit_kib: s.download_speed_limit_kib,
      upload_speed_limit_kib: s.upload_speed_limit_kib,
      table_column_widths: clone(s.table_column_widths),
      appearance_theme: s.appearance_theme,
      search_monitor_enabled: s.search_monitor_enabled,
      expert_mode: s.expert_mode,
      download_complete_sound_enabled: s.download_complete_sound_enabled,
    };
    if (Object.keys(status.table_column_widths || {}).length === 0) delete status.table_column_widths;
    return status;
  }

  updateSettings(change) {
    const settings = this.loadSettings();
    change(settings);
    this.saveSettings(settings);
    return this.settingsStatus();
  }

  // --- Status --------------------------------------------------------------------------------

  // The status as the bridge builds it for the current view: costly lists only where shown.
  buildStatus() {
    const status = clone(this.status);
    status.settings = this.settingsStatus(clone(this.status.settings?.identity));
    const view = this.activeView;
    if (view !== 'network') {
      status.network.peers = [];
      status.ultrapeer.leaves = [];
    }
    if (view !== 'stats' && view !== 'network-diagnostics') status.ultrapeer.inbound_diagnostics = [];
    if (view !== 'shared' && view !== 'uploads') {
      status.shared.folders = null;
      status.shared.folder_summaries = [];
    }
    if (view !== 'uploads') status.shared.sessions = [];
    return status;
  }

  fullDelta(revision, status) {
    const delta = {revision, full: true, core: Object.fromEntries(CORE_KEYS.map((key) => [key, status[key]]))};
    for (const key of WHOLE_SECTIONS) delta[key] = status[key];
    for (const key of SUMMARY_SECTIONS) {
      const lists = LIST_SECTIONS.filter((list) => list.section === key).map((list) => list.field);
      delta[key] = withoutKeys(status[key], lists);
    }
    for (const list of LIST_SECTIONS) delta[list.key] = status[list.section][list.field];
    return delta;
  }

  incrementalDelta(revision, previous, current) {
    const full = this.fullDelta(revision, current);
    const before = this.fullDelta(revision, previous);
    const delta = {revision, full: false, core: full.core};
    for (const key of [...WHOLE_SECTIONS, ...SUMMARY_SECTIONS]) {
      if (!deepEqual(before[key], full[key])) delta[key] = full[key];
    }
    for (const list of LIST_SECTIONS) {
      if (listsDiffer(before[list.key], full[list.key], list.ageing)) delta[list.key] = full[list.key];
    }
    return delta;
  }

  GetStatus() {
    return this.buildStatus();
  }

  GetStatusDelta(since) {
    const current = this.buildStatus();
    let delta;
    if (!this.cache) {
      this.revision = 1;
      delta = this.fullDelta(1, current);
    } else {
      const previous = this.revision;
      this.revision = previous + 1;
      delta = since === previous ?
        this.incrementalDelta(previous + 1, this.cache, current) :
        this.fullDelta(previous + 1, current);
    }
    this.cache = current;
    this.deltas.push({since, delta: clone(delta)});
    return delta;
  }

  SetActiveView(view) {
    const name = String(view ?? '').trim().toLowerCase();
    if (!VIEWS.includes(name)) throw new OperationError(`unknown GUI view ${JSON.stringify(name)}`);
    this.activeView = name;
  }

  // --- First run -----------------------------------------------------------------------------

  GetFirstRunShortcutPrompt() {
    return this.firstRunPending;
  }

  CompleteFirstRunShortcuts(desktop, startMenu) {
    if (!this.firstRunPending) return;
    this.shortcutsCreated = {desktop: desktop === true, startMenu: startMenu === true};
    fs.writeFileSync(this.markerPath, 'completed\n', {mode: 0o600});
    this.firstRunPending = false;
  }

  // --- Settings operations -------------------------------------------------------------------

  SetTableColumnWidths(table, widths) {
    const columns = KNOWN_TABLE_COLUMNS[table];
    if (!columns) throw new OperationError('unknown table layout');
    const clean = {};
    for (const [column, width] of Object.entries(widths || {})) {
      if (!columns.includes(column)) {
        throw new OperationError(`unknown column ${JSON.stringify(column)} for table ${JSON.stringify(table)}`);
      }
      if (!Number.isInteger(width) || width < 48 || width > 1000) {
        throw new OperationError(`column width for ${column} must be between 48 and 1000 pixels`);
      }
      clean[column] = width;
    }
    return this.updateSettings((settings) => {
      settings.table_column_widths = settings.table_column_widths || {};
      if (Object.keys(clean).length === 0) delete settings.table_column_widths[table];
      else settings.table_column_widths[table] = clean;
    });
  }

  ResetTableColumnWidths() {
    return this.updateSettings((settings) => {
      settings.table_column_widths = {};
    });
  }

  SetAppearanceTheme(theme) {
    const value = String(theme ?? '').trim().toLowerCase();
    if (!['system', 'dark', 'light'].includes(value)) {
      throw new OperationError('appearance theme must be system, dark or light');
    }
    return this.updateSettings((settings) => {
      settings.appearance_theme = value;
    });
  }

  SetExpertMode(on) {
    const answer = this.updateSettings((settings) => {
      settings.expert_mode = on === true;
    });
    if (on !== true && this.activeView === 'network-diagnostics') this.activeView = 'network';
    return answer;
  }

  SetDownloadPriority(contentID, priority) {
    return ['low', 'normal', 'high'].includes(priority) ? priority : 'normal';
  }

  SetUploadPriority(sha1, size, priority) {
    return ['low', 'normal', 'high'].includes(priority) ? priority : 'normal';
  }

  // --- Clipboard -----------------------------------------------------------------------------

  GetClipboardText() {
    return this.clipboard;
  }

  SetClipboardText(text) {
    this.clipboard = String(text);
  }
}

// The operation families of other files; helpers among them start with a lower-case letter and
// are never offered to the page.
Object.assign(ScriptedBackend.prototype, searchMethods, transferMethods, settingsMethods);

module.exports = {KNOWN_TABLE_COLUMNS, OperationError, ScriptedBackend, VIEWS};
