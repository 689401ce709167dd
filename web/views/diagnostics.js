// The Network view's Diagnostics tab, shown in expert mode: the tab strip that opens it, the
// expert-mode and search-monitor switches (which the Settings view shows), the inbound
// connection events, the search monitor and the network protection tables.

import {call, desktopBound, offered} from '../lib/desktop.js';
import {byId, el, focused, placeholderRow, readStorage, renderFacts, setText, workspace, writeStorage} from '../lib/dom.js';
import {formatInteger} from '../lib/format.js';
import {fetchPaced, paced} from '../lib/poller.js';
import {VIEW_TEXTS, activeView, renderActiveStatusView, tellActiveView} from '../lib/shell.js';
import {currentStatus} from '../lib/status.js';
import {refreshAutoFillTables} from '../lib/table.js';
import {errorText, showToast} from '../lib/toast.js';
import {clamp, finiteNumber, hasKey, isRecord, listOrEmpty, plural, recordOrEmpty, trimmedText} from '../lib/util.js';
import {fetchNetworkActivity, lastNetworkActivity, onNetworkActivity} from './activity.js';

const NETWORK_TABS = ['overview', 'diagnostics'];
const NETWORK_DIAGNOSTICS_SUBTITLE = 'Extra network diagnostics';
const DIAGNOSTICS_VISIBLE_LIMITS = [25, 50, 75, 100];
const INBOUND_LIMIT_STORAGE_KEY = 'marlix-diagnostics-inbound-limit';
const MONITOR_LIMIT_STORAGE_KEY = 'marlix-diagnostics-monitor-limit';
const DIRECT_ORIGIN_QUARANTINE_INTERVAL_MS = 5000;
const PROTECTION_ROW_LIMIT = 100;
const MONITOR_ROW_LIMIT = 100;
const OBSERVED_SHOW_PERCENT = 60;
const OBSERVED_KEEP_PERCENT = 40;
const INBOUND_EVENT_FIELDS = ['at_unix', 'address', 'client', 'role', 'outcome', 'reason', 'address_family'];

const state = {
  networkTab: 'overview',
  // The switches as the settings hold them; while a save of one runs, the polls leave it alone.
  expertMode: false,
  expertModeSettingDirty: false,
  searchMonitorEnabled: false,
  searchMonitorSettingDirty: false,
  // The search monitor's rows, held while paused, and the signature of what it shows.
  monitorSearches: [],
  monitorPaused: false,
  monitorRenderSignature: '',
  // How many rows the inbound events and the monitor show (kept in local storage).
  inboundVisibleLimit: 25,
  monitorVisibleLimit: 25,
  // Signatures of what the tables show, so that an unchanged answer redraws nothing.
  inboundDiagnosticsSignature: '',
  directOriginQuarantineSignature: '',
  observedDirectOriginSignature: '',
  // The observed addresses shown now: they stay down to a lower risk than it takes to appear.
  observedDirectOriginVisible: new Map(),
};
const quarantinePace = paced(DIRECT_ORIGIN_QUARANTINE_INTERVAL_MS);
const observedPace = paced(DIRECT_ORIGIN_QUARANTINE_INTERVAL_MS);

// =============================================================================================
// Tabs and switches
// =============================================================================================

export function networkTab() {
  return state.networkTab;
}

export function networkDiagnosticsVisible() {
  return activeView() === 'network' && state.networkTab === 'diagnostics' && state.expertMode;
}

export function setNetworkTab(name) {
  const tab = String(name ?? '').toLowerCase();
  if (!NETWORK_TABS.includes(tab)) return;
  if (tab === 'diagnostics' && !state.expertMode) return;
  if (tab === state.networkTab) return;

  state.networkTab = tab;
  syncNetworkTabs();
  const area = workspace();
  if (area) area.scrollTop = 0;
  if (activeView() !== 'network') return;

  tellActiveView(tab === 'diagnostics' ? 'network-diagnostics' : 'network',
    () => activeView() === 'network' && state.networkTab === tab,
    async () => {
      if (tab === 'overview') {
        renderActiveStatusView('network', true);
      } else {
        await pollNetworkDiagnosticsActivity(true);
        renderSearchMonitor();
      }
    },
    refreshAutoFillTables);
}

