// The Uploads view: four figures, the upload speed limit (bandwidth.js), the uploads in
// progress grouped per file, and the completed-upload history grouped per file.

import {call, offered} from '../lib/desktop.js';
import {
  byId, confirmAction, el, emptyState, expandButton, factList, progressBar, setText, transferRow, updateDirectionButton,
  wireSortControls,
} from '../lib/dom.js';
import {
  PRIORITIES, PRIORITY_WEIGHTS, formatBytes, formatInteger, formatLocalDateTime, formatPeerDuration, formatSpeed,
} from '../lib/format.js';
import {activeView} from '../lib/shell.js';
import {currentStatus, pollStatus} from '../lib/status.js';
import {errorText, showToast} from '../lib/toast.js';
import {compareNatural, finiteNumber, isRecord, listOrEmpty, plural, recordOrEmpty, trimmedText} from '../lib/util.js';
import {changeTransferPriority, clientLabelNode, createTransferPriorityControl} from '../lib/widgets.js';

// Keys that start ascending when chosen; the others start descending.
const ASCENDING_UPLOAD_SORTS = ['name'];

const state = {
  sort: {key: 'activity', direction: 'desc'},
  // Open groups of the lists, by group key, and the ticked history entries, by session ID.
  expandedUploadRows: new Set(),
  expandedCompletedUploadRows: new Set(),
  selectedCompletedUploads: new Set(),
};

// =============================================================================================
// Grouping
// =============================================================================================

function uploadGroupKey(session) {
  const size = Math.max(0, finiteNumber(session.size));
  const sha1 = trimmedText(session.sha1).toUpperCase();
  if (sha1) return `sha1:${sha1}|${size}`;
  return `file:${trimmedText(session.name).toLowerCase() || 'shared file'}|${size}`;
}

function uploadStatus(session) {
  return String(session.status ?? '').toLowerCase();
}

// Byte ranges made whole numbers, sorted and joined where they overlap or touch; answers the
// merged ranges and the bytes they cover.
export function mergeUploadRanges(ranges) {
  const clean = listOrEmpty(ranges).filter((range) => isRecord(range) && typeof range.start === 'number' &&
    typeof range.end === 'number' && Number.isFinite(range.start) && Number.isFinite(range.end) && range.end >= range.start)
    .map((range) => ({start: Math.max(0, Math.floor(range.start)), end: Math.max(0, Math.floor(range.end))}))
    .sort((a, b) => a.start - b.start || a.end - b.end);
  const merged = [];
  for (const range of clean) {
    const last = merged[merged.length - 1];
    if (last && range.start <= last.end + 1) last.end = Math.max(last.end, range.end);
    else merged.push({...range});
  }
  const coverage = merged.reduce((sum, range) => sum + range.end - range.start + 1, 0);
  return {ranges: merged, coverage};
}

// The completed sessions, or the others, by file (uploadGroupKey) in order of first appearance:
// [key, sessions] pairs.
function uploadSessionsByFile(sessions, completed) {
  const groups = new Map();
  for (const session of listOrEmpty(sessions)) {
    if (!isRecord(session) || (uploadStatus(session) === 'completed') !== completed) continue;
    const key = uploadGroupKey(session);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(session);
  }
  return [...groups];
}

