// Marlix page script: one page, one thread. Everything the page knows comes from calls to the
// bound DesktopApp object (found at go.main.DesktopApp) and from polling it; nothing is pushed.
//
// Sections, in order:
//   1. Constants            6. Toast and errors          11. Table engine
//   2. Page state           7. Backend lookup            12. Widgets (priority, client label,
//   3. Pure helpers         8. View handlers                 clipboard, context menu, guards)
//   4. DOM helpers          9. Status poll              13. First-run dialog
//   5. Theme               10. Views and network tabs   14. Start-up
//
// The pure helpers of section 3 touch no DOM; they are exported for node's test runner at the
// end of the file. Every text that comes from the network goes on the page as text
// (textContent, title), never as markup.
'use strict';

// =============================================================================================
// 1. Constants
// =============================================================================================

const VIEW_NAMES = ['search', 'downloads', 'uploads', 'shared', 'stats', 'network', 'settings'];

const VIEW_TEXTS = {
  search: {
    title: 'Find files across Gnutella',
    subtitle: 'Search the public Gnutella network and open several searches at once.',
  },
  downloads: {title: 'Downloads', subtitle: 'Verified transfers, queue and progress'},
  uploads: {title: 'Uploads', subtitle: 'Outgoing transfers and completed upload history'},
  shared: {title: 'Shared', subtitle: 'Files this Marlix client advertises to the network'},
  stats: {title: 'Stats', subtitle: 'Live Gnutella network and protocol statistics'},
  network: {title: 'Network', subtitle: 'Live ultrapeer and bootstrap health'},
  settings: {title: 'Settings', subtitle: 'Simple controls for normal day-to-day use'},
};
const NETWORK_DIAGNOSTICS_SUBTITLE = 'Extra network diagnostics';
const NETWORK_TABS = ['overview', 'diagnostics'];

const BACKEND_LOOKUP_ATTEMPTS = 160;
const BACKEND_LOOKUP_DELAY_MS = 50;
const STATUS_POLL_INTERVAL_MS = 1000;
const STATUS_POLL_WAIT_STEP_MS = 10;
const SEARCH_PROGRESS_TICK_MS = 100;
const TOAST_MS = 3200;
const TOAST_ERROR_MS = 5200;
const UPLOAD_BADGE_GRACE_MS = 5000;

const SEARCH_ROUND_SECONDS = 20;
const AUTO_SEARCH_SEQUENCE_SECONDS = 40;
const SEARCH_MORE_COOLDOWN_MS = 5 * 60 * 1000;
const RESULTS_WINDOW_ROWS = 200;
const RESULTS_WINDOW_OVERSCAN_ROWS = 40;
const RESULTS_WINDOW_STEP_ROWS = 40;
const RESULT_ROW_HEIGHT_PX = 38;
const SEARCH_LIVE_RENDER_INTERVAL_MS = 500;
const SEARCH_LIVE_WORKSPACE_MAX_RESULTS = 500;
const WHATS_NEW_QUERY = 'WhatIsNewXOXO';
const NETWORK_VIEW_RENDER_INTERVAL_MS = 5000;
const SHARED_FOLDER_REFRESH_INTERVAL_MS = 30000;
const SEARCH_OWNERSHIP_REFRESH_MS = 10000;
const STATS_ACTIVITY_INTERVAL_MS = 3000;
const DIRECT_ORIGIN_QUARANTINE_INTERVAL_MS = 5000;
const WORKSPACE_SAVE_DELAY_MS = 700;
const WORKSPACE_LIVE_SAVE_INTERVAL_MS = 4000;
const SPEED_LIMIT_MIN_KIB = 10;
const SPEED_LIMIT_MAX_KIB = 1048576;
// Slider positions of the speed-limit widgets, in KiB/s; the last one (0) is Unlimited.
const SPEED_LIMIT_STEPS_KIB = [
  10, 15, 20, 25, 30, 40, 50, 75, 100, 150, 200, 250, 300, 400, 500, 750, 1024, 1536, 2048, 2560,
  3072, 4096, 5120, 7680, 10240, 15360, 20480, 25600, 51200, 102400, 204800, 512000, 1048576, 0,
];
const COLUMN_WIDTH_MIN = 48;
const COLUMN_WIDTH_MAX = 1000;
const DIAGNOSTICS_VISIBLE_LIMITS = [25, 50, 75, 100];

const FILE_TYPES = {
  audio: ['.mp3', '.flac', '.ogg', '.oga', '.wav', '.aac', '.m4a', '.wma', '.opus', '.ape'],
  video: ['.mp4', '.mkv', '.avi', '.mov', '.wmv', '.webm', '.mpeg', '.mpg', '.m4v', '.ts', '.m2ts'],
  images: ['.jpg', '.jpeg', '.png', '.gif', '.webp', '.bmp', '.tif', '.tiff', '.svg'],
  documents: [
    '.pdf', '.txt', '.doc', '.docx', '.odt', '.rtf', '.epub', '.mobi', '.xls', '.xlsx', '.ods',
    '.ppt', '.pptx', '.odp', '.csv',
  ],
  archives: ['.zip', '.rar', '.7z', '.tar', '.gz', '.bz2', '.xz', '.tgz', '.tbz', '.zst', '.iso'],
};
const FILE_TYPE_BY_EXTENSION = new Map(
  Object.entries(FILE_TYPES).flatMap(([type, extensions]) => extensions.map((ext) => [ext, type])));

const DEFAULT_HIDDEN_EXTENSIONS = ['.torrent', '.exe'];
const DEFAULT_SEARCH_BATCH_SIZE = 1000;

const STORAGE_KEYS = {
  theme: 'marlix-appearance-theme',
  hideSourcelessDownloads: 'marlix-downloads-hide-sourceless',
  inboundLimit: 'marlix-diagnostics-inbound-limit',
  monitorLimit: 'marlix-diagnostics-monitor-limit',
};

// Resizable table layouts: per column [key, default width, minimum width] in display order.
// The flexible column takes spare width and gives width first; fixed columns are never
// resized or saved; the sticky column stays visible at the right edge.
const TABLE_LAYOUTS = {
  'search-all': {
    columns: [
      ['name', 360, 140], ['type', 72, 58], ['size', 96, 72], ['sources', 90, 72],
      ['sha1', 126, 112], ['owned', 64, 56], ['action', 108, 108],
    ],
    flexible: 'name', fixed: ['action'], sticky: 'action',
  },
  'search-audio': {
    columns: [
      ['name', 300, 140], ['artist', 150, 80], ['album', 150, 80], ['bitrate', 88, 70],
      ['duration', 88, 70], ['type', 72, 58], ['size', 96, 72], ['sources', 90, 72],
      ['sha1', 126, 112], ['owned', 64, 56], ['action', 108, 108],
    ],
    flexible: 'name', fixed: ['action'], sticky: 'action',
  },
  'search-video': {
    columns: [
      ['name', 330, 140], ['resolution', 110, 82], ['bitrate', 88, 70], ['duration', 88, 70],
      ['type', 72, 58], ['size', 96, 72], ['sources', 90, 72], ['sha1', 126, 112],
      ['owned', 64, 56], ['action', 108, 108],
    ],
    flexible: 'name', fixed: ['action'], sticky: 'action',
  },
  shared: {
    columns: [
      ['name', 170, 140], ['type', 72, 58], ['size', 80, 72], ['metadata', 150, 110],
      ['search_hits', 82, 78], ['uploads', 74, 70], ['sha1', 112, 112],
    ],
    flexible: 'name', fixed: [], sticky: null,
  },
  network: {
    columns: [
      ['address', 190, 120], ['role', 82, 68], ['client', 175, 100], ['status', 130, 95],
      ['ping', 72, 60], ['connected', 110, 88], ['routing', 270, 130], ['action', 98, 94],
    ],
    flexible: 'routing', fixed: [], sticky: 'action',
  },
};

// Column keys the settings may hold widths for: every layout's resizable columns, plus the
// search monitor's, whose widths the page keeps although it lays out no table with them.
const SAVED_WIDTH_COLUMNS = {
  ...Object.fromEntries(Object.entries(TABLE_LAYOUTS).map(([key, layout]) => [
    key, layout.columns.map(([column]) => column).filter((column) => !layout.fixed.includes(column)),
  ])),
  monitor: ['last_seen', 'query', 'routing', 'seen', 'peers', 'via'],
};

// Widths of an older column design, read as today's SHA-1 column width.
const LEGACY_SHA1_WIDTHS = {
  'search-all': [160, 185, 205],
  'search-audio': [160, 185, 205],
  'search-video': [160, 185, 205],
  shared: [160, 220],
};
const LEGACY_SHA1_REPLACEMENT = 126;

const NETWORK_PEER_COLUMNS = [
  {key: 'address', label: 'IP'}, {key: 'role', label: 'Role'}, {key: 'client', label: 'Client'},
  {key: 'status', label: 'Status'}, {key: 'ping', label: 'Ping'},
  {key: 'connected', label: 'Connected for'}, {key: 'routing', label: 'Routing'},
  {key: 'action', label: 'Action'},
];

const PRIORITIES = ['low', 'normal', 'high'];
const PRIORITY_LABELS = {low: 'Low', normal: 'Normal', high: 'High'};
const PRIORITY_TOOLTIP = 'Relative share of the global speed limit. High gets more bandwidth under contention; the total limit never changes.';

// Inputs whose paste goes through the bound clipboard (the search box, the SHA-1 download
// box, the hidden-extensions field, the manual ultrapeer field and the nickname field).
const BOUND_PASTE_INPUT_IDS = [
  'search-input', 'sha1-download-input', 'hidden-extensions-input', 'manual-peer-input',
  'nickname-input',
];

// =============================================================================================
// 2. Page state
// =============================================================================================