// Brings the Network view's tab strip, panels and the settings that depend on expert mode in
// line with the page state.
export function syncNetworkTabs() {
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
  if (activeView() === 'network') {
    setText('page-subtitle', state.networkTab === 'diagnostics' ?
      NETWORK_DIAGNOSTICS_SUBTITLE : VIEW_TEXTS.network.subtitle);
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

// The switches of a merged status's settings, unless their save is under way; the Settings
// view's check boxes show them.
function followDiagnosticsSettings(settings) {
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
    renderSearchMonitor();
    syncNetworkTabs();
  }
  const expert = byId('expert-mode-enabled');
  if (expert && !state.expertModeSettingDirty) expert.checked = settings.expert_mode === true;
  const monitor = byId('search-monitor-enabled');
  if (monitor && !state.searchMonitorSettingDirty) monitor.checked = settings.search_monitor_enabled === true;
}

export async function saveExpertMode(box) {
  if (!offered('SetExpertMode')) return;
  const previous = state.expertMode;
  state.expertModeSettingDirty = true;
  box.disabled = true;
  try {
    const answer = recordOrEmpty(await call('SetExpertMode', box.checked));
    state.expertMode = answer.expert_mode === true;
    if (!state.expertMode) forgetNetworkDiagnostics();
    syncNetworkTabs();
    showToast(state.expertMode ?
      'Extra network diagnostics enabled. Network Diagnostics is now available.' :
      'Extra network diagnostics disabled. Network stays on Overview; automatic protection remains active.');
  } catch (err) {
    state.expertMode = previous;
    showToast(errorText(err), true);
  } finally {
    state.expertModeSettingDirty = false;
    box.disabled = false;
    box.checked = state.expertMode;
    syncNetworkTabs();
    renderSearchMonitor();
  }
}

export async function saveSearchMonitorDiagnostics(box) {
  if (!state.expertMode) {
    box.checked = state.searchMonitorEnabled;
    return;
  }
  if (!offered('SetSearchMonitorEnabled')) return;
  const previous = state.searchMonitorEnabled;
  state.searchMonitorSettingDirty = true;
  syncNetworkTabs();
  try {
    const answer = recordOrEmpty(await call('SetSearchMonitorEnabled', box.checked));
    state.searchMonitorEnabled = answer.search_monitor_enabled === true;
    resetSearchMonitor();
    state.searchMonitorSettingDirty = false;
    syncNetworkTabs();
    renderSearchMonitor();
    syncSearchMonitorSafety();
    if (state.searchMonitorEnabled && networkDiagnosticsVisible()) pollNetworkDiagnosticsActivity(true);
    showToast(state.searchMonitorEnabled ?
      'Search Monitor diagnostics enabled. Up to 500 recent raw queries may be retained in RAM.' :
      'Search Monitor diagnostics disabled. Raw monitor queries were cleared; network protection stays active.');
  } catch (err) {
    state.searchMonitorEnabled = previous;
    renderSearchMonitor();
    showToast(errorText(err), true);
  } finally {
    state.searchMonitorSettingDirty = false;
    box.checked = state.searchMonitorEnabled;
    syncNetworkTabs();
  }
}

// =============================================================================================
// Activity
// =============================================================================================

function pollNetworkDiagnosticsActivity(force) {
  if (!networkDiagnosticsVisible()) return undefined;
  return fetchNetworkActivity(force);
}

// The diagnostics' share of a fetched network activity, while the tab is shown.
function renderDiagnosticsActivity(activity) {
  if (!networkDiagnosticsVisible()) return;
  renderInboundDiagnostics(recordOrEmpty(recordOrEmpty(currentStatus()).ultrapeer));
  if (!searchMonitorOn()) state.monitorSearches = [];
  else if (!state.monitorPaused) state.monitorSearches = listOrEmpty(activity.searches).filter(isRecord);
  renderSearchMonitor();
}

// =============================================================================================
// Inbound connections
// =============================================================================================

function renderInboundDiagnostics(ultrapeer) {
  renderFacts('inbound-counters', [
    ['TCP accepts', formatInteger(ultrapeer.incoming_connections)],
    ['Gnutella handshakes', formatInteger(ultrapeer.inbound_gnutella_attempts)],
    ['Ultrapeer attempts', formatInteger(ultrapeer.inbound_ultrapeer_attempts)],
    ['Ultrapeers accepted', formatInteger(ultrapeer.inbound_ultrapeer_accepted)],
    ['Inbound Ultrapeers declined', formatInteger(ultrapeer.inbound_ultrapeer_declined)],
    ['Leaves accepted', formatInteger(ultrapeer.inbound_leaf_accepted)],
    ['Unknown rejected', formatInteger(ultrapeer.inbound_unknown_rejected)],
    ['Handshake failures', formatInteger(ultrapeer.handshake_failures)],
  ]);
  const events = listOrEmpty(ultrapeer.inbound_diagnostics).filter(isRecord).slice().reverse();
  const limit = state.inboundVisibleLimit;
  const shown = events.slice(0, limit);
  setText('inbound-count', shown.length < events.length ? `Showing ${shown.length} of ${events.length}` :
    plural(events.length, 'event'));
  const signature = JSON.stringify([limit, shown.map((event) => INBOUND_EVENT_FIELDS.map((field) => event[field]))]);
  if (signature === state.inboundDiagnosticsSignature) return;
  state.inboundDiagnosticsSignature = signature;
  const body = byId('inbound-table').tBodies[0];
  if (shown.length === 0) {
    body.replaceChildren(placeholderRow(5, 'Waiting for inbound Gnutella handshakes…'));
    return;
  }
  body.replaceChildren(...shown.map((event) => {
    const family = trimmedText(event.address_family).toUpperCase();
    const address = trimmedText(event.address) || '—';
    return el('tr', {}, [
      el('td', {text: finiteNumber(event.at_unix) > 0 ? new Date(finiteNumber(event.at_unix) * 1000).toLocaleTimeString() : '—'}),
      el('td', {className: 'mono', text: family ? `${address} · ${family}` : address}),
      el('td', {text: trimmedText(event.client) || 'Unknown client'}),
      el('td', {text: `${trimmedText(event.role) || 'Unknown'} · ${trimmedText(event.outcome) || '—'}`}),
      el('td', {text: trimmedText(event.reason) || '—', title: trimmedText(event.reason)}),
    ]);
  }));
}

// =============================================================================================
// Search monitor
// =============================================================================================

function searchMonitorOn() {
  return state.expertMode && state.searchMonitorEnabled;
}

function resetSearchMonitor() {
  state.monitorSearches = [];
  state.monitorPaused = false;
  state.monitorRenderSignature = '';
}

function pad2(value) {
  return String(value).padStart(2, '0');
}

// The local time of a Unix time as hh:mm:ss, or "—".
function formatMonitorTime(unix) {
  const seconds = finiteNumber(unix);
  if (seconds <= 0) return '—';
  const date = new Date(seconds * 1000);
  return `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;
}

function updateSearchMonitorRoleNote(ultrapeer) {
  const note = byId('monitor-role-note');
  if (!note) return;
  const text = ultrapeer ?
    ' this monitor now includes QUERY traffic Marlix receives and routes between the backbone and connected shielded leaves.' :
    ' other users’ queries are normally filtered by ultrapeers using QRP and therefore do not pass through this client.';
  const lead = ultrapeer ? 'Ultrapeer mode:' : 'Leaf mode:';
  if (note.textContent === lead + text) return;
  note.replaceChildren(el('strong', {text: lead}), text);
}

// The monitor's rows for a filter and a limit: the matching entries and those shown.
export function monitorMatches(entries, filter, limit) {
  const needle = String(filter ?? '').trim().toLowerCase();
  const matches = listOrEmpty(entries).filter((entry) => !needle ||
    String(entry.query ?? '').toLowerCase().includes(needle) || String(entry.peer ?? '').toLowerCase().includes(needle));
  return {matches, shown: matches.slice(0, Math.min(limit, MONITOR_ROW_LIMIT))};
}

export function monitorCountText(total, matching, shown, filtered) {
  if (shown < matching) return `Showing ${shown} of ${plural(matching, 'match', 'matches')}`;
  if (filtered) return `${shown} of ${plural(total, 'search', 'searches')}`;
  return `${total} ${total === 1 ? 'search' : 'searches'}`;
}

function renderSearchMonitor() {
  const table = byId('monitor-table');
  if (!table) return;
  const on = searchMonitorOn();
  const filterInput = byId('monitor-filter');
  const pause = byId('monitor-pause');
  const clear = byId('monitor-clear');
  const filter = filterInput.value.trim().toLowerCase();
  byId('monitor-limit').value = String(state.monitorVisibleLimit);
  const signature = on ? JSON.stringify([filter, state.monitorPaused, state.monitorVisibleLimit,
    state.monitorSearches.map((entry) => [entry.id, entry.last_seen_unix, entry.seen, entry.distinct_peers, entry.peer,
      entry.ttl, entry.hops])]) : 'off';
  for (const control of [filterInput, pause, clear]) control.disabled = !on;
  setText('monitor-state', on ? (state.monitorPaused ? 'Paused' : 'Live') : 'Off');
  if (signature !== state.monitorRenderSignature) {
    state.monitorRenderSignature = signature;
    const body = table.tBodies[0];
    if (!on) {
      state.monitorSearches = [];
      pause.textContent = 'Pause';
      body.replaceChildren(placeholderRow(5,
        'Search Monitor diagnostics are off. Raw queries are not retained. Network protection remains active.'));
      setText('monitor-count', '0 searches retained');
    } else {
      const {matches, shown} = monitorMatches(state.monitorSearches, filter, state.monitorVisibleLimit);
      if (shown.length === 0) {
        body.replaceChildren(placeholderRow(5, filter ? 'No monitored searches match this filter.' :
          'Waiting for Gnutella searches to pass by…'));
      } else {
        body.replaceChildren(...shown.map((entry) => {
          const query = trimmedText(entry.query) || '—';
          const peers = finiteNumber(entry.distinct_peers);
          return el('tr', {}, [
            el('td', {text: formatMonitorTime(entry.last_seen_unix)}),
            el('td', {text: query, title: query}),
            el('td', {text: `${finiteNumber(entry.ttl)} / ${finiteNumber(entry.hops)}`}),
            el('td', {text: `${finiteNumber(entry.seen)}× · ${plural(peers, 'peer')}`}),
            el('td', {className: 'mono', text: trimmedText(entry.peer) || '—'}),
          ]);
        }));
      }
      setText('monitor-count', monitorCountText(state.monitorSearches.length, matches.length, shown.length, !!filter));
    }
  }
  syncSearchMonitorSafety();
  syncNetworkTabs();
}

function toggleSearchMonitorPause() {
  if (!searchMonitorOn()) return;
  state.monitorPaused = !state.monitorPaused;
  byId('monitor-pause').textContent = state.monitorPaused ? 'Resume' : 'Pause';
  renderSearchMonitor();
  if (!state.monitorPaused && networkDiagnosticsVisible()) pollNetworkDiagnosticsActivity(true);
}

async function clearSearchMonitor() {
  if (!desktopBound() || !searchMonitorOn() || !offered('ClearSearchMonitor')) return;
  try {
    await call('ClearSearchMonitor');
    state.monitorSearches = [];
    renderSearchMonitor();
    showToast('Search Monitor cleared. Session counters were kept.');
  } catch (err) {
    showToast(errorText(err), true);
  }
}

function setInboundVisibleLimit(value) {
  state.inboundVisibleLimit = normalizedDiagnosticsVisibleLimit(value);
  writeStorage(INBOUND_LIMIT_STORAGE_KEY, String(state.inboundVisibleLimit));
  state.inboundDiagnosticsSignature = '';
  if (networkDiagnosticsVisible() && lastNetworkActivity()) {
    renderInboundDiagnostics(recordOrEmpty(recordOrEmpty(currentStatus()).ultrapeer));
  }
}

function setMonitorVisibleLimit(value) {
  state.monitorVisibleLimit = normalizedDiagnosticsVisibleLimit(value);
  writeStorage(MONITOR_LIMIT_STORAGE_KEY, String(state.monitorVisibleLimit));
  state.monitorRenderSignature = '';
  renderSearchMonitor();
}

// =============================================================================================
// Network protection
// =============================================================================================

function pollProtectionList(pace, operation, render, force) {
  if (!networkDiagnosticsVisible()) return undefined;
  return fetchPaced(pace, operation, (answer) => render(listOrEmpty(answer)), force);
}

function pollObservedDirectOriginIPs(force) {
  return pollProtectionList(observedPace, 'ListObservedDirectOriginIPs', renderObservedDirectOrigins, force);
}

function pollDirectOriginQuarantines(force) {
  return pollProtectionList(quarantinePace, 'ListActiveDirectOriginQuarantines', renderDirectOriginQuarantines, force);
}

export function riskClass(risk) {
  if (risk >= 90) return 'High';
  if (risk >= 75) return 'Elevated';
  return 'Watch';
}

// The observed IPs to show: from 60 % risk, and down to 40 % for those already shown; the
// riskiest first, then the latest seen, at most 100.
export function observedDirectOriginsToShow(records, shownNow) {
  return listOrEmpty(records).filter(isRecord).map((record) => ({
    ip: trimmedText(record.ip), risk: clamp(finiteNumber(record.riskPercent), 0, 100), lastSeen: finiteNumber(record.lastSeenUnix),
  })).filter((record) => record.ip && (record.risk >= OBSERVED_SHOW_PERCENT ||
    (record.risk >= OBSERVED_KEEP_PERCENT && shownNow.has(record.ip))))
    .sort((a, b) => b.risk - a.risk || b.lastSeen - a.lastSeen || (a.ip < b.ip ? -1 : a.ip > b.ip ? 1 : 0))
    .slice(0, PROTECTION_ROW_LIMIT);
}

function renderObservedDirectOrigins(records) {
  const shown = observedDirectOriginsToShow(records, state.observedDirectOriginVisible);
  state.observedDirectOriginVisible = new Map(shown.map((record) => [record.ip, record]));
  setText('observed-ip-count', String(shown.length));
  const signature = JSON.stringify(shown.map((record) => [record.ip, Math.round(record.risk * 10) / 10, record.lastSeen]));
  if (signature === state.observedDirectOriginSignature) return;
  state.observedDirectOriginSignature = signature;
  const body = byId('observed-ip-table').tBodies[0];
  if (shown.length === 0) {
    body.replaceChildren(placeholderRow(4, 'No observed IPs above the watch threshold.'));
    return;
  }
  const cell = (text) => el('td', {text, title: text});
  body.replaceChildren(...shown.map((record) => el('tr', {}, [
    cell(record.ip), cell(`${Math.round(record.risk)}%`), cell(riskClass(record.risk)),
    cell(record.lastSeen > 0 ? new Date(record.lastSeen * 1000).toLocaleTimeString() : '—'),
  ])));
}

// The time left of a quarantine: "Expired", "2d 3h", "4h 5m" or "12m" (at least 1m).
export function formatQuarantineRemaining(banUntil, nowMs) {
  const end = typeof banUntil === 'string' && banUntil ? Date.parse(banUntil) : NaN;
  if (!Number.isFinite(end)) return '—';
  const seconds = Math.ceil((end - nowMs) / 1000);
  if (seconds <= 0) return 'Expired';
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  return `${Math.max(1, minutes)}m`;
}

function renderDirectOriginQuarantines(records) {
  const shown = listOrEmpty(records).filter(isRecord).slice(0, PROTECTION_ROW_LIMIT);
  setText('quarantine-count', String(shown.length));
  const now = Date.now();
  const minute = shown.length > 0 ? Math.floor(now / 60000) : 0;
  const signature = JSON.stringify([minute, shown.map((record) => [record.ip, record.strike, record.banUntil, record.reason,
    record.disconnectedStreams, record.blockedAttempts])]);
  if (signature === state.directOriginQuarantineSignature) return;
  state.directOriginQuarantineSignature = signature;
  const body = byId('quarantine-table').tBodies[0];
  if (shown.length === 0) {
    body.replaceChildren(placeholderRow(5, 'No active direct-origin quarantines.'));
    return;
  }
  body.replaceChildren(...shown.map((record) => {
    const until = Date.parse(String(record.banUntil ?? ''));
    const strike = finiteNumber(record.strike);
    return el('tr', {}, [
      el('td', {className: 'mono', text: trimmedText(record.ip) || '—'}),
      el('td', {text: formatQuarantineRemaining(record.banUntil, now)}),
      el('td', {text: Number.isFinite(until) ? new Date(until).toLocaleString() : '—'}),
      el('td', {text: strike > 0 ? `${strike}×` : '—'}),
      el('td', {text: formatInteger(record.blockedAttempts)}),
    ]);
  }));
}

// =============================================================================================
// Wiring
// =============================================================================================

async function pollNetworkDiagnostics() {
  if (!networkDiagnosticsVisible()) return;
  await pollNetworkDiagnosticsActivity(false);
  await pollObservedDirectOriginIPs(false);
  await pollDirectOriginQuarantines(false);
}

function wireDiagnostics() {
  const inbound = byId('inbound-limit');
  if (!inbound) return;
  inbound.addEventListener('change', () => setInboundVisibleLimit(inbound.value));
  const monitor = byId('monitor-limit');
  monitor.addEventListener('change', () => setMonitorVisibleLimit(monitor.value));
  byId('monitor-filter').addEventListener('input', renderSearchMonitor);
  byId('monitor-pause').addEventListener('click', toggleSearchMonitorPause);
  byId('monitor-clear').addEventListener('click', clearSearchMonitor);
}

function syncDiagnosticsLimitSelectors() {
  const inbound = byId('inbound-limit');
  if (inbound && !focused(inbound)) inbound.value = String(state.inboundVisibleLimit);
  const monitor = byId('monitor-limit');
  if (monitor && !focused(monitor)) monitor.value = String(state.monitorVisibleLimit);
}

export function normalizedDiagnosticsVisibleLimit(value) {
  const limit = Number.parseInt(String(value ?? ''), 10);
  return DIAGNOSTICS_VISIBLE_LIMITS.includes(limit) ? limit : DIAGNOSTICS_VISIBLE_LIMITS[0];
}

export const diagnosticsView = {
  prepare() {
    for (const button of document.querySelectorAll('[data-network-tab]')) {
      button.addEventListener('click', () => setNetworkTab(button.dataset.networkTab));
    }
    wireDiagnostics();
    onNetworkActivity(renderDiagnosticsActivity);
    syncNetworkTabs();
    state.inboundVisibleLimit = normalizedDiagnosticsVisibleLimit(readStorage(INBOUND_LIMIT_STORAGE_KEY));
    state.monitorVisibleLimit = normalizedDiagnosticsVisibleLimit(readStorage(MONITOR_LIMIT_STORAGE_KEY));
    syncSearchMonitorSafety();
  },
  settingsChanged: followDiagnosticsSettings,
  updateCards(status) {
    updateSearchMonitorRoleNote(recordOrEmpty(status.ultrapeer).enabled === true);
    syncDiagnosticsLimitSelectors();
  },
  // Entering the Network view always opens the overview.
  entered() {
    state.networkTab = 'overview';
    syncNetworkTabs();
  },
  poll: pollNetworkDiagnostics,
};