// The uploads in progress, one group per file, in order of first appearance.
export function groupUploadSessions(sessions) {
  return uploadSessionsByFile(sessions, false).map(([key, list]) => {
    const first = list[0];
    let priority = 'normal';
    for (const session of list) {
      const value = String(session.priority ?? '').toLowerCase();
      if (PRIORITIES.includes(value)) priority = value;
    }
    const ranges = mergeUploadRanges(list.flatMap((session) => listOrEmpty(session.ranges)));
    const current = mergeUploadRanges(list.flatMap((session) => listOrEmpty(session.current_ranges)));
    const starts = list.map((session) => finiteNumber(session.started_unix)).filter((value) => value > 0);
    const partial = list.some((session) => session.partial === true || uploadStatus(session) === 'partial');
    const endpoints = new Set(list.map((session) =>
      `${String(session.peer ?? '').toLowerCase()}|${String(session.client ?? '').toLowerCase()}`));
    const clients = new Set(list.map((session) => trimmedText(session.client).toLowerCase() || 'unknown client'));
    let status = 'interrupted';
    if (partial) status = 'partial';
    else if (list.some((session) => ['active', 'partial'].includes(uploadStatus(session)) ||
      listOrEmpty(session.current_ranges).length > 0)) status = 'active';
    return {
      key,
      name: trimmedText(first.name) ? String(first.name) : 'Shared file',
      sha1: trimmedText(first.sha1),
      size: finiteNumber(first.size),
      sessions: list,
      requests: list.reduce((sum, session) => sum + finiteNumber(session.requests), 0),
      sent_bytes: list.reduce((sum, session) => sum + finiteNumber(session.sent_bytes), 0),
      speed_bps: list.reduce((sum, session) => sum + finiteNumber(session.speed_bps), 0),
      partial,
      priority,
      started_unix: starts.length ? Math.min(...starts) : 0,
      updated_unix: Math.max(0, ...list.map((session) => finiteNumber(session.updated_unix))),
      ranges: ranges.ranges,
      current_ranges: current.ranges,
      completed_bytes: ranges.coverage || Math.max(0, ...list.map((session) => finiteNumber(session.completed_bytes))),
      endpoint_count: endpoints.size,
      client_count: clients.size,
      status,
    };
  });
}

function uploadCompletedAt(session) {
  return finiteNumber(session.completed_unix) || finiteNumber(session.updated_unix);
}

// The completed uploads, one group per file, newest first.
export function completedUploadHistoryGroups(sessions) {
  return uploadSessionsByFile(sessions, true).map(([key, list]) => {
    const first = list[0];
    const sorted = list.slice().sort((a, b) => uploadCompletedAt(b) - uploadCompletedAt(a));
    return {
      key,
      name: trimmedText(first.name) ? String(first.name) : 'Completed upload',
      sha1: trimmedText(first.sha1),
      size: finiteNumber(first.size),
      sent_bytes: list.reduce((sum, session) => sum + Math.max(0, finiteNumber(session.sent_bytes)), 0),
      completed_unix: Math.max(0, ...list.map(uploadCompletedAt)),
      sessions: sorted,
      ids: sorted.map((session) => finiteNumber(session.id)).filter((id) => id > 0),
    };
  }).sort((a, b) => b.completed_unix - a.completed_unix);
}

export function sortUploadGroups(groups, key, direction) {
  const byActivity = groups.slice().sort((a, b) => b.updated_unix - a.updated_unix);
  const compare = (a, b) => {
    let order;
    if (key === 'name') return compareNatural(a.name, b.name);
    if (key === 'priority') order = PRIORITY_WEIGHTS[a.priority] - PRIORITY_WEIGHTS[b.priority];
    else order = a.updated_unix - b.updated_unix;
    return order || compareNatural(a.name, b.name);
  };
  const sorted = byActivity.sort(compare);
  return direction === 'desc' ? sorted.reverse() : sorted;
}

// =============================================================================================
// Rendering
// =============================================================================================

// An uploader's client as its request named it, version and all ("Marlix/1.0").
function renderUploadClientLabel(client) {
  const text = trimmedText(client) || 'Unknown';
  return clientLabelNode(text, text, /^marlix(\/.*)?$/i.test(text));
}

function rangePairs(ranges) {
  return listOrEmpty(ranges).filter(isRecord).map((range) => `${range.start}-${range.end}`).join(', ');
}

function renderUploadsView(shared) {
  const record = recordOrEmpty(shared);
  renderUploadSessions(record.sessions);
  renderCompletedUploads(record.sessions);
}