// The one page-state record. Each field belongs to one part of the page; the others only read it.
const state = {
  // Shell
  backend: null,
  status: null,
  statusRevision: 0,
  statusPollInFlight: false,
  activeView: 'search',
  viewScrollPositions: Object.fromEntries(VIEW_NAMES.map((name) => [name, 0])),
  viewActivationSerial: 0,
  networkTab: 'overview',
  heavyViewRenderAt: {network: 0},
  toastTimer: null,
  queuedContent: new Set(),
  queuedContentSignature: '',
  // Content IDs queued from this page, and the SHA-1s it made wishes of, each with the status
  // poll serial current when the queue answered: a poll already under way then brings the
  // queue and the wanted list as they were before.
  queuedLocally: new Map(),
  findingLocally: new Map(),
  findingSourceSHA1: new Set(),
  findingSourceSignature: '',
  searchActionsDirty: true,
  uploadBadgeCount: 0,
  uploadBadgeLastActiveAt: 0,
  // Search
  hiddenExtensions: new Set(DEFAULT_HIDDEN_EXTENSIONS),
  searchBatchSize: DEFAULT_SEARCH_BATCH_SIZE,
  searchTabs: new Map(),
  tabOrder: [],
  activeSearchTabID: '',
  newSearchTypes: new Set(['all']),
  workspaceSaveTimer: null,
  workspaceSaveInFlight: false,
  workspaceSaveQueued: false,
  workspaceLastSavedAt: 0,
  workspaceDirtyTabIDs: new Set(),
  workspaceRemovedTabIDs: new Set(),
  searchOwnershipPollAt: 0,
  searchOwnershipPollInFlight: false,
  resultsPointerActive: false,
  pendingResultsRender: false,
  pendingResultsPreserveScroll: false,
  tabsPointerActive: false,
  pendingTabsRender: false,
  expandedSourceRows: new Set(),
  // Widgets
  contextInput: null,
  contextMenu: null,
  transferPriorityInFlight: new Set(),
  transferPriorityMenu: null,
  transferPriorityMenuTarget: null,
  tableColumnWidths: {},
  columnResizeActive: false,
  pendingTableWidthSaves: new Set(),
  // Downloads
  hideSourcelessDownloads: false,
  downloadSortKey: 'name',
  downloadSortDirection: 'asc',
  completedDownloadSortKey: 'completed',
  completedDownloadSortDirection: 'desc',
  expandedDownloadRows: new Set(),
  downloadDetails: new Map(),
  downloadDetailLoads: new Set(),
  downloadsPointerActive: false,
  pendingDownloadsRender: null,
  downloadActionsInFlight: new Map(),
  bandwidthLimitSaving: false,
  bandwidthSliderInteracting: new Set(),
  // Uploads
  uploadSortKey: 'activity',
  uploadSortDirection: 'desc',
  expandedUploadRows: new Set(),
  expandedCompletedUploadRows: new Set(),
  selectedCompletedUploads: new Set(),
  // Shared
  sharedSortKey: 'name',
  sharedSortDirection: 'asc',
  expandedSharedFolders: new Set(),
  sharedFolderPages: new Map(),
  sharedFolderLoads: new Set(),
  sharedViewInitialized: false,
  sharedStructureKey: '',
  sharedFolderRefreshAt: 0,
  // Settings
  expertMode: false,
  expertModeSettingDirty: false,
  searchMonitorEnabled: false,
  searchMonitorSettingDirty: false,
  downloadCompleteSoundEnabled: true,
  downloadCompleteSoundSettingDirty: false,
  networkSettingsDirty: false,
  peerTargetDirty: false,
  // Settings fields the user changed and has not saved yet, by element ID.
  settingsEdits: new Set(),
  appearanceTheme: initialThemePreference(),
  appearanceThemeDirty: false,
  // Network
  peerSortKey: 'connected',
  peerSortDirection: 'desc',
  // Stats and diagnostics
  networkActivity: null,
  networkActivityPollInFlight: false,
  networkActivityPollAt: 0,
  monitorSearches: [],
  monitorPaused: false,
  monitorRenderSignature: '',
  inboundVisibleLimit: 25,
  monitorVisibleLimit: 25,
  inboundDiagnosticsSignature: '',
  directOriginQuarantineSignature: '',
  directOriginQuarantinePollAt: 0,
  directOriginQuarantinePollInFlight: false,
  observedDirectOriginSignature: '',
  observedDirectOriginPollAt: 0,
  observedDirectOriginPollInFlight: false,
  observedDirectOriginVisible: new Map(),
};

// The preference the head script found in local storage, so the page starts where the first
// paint already was.
function initialThemePreference() {
  if (typeof document === 'undefined') return 'dark';
  return normalizedAppearanceTheme(document.documentElement.dataset.themePreference);
}

// =============================================================================================
// 3. Pure helpers (no DOM)
// =============================================================================================

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function recordOrEmpty(value) {
  return isRecord(value) ? value : {};
}

function listOrEmpty(value) {
  return Array.isArray(value) ? value : [];
}

function hasKey(record, key) {
  return Object.prototype.hasOwnProperty.call(record, key) && record[key] !== undefined;
}

function finiteNumber(value) {
  const number = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(number) ? number : 0;
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

// --- Formatting ------------------------------------------------------------------------------

const BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

function formatBytes(value) {
  let amount = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(amount) || amount <= 0 || value === null || value === '') return '0 B';
  let unit = 0;
  while (amount >= 1024 && unit < BYTE_UNITS.length - 1) {
    amount /= 1024;
    unit++;
  }
  if (unit === 0) return `${amount.toFixed(0)} B`;
  const decimals = amount >= 100 ? 0 : amount >= 10 ? 1 : 2;
  return `${amount.toFixed(decimals)} ${BYTE_UNITS[unit]}`;
}

function formatSpeed(value) {
  const bytes = formatBytes(value);
  return bytes === '0 B' ? '0 B/s' : `${bytes}/s`;
}

function formatUptime(value) {
  const seconds = Math.max(0, finiteNumber(value));
  if (seconds < 60) return `${Math.floor(seconds)}s`;
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return hours > 0 ? `${hours}h ${minutes}m` : `${minutes}m`;
}

function formatInteger(value) {
  const number = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(number) || value === null || value === '') return '0';
  return Math.max(0, Math.floor(number)).toLocaleString();
}

