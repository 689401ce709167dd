// The frame of the page: the views and switching between them, what each status poll feeds to
// them, and the sidebar's census line, core badge, version line and badges.
//
// A view takes part through the parts it registers (registerView); a part may answer any of:
//   prepare()                  once at start-up, to wire its controls
//   statusArrived(status)      first thing on every poll, whatever view is shown
//   settingsChanged(settings)  the settings of every poll, whatever view is shown, unless
//                              older than a settings change the page was answered
//   updateCards(status)        figures refreshed on every poll, whatever view is shown
//   render(status, force)      rebuild the view's lists; only called while it is shown
//   poll()                     paced extra requests after each poll while it is shown
//   entered()                  at once when the view is chosen
//   shown()                    on the next animation frame after it became visible
//   columnWidthsReset()        the saved column widths were reset
// Parts run in the order they were registered.

import {call, offered} from './desktop.js';
import {byId, setText, workspace} from './dom.js';
import {countOf, formatInteger, formatUptime} from './format.js';
import {currentStatus, pollStatus, statusSettingsCurrent, waitForStatusPollIdle} from './status.js';
import {refreshAutoFillTables, resetSavedWidths, followSavedWidths} from './table.js';
import {followThemeSetting} from './theme.js';
import {errorText, showToast} from './toast.js';
import {finiteNumber, listOrEmpty, recordOrEmpty} from './util.js';

export const VIEW_NAMES = ['search', 'downloads', 'uploads', 'shared', 'stats', 'network', 'settings'];