function renderUploadSessions(sessions) {
  const list = byId('upload-list');
  if (!list) return;
  const groups = sortUploadGroups(groupUploadSessions(sessions), state.sort.key, state.sort.direction);
  const keys = new Set(groups.map((group) => group.key));
  for (const key of [...state.expandedUploadRows]) {
    if (!keys.has(key)) state.expandedUploadRows.delete(key);
  }
  const sortKey = byId('upload-sort-key');
  sortKey.value = state.sort.key;
  sortKey.disabled = groups.length <= 1;
  updateDirectionButton(byId('upload-sort-direction'), state.sort.direction, groups.length > 1);
  if (groups.length === 0) {
    list.replaceChildren(emptyState('upload', 'No active uploads',
      'Recipient, peer IP, client, ranges and progress will appear here during a transfer.'));
    return;
  }
  list.replaceChildren(...groups.map((group) => uploadGroupRow(group, sessions)));
}

const UPLOAD_STATE_LABELS = {partial: 'Partial upload', interrupted: 'Interrupted', active: 'Uploading'};

function uploadGroupRow(group, allSessions) {
  const expanded = state.expandedUploadRows.has(group.key);
  const expand = expandButton(state.expandedUploadRows, group.key, ['Show upload peers', 'Hide upload peers'],
    () => renderUploadSessions(allSessions));
  const moving = group.status === 'active' || group.status === 'partial';
  const endpoints = group.endpoint_count || group.sessions.length;
  const meta = [
    el('span', {text: `${plural(endpoints, 'endpoint')} · ${plural(group.client_count, 'client')}`}),
    el('span', {text: `${formatBytes(group.sent_bytes)} sent · ${formatBytes(group.completed_bytes)} unique / ${formatBytes(group.size)}`}),
  ];
  if (group.client_count === 1) meta.push(renderUploadClientLabel(group.sessions[0].client));
  if (group.speed_bps > 0) meta.push(el('span', {text: `↑ ${formatSpeed(group.speed_bps)}`, title: 'Current upload speed'}));
  const actions = [];
  if (moving && group.sha1 && group.size > 0) {
    actions.push(createTransferPriorityControl(group.priority, `upload:${group.key}`,
      (priority, control) => setUploadPriority(group, priority, control)));
  }
  const percent = group.size > 0 ? Math.min(100, (group.completed_bytes * 100) / group.size) : 0;
  const parts = [el('div', {className: 'transfer-main'}, [
    expand,
    el('div', {className: 'transfer-body'}, [
      el('div', {className: 'transfer-title'}, [
        el('span', {className: 'transfer-name', text: group.name, title: group.name}),
        el('span', {className: `state-badge${moving ? ' active' : ' waiting'}`, text: UPLOAD_STATE_LABELS[group.status]}),
      ]),
      progressBar(percent),
      el('div', {className: 'transfer-meta'}, meta),
    ]),
    el('div', {className: 'transfer-actions'}, actions),
  ])];
  if (expanded) parts.push(uploadGroupDetail(group));
  return transferRow('upload-row', parts);
}

function uploadGroupDetail(group) {
  const facts = [
    ['Peers / endpoints', String(group.endpoint_count || group.sessions.length)],
    ['HTTP requests', formatInteger(group.requests)],
    ['Payload sent', formatBytes(group.sent_bytes)],
    ['Live speed', formatSpeed(group.speed_bps)],
    ['Unique file coverage', `${formatBytes(group.completed_bytes)} / ${formatBytes(group.size)}`],
    ['Transfer type', group.partial ? 'PFSP partial file' : 'Complete file'],
    ['SHA-1', group.sha1 || '—'],
  ];
  const sessions = group.sessions.slice().sort((a, b) => finiteNumber(b.updated_unix) - finiteNumber(a.updated_unix));
  const rows = sessions.flatMap((session) => {
    const covered = rangePairs(session.ranges);
    const inFlight = rangePairs(session.current_ranges);
    const size = finiteNumber(session.size) || group.size;
    return [
      el('tr', {}, [
        el('td', {className: 'mono', text: trimmedText(session.peer) || '—'}),
        el('td', {}, [renderUploadClientLabel(session.client)]),
        el('td', {text: formatInteger(session.requests)}),
        el('td', {text: formatBytes(session.sent_bytes)}),
        el('td', {text: finiteNumber(session.speed_bps) > 0 ? formatSpeed(session.speed_bps) : '—'}),
        el('td', {text: `${formatBytes(session.completed_bytes)} / ${formatBytes(size)}`}),
      ]),
      el('tr', {className: 'range-line'}, [el('td', {
        attrs: {colspan: 6},
        text: (covered ? `Covered: ${covered}` : 'No completed byte ranges yet.') + (inFlight ? ` · In flight: ${inFlight}` : ''),
      })]),
    ];
  });
  return el('div', {className: 'transfer-detail'}, [
    factList(facts),
    el('h3', {text: 'Peers / endpoints'}),
    el('div', {className: 'table-wrap'}, [el('table', {className: 'data-table compact-table'}, [
      el('thead', {}, [el('tr', {}, ['Recipient / peer IP', 'Client', 'Requests', 'Payload', 'Speed', 'Coverage']
        .map((label) => el('th', {text: label})))]),
      el('tbody', {}, rows),
    ])]),
  ]);
}