function formatPeerDuration(value) {
  const total = Math.max(0, Math.floor(finiteNumber(value)));
  const days = Math.floor(total / 86400);
  const hours = Math.floor((total % 86400) / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${seconds}s`;
  return `${seconds}s`;
}

function shortHash(value) {
  if (value === null || value === undefined || value === '') return '—';
  const text = String(value);
  return text.length > 18 ? `${text.slice(0, 8)}…${text.slice(-7)}` : text;
}

function extensionOf(name) {
  const text = String(name ?? '').trim().toLowerCase();
  const dot = text.lastIndexOf('.');
  if (dot < 0 || dot === text.length - 1) return '';
  return text.slice(dot);
}

function fileTypeOf(name) {
  return FILE_TYPE_BY_EXTENSION.get(extensionOf(name)) || 'other';
}

function fileFormatLabel(name) {
  const extension = extensionOf(name);
  return extension ? extension.slice(1).toUpperCase() : '—';
}

function normalizedPriority(value) {
  const priority = String(value ?? '').trim().toLowerCase();
  return PRIORITIES.includes(priority) ? priority : 'normal';
}

// --- Theme -----------------------------------------------------------------------------------

function normalizedAppearanceTheme(value) {
  const theme = String(value ?? '').trim().toLowerCase();
  return theme === 'system' || theme === 'light' ? theme : 'dark';
}

function effectiveAppearanceTheme(preference, systemPrefersLight) {
  if (preference === 'system') return systemPrefersLight ? 'light' : 'dark';
  return preference === 'light' ? 'light' : 'dark';
}

// --- Status deltas ---------------------------------------------------------------------------

// List sections of a delta answer and where each lives in the merged status.
const STATUS_LIST_SECTIONS = [
  ['network_peers', 'network', 'peers'],
  ['inbound_diagnostics', 'ultrapeer', 'inbound_diagnostics'],
  ['ultrapeer_leaves', 'ultrapeer', 'leaves'],
  ['download_items', 'downloads', 'items'],
  ['wanted', 'downloads', 'wanted'],
  ['completed', 'downloads', 'completed'],
  ['shared_folders', 'shared', 'folders'],
  ['shared_folder_summaries', 'shared', 'folder_summaries'],
  ['shared_sessions', 'shared', 'sessions'],
];
// Summaries are merged field by field; whole records replace the held ones.
const STATUS_SUMMARY_SECTIONS = ['network', 'ultrapeer', 'downloads', 'shared'];
const STATUS_WHOLE_SECTIONS = ['endpoint_estimate', 'nat', 'settings'];

// Merges one GetStatusDelta answer into the held status. Answers the new status and revision,
// or null when the answer is not a record (nothing changes then). Neither input is modified.
//
// The bridge leaves out lists whose only change is one more second of age, so ageing values
// are brought up to date here: the estimate's age and the wishes' retry times from their
// timestamps, and the connection times of peers and leaves that were not resent by one second
// per merge (a list that just arrived is already current).
function mergeStatusDelta(held, answer, nowUnix) {
  if (!isRecord(answer)) return null;
  const rebuild = answer.full === true || !isRecord(held);
  const status = rebuild ? {} : {...held};
  Object.assign(status, recordOrEmpty(answer.core));

  for (const key of STATUS_WHOLE_SECTIONS) {
    if (rebuild) status[key] = {...recordOrEmpty(answer[key])};
    else if (hasKey(answer, key)) status[key] = {...recordOrEmpty(answer[key])};
    else status[key] = {...recordOrEmpty(status[key])};
  }
  for (const key of STATUS_SUMMARY_SECTIONS) {
    const base = rebuild ? {} : {...recordOrEmpty(status[key])};
    status[key] = Object.assign(base, recordOrEmpty(answer[key]));
  }
  const resent = new Set();
  for (const [key, section, field] of STATUS_LIST_SECTIONS) {
    if (rebuild || hasKey(answer, key)) {
      status[section][field] = listOrEmpty(answer[key]);
      resent.add(key);
    } else {
      status[section][field] = listOrEmpty(recordOrEmpty(held[section])[field]);
    }
  }

  ageStatus(status, nowUnix, resent);
  const revision = finiteNumber(answer.revision);
  return {status, revision: revision > 0 ? revision : 0};
}

function ageStatus(status, nowUnix, resent) {
  const estimate = status.endpoint_estimate;
  const observed = finiteNumber(estimate.observed_unix);
  if (observed > 0) estimate.age_seconds = Math.max(0, Math.floor(nowUnix - observed));

  status.downloads.wanted = status.downloads.wanted.map((wish) => {
    const next = finiteNumber(wish?.next_attempt_unix);
    if (!isRecord(wish) || next <= 0) return wish;
    return {...wish, retry_in_seconds: Math.max(0, Math.floor(next - nowUnix))};
  });

  const older = (entry) => isRecord(entry) ?
    {...entry, connected_seconds: Math.max(0, finiteNumber(entry.connected_seconds) + 1)} :
    entry;
  if (!resent.has('network_peers')) status.network.peers = status.network.peers.map(older);
  if (!resent.has('ultrapeer_leaves')) status.ultrapeer.leaves = status.ultrapeer.leaves.map(older);
}

// --- Shell texts -----------------------------------------------------------------------------

// The census line under the navigation: its text, tooltip and whether an estimate is shown.
function censusLine(estimate) {
  const record = recordOrEmpty(estimate);
  const nodes = finiteNumber(record.nodes);
  if (record.available !== true || nodes <= 0) {
    return {
      available: false,
      text: '— Gnutella clients',
      title: 'No recent Marlix Ultrapeer Network Census estimate is available yet.',
    };
  }
  const age = formatUptime(record.age_seconds);
  let title;
  if (record.source === 'local') {
    title = `Network Census · local Marlix Ultrapeer · updated ${age} ago`;
  } else {
    const contributors = Math.max(1, Math.floor(finiteNumber(record.contributors)));
    const noun = contributors === 1 ? 'Ultrapeer' : 'Ultrapeers';
    title = `Network Census · ${contributors} Marlix ${noun} · updated ${age} ago`;
  }
  return {available: true, text: `~${formatInteger(nodes)} Gnutella clients`, title};
}

// The core badge: the status dot's kind ("error", "online" or "neutral") and the label.
function coreBadge(status) {
  const record = recordOrEmpty(status);
  const proven = finiteNumber(recordOrEmpty(record.network).proven_peers);
  const coreState = typeof record.core_state === 'string' ? record.core_state : '';
  if (coreState === 'failed') return {dot: 'error', label: 'Core error'};
  if (coreState === 'running' && proven >= 1) {
    return {dot: 'online', label: `Online · ${formatUptime(record.uptime_seconds)}`};
  }
  if (coreState === 'running') return {dot: 'neutral', label: 'Connecting…'};
  return {dot: 'neutral', label: coreState || 'Starting…'};
}

function versionLine(status) {
  const version = recordOrEmpty(status).app_version;
  return version ? `Marlix ${version}` : 'Marlix';
}

// The content IDs of the queued downloads (and of those queued here that the status may not
// show yet) and the upper-case SHA-1s the wanted list looks for, each with the signature that
// tells whether it changed since the last poll.
function queuedContentOf(items, queuedHere = []) {
  const ids = new Set();
  for (const item of listOrEmpty(items)) {
    const id = isRecord(item) && item.content_id ? String(item.content_id) : '';
    if (id) ids.add(id);
  }
  for (const id of queuedHere) ids.add(id);
  return {set: ids, signature: [...ids].sort().join('|')};
}

function findingSourcesOf(wanted, wishedHere = []) {
  const hashes = new Set();
  for (const wish of listOrEmpty(wanted)) {
    const sha1 = isRecord(wish) ? String(wish.sha1 ?? '').trim().toUpperCase() : '';
    if (sha1) hashes.add(sha1);
  }
  for (const sha1 of wishedHere) hashes.add(sha1);
  return {set: hashes, signature: [...hashes].sort().join('|')};
}

// The upload badge: a positive count shows at once; a count of 0 keeps the last positive one
// for a grace period, so uploads that pause between chunk requests do not make it flicker.
function nextUploadBadge(remembered, observed, nowMs) {
  const count = Math.max(0, Math.floor(finiteNumber(observed)));
  if (count > 0) return {shown: count, count, lastActiveAt: nowMs};
  if (remembered.count > 0 && nowMs - remembered.lastActiveAt < UPLOAD_BADGE_GRACE_MS) {
    return {shown: remembered.count, count: remembered.count, lastActiveAt: remembered.lastActiveAt};
  }
  return {shown: 0, count: 0, lastActiveAt: remembered.lastActiveAt};
}

// --- Table widths ----------------------------------------------------------------------------

function clampColumnWidth(value) {
  return clamp(Math.round(value), COLUMN_WIDTH_MIN, COLUMN_WIDTH_MAX);
}

// Saved widths as the settings hold them, cleaned: unknown layouts and columns dropped, values
// rounded into 48..1000, missing or non-numeric values dropped, the SHA-1 widths of an older
// column design read as today's, and layouts left without a column dropped.
function normalizeTableColumnWidths(raw) {
  const widths = {};
  for (const [layoutKey, columns] of Object.entries(recordOrEmpty(raw))) {
    const known = SAVED_WIDTH_COLUMNS[layoutKey];
    if (!known || !isRecord(columns)) continue;
    const clean = {};
    for (const [column, value] of Object.entries(columns)) {
      if (!known.includes(column) || value === null || value === '' || typeof value === 'boolean') {
        continue;
      }
      const number = Number(value);
      if (!Number.isFinite(number)) continue;
      let width = clampColumnWidth(number);
      if (column === 'sha1' && (LEGACY_SHA1_WIDTHS[layoutKey] || []).includes(width)) {
        width = LEGACY_SHA1_REPLACEMENT;
      }
      clean[column] = width;
    }
    if (Object.keys(clean).length > 0) widths[layoutKey] = clean;
  }
  return widths;
}

// One column of a layout: its default width, its minimum and whether it is fixed. A column the
// layout does not name keeps a plain default and is treated as fixed (never resized or saved).
function layoutColumn(layout, key) {
  const found = layout.columns.find(([column]) => column === key);
  if (!found) return {key, width: 100, min: COLUMN_WIDTH_MIN, fixed: true};
  return {key, width: found[1], min: found[2], fixed: layout.fixed.includes(key)};
}

// Widths for display: the saved width, else the layout's default, kept within the column's
// minimum and 1000.
function currentTableWidths(layoutKey, keys, saved) {
  const layout = TABLE_LAYOUTS[layoutKey];
  const savedColumns = recordOrEmpty(recordOrEmpty(saved)[layoutKey]);
  return keys.map((key) => {
    const column = layoutColumn(layout, key);
    const width = column.fixed || !hasKey(savedColumns, key) ? column.width : finiteNumber(savedColumns[key]);
    return clamp(width, column.min, Math.max(column.min, COLUMN_WIDTH_MAX));
  });
}

// Fits widths to the available width: spare width goes to the flexible column; excess is taken
// from the flexible column first, then from the others in display order (fixed ones never),
// each down to its minimum. What cannot be taken stays, and the table scrolls sideways.
function fitColumnWidths(layoutKey, keys, widths, available) {
  const fitted = widths.slice();
  if (!(available > 0)) return fitted;
  const layout = TABLE_LAYOUTS[layoutKey];
  const total = fitted.reduce((sum, width) => sum + width, 0);
  const flexible = keys.indexOf(layout.flexible);
  if (total < available) {
    if (flexible >= 0) fitted[flexible] += available - total;
    return fitted;
  }
  let excess = total - available;
  const order = flexible >= 0 ? [flexible] : [];
  keys.forEach((key, index) => {
    if (index !== flexible && !layoutColumn(layout, key).fixed) order.push(index);
  });
  for (const index of order) {
    if (excess <= 0) break;
    const give = Math.min(excess, Math.max(0, fitted[index] - layoutColumn(layout, keys[index]).min));
    fitted[index] -= give;
    excess -= give;
  }
  return fitted;
}

// Which columns get a resize handle: not fixed ones, not the last one, and not one whose right
// neighbour is fixed (a drag always moves width between a column and its right neighbour).
function resizableColumnIndexes(layoutKey, keys) {
  const layout = TABLE_LAYOUTS[layoutKey];
  const indexes = [];
  keys.forEach((key, index) => {
    if (index === keys.length - 1) return;
    if (layoutColumn(layout, key).fixed || layoutColumn(layout, keys[index + 1]).fixed) return;
    indexes.push(index);
  });
  return indexes;
}

// The bounds of one drag: the column and its right neighbour trade width, each staying within
// its minimum and its maximum (the larger of 1000 and its start width; for the flexible column
// also the available width), so the table's total never changes.
function columnDragRange(column, neighbour) {
  return {
    low: Math.max(column.min - column.start, neighbour.start - neighbour.max),
    high: Math.min(column.max - column.start, neighbour.start - neighbour.min),
  };
}

function columnDragWidths(column, neighbour, offset) {
  const range = columnDragRange(column, neighbour);
  const delta = clamp(offset, range.low, Math.max(range.low, range.high));
  return {column: column.start + delta, neighbour: neighbour.start - delta};
}

// --- Texts shared by the views ---------------------------------------------------------------

// Text order ignoring case and accents; the natural form also compares digit runs by value, so
// file2 comes before file10.
const TEXT_COLLATOR = new Intl.Collator(undefined, {sensitivity: 'base'});
const NATURAL_COLLATOR = new Intl.Collator(undefined, {sensitivity: 'base', numeric: true});

function compareText(a, b) {
  return TEXT_COLLATOR.compare(String(a ?? ''), String(b ?? ''));
}

function compareNatural(a, b) {
  return NATURAL_COLLATOR.compare(String(a ?? ''), String(b ?? ''));
}

function compareNumbers(a, b) {
  return finiteNumber(a) - finiteNumber(b);
}

// "1 file", "2 files".
function plural(count, noun, pluralNoun = `${noun}s`) {
  return `${count} ${Number(count) === 1 ? noun : pluralNoun}`;
}

function trimmedText(value) {
  return String(value ?? '').trim();
}

// Metadata as a file or source advertises it, cleaned: names and values trimmed, pairs with an
// empty side dropped, the first pair of each name (ignoring case) kept, at most `limit` pairs.
function cleanMetadataList(list, limit = 32) {
  const clean = [];
  const taken = new Set();
  for (const pair of listOrEmpty(list)) {
    if (clean.length >= limit) break;
    if (!isRecord(pair)) continue;
    const name = trimmedText(pair.name);
    const value = trimmedText(pair.value);
    if (!name || !value || taken.has(name.toLowerCase())) continue;
    taken.add(name.toLowerCase());
    clean.push({name, value});
  }
  return clean;
}

function metadataValue(list, name) {
  const wanted = String(name).toLowerCase();
  const pair = listOrEmpty(list).find((entry) => isRecord(entry) &&
    String(entry.name ?? '').trim().toLowerCase() === wanted);
  return pair ? trimmedText(pair.value) : '';
}

// The order in which metadata is summarised, and the fields written as their bare value.
const METADATA_SUMMARY_ORDER = [
  'artist', 'album', 'title', 'genre', 'year', 'bitrate', 'duration', 'sample rate', 'width',
  'height', 'director', 'studio', 'language', 'details',
];
const METADATA_BARE_VALUES = ['bitrate', 'duration', 'sample rate', 'details'];

// A one-line summary of at most `limit` metadata fields in the usual order, and a tooltip with
// every field on its own line. Empty text when there is nothing to show.
function metadataSummary(list, limit) {
  const fields = cleanMetadataList(list);
  const rank = (pair) => {
    const index = METADATA_SUMMARY_ORDER.indexOf(pair.name.toLowerCase());
    return index < 0 ? METADATA_SUMMARY_ORDER.length : index;
  };
  const ordered = fields.map((pair, index) => ({pair, index}))
    .sort((a, b) => rank(a.pair) - rank(b.pair) || a.index - b.index)
    .map((entry) => entry.pair);
  const text = ordered.slice(0, limit).map((pair) =>
    (METADATA_BARE_VALUES.includes(pair.name.toLowerCase()) ? pair.value : `${pair.name}: ${pair.value}`))
    .join(' · ');
  const title = ordered.map((pair) => `${pair.name}: ${pair.value}`).join('\n');
  return {text, title};
}

// --- Widget texts ----------------------------------------------------------------------------

// The label of a download source or search source: client and nickname, with a Marlix peer's
// nickname shown without its "marlix-" prefix.
function sourceClientLabel(client, nickname, partial) {
  const name = String(client ?? '').trim() || 'Unknown';
  const nick = String(nickname ?? '').trim();
  const marlix = name.toLowerCase() === 'marlix';
  let text;
  if (marlix) {
    const shown = nick.replace(/^marlix-/i, '');
    text = shown ? `Marlix (${shown})` : 'Marlix';
  } else {
    text = nick ? `${nick} · ${name}` : name;
  }
  const title = partial ?
    `${text}\nPFSP partial source; Marlix requests only advertised available ranges.` :
    text;
  return {text: partial ? `${text} · Partial` : text, title, marlix};
}

// Where a popup menu opens below its button, right-aligned with it, kept 8 px inside the window.
function priorityMenuPosition(button, menu, viewport) {
  const left = Math.max(8, Math.min(button.right - menu.width, viewport.width - menu.width - 8));
  let top = button.bottom + 4;
  if (top + menu.height > viewport.height - 8) {
    top = Math.max(8, button.top - menu.height - 4);
  }
  return {left: Math.round(left), top: Math.round(top)};
}

// =============================================================================================
// 4. DOM helpers
// =============================================================================================

function byId(id) {
  return document.getElementById(id);
}

// Creates an element. Texts are always set as text, never parsed as markup.
function el(tag, options = {}, children = []) {
  const node = document.createElement(tag);
  if (options.className) node.className = options.className;
  if (options.text !== undefined && options.text !== null) node.textContent = String(options.text);
  if (options.title !== undefined && options.title !== null) node.title = String(options.title);
  if (options.type) node.type = options.type;
  for (const [name, value] of Object.entries(options.attrs || {})) {
    if (value !== undefined && value !== null && value !== false) node.setAttribute(name, String(value));
  }
  for (const child of children) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

function setText(id, text) {
  const node = byId(id);
  if (node) node.textContent = String(text);
}

function workspace() {
  return byId('workspace');
}

// Local date and time of a Unix time, or the fallback when it is not set.
function formatLocalDateTime(unix, fallback = '—') {
  const seconds = finiteNumber(unix);
  return seconds > 0 ? new Date(seconds * 1000).toLocaleString() : fallback;
}

// A file-type badge: the upper-case extension, coloured by the name's file type.
function fileTypeBadge(name) {
  const label = fileFormatLabel(name);
  return el('span', {
    className: `type-badge type-${fileTypeOf(name)}`,
    text: label,
    title: `File type: ${label}`,
  });
}

// One empty-state block of a list: an icon, a heading and a line of text.
function emptyState(icon, heading, text) {
  return el('div', {className: 'empty-state'}, [
    el('div', {className: 'empty-icon', text: icon, attrs: {'aria-hidden': 'true'}}),
    el('strong', {text: heading}),
    el('p', {className: 'muted', text}),
  ]);
}

// Label and value pairs as a definition list.
function factList(facts, className = 'facts') {
  return el('dl', {className}, facts.map(([label, value]) => factItem(label, value)));
}

function factItem(label, value) {
  const text = String(value ?? '');
  return el('div', {}, [el('dt', {text: label}), el('dd', {text, title: text})]);
}

// Fills a definition list with label and value pairs.
function renderFacts(id, facts) {
  const list = byId(id);
  if (list) list.replaceChildren(...facts.map(([label, value]) => factItem(label, value)));
}

// A table row of one cell across all columns: an empty list's text.
function placeholderRow(columnCount, text, className = 'placeholder-row') {
  return el('tr', {className}, [el('td', {text, attrs: {colspan: columnCount}})]);
}

// A whole number from a field, or NaN.
function fieldInteger(input) {
  const text = String(input.value ?? '').trim();
  const value = text === '' ? NaN : Number(text);
  return Number.isFinite(value) ? Math.round(value) : NaN;
}

function focused(element) {
  return !!element && document.activeElement === element;
}

// Runs an action with its control disabled for the call, and showing `busyText` meanwhile when
// given; a failure is shown as an error toast.
async function withControlDisabled(control, body, busyText = '') {
  const idleText = control ? control.textContent : '';
  if (control) control.disabled = true;
  if (control && busyText) control.textContent = busyText;
  try {
    await body();
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    if (control) control.disabled = false;
    if (control && busyText) control.textContent = idleText;
  }
}

// Runs an action on a listed entry (or on the whole list) with its button disabled, then polls,
// which draws the list anew; a failure enables the button again, when it is still shown, and is
// shown as an error toast.
async function withListAction(button, body) {
  button.disabled = true;
  try {
    await body();
    pollStatus();
  } catch (err) {
    if (button.isConnected) button.disabled = false;
    showToast(errorText(err), true);
  }
}

// The ▸ / ▾ button of a row that shows more below it while its key is in `expandedKeys`; a
// click flips that and draws again. `titles` are the tooltips while closed and while open.
function expandButton(expandedKeys, key, titles, redraw) {
  const expanded = expandedKeys.has(key);
  const button = el('button', {
    type: 'button', className: 'expand-button', text: expanded ? '▾' : '▸', title: titles[expanded ? 1 : 0],
    attrs: {'aria-expanded': expanded ? 'true' : 'false'},
  });
  button.addEventListener('click', () => {
    if (expandedKeys.has(key)) expandedKeys.delete(key);
    else expandedKeys.add(key);
    redraw();
  });
  return button;
}

// A sort selector and its direction button over two page-state fields: a newly chosen key
// starts ascending when it is one of `ascendingKeys`, else descending; the button flips it.
function wireSortControls(selectID, buttonID, keyField, directionField, ascendingKeys, render) {
  const select = byId(selectID);
  select.addEventListener('change', () => {
    state[keyField] = select.value;
    state[directionField] = ascendingKeys.includes(select.value) ? 'asc' : 'desc';
    render();
  });
  byId(buttonID).addEventListener('click', () => {
    state[directionField] = state[directionField] === 'asc' ? 'desc' : 'asc';
    render();
  });
}

function updateDirectionButton(button, direction, enabled) {
  button.textContent = direction === 'asc' ? '▲' : '▼';
  button.title = direction === 'asc' ? 'Ascending display order' : 'Descending display order';
  button.disabled = !enabled;
}

// The web view's modal yes/no question.
function confirmAction(text) {
  return window.confirm(text);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function nowUnixSeconds() {
  return Date.now() / 1000;
}

// Reads and writes of local storage; a failing one is ignored and the default used.
function readStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (err) {
    return null;
  }
}

function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    // Storage may be unavailable; the page keeps working on its defaults.
  }
}

// =============================================================================================
// 5. Theme
// =============================================================================================

function systemPrefersLight() {
  return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches);
}

function applyAppearanceTheme(value, store = true) {
  const preference = normalizedAppearanceTheme(value);
  const root = document.documentElement;
  state.appearanceTheme = preference;
  root.dataset.theme = effectiveAppearanceTheme(preference, systemPrefersLight());
  root.dataset.themePreference = preference;
  syncAppearanceThemeSelector();
  if (store) writeStorage(STORAGE_KEYS.theme, preference);
}

function syncAppearanceThemeSelector() {
  const selector = byId('appearance-theme');
  if (selector && selector.value !== state.appearanceTheme) selector.value = state.appearanceTheme;
}

function followSystemColorScheme() {
  if (!window.matchMedia) return;
  const query = window.matchMedia('(prefers-color-scheme: light)');
  query.addEventListener('change', () => {
    if (state.appearanceTheme === 'system') applyAppearanceTheme('system', false);
  });
}

// =============================================================================================
// 6. Toast and errors
// =============================================================================================

function showToast(message, isError = false) {
  const toast = byId('toast');
  if (!toast) return;
  toast.textContent = String(message ?? '');
  toast.classList.toggle('error', !!isError);
  toast.setAttribute('role', isError ? 'alert' : 'status');
  toast.hidden = false;
  clearTimeout(state.toastTimer);
  state.toastTimer = setTimeout(() => {
    toast.hidden = true;
  }, isError ? TOAST_ERROR_MS : TOAST_MS);
}

function errorText(error) {
  if (error === null || error === undefined || error === '') return 'Unknown error';
  if (typeof error === 'string') return error;
  if (error.message) return String(error.message);
  return String(error);
}

// =============================================================================================
// 7. Backend lookup
// =============================================================================================

// Whether the bound object offers an operation. An operation it does not offer is never
// called; the action that needed it does nothing.
function offered(name) {
  return !!state.backend && typeof state.backend[name] === 'function';
}

function findBoundApp() {
  const namespace = window.go;
  const app = namespace && namespace.main && namespace.main.DesktopApp;
  return app && typeof app === 'object' ? app : null;
}

async function waitForBackend() {
  for (let attempt = 0; attempt < BACKEND_LOOKUP_ATTEMPTS; attempt++) {
    const app = findBoundApp();
    if (app) return app;
    await sleep(BACKEND_LOOKUP_DELAY_MS);
  }
  throw new Error('Marlix backend did not become available.');
}

// =============================================================================================
// 8. View handlers
// =============================================================================================

// What each view adds to the shell. A view registers any of:
//   updateCards(status)        figures refreshed on every poll, whatever view is shown
//   render(status, force)      rebuild the view's lists; only called while it is shown
//   poll()                     paced extra requests after each poll while it is shown
//   entered()                  at once when the view is chosen
//   shown()                    on the next animation frame after it became visible
//   contentChanged()           the queued content or the content looking for sources changed
//   settingsChanged(settings)  the settings section of a merged status
//   columnWidthsReset()        the saved column widths were reset
//   networkTabEntered(tab)     (network) a tab became active after the bridge knows of it
//   monitorChanged()           (network) the search monitor switch or expert mode changed
// The search view also answers refreshActions() (rebuild the results' action buttons) and
// the pointer-guarded renders: renderResults(options), renderTabs(); downloads: render(...).
const viewHandlers = {};

function registerViewHandler(view, handler) {
  viewHandlers[view] = Object.assign(viewHandlers[view] || {}, handler);
}

function viewHandler(view) {
  return viewHandlers[view] || {};
}

// =============================================================================================
// 9. Status poll
// =============================================================================================

// Serial of the latest status poll, and the serial that was current when the page last changed
// its column widths: a poll that was already under way then answers the settings as they were
// before the change, so its widths are not taken.
let statusPollSerial = 0;
let tableWidthsChangedAtPoll = -1;

// One status poll; returns at once when no backend is known or a poll is already running.
async function pollStatus() {
  if (!state.backend || state.statusPollInFlight) return;
  state.statusPollInFlight = true;
  statusPollSerial++;
  try {
    if (offered('GetStatusDelta')) {
      applyStatusDelta(await state.backend.GetStatusDelta(state.statusRevision || 0));
    } else if (offered('GetStatus')) {
      state.statusRevision = 0;
      const status = await state.backend.GetStatus();
      if (isRecord(status)) state.status = status;
    }
    if (state.status) updateStatus(state.status);
    await pollActiveViewExtras();
  } catch (err) {
    setCoreBadge('error', 'Status unavailable');
  } finally {
    state.statusPollInFlight = false;
  }
}

function applyStatusDelta(answer) {
  const merged = mergeStatusDelta(state.status, answer, nowUnixSeconds());
  if (!merged) return;
  state.status = merged.status;
  state.statusRevision = merged.revision;
}

// Shows the content as queued until a status asked for after this moment arrives.
function noteQueuedHere(contentID) {
  state.queuedContent.add(contentID);
  state.queuedLocally.set(contentID, statusPollSerial);
}

// Shows the SHA-1 as finding sources until a status asked for after this moment arrives.
function noteFindingHere(sha1) {
  state.findingSourceSHA1.add(sha1);
  state.findingLocally.set(sha1, statusPollSerial);
}

async function waitForStatusPollIdle() {
  while (state.statusPollInFlight) await sleep(STATUS_POLL_WAIT_STEP_MS);
}

// Paced extra requests of the shown view (ownership of the shown results, the stats activity,
// the network diagnostics), each view deciding its own pace.
async function pollActiveViewExtras() {
  const handler = viewHandler(state.activeView);
  if (handler.poll) await handler.poll();
}

function setCoreBadge(dot, label) {
  const node = byId('status-dot');
  if (node) node.className = `status-dot ${dot}`;
  setText('status-label', label);
}

// Feeds a merged status to every part of the page, in a fixed order.
function updateStatus(status) {
  state.status = status;

  const census = censusLine(status.endpoint_estimate);
  const censusNode = byId('census-line');
  if (censusNode) {
    censusNode.textContent = census.text;
    censusNode.title = census.title;
    censusNode.classList.toggle('available', census.available);
  }

  const downloads = recordOrEmpty(status.downloads);
  for (const local of [state.queuedLocally, state.findingLocally]) {
    for (const [key, serial] of local) {
      if (statusPollSerial > serial) local.delete(key);
    }
  }
  const queued = queuedContentOf(downloads.items, state.queuedLocally.keys());
  const queuedChanged = queued.signature !== state.queuedContentSignature;
  state.queuedContent = queued.set;
  state.queuedContentSignature = queued.signature;
  const finding = findingSourcesOf(downloads.wanted, state.findingLocally.keys());
  const findingChanged = finding.signature !== state.findingSourceSignature;
  state.findingSourceSHA1 = finding.set;
  state.findingSourceSignature = finding.signature;
  if (queuedChanged || findingChanged) state.searchActionsDirty = true;

  followSettings(recordOrEmpty(status.settings));

  const badge = coreBadge(status);
  setCoreBadge(badge.dot, badge.label);
  setText('version-line', versionLine(status));

  const queueCount = listOrEmpty(downloads.items).length + listOrEmpty(downloads.wanted).length;
  const queueBadge = byId('queue-badge');
  if (queueBadge) {
    queueBadge.textContent = String(queueCount);
    queueBadge.hidden = queueCount === 0;
  }

  const upload = nextUploadBadge(
    {count: state.uploadBadgeCount, lastActiveAt: state.uploadBadgeLastActiveAt},
    recordOrEmpty(status.shared).active_uploads, Date.now());
  state.uploadBadgeCount = upload.count;
  state.uploadBadgeLastActiveAt = upload.lastActiveAt;
  const uploadBadge = byId('upload-badge');
  if (uploadBadge) {
    uploadBadge.textContent = String(upload.shown);
    uploadBadge.hidden = upload.shown === 0;
  }

  for (const view of ['downloads', 'network', 'shared', 'uploads', 'settings']) {
    const handler = viewHandler(view);
    if (handler.updateCards) handler.updateCards(status);
  }

  renderActiveStatusView(state.activeView, false);

  if (state.activeView === 'search' && (queuedChanged || findingChanged)) {
    const handler = viewHandler('search');
    if (handler.contentChanged) handler.contentChanged();
  }
}

// The settings that other parts of the page read, taken from every merged status. A switch
// whose save is in flight, a running column drag or a pending width save keeps the page's value.
function followSettings(settings) {
  if (hasKey(settings, 'hidden_extensions')) {
    // An empty list travels as null: nothing is hidden then.
    const list = settings.hidden_extensions;
    if (list === null || Array.isArray(list)) {
      state.hiddenExtensions = new Set(listOrEmpty(list).map((ext) => String(ext).toLowerCase()));
    }
  }
  const batch = finiteNumber(settings.search_batch_size);
  if (batch >= 100) state.searchBatchSize = Math.min(5000, Math.floor(batch));

  if (!state.columnResizeActive && state.pendingTableWidthSaves.size === 0 &&
      statusPollSerial > tableWidthsChangedAtPoll) {
    const widths = normalizeTableColumnWidths(settings.table_column_widths);
    const changed = JSON.stringify(widths) !== JSON.stringify(state.tableColumnWidths);
    state.tableColumnWidths = widths;
    if (changed) refreshAutoFillTables();
  }

  if (!state.appearanceThemeDirty && hasKey(settings, 'appearance_theme')) {
    const saved = normalizedAppearanceTheme(settings.appearance_theme || 'dark');
    if (saved !== state.appearanceTheme) applyAppearanceTheme(saved, true);
    else syncAppearanceThemeSelector();
  }

  let networkTabsChanged = false;
  if (!state.expertModeSettingDirty && hasKey(settings, 'expert_mode')) {
    const expert = settings.expert_mode === true;
    if (expert !== state.expertMode) {
      state.expertMode = expert;
      if (!expert) forgetNetworkDiagnostics();
      networkTabsChanged = true;
    }
  }
  if (!state.searchMonitorSettingDirty && hasKey(settings, 'search_monitor_enabled')) {
    const monitor = settings.search_monitor_enabled === true;
    if (monitor !== state.searchMonitorEnabled) {
      state.searchMonitorEnabled = monitor;
      if (!monitor) {
        state.monitorSearches = [];
        state.monitorPaused = false;
      }
      state.monitorRenderSignature = '';
      syncSearchMonitorSafety();
      networkTabsChanged = true;
    }
  }
  if (networkTabsChanged) {
    const network = viewHandler('network');
    if (network.monitorChanged) network.monitorChanged();
    syncNetworkTabs();
  }

  for (const view of VIEW_NAMES) {
    const handler = viewHandler(view);
    if (handler.settingsChanged) handler.settingsChanged(settings);
  }
}

// Expert mode went off: the diagnostics tab closes and what it showed is forgotten.
function forgetNetworkDiagnostics() {
  state.monitorSearches = [];
  state.monitorPaused = false;
  state.monitorRenderSignature = '';
  state.observedDirectOriginVisible = new Map();
  state.observedDirectOriginSignature = '';
  if (state.networkTab === 'diagnostics') setNetworkTab('overview');
}

// The inert diagnostics script registers a controller; the page always keeps it switched off.
function syncSearchMonitorSafety() {
  const controller = window.marlixSearchMonitorSafety;
  if (controller && typeof controller.setEnabled === 'function') controller.setEnabled(false);
}

// Asks the named view to render from the held status. Views that are not shown never render.
function renderActiveStatusView(view, force) {
  if (!state.status) return;
  const handler = viewHandler(view);
  const status = state.status;
  switch (view) {
    case 'network': {
      if (state.networkTab !== 'overview') return;
      const now = Date.now();
      if (!force && now - state.heavyViewRenderAt.network < NETWORK_VIEW_RENDER_INTERVAL_MS) return;
      state.heavyViewRenderAt.network = now;
      if (handler.render) handler.render(status, force);
      return;
    }
    case 'search':
      if (force || state.searchActionsDirty) {
        if (handler.refreshActions) handler.refreshActions();
        state.searchActionsDirty = false;
      }
      return;
    case 'shared':
    case 'downloads':
    case 'uploads':
      if (handler.render) handler.render(status, force);
      return;
    default:
      // Stats and settings show only their cards, which every poll fills.
      return;
  }
}

// =============================================================================================
// 10. Views and network tabs
// =============================================================================================

function setView(name) {
  if (!VIEW_NAMES.includes(name)) return;
  const area = workspace();
  if (area) state.viewScrollPositions[state.activeView] = Math.max(0, area.scrollTop);

  state.activeView = name;
  if (name === 'network') state.networkTab = 'overview';
  showActiveView();

  const serial = ++state.viewActivationSerial;
  if (offered('SetActiveView')) {
    state.backend.SetActiveView(name).then(async () => {
      await waitForStatusPollIdle();
      await pollStatus();
      if (state.activeView === name && state.viewActivationSerial === serial) {
        renderActiveStatusView(name, true);
      }
    }, () => {
      // The view is shown from the status already held.
    });
  }

  requestAnimationFrame(() => {
    if (state.activeView !== name) return;
    renderActiveStatusView(name, true);
    if (area) area.scrollTop = state.viewScrollPositions[name] || 0;
    refreshAutoFillTables();
    const handler = viewHandler(name);
    if (handler.shown) handler.shown();
  });

  const handler = viewHandler(name);
  if (handler.entered) handler.entered();
}

// Marks the active navigation button, shows only the active view's section and sets the top bar.
function showActiveView() {
  const view = state.activeView;
  for (const button of document.querySelectorAll('.nav-button[data-view]')) {
    const active = button.dataset.view === view;
    button.classList.toggle('active', active);
    if (active) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  for (const section of document.querySelectorAll('section.view')) {
    section.hidden = section.dataset.view !== view;
  }
  const texts = VIEW_TEXTS[view];
  setText('page-title', texts.title);
  setText('page-subtitle', texts.subtitle);
  const topbar = byId('topbar');
  if (topbar) topbar.classList.toggle('search-mode', view === 'search');
  if (view === 'network') syncNetworkTabs();
}

function networkDiagnosticsVisible() {
  return state.activeView === 'network' && state.networkTab === 'diagnostics' && state.expertMode;
}

function setNetworkTab(name) {
  const tab = String(name ?? '').toLowerCase();
  if (!NETWORK_TABS.includes(tab)) return;
  if (tab === 'diagnostics' && !state.expertMode) return;
  if (tab === state.networkTab) return;

  state.networkTab = tab;
  syncNetworkTabs();
  const area = workspace();
  if (area) area.scrollTop = 0;
  if (state.activeView !== 'network') return;

  const serial = ++state.viewActivationSerial;
  if (!offered('SetActiveView')) return;
  state.backend.SetActiveView(tab === 'diagnostics' ? 'network-diagnostics' : 'network').then(async () => {
    await waitForStatusPollIdle();
    await pollStatus();
    if (state.activeView === 'network' && state.networkTab === tab &&
        state.viewActivationSerial === serial) {
      if (tab === 'overview') {
        renderActiveStatusView('network', true);
      } else {
        const handler = viewHandler('network');
        if (handler.networkTabEntered) await handler.networkTabEntered(tab);
      }
    }
    refreshAutoFillTables();
  }, () => {
    // The tab is shown from the status already held.
  });
}

// Brings the Network view's tab strip, panels and the settings that depend on expert mode in
// line with the page state.
function syncNetworkTabs() {
  if (!state.expertMode && state.networkTab === 'diagnostics') state.networkTab = 'overview';
  const tabs = byId('network-tabs');
  if (tabs) tabs.hidden = !state.expertMode;
  for (const button of document.querySelectorAll('[data-network-tab]')) {
    const active = button.dataset.networkTab === state.networkTab;
    button.classList.toggle('active', active);
    button.setAttribute('aria-selected', active ? 'true' : 'false');
  }
  const overview = byId('network-overview');
  if (overview) overview.hidden = state.networkTab !== 'overview';
  const diagnostics = byId('network-diagnostics');
  if (diagnostics) diagnostics.hidden = state.networkTab !== 'diagnostics';
  const monitorPanel = byId('search-monitor-panel');
  if (monitorPanel) monitorPanel.hidden = !(state.expertMode && state.searchMonitorEnabled);
  const monitorSetting = byId('search-monitor-enabled');
  if (monitorSetting) monitorSetting.disabled = !state.expertMode || state.searchMonitorSettingDirty;
  if (state.activeView === 'network') {
    setText('page-subtitle', state.networkTab === 'diagnostics' ?
      NETWORK_DIAGNOSTICS_SUBTITLE : VIEW_TEXTS.network.subtitle);
  }
}

// =============================================================================================
// 11. Table engine
// =============================================================================================

// The layout routine of every resizable table, so that a refresh can re-apply it.
const tableLayoutRoutines = new WeakMap();
let autoFillFrame = 0;

// Lays out a table under a named layout and makes its columns resizable. Views call it after
// every rebuild of the table; the header row must have one cell per column.
function configureResizableTable(table, layoutKey, columns) {
  const layout = TABLE_LAYOUTS[layoutKey];
  if (!table || !layout || !Array.isArray(columns) || columns.length === 0) return;
  const headerRow = table.tHead && table.tHead.rows[0];
  if (!headerRow || headerRow.cells.length !== columns.length) return;
  const keys = columns.map((column) => String(column.key));
  const labels = columns.map((column) => String(column.label ?? ''));

  table.classList.add('resizable');
  table.dataset.resizableLayout = layoutKey;
  const previous = table.querySelector(':scope > colgroup[data-resizable]');
  if (previous) previous.remove();
  const colgroup = el('colgroup', {attrs: {'data-resizable': ''}});
  const cols = keys.map(() => colgroup.appendChild(document.createElement('col')));
  table.insertBefore(colgroup, table.firstChild);

  const cells = [...headerRow.cells];
  cells.forEach((cell, index) => {
    cell.dataset.columnKey = keys[index];
    for (const handle of cell.querySelectorAll(':scope > .column-resize-handle')) handle.remove();
  });
  markStickyColumn(table, layout.sticky ? keys.indexOf(layout.sticky) : -1, keys.length);
  for (const index of resizableColumnIndexes(layoutKey, keys)) {
    const handle = el('span', {
      className: 'column-resize-handle',
      title: `Drag to resize ${labels[index] || keys[index]}`,
      attrs: {'aria-hidden': 'true'},
    });
    handle.addEventListener('pointerdown', (event) => startColumnDrag(event, table, layoutKey, keys, index));
    cells[index].append(handle);
  }

  const layOut = () => {
    const wrapper = table.parentElement;
    const available = wrapper ? Math.floor(wrapper.clientWidth) : 0;
    const widths = currentTableWidths(layoutKey, keys, state.tableColumnWidths);
    setTableGeometry(table, cols, fitColumnWidths(layoutKey, keys, widths, available));
  };
  tableLayoutRoutines.set(table, layOut);
  layOut();
  // A table built before it is attached has no width to fill yet.
  if (!table.isConnected) {
    requestAnimationFrame(() => {
      if (table.isConnected) layOut();
    });
  }
}

function markStickyColumn(table, index, columnCount) {
  for (const cell of table.querySelectorAll('.sticky-column')) cell.classList.remove('sticky-column');
  if (index < 0) return;
  const header = table.tHead.rows[0].cells[index];
  if (header) header.classList.add('sticky-column');
  for (const body of table.tBodies) {
    for (const row of body.rows) {
      if (row.cells.length === columnCount) row.cells[index].classList.add('sticky-column');
    }
  }
}

function setTableGeometry(table, cols, widths) {
  let total = 0;
  widths.forEach((width, index) => {
    const px = Math.max(1, Math.round(width));
    cols[index].style.width = `${px}px`;
    total += px;
  });
  total = Math.max(1, total);
  table.style.width = `${total}px`;
  table.style.minWidth = `${total}px`;
}

// Re-applies every resizable table's layout on the next animation frame (one frame pending at
// most). Tables laid out while their view was hidden had no width to fill.
function refreshAutoFillTables() {
  if (typeof requestAnimationFrame !== 'function') return;
  if (autoFillFrame) cancelAnimationFrame(autoFillFrame);
  autoFillFrame = requestAnimationFrame(() => {
    autoFillFrame = 0;
    if (state.columnResizeActive) return;
    for (const table of document.querySelectorAll('table[data-resizable-layout]')) {
      const layOut = tableLayoutRoutines.get(table);
      if (layOut) layOut();
    }
  });
}

// Dragging the divider at a column's right edge moves width between the column and its right
// neighbour; the other columns and the table's total width stay as they are.
function startColumnDrag(event, table, layoutKey, keys, index) {
  if (event.button !== 0) return;
  event.preventDefault();
  event.stopPropagation();
  const layout = TABLE_LAYOUTS[layoutKey];
  const cols = [...table.querySelectorAll(':scope > colgroup[data-resizable] > col')];
  const cells = [...table.tHead.rows[0].cells];
  if (cols.length !== keys.length || cells.length !== keys.length) return;

  state.columnResizeActive = true;
  document.body.classList.add('column-resizing');

  const wrapper = table.parentElement;
  const available = wrapper ? Math.floor(wrapper.clientWidth) : 0;
  // Start from what is shown; a wide flexible column keeps its real width while dragging.
  const widths = cells.map((cell, i) =>
    Math.max(layoutColumn(layout, keys[i]).min, Math.round(cell.getBoundingClientRect().width)));
  const side = (i) => {
    const start = widths[i];
    let max = Math.max(COLUMN_WIDTH_MAX, start);
    if (keys[i] === layout.flexible) max = Math.max(max, available);
    return {start, min: layoutColumn(layout, keys[i]).min, max};
  };
  const column = side(index);
  const neighbour = side(index + 1);
  setTableGeometry(table, cols, widths);
  const startX = event.clientX;

  const move = (moveEvent) => {
    const next = columnDragWidths(column, neighbour, moveEvent.clientX - startX);
    widths[index] = next.column;
    widths[index + 1] = next.neighbour;
    setTableGeometry(table, cols, widths);
  };
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    window.removeEventListener('pointermove', move, true);
    window.removeEventListener('pointerup', finish, true);
    window.removeEventListener('pointercancel', finish, true);
    window.removeEventListener('blur', finish);
    document.body.classList.remove('column-resizing');
    state.columnResizeActive = false;
    const merged = {...recordOrEmpty(state.tableColumnWidths[layoutKey])};
    keys.forEach((key, i) => {
      if (!layoutColumn(layout, key).fixed) merged[key] = clampColumnWidth(widths[i]);
    });
    persistTableWidths(layoutKey, merged);
  };
  window.addEventListener('pointermove', move, true);
  window.addEventListener('pointerup', finish, true);
  window.addEventListener('pointercancel', finish, true);
  window.addEventListener('blur', finish);
}

// Saves a layout's widths: they take effect on the page at once, and the settings' answer
// replaces all saved widths when it arrives.
async function persistTableWidths(layoutKey, record) {
  const known = SAVED_WIDTH_COLUMNS[layoutKey];
  if (!known) return;
  const clean = {};
  for (const [column, value] of Object.entries(recordOrEmpty(record))) {
    const number = Number(value);
    if (known.includes(column) && Number.isFinite(number)) clean[column] = clampColumnWidth(number);
  }
  state.tableColumnWidths = {...state.tableColumnWidths, [layoutKey]: clean};
  if (!offered('SetTableColumnWidths')) return;
  tableWidthsChangedAtPoll = statusPollSerial;

  state.pendingTableWidthSaves.add(layoutKey);
  try {
    const answer = await state.backend.SetTableColumnWidths(layoutKey, clean);
    if (isRecord(answer) && hasKey(answer, 'table_column_widths')) {
      state.tableColumnWidths = normalizeTableColumnWidths(answer.table_column_widths);
    }
  } catch (err) {
    showToast(`Could not save column widths: ${errorText(err)}`, true);
  } finally {
    state.pendingTableWidthSaves.delete(layoutKey);
  }
}

// The Settings button that forgets every saved width: tables fill their containers again from
// their layouts' defaults.
async function resetTableColumnWidths(button) {
  if (!offered('ResetTableColumnWidths')) return;
  if (button) button.disabled = true;
  tableWidthsChangedAtPoll = statusPollSerial;
  try {
    const answer = await state.backend.ResetTableColumnWidths();
    state.tableColumnWidths = normalizeTableColumnWidths(recordOrEmpty(answer).table_column_widths);
    for (const view of VIEW_NAMES) {
      const handler = viewHandler(view);
      if (handler.columnWidthsReset) handler.columnWidthsReset();
    }
    if (state.activeView !== 'search') renderActiveStatusView(state.activeView, true);
    refreshAutoFillTables();
    showToast('Table column widths reset to auto-fill defaults.');
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    if (button) button.disabled = false;
  }
}

// =============================================================================================
// 12. Widgets
// =============================================================================================

// --- Transfer priority -----------------------------------------------------------------------

// The priority caption and button of a download or upload. The handler gets the chosen
// priority and the button, which stays disabled while a change for the key runs.
function createTransferPriorityControl(current, key, handler) {
  const priority = normalizedPriority(current);
  const label = PRIORITY_LABELS[priority];
  const button = el('button', {
    type: 'button',
    className: 'button priority-button',
    text: `${label} ▾`,
    title: PRIORITY_TOOLTIP,
    attrs: {'aria-label': `Transfer priority: ${label}`, 'aria-haspopup': 'menu', 'aria-expanded': 'false'},
  });
  button.disabled = state.transferPriorityInFlight.has(key);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    toggleTransferPriorityMenu(button, key, priority, handler);
  });
  return el('span', {className: 'priority-control'}, [
    el('span', {className: 'priority-caption', text: 'Priority'}),
    button,
  ]);
}

function transferPriorityMenu() {
  if (!state.transferPriorityMenu) {
    const menu = el('div', {className: 'popup-menu priority-menu', attrs: {role: 'menu'}});
    menu.hidden = true;
    document.body.append(menu);
    state.transferPriorityMenu = menu;
  }
  return state.transferPriorityMenu;
}

function toggleTransferPriorityMenu(button, key, current, handler) {
  const target = state.transferPriorityMenuTarget;
  const open = state.transferPriorityMenu && !state.transferPriorityMenu.hidden;
  if (open && target && target.key === key) {
    closeTransferPriorityMenu();
    return;
  }
  closeTransferPriorityMenu();
  const menu = transferPriorityMenu();
  menu.replaceChildren(...PRIORITIES.map((priority) => {
    const checked = priority === current;
    const item = el('button', {
      type: 'button',
      text: `${checked ? '✓ ' : ''}${PRIORITY_LABELS[priority]}`,
      attrs: {role: 'menuitemradio', 'aria-checked': checked ? 'true' : 'false'},
    });
    item.addEventListener('click', () => {
      closeTransferPriorityMenu();
      if (priority !== current) handler(priority, button);
    });
    return item;
  }));
  menu.hidden = false;
  state.transferPriorityMenuTarget = {key, button};
  button.setAttribute('aria-expanded', 'true');
  const place = priorityMenuPosition(
    button.getBoundingClientRect(),
    {width: menu.offsetWidth, height: menu.offsetHeight},
    {width: window.innerWidth, height: window.innerHeight});
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
}

function closeTransferPriorityMenu() {
  const menu = state.transferPriorityMenu;
  const target = state.transferPriorityMenuTarget;
  if (menu) menu.hidden = true;
  if (target && target.button) target.button.setAttribute('aria-expanded', 'false');
  state.transferPriorityMenuTarget = null;
}

async function setDownloadPriority(item, priority, control) {
  const contentID = isRecord(item) ? String(item.content_id ?? '') : '';
  if (!offered('SetDownloadPriority') || !contentID) return;
  await changeTransferPriority(`download:${contentID}`, item, priority, control,
    (requested) => state.backend.SetDownloadPriority(contentID, requested));
}

async function setUploadPriority(group, priority, control) {
  const sha1 = isRecord(group) ? String(group.sha1 ?? '') : '';
  const size = isRecord(group) ? finiteNumber(group.size) : 0;
  if (!offered('SetUploadPriority') || !sha1 || !(size > 0)) return;
  await changeTransferPriority(`upload:${group.key}`, group, priority, control,
    (requested) => state.backend.SetUploadPriority(sha1, size, requested));
}

async function changeTransferPriority(key, target, priority, control, call) {
  const requested = normalizedPriority(priority);
  if (state.transferPriorityInFlight.has(key)) return;
  if (requested === normalizedPriority(target.priority)) return;
  state.transferPriorityInFlight.add(key);
  if (control) control.disabled = true;
  try {
    const stored = await call(requested);
    target.priority = normalizedPriority(typeof stored === 'string' ? stored : requested);
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    state.transferPriorityInFlight.delete(key);
    if (control && control.isConnected) control.disabled = false;
    pollStatus();
  }
}

// --- Copy buttons ----------------------------------------------------------------------------

// The "SHA-1" and magnet buttons of a file with a SHA-1, or "—" without one.
function hashCopyButtons(sha1, name, size) {
  const hash = trimmedText(sha1);
  if (!hash) return [el('span', {className: 'muted', text: '—', title: 'No SHA-1'})];
  const copy = el('button', {type: 'button', className: 'button small', text: 'SHA-1', title: `Copy SHA-1: ${hash}`});
  copy.addEventListener('click', (event) => {
    event.stopPropagation();
    copySHA1(hash);
  });
  const magnet = el('button', {
    type: 'button', className: 'button small', text: '🧲', title: 'Copy Magnet', attrs: {'aria-label': 'Copy Magnet'},
  });
  magnet.addEventListener('click', (event) => {
    event.stopPropagation();
    copyMagnet(hash, name, size);
  });
  return [copy, magnet];
}

async function copySHA1(sha1) {
  if (await copyText(sha1)) showToast(`SHA-1 copied: ${sha1}`);
  else showToast('Could not copy SHA-1.', true);
}

async function copyMagnet(sha1, name, size) {
  if (!offered('BuildMagnet')) {
    showToast('Magnet formatter is unavailable.', true);
    return;
  }
  try {
    const magnet = await state.backend.BuildMagnet(sha1, String(name ?? ''), finiteNumber(size));
    if (await copyText(magnet)) showToast('Magnet link copied.');
    else showToast('Could not copy Magnet link.', true);
  } catch (err) {
    showToast(errorText(err), true);
  }
}

// --- Client label ----------------------------------------------------------------------------

// A client's name, after the Marlix logo when it is a Marlix peer.
function clientLabelNode(text, title, marlix) {
  const node = el('span', {className: 'client-label', title});
  if (marlix) {
    node.append(el('img', {
      attrs: {src: 'marlix-logo.png', alt: '', 'aria-hidden': 'true', width: 14, height: 14},
    }));
  }
  node.append(el('span', {text}));
  return node;
}

function renderSourceClientLabel(source, partial) {
  const record = recordOrEmpty(source);
  const label = sourceClientLabel(record.client, record.nickname, partial);
  return clientLabelNode(label.text, label.title, label.marlix);
}

// --- Clipboard -------------------------------------------------------------------------------

// Copies a text: through the bound clipboard, else the web view's clipboard, else the document's
// copy command on a scratch text area. Answers whether it worked.
async function copyText(text) {
  const value = String(text ?? '');
  if (!value) return false;
  if (offered('SetClipboardText')) {
    try {
      await state.backend.SetClipboardText(value);
      return true;
    } catch (err) {
      // Fall through to the web view's own clipboard.
    }
  }
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    try {
      await navigator.clipboard.writeText(value);
      return true;
    } catch (err) {
      // Fall through to the copy command.
    }
  }
  const scratch = el('textarea', {className: 'clipboard-scratch', attrs: {readonly: '', 'aria-hidden': 'true'}});
  scratch.value = value;
  document.body.append(scratch);
  scratch.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch (err) {
    copied = false;
  }
  scratch.remove();
  return copied;
}

async function boundClipboardText() {
  const text = await state.backend.GetClipboardText();
  return text === null || text === undefined ? '' : String(text);
}

// Puts text in place of the input's selection (at the end when it reports no caret), moves the
// caret after it and announces the change as typing would, so the page's input handlers run.
function insertText(input, text) {
  const value = input.value;
  let start = value.length;
  let end = value.length;
  try {
    if (typeof input.selectionStart === 'number') {
      start = input.selectionStart;
      end = input.selectionEnd;
    }
  } catch (err) {
    // Inputs without a caret take the text at the end.
  }
  let insert = String(text);
  if (input.maxLength > 0) {
    insert = insert.slice(0, Math.max(0, input.maxLength - (value.length - (end - start))));
  }
  input.value = value.slice(0, start) + insert + value.slice(end);
  try {
    input.setSelectionRange(start + insert.length, start + insert.length);
  } catch (err) {
    // Same as above.
  }
  input.dispatchEvent(new Event('input', {bubbles: true}));
}

// Ctrl+V (or the command key with V) in these inputs pastes from the bound clipboard.
function installBoundPaste(input) {
  if (!input) return;
  input.addEventListener('keydown', async (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || String(event.key).toLowerCase() !== 'v') return;
    if (!offered('GetClipboardText')) return;
    event.preventDefault();
    try {
      insertText(input, await boundClipboardText());
    } catch (err) {
      showToast(`Paste failed: ${errorText(err)}`, true);
    }
  });
}

// --- Text context menu -----------------------------------------------------------------------

const CONTEXT_MENU_ACTIONS = [['cut', 'Cut'], ['copy', 'Copy'], ['paste', 'Paste'], ['select-all', 'Select all']];

function textContextMenu() {
  if (!state.contextMenu) {
    const menu = el('div', {className: 'popup-menu context-menu', attrs: {role: 'menu'}});
    for (const [action, label] of CONTEXT_MENU_ACTIONS) {
      const item = el('button', {type: 'button', text: label, attrs: {role: 'menuitem', 'data-action': action}});
      // Keep the input's selection: the press must not move the focus before the click runs.
      item.addEventListener('mousedown', (event) => event.preventDefault());
      item.addEventListener('click', () => runContextMenuAction(action));
      menu.append(item);
    }
    menu.hidden = true;
    document.body.append(menu);
    state.contextMenu = menu;
  }
  return state.contextMenu;
}

function installTextContextMenu(input) {
  input.addEventListener('contextmenu', (event) => openTextContextMenu(event, input));
}

function openTextContextMenu(event, input) {
  event.preventDefault();
  state.contextInput = input;
  const menu = textContextMenu();
  const selection = inputSelection(input);
  const locked = input.readOnly || input.disabled;
  for (const item of menu.querySelectorAll('button[data-action]')) {
    const action = item.dataset.action;
    item.disabled = (action === 'cut' && (!selection.text || locked)) ||
      (action === 'copy' && !selection.text) || (action === 'paste' && locked);
  }
  menu.hidden = false;
  const width = menu.offsetWidth || 150;
  const height = menu.offsetHeight || 160;
  menu.style.left = `${Math.round(clamp(event.clientX, 8, Math.max(8, window.innerWidth - width - 8)))}px`;
  menu.style.top = `${Math.round(clamp(event.clientY, 8, Math.max(8, window.innerHeight - height - 8)))}px`;
}

function inputSelection(input) {
  try {
    const start = input.selectionStart ?? 0;
    const end = input.selectionEnd ?? 0;
    return {start, end, text: input.value.slice(start, end)};
  } catch (err) {
    return {start: 0, end: 0, text: ''};
  }
}

function closeTextContextMenu() {
  if (state.contextMenu) state.contextMenu.hidden = true;
}

async function runContextMenuAction(action) {
  const input = state.contextInput;
  closeTextContextMenu();
  if (!input) return;
  const selection = inputSelection(input);
  const editable = !input.readOnly && !input.disabled;
  try {
    if (action === 'paste') {
      if (offered('GetClipboardText')) insertText(input, await boundClipboardText());
    } else if (action === 'copy') {
      await copyText(selection.text);
    } else if (action === 'cut') {
      if (await copyText(selection.text) && editable) {
        input.value = input.value.slice(0, selection.start) + input.value.slice(selection.end);
        input.setSelectionRange(selection.start, selection.start);
        input.dispatchEvent(new Event('input', {bubbles: true}));
      }
    } else if (action === 'select-all') {
      input.select();
    }
  } catch (err) {
    showToast(`Clipboard action failed: ${errorText(err)}`, true);
  }
  input.focus();
}

// Popup menus close on a press outside them, a resize, the window losing focus and Escape; the
// priority menu also on any scroll.
function installMenuDismissal() {
  document.addEventListener('pointerdown', (event) => {
    const context = state.contextMenu;
    if (context && !context.hidden && !context.contains(event.target)) closeTextContextMenu();
    const priority = state.transferPriorityMenu;
    const target = state.transferPriorityMenuTarget;
    if (priority && !priority.hidden && !priority.contains(event.target) &&
        !(target && target.button.contains(event.target))) {
      closeTransferPriorityMenu();
    }
  }, true);
  const closeAll = () => {
    closeTextContextMenu();
    closeTransferPriorityMenu();
  };
  window.addEventListener('resize', closeAll);
  window.addEventListener('blur', closeAll);
  document.addEventListener('scroll', closeTransferPriorityMenu, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeAll();
  });
}

// --- Pointer guards --------------------------------------------------------------------------

// Lists rebuilt on every poll hold still while the user presses inside them: a render asked for
// meanwhile is only recorded, and runs once the press ends, so buttons in live lists work.
const pointerGuards = [];

function installPointerGuard(element, activeField, release) {
  if (!element) return;
  element.addEventListener('pointerdown', () => {
    state[activeField] = true;
  }, true);
  pointerGuards.push({activeField, release});
}

function releasePointerGuards() {
  if (!pointerGuards.some((guard) => state[guard.activeField])) return;
  setTimeout(() => {
    for (const guard of pointerGuards) {
      if (!state[guard.activeField]) continue;
      state[guard.activeField] = false;
      guard.release();
    }
  }, 0);
}

function releaseResultsRender() {
  if (!state.pendingResultsRender) return;
  const preserveViewport = state.pendingResultsPreserveScroll;
  state.pendingResultsRender = false;
  state.pendingResultsPreserveScroll = false;
  const handler = viewHandler('search');
  if (handler.renderResults) handler.renderResults({preserveViewport});
}

function releaseTabsRender() {
  if (!state.pendingTabsRender) return;
  state.pendingTabsRender = false;
  const handler = viewHandler('search');
  if (handler.renderTabs) handler.renderTabs();
}

function releaseDownloadsRender() {
  const args = state.pendingDownloadsRender;
  state.pendingDownloadsRender = null;
  if (!args || state.activeView !== 'downloads') return;
  const handler = viewHandler('downloads');
  if (handler.renderList) handler.renderList(...args);
}

function installPointerGuards() {
  installPointerGuard(byId('results-table'), 'resultsPointerActive', releaseResultsRender);
  installPointerGuard(byId('download-list'), 'downloadsPointerActive', releaseDownloadsRender);
  installPointerGuard(byId('search-tabs'), 'tabsPointerActive', releaseTabsRender);
  window.addEventListener('pointerup', releasePointerGuards, true);
  window.addEventListener('pointercancel', releasePointerGuards, true);
  window.addEventListener('blur', releasePointerGuards);
}

// =============================================================================================
// 13. First-run dialog
// =============================================================================================

// Offers the shortcuts once, on a fresh install. Answers whether the dialog was shown; it does
// not wait for the user.
async function offerFirstRunShortcuts() {
  if (!offered('GetFirstRunShortcutPrompt') || !offered('CompleteFirstRunShortcuts')) return false;
  let pending;
  try {
    pending = await state.backend.GetFirstRunShortcutPrompt();
  } catch (err) {
    console.warn('First-run shortcut prompt unavailable:', err);
    return false;
  }
  if (pending !== true) return false;
  const dialog = byId('first-run-dialog');
  if (!dialog) return false;
  byId('first-run-desktop').checked = true;
  byId('first-run-start-menu').checked = true;
  dialog.hidden = false;
  byId('first-run-continue').focus();
  return true;
}

async function completeFirstRunShortcuts(desktop, startMenu) {
  const skip = byId('first-run-skip');
  const next = byId('first-run-continue');
  skip.disabled = true;
  next.disabled = true;
  try {
    await state.backend.CompleteFirstRunShortcuts(desktop, startMenu);
    byId('first-run-dialog').hidden = true;
    skip.disabled = false;
    next.disabled = false;
    focusSearchInput();
  } catch (err) {
    showToast(errorText(err), true);
    skip.disabled = false;
    next.disabled = false;
    next.focus();
  }
}

function wireFirstRunDialog() {
  byId('first-run-continue').addEventListener('click', () => completeFirstRunShortcuts(
    byId('first-run-desktop').checked, byId('first-run-start-menu').checked));
  byId('first-run-skip').addEventListener('click', () => completeFirstRunShortcuts(false, false));
}

function focusSearchInput() {
  const input = byId('search-input');
  if (input) input.focus();
}

// =============================================================================================
// 14. Start-up
// =============================================================================================

function normalizedDiagnosticsVisibleLimit(value) {
  const limit = Number.parseInt(String(value ?? ''), 10);
  return DIAGNOSTICS_VISIBLE_LIMITS.includes(limit) ? limit : DIAGNOSTICS_VISIBLE_LIMITS[0];
}

function loadStoredPreferences() {
  state.hideSourcelessDownloads = readStorage(STORAGE_KEYS.hideSourcelessDownloads) === '1';
  state.inboundVisibleLimit = normalizedDiagnosticsVisibleLimit(readStorage(STORAGE_KEYS.inboundLimit));
  state.monitorVisibleLimit = normalizedDiagnosticsVisibleLimit(readStorage(STORAGE_KEYS.monitorLimit));
}

function wireShell() {
  for (const button of document.querySelectorAll('.nav-button[data-view]')) {
    button.addEventListener('click', () => setView(button.dataset.view));
  }
  for (const button of document.querySelectorAll('[data-network-tab]')) {
    button.addEventListener('click', () => setNetworkTab(button.dataset.networkTab));
  }
  window.addEventListener('resize', refreshAutoFillTables);
  workspace().addEventListener('scroll', () => {
    const handler = viewHandler('search');
    if (state.activeView === 'search' && handler.workspaceScrolled) handler.workspaceScrolled();
  }, {passive: true});
  const reset = byId('reset-column-widths');
  if (reset) reset.addEventListener('click', () => resetTableColumnWidths(reset));
  wireFirstRunDialog();
  configureResizableTable(byId('peers-table'), 'network', NETWORK_PEER_COLUMNS);
}

function prepareShell() {
  for (const id of BOUND_PASTE_INPUT_IDS) installBoundPaste(byId(id));
  installPointerGuards();
  for (const input of document.querySelectorAll('input[type="text"], input[type="search"], input:not([type])')) {
    installTextContextMenu(input);
  }
  installMenuDismissal();
  for (const view of VIEW_NAMES) {
    const handler = viewHandler(view);
    if (handler.prepare) handler.prepare();
  }
  syncNetworkTabs();
  applyAppearanceTheme(state.appearanceTheme, false);
  loadStoredPreferences();
  followSystemColorScheme();
  syncSearchMonitorSafety();
}

async function start() {
  wireShell();
  prepareShell();

  try {
    state.backend = await waitForBackend();
    if (offered('SetActiveView')) await state.backend.SetActiveView(state.activeView);
  } catch (err) {
    // Final for the page's life: nothing is polled.
    state.backend = null;
    showToast(errorText(err), true);
    setCoreBadge('error', 'Backend unavailable');
    return;
  }

  await pollStatus();
  const search = viewHandler('search');
  if (search.restoreWorkspace) {
    try {
      await search.restoreWorkspace();
    } catch (err) {
      showToast(errorText(err), true);
    }
  }
  const dialogShown = await offerFirstRunShortcuts();
  setInterval(pollStatus, STATUS_POLL_INTERVAL_MS);
  setInterval(() => {
    if (search.tickProgress) search.tickProgress();
  }, SEARCH_PROGRESS_TICK_MS);
  if (!dialogShown) focusSearchInput();
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}

// =============================================================================================
// Exports for node's test runner (the browser has no module object)
// =============================================================================================

if (typeof module === 'object' && module && module.exports) {
  module.exports = {
    COLUMN_WIDTH_MAX, COLUMN_WIDTH_MIN, FILE_TYPES, SAVED_WIDTH_COLUMNS, SPEED_LIMIT_STEPS_KIB,
    TABLE_LAYOUTS, UPLOAD_BADGE_GRACE_MS, VIEW_NAMES, VIEW_TEXTS,
    censusLine, columnDragRange, columnDragWidths, coreBadge, currentTableWidths,
    effectiveAppearanceTheme, extensionOf, fileFormatLabel, fileTypeOf, findingSourcesOf,
    fitColumnWidths, formatBytes, formatInteger, formatPeerDuration, formatSpeed, formatUptime,
    mergeStatusDelta, nextUploadBadge, normalizeTableColumnWidths, normalizedAppearanceTheme,
    normalizedDiagnosticsVisibleLimit, normalizedPriority, priorityMenuPosition, queuedContentOf,
    resizableColumnIndexes, shortHash, sourceClientLabel, versionLine,
  };
}