export const VIEW_TEXTS = {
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

export const UPLOAD_BADGE_GRACE_MS = 5000;

// --- Texts of the sidebar --------------------------------------------------------------------

// The census line under the navigation: its text, tooltip and whether an estimate is shown.
export function censusLine(estimate) {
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
  return {available: true, text: `~${countOf(nodes, 'Gnutella client')}`, title};
}

// The core badge: the status dot's kind ("error", "online" or "neutral") and the label. Online,
// the label tells how long the node has been connected (not how long the program has run).
export function coreBadge(status) {
  const record = recordOrEmpty(status);
  const proven = finiteNumber(recordOrEmpty(record.network).proven_peers);
  const coreState = typeof record.core_state === 'string' ? record.core_state : '';
  if (coreState === 'failed') return {dot: 'error', label: 'Core error'};
  if (coreState === 'running' && proven >= 1) {
    return {dot: 'online', label: `Online · ${formatUptime(record.connected_seconds)}`};
  }
  if (coreState === 'running') return {dot: 'neutral', label: 'Connecting…'};
  return {dot: 'neutral', label: coreState || 'Starting…'};
}

export function versionLine(status) {
  const version = recordOrEmpty(status).app_version;
  return version ? `Marlix ${version}` : 'Marlix';
}

// The upload badge: a positive count shows at once; a count of 0 keeps the last positive one
// for a grace period, so uploads that pause between chunk requests do not make it flicker.
export function nextUploadBadge(remembered, observed, nowMs) {
  const count = Math.max(0, Math.floor(finiteNumber(observed)));
  if (count > 0) return {shown: count, count, lastActiveAt: nowMs};
  if (remembered.count > 0 && nowMs - remembered.lastActiveAt < UPLOAD_BADGE_GRACE_MS) {
    return {shown: remembered.count, count: remembered.count, lastActiveAt: remembered.lastActiveAt};
  }
  return {shown: 0, count: 0, lastActiveAt: remembered.lastActiveAt};
}

export function setCoreBadge(dot, label) {
  const node = byId('status-dot');
  if (node) node.className = `status-dot ${dot}`;
  setText('status-label', label);
}

// --- Views -----------------------------------------------------------------------------------

const parts = Object.fromEntries(VIEW_NAMES.map((name) => [name, []]));
let active = 'search';
const scrollPositions = Object.fromEntries(VIEW_NAMES.map((name) => [name, 0]));
// Each activation told to the program takes a serial; only the newest may render after its
// answer and poll.
let activationSerial = 0;
// The last SetActiveView call, settled or not.
let lastTold = Promise.resolve();
let uploadBadge = {count: 0, lastActiveAt: 0};

export function registerView(view, part) {
  parts[view].push(part);
}

// Runs a hook of every part of a view.
function each(view, hook, ...args) {
  for (const part of parts[view]) {
    if (part[hook]) part[hook](...args);
  }
}

export function activeView() {
  return active;
}

// Calls SetActiveView once the call before it has answered. The program serves calls side by
// side: told of two views at once, it may take them in either order and keep the lists of the
// one no longer shown.
function tellInTurn(desktopName) {
  const told = lastTold.then(() => call('SetActiveView', desktopName));
  lastTold = told.catch(() => {});
  return told;
}

// Tells the program the view shown now (start-up, which checks that SetActiveView is offered);
// answers the call's promise.
export function tellShownView() {
  return tellInTurn(active);
}

// Tells the program which view the user looks at (`desktopName`, as SetActiveView takes it).
// Once it has answered and a poll has followed, `afterPoll` runs if `stillCurrent()` and no
// later activation came, and `always` in any case. A refused call changes nothing: the view is
// shown from the status already held.
export function tellActiveView(desktopName, stillCurrent, afterPoll, always = () => {}) {
  const serial = ++activationSerial;
  if (!offered('SetActiveView')) return;
  tellInTurn(desktopName).then(async () => {
    await waitForStatusPollIdle();
    await pollStatus();
    if (stillCurrent() && activationSerial === serial) await afterPoll();
    always();
  }, () => {
    // The view is shown from the status already held.
  });
}

export function setView(name) {
  if (!VIEW_NAMES.includes(name)) return;
  const area = workspace();
  if (area) scrollPositions[active] = Math.max(0, area.scrollTop);

  active = name;
  showActiveView();

  tellActiveView(name, () => active === name, () => renderActiveStatusView(name, true));

  requestAnimationFrame(() => {
    if (active !== name) return;
    renderActiveStatusView(name, true);
    if (area) area.scrollTop = scrollPositions[name] || 0;
    refreshAutoFillTables();
    each(name, 'shown');
  });

  each(name, 'entered');
}

// Marks the active navigation button, shows only the active view's section and sets the top bar.
function showActiveView() {
  const view = active;
  for (const button of document.querySelectorAll('.nav-button[data-view]')) {
    const isActive = button.dataset.view === view;
    button.classList.toggle('active', isActive);
    if (isActive) button.setAttribute('aria-current', 'page');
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
}

// Asks the named view to render from the held status. Views that are not shown never render.
export function renderActiveStatusView(view, force) {
  const status = currentStatus();
  if (!status) return;
  each(view, 'render', status, force);
}

// --- Feeding the views -----------------------------------------------------------------------

// What a poll hands the page: the merged status (or none yet), then the paced extra requests
// of the shown view, each of its parts deciding its own pace.
export async function takeStatus(status) {
  if (status) updateStatus(status);
  for (const part of parts[active]) {
    if (part.poll) await part.poll();
  }
}

// Feeds a merged status to every part of the page, in a fixed order.
function updateStatus(status) {
  const census = censusLine(status.endpoint_estimate);
  const censusNode = byId('census-line');
  if (censusNode) {
    censusNode.textContent = census.text;
    censusNode.title = census.title;
    censusNode.classList.toggle('available', census.available);
  }

  for (const view of VIEW_NAMES) each(view, 'statusArrived', status);

  // Settings older than a change the page was already answered would undo it on the page
  // until the next poll; the next poll brings them.
  if (statusSettingsCurrent()) {
    const settings = recordOrEmpty(status.settings);
    followSavedWidths(settings);
    followThemeSetting(settings);
    for (const view of VIEW_NAMES) each(view, 'settingsChanged', settings);
  }

  const badge = coreBadge(status);
  setCoreBadge(badge.dot, badge.label);
  setText('version-line', versionLine(status));

  const downloads = recordOrEmpty(status.downloads);
  const queueCount = listOrEmpty(downloads.items).length + listOrEmpty(downloads.wanted).length;
  const queueBadge = byId('queue-badge');
  if (queueBadge) {
    queueBadge.textContent = String(queueCount);
    queueBadge.hidden = queueCount === 0;
  }

  const upload = nextUploadBadge(uploadBadge, recordOrEmpty(status.shared).active_uploads, Date.now());
  uploadBadge = {count: upload.count, lastActiveAt: upload.lastActiveAt};
  const uploadNode = byId('upload-badge');
  if (uploadNode) {
    uploadNode.textContent = String(upload.shown);
    uploadNode.hidden = upload.shown === 0;
  }

  for (const view of VIEW_NAMES) each(view, 'updateCards', status);

  renderActiveStatusView(active, false);
}

// --- Start-up --------------------------------------------------------------------------------

// The Settings button that forgets every saved width: tables fill their containers again from
// their layouts' defaults.
async function resetTableColumnWidths(button) {
  if (!offered('ResetTableColumnWidths')) return;
  if (button) button.disabled = true;
  try {
    await resetSavedWidths();
    for (const view of VIEW_NAMES) each(view, 'columnWidthsReset');
    if (active !== 'search') renderActiveStatusView(active, true);
    refreshAutoFillTables();
    showToast('Table column widths reset to auto-fill defaults.');
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    if (button) button.disabled = false;
  }
}

export function wireShell() {
  for (const button of document.querySelectorAll('.nav-button[data-view]')) {
    button.addEventListener('click', () => setView(button.dataset.view));
  }
  window.addEventListener('resize', refreshAutoFillTables);
  const reset = byId('reset-column-widths');
  if (reset) reset.addEventListener('click', () => resetTableColumnWidths(reset));
}

// Every view wires its controls.
export function prepareViews() {
  for (const view of VIEW_NAMES) each(view, 'prepare');
}