function renderCompletedUploads(sessions) {
  const list = byId('completed-upload-list');
  if (!list) return;
  const groups = completedUploadHistoryGroups(sessions);
  const ids = new Set(groups.flatMap((group) => group.ids));
  for (const id of [...state.selectedCompletedUploads]) {
    if (!ids.has(id)) state.selectedCompletedUploads.delete(id);
  }
  const keys = new Set(groups.map((group) => group.key));
  for (const key of [...state.expandedCompletedUploadRows]) {
    if (!keys.has(key)) state.expandedCompletedUploadRows.delete(key);
  }
  byId('remove-selected-uploads').disabled = state.selectedCompletedUploads.size === 0;
  byId('clear-completed-uploads').disabled = ids.size === 0;
  if (groups.length === 0) {
    list.replaceChildren(emptyState('check', 'No completed uploads in history',
      'Files or verified partial ranges downloaded from you will appear here after completion.'));
    return;
  }
  const header = el('div', {className: 'history-row history-head'}, ['', 'File', 'File size', 'Uploaded',
    'Recipients / transfers', 'Last completed'].map((label) => el('span', {text: label})));
  list.replaceChildren(header, ...groups.flatMap((group) => completedUploadRows(group, sessions)));
}

function completedUploadRows(group, allSessions) {
  const expanded = state.expandedCompletedUploadRows.has(group.key);
  const expand = expandButton(state.expandedCompletedUploadRows, group.key,
    ['Show recipients / transfers', 'Hide recipients / transfers'], () => renderCompletedUploads(allSessions));
  const ticked = group.ids.filter((id) => state.selectedCompletedUploads.has(id)).length;
  const box = el('input', {type: 'checkbox', attrs: {'aria-label': `Select history for ${group.name}`}});
  box.checked = group.ids.length > 0 && ticked === group.ids.length;
  box.indeterminate = ticked > 0 && ticked < group.ids.length;
  box.disabled = group.ids.length === 0;
  box.addEventListener('change', () => {
    for (const id of group.ids) {
      if (box.checked) state.selectedCompletedUploads.add(id);
      else state.selectedCompletedUploads.delete(id);
    }
    renderCompletedUploads(allSessions);
  });
  const rows = [el('div', {className: 'history-row'}, [
    el('span', {}, [expand, box]),
    el('span', {className: 'transfer-name', text: group.name, title: group.name}),
    el('span', {text: formatBytes(group.size)}),
    el('span', {text: formatBytes(group.sent_bytes)}),
    el('span', {text: plural(group.sessions.length, 'transfer')}),
    el('span', {text: formatLocalDateTime(group.completed_unix)}),
  ])];
  if (expanded) {
    rows.push(el('div', {className: 'transfer-detail'}, [el('div', {className: 'table-wrap'}, [
      el('table', {className: 'data-table compact-table'}, [
        el('thead', {}, [el('tr', {}, ['Recipient / vendor', 'Type', 'Sent', 'Completed', 'Duration', 'Avg speed']
          .map((label) => el('th', {text: label})))]),
        el('tbody', {}, group.sessions.map((session) => {
          const completedAt = uploadCompletedAt(session);
          const started = finiteNumber(session.started_unix);
          const duration = started > 0 && started <= completedAt ? completedAt - started : 0;
          const requests = finiteNumber(session.requests);
          const label = renderUploadClientLabel(session.client);
          label.title = plural(requests, 'request');
          return el('tr', {}, [
            el('td', {}, [label]),
            el('td', {text: session.partial === true ? 'Partial' : 'Full'}),
            el('td', {text: formatBytes(session.sent_bytes)}),
            el('td', {text: formatLocalDateTime(completedAt)}),
            el('td', {text: formatPeerDuration(duration)}),
            el('td', {text: duration > 0 ? `${formatBytes(Math.max(0, finiteNumber(session.sent_bytes)) / duration)}/s` : '—'}),
          ]);
        })),
      ]),
    ])]));
  }
  return rows;
}

// =============================================================================================
// Actions
// =============================================================================================

async function setUploadPriority(group, priority, control) {
  const sha1 = isRecord(group) ? String(group.sha1 ?? '') : '';
  const size = isRecord(group) ? finiteNumber(group.size) : 0;
  if (!offered('SetUploadPriority') || !sha1 || !(size > 0)) return;
  await changeTransferPriority(`upload:${group.key}`, group, priority, control,
    (requested) => call('SetUploadPriority', sha1, size, requested));
}

function uploadsRemovedMessage(count) {
  return count === 1 ? '1 completed upload transfer removed from history.' :
    `${count} completed upload transfers removed from history.`;
}

async function removeSelectedCompletedUploads(button) {
  if (!offered('RemoveCompletedUploads') || state.selectedCompletedUploads.size === 0) return;
  button.disabled = true;
  try {
    const removed = finiteNumber(await call('RemoveCompletedUploads', [...state.selectedCompletedUploads]));
    state.selectedCompletedUploads.clear();
    showToast(uploadsRemovedMessage(removed));
  } catch (err) {
    showToast(errorText(err), true);
  }
  pollStatus();
}

async function clearCompletedUploads(button) {
  if (!offered('ClearCompletedUploads')) return;
  const groups = completedUploadHistoryGroups(recordOrEmpty(recordOrEmpty(currentStatus()).shared).sessions);
  const transfers = groups.reduce((sum, group) => sum + group.sessions.length, 0);
  if (transfers === 0) return;
  if (!await confirmAction(`Remove all ${plural(transfers, 'completed transfer')} across ${plural(groups.length, 'file')}?\n\n` +
    'This only clears local history. It does not change any shared files.', 'Clear history')) return;
  button.disabled = true;
  try {
    const removed = finiteNumber(await call('ClearCompletedUploads'));
    state.selectedCompletedUploads.clear();
    showToast(uploadsRemovedMessage(removed));
  } catch (err) {
    showToast(errorText(err), true);
  }
  pollStatus();
}

function renderUploadsFromStatus() {
  const status = currentStatus();
  if (status && activeView() === 'uploads') renderUploadsView(status.shared);
}

function updateUploadCards(status) {
  const shared = recordOrEmpty(status.shared);
  setText('upload-card-active', formatInteger(shared.active_uploads));
  setText('upload-card-speed', formatSpeed(shared.total_speed_bps));
  setText('upload-card-completed', formatInteger(shared.uploads));
  setText('upload-card-bytes', formatBytes(shared.uploaded_bytes));
}

function wireUploadsView() {
  if (!byId('upload-sort-key')) return;
  wireSortControls('upload-sort-key', 'upload-sort-direction', state.sort, ASCENDING_UPLOAD_SORTS,
    renderUploadsFromStatus);
  const removeSelected = byId('remove-selected-uploads');
  removeSelected.addEventListener('click', () => removeSelectedCompletedUploads(removeSelected));
  const clear = byId('clear-completed-uploads');
  clear.addEventListener('click', () => clearCompletedUploads(clear));
}

export const uploadsView = {
  prepare: wireUploadsView,
  updateCards: updateUploadCards,
  render: (status) => renderUploadsView(status.shared),
};
