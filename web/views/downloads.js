// The Downloads view: a download by SHA-1 or magnet link, the summary cards, the list of
// active, queued, paused and source-searching downloads with their sources and piece maps, and
// the completed-download history. The speed-limit widget is in bandwidth.js.

import {withListAction} from '../lib/actions.js';
import {call, offered} from '../lib/desktop.js';
import {
  byId, confirmAction, el, emptyState, expandButton, progressBar, readStorage, setText, transferRow, updateDirectionButton,
  wireSortControls, writeStorage,
} from '../lib/dom.js';
import {
  PRIORITY_WEIGHTS, formatBytes, formatInteger, formatLocalDateTime, formatPercent, formatSpeed, formatTimeLeft,
  formatUptime, normalizedPriority, shortHash,
} from '../lib/format.js';
import {activeView} from '../lib/shell.js';
import {currentStatus, pollStatus} from '../lib/status.js';
import {errorText, showToast} from '../lib/toast.js';
import {
  clamp, compareNatural, finiteNumber, isRecord, listOrEmpty, plural, recordOrEmpty, trimmedText,
} from '../lib/util.js';
import {
  changeTransferPriority, createTransferPriorityControl, pointerGuard, renderSourceClientLabel,
} from '../lib/widgets.js';

const DOWNLOAD_DETAIL_MAX_AGE_MS = 900;
const PIECE_MAP_MAX_BLOCKS = 240;
// Keys that start ascending when chosen; the others start descending.
const ASCENDING_DOWNLOAD_SORTS = ['name', 'status'];
const HIDE_SOURCELESS_STORAGE_KEY = 'marlix-downloads-hide-sourceless';

const state = {
  // Wishes (downloads still finding a source) hidden from the list; kept in local storage.
  hideSourcelessDownloads: false,
  sort: {key: 'name', direction: 'asc'},
  completedSort: {key: 'completed', direction: 'desc'},
  expandedDownloadRows: new Set(),
  // Fetched details by content ID ({detail, fetchedAt, error}) and the fetches under way.
  downloadDetails: new Map(),
  downloadDetailLoads: new Set(),
  // Pause or resume under way, by content ID.
  downloadActionsInFlight: new Map(),
  // The list's arguments of a render held back while the user presses inside it.
  pendingRender: null,
};
// While the user presses inside the list its renders wait (see pointerGuard).
let pointer = {active: false};

// =============================================================================================
// The list
// =============================================================================================

function contentSHA1(contentID) {
  const text = String(contentID ?? '');
  const colon = text.lastIndexOf(':');
  return (colon > 0 ? text.slice(0, colon) : text).trim().toUpperCase();
}

// The rows of the active / pending list: wishes first (unless hidden), then the downloads; a
// wish whose SHA-1 is already downloading is not shown twice.
export function downloadListRows(items, wanted, hideSourceless) {
  const downloading = new Set(listOrEmpty(items).filter(isRecord).map((item) => contentSHA1(item.content_id)));
  const wishes = listOrEmpty(wanted).filter((wish) =>
    isRecord(wish) && !downloading.has(String(wish.sha1 ?? '').trim().toUpperCase()));
  const rows = [];
  if (!hideSourceless) {
    for (const wish of wishes) rows.push({kind: 'wanted', key: String(wish.sha1 ?? ''), record: wish});
  }
  for (const item of listOrEmpty(items).filter(isRecord)) {
    rows.push({kind: 'item', key: String(item.content_id ?? ''), record: item});
  }
  return {rows, hidden: hideSourceless ? wishes.length : 0, wishes: wishes.length};
}

function downloadState(item) {
  if (item.paused === true) return 'Paused';
  if (item.active === true) return 'Downloading';
  return 'Waiting';
}

// The time left a download row shows: the core's figure while it downloads, else unknown.
export function downloadTimeLeft(item) {
  const downloading = isRecord(item) && item.active === true && item.paused !== true;
  return downloading ? formatTimeLeft(item.seconds_left) : '—';
}

function downloadRowValue(row, key) {
  const record = row.record;
  const wish = row.kind === 'wanted';
  switch (key) {
    case 'name':
      return String((wish ? record.name || record.sha1 : record.name || contentSHA1(record.content_id)) ?? '');
    case 'size':
      return finiteNumber(record.size);
    case 'status':
      return wish ? 'Finding sources' : downloadState(record);
    case 'progress':
      return wish ? 0 : finiteNumber(record.percent);
    case 'speed':
      return !wish && record.active === true ? finiteNumber(record.live_bps) : 0;
    case 'sources':
      return wish ? 0 : finiteNumber(record.sources);
    case 'priority':
      return PRIORITY_WEIGHTS[normalizedPriority(record.priority)];
    default:
      return '';
  }
}

function compareDownloadRows(a, b, key) {
  const left = downloadRowValue(a, key);
  const right = downloadRowValue(b, key);
  const order = typeof left === 'number' ? left - right : compareNatural(left, right);
  if (order) return order;
  if (key !== 'name') {
    const byName = compareNatural(downloadRowValue(a, 'name'), downloadRowValue(b, 'name'));
    if (byName) return byName;
  }
  return compareNatural(a.key, b.key);
}

export function sortDownloadRows(rows, key, direction) {
  const sign = direction === 'asc' ? 1 : -1;
  return rows.slice().sort((a, b) => compareDownloadRows(a, b, key) * sign);
}

function completedDownloadValue(entry, key) {
  if (key === 'name') return String(entry.name ?? '');
  if (key === 'size') return finiteNumber(entry.size);
  return finiteNumber(entry.completed_unix);
}

function sortCompletedDownloads(entries, key, direction) {
  const sign = direction === 'asc' ? 1 : -1;
  return listOrEmpty(entries).filter(isRecord).slice().sort((a, b) => {
    const left = completedDownloadValue(a, key);
    const right = completedDownloadValue(b, key);
    const order = typeof left === 'number' ? left - right : compareNatural(left, right);
    return (order || compareNatural(a.name, b.name)) * sign;
  });
}

function downloadListArguments() {
  const downloads = recordOrEmpty(recordOrEmpty(currentStatus()).downloads);
  return [downloads.items, downloads.wanted, downloads.completed];
}

function renderDownloadsFromStatus() {
  if (activeView() === 'downloads') renderDownloads(...downloadListArguments());
}

function renderDownloads(items, wanted, completed) {
  if (pointer.active) {
    state.pendingRender = [items, wanted, completed];
    return;
  }
  const list = byId('download-list');
  if (!list) return;
  const {rows, hidden, wishes} = downloadListRows(items, wanted, state.hideSourcelessDownloads);
  const sorted = sortDownloadRows(rows, state.sort.key, state.sort.direction);
  const sortKey = byId('download-sort-key');
  sortKey.value = state.sort.key;
  sortKey.disabled = sorted.length < 2;
  updateDirectionButton(byId('download-sort-direction'), state.sort.direction, sorted.length >= 2);

  const hiddenCount = byId('download-hidden-count');
  hiddenCount.textContent = `${hidden} hidden · Finding sources`;
  hiddenCount.hidden = hidden <= 0;
  byId('hide-sourceless-downloads').checked = state.hideSourcelessDownloads;
  byId('remove-all-downloads').disabled = listOrEmpty(items).length === 0 && wishes === 0;

  if (sorted.length === 0) {
    list.replaceChildren(hidden > 0 ?
      emptyState('search', `${plural(hidden, 'download')} hidden`, 'Marlix is still finding sources in the background.') :
      emptyState('download', 'No active or pending downloads',
        'Active transfers, queued files, paused downloads and SHA-1 source searches appear here.'));
  } else {
    list.replaceChildren(...sorted.map((row) => (row.kind === 'wanted' ? wantedRow(row.record) : downloadRow(row.record))));
  }
  renderCompletedDownloads(completed);
}

function wantedRow(wish) {
  const sha1 = String(wish.sha1 ?? '');
  const name = trimmedText(wish.name);
  const retry = finiteNumber(wish.retry_in_seconds);
  const cancel = el('button', {type: 'button', className: 'button small', text: 'Cancel'});
  cancel.addEventListener('click', () => cancelWantedSHA1(wish, cancel));
  const size = finiteNumber(wish.size);
  return transferRow('wanted-row', [el('div', {className: 'transfer-main'}, [
    el('span', {className: 'expand-placeholder', attrs: {'aria-hidden': 'true'}}),
    el('div', {className: 'transfer-body'}, [
      el('div', {className: 'transfer-title'}, [
        el('span', {
          className: 'transfer-name', text: name || `SHA-1 ${shortHash(sha1)}`,
          title: name ? `${name}\nSHA-1: ${sha1}` : sha1,
        }),
        el('span', {className: 'state-badge waiting', text: 'Finding sources'}),
      ]),
      progressBar(0),
      el('div', {className: 'transfer-meta'}, [
        el('span', {text: size > 0 ? formatBytes(size) : 'Size unknown'}),
        el('span', {text: '0 sources', title: trimmedText(wish.last_error) || 'Marlix is searching for an exact SHA-1 source.'}),
        el('span', {text: retry <= 0 ? 'Retrying now' : `Retry in ${formatUptime(retry)}`}),
      ]),
    ]),
    el('div', {className: 'transfer-actions'}, [cancel]),
  ])]);
}

function downloadRow(item) {
  const contentID = String(item.content_id ?? '');
  const expanded = state.expandedDownloadRows.has(contentID);
  const name = String(item.name ?? '');
  const running = item.active === true || item.paused === true;
  const percent = clamp(finiteNumber(item.percent), 0, 100);
  const stateText = item.paused === true ? 'Paused' : item.active === true ? 'Downloading' :
    `Waiting · #${finiteNumber(item.position)}`;

  const expand = expandButton(state.expandedDownloadRows, contentID,
    ['Show sources and pieces', 'Hide sources and pieces'], renderDownloadsFromStatus);

  let percentText = 'Queued';
  if (item.paused === true) percentText = `${formatPercent(percent)} · paused`;
  else if (item.active === true) percentText = formatPercent(percent);
  const timeLeft = downloadTimeLeft(item);
  const sources = finiteNumber(item.sources);
  const swarm = item.active === true ?
    `${formatSpeed(item.live_bps)} · ${finiteNumber(item.active_sources)} active / ${sources} known` :
    plural(sources, 'source');

  const actions = [pauseResumeButton(item)];
  if (item.active === true) {
    actions.push(createTransferPriorityControl(item.priority, `download:${contentID}`,
      (priority, control) => setDownloadPriority(item, priority, control)));
  }
  const cancel = el('button', {type: 'button', className: 'button small danger', text: 'Cancel'});
  cancel.addEventListener('click', () => cancelDownload(item));
  actions.push(cancel);

  const parts = [el('div', {className: 'transfer-main'}, [
    expand,
    el('div', {className: 'transfer-body'}, [
      el('div', {className: 'transfer-title'}, [
        el('span', {className: 'transfer-name', text: name, title: name}),
        el('span', {className: `state-badge${item.active === true && item.paused !== true ? ' active' : ' waiting'}`, text: stateText}),
      ]),
      progressBar(running ? percent : 0),
      el('div', {className: 'transfer-meta'}, [
        el('span', {text: running ? `${formatBytes(item.completed)} / ${formatBytes(item.size)}` : formatBytes(item.size)}),
        el('span', {text: percentText}),
        el('span', {text: swarm}),
        el('span', {
          className: 'time-left', text: timeLeft === '—' ? timeLeft : `${timeLeft} left`,
          title: timeLeft === '—' ? 'Time left: unknown while the download is queued, paused or receiving nothing' :
            'Time left at the current speed',
        }),
      ]),
    ]),
    el('div', {className: 'transfer-actions'}, actions),
  ])];
  if (expanded) {
    parts.push(downloadDetailPanel(item));
    requestDownloadDetails(contentID);
  }
  return transferRow(item.active === true ? 'active-row' : '', parts);
}

function pauseResumeButton(item) {
  const contentID = String(item.content_id ?? '');
  const running = state.downloadActionsInFlight.get(contentID);
  const paused = item.paused === true;
  const button = el('button', {type: 'button', className: 'button small'});
  if (running) {
    button.textContent = running === 'pause' ? 'Pausing…' : 'Resuming…';
    button.disabled = true;
  } else {
    button.textContent = paused ? 'Resume' : 'Pause';
    button.title = paused ? 'Return this download to the queue and keep all received pieces' :
      'Pause this download without deleting received pieces';
  }
  button.addEventListener('click', () => (paused ? resumeDownload(item, button) : pauseDownload(item, button)));
  return button;
}

export async function setDownloadPriority(item, priority, control) {
  const contentID = isRecord(item) ? String(item.content_id ?? '') : '';
  if (!offered('SetDownloadPriority') || !contentID) return;
  await changeTransferPriority(`download:${contentID}`, item, priority, control,
    (requested) => call('SetDownloadPriority', contentID, requested));
}

// =============================================================================================
// Details and the piece map
// =============================================================================================

async function requestDownloadDetails(contentID) {
  if (!offered('GetDownloadDetails') || state.downloadDetailLoads.has(contentID)) return;
  const cached = state.downloadDetails.get(contentID);
  if (cached && Date.now() - cached.fetchedAt < DOWNLOAD_DETAIL_MAX_AGE_MS) return;
  state.downloadDetailLoads.add(contentID);
  try {
    const detail = await call('GetDownloadDetails', contentID);
    state.downloadDetails.set(contentID, {detail: recordOrEmpty(detail), fetchedAt: Date.now(), error: ''});
  } catch (err) {
    state.downloadDetails.set(contentID, {detail: cached ? cached.detail : null, fetchedAt: Date.now(), error: errorText(err)});
  } finally {
    state.downloadDetailLoads.delete(contentID);
  }
  if (activeView() === 'downloads' && state.expandedDownloadRows.has(contentID)) renderDownloadsFromStatus();
}

// Consecutive pieces grouped so that the map never has more than 240 blocks. A group's status
// is the common one, else "downloading" when any piece is, else "partial"; its source is the
// one source all its sourced pieces share.
export function pieceGroups(pieces) {
  const list = listOrEmpty(pieces).filter(isRecord);
  if (list.length === 0) return [];
  const size = list.length <= PIECE_MAP_MAX_BLOCKS ? 1 : Math.ceil(list.length / PIECE_MAP_MAX_BLOCKS);
  const groups = [];
  for (let i = 0; i < list.length; i += size) {
    const chunk = list.slice(i, i + size);
    const statuses = chunk.map((piece) => String(piece.status || 'missing'));
    let status = statuses[0];
    if (!statuses.every((value) => value === status)) status = statuses.includes('downloading') ? 'downloading' : 'partial';
    const sources = new Set(chunk.map((piece) => String(piece.source_key ?? '')).filter(Boolean));
    groups.push({
      status,
      sourceKey: sources.size === 1 ? [...sources][0] : '',
      firstIndex: finiteNumber(chunk[0].index),
      lastIndex: finiteNumber(chunk[chunk.length - 1].index),
      start: finiteNumber(chunk[0].start),
      end: finiteNumber(chunk[chunk.length - 1].end),
      pieces: chunk.length,
    });
  }
  return groups;
}

function pieceGroupTitle(group, sources) {
  const lines = [
    `Chunks ${group.firstIndex + 1}-${group.lastIndex + 1}`, `Bytes ${group.start}-${group.end}`, group.status,
  ];
  if (group.sourceKey) {
    const source = listOrEmpty(sources).find((entry) => isRecord(entry) && entry.key === group.sourceKey);
    if (source) {
      const nickname = trimmedText(source.nickname);
      lines.push(`Source: ${nickname ? `${nickname} · ` : ''}${trimmedText(source.client) || 'Unknown'} · ${source.endpoint ?? ''}`);
    } else {
      lines.push(`Source: ${group.sourceKey}`);
    }
  }
  return lines.join('\n');
}

function downloadSourceSpeed(source) {
  const status = trimmedText(source.status) || (source.active === true ? 'downloading' : 'idle');
  if (status === 'downloading') {
    return finiteNumber(source.live_bps) > 0 ? `${formatSpeed(source.live_bps)} live` : 'Downloading…';
  }
  return status === 'retrying' ? 'Retrying…' : 'Idle';
}

function downloadDetailPanel(item) {
  const contentID = String(item.content_id ?? '');
  const cached = state.downloadDetails.get(contentID);
  if (!cached || !cached.detail) {
    return el('div', {className: 'transfer-detail'}, [cached && cached.error ?
      el('p', {className: 'notice warning', text: cached.error}) :
      el('p', {className: 'muted', text: 'Loading sources and piece state…'})]);
  }
  const detail = cached.detail;
  const sources = listOrEmpty(detail.sources).filter(isRecord);
  const known = finiteNumber(detail.known_sources) || finiteNumber(item.sources);
  const panel = el('div', {className: 'transfer-detail'}, [
    el('h3', {text: `${finiteNumber(detail.active_sources)} active · ${known} known · ` +
      `${formatSpeed(detail.total_speed_bps)} total · ${formatBytes(detail.chunk_size)} pieces`}),
  ]);
  if (sources.length === 0) {
    panel.append(el('p', {className: 'muted', text: 'No source is known yet; SHA-1 source discovery remains active.'}));
  } else {
    const table = el('table', {className: 'data-table compact-table download-sources'}, [
      el('thead', {}, [el('tr', {}, ['Client', 'Source ID', 'Endpoint', 'Speed'].map((label) => el('th', {text: label})))]),
      el('tbody', {}, sources.map((source) => {
        const id = trimmedText(source.id);
        return el('tr', {className: source.active === true ? 'active-source' : ''}, [
          el('td', {}, [renderSourceClientLabel(source, source.partial === true)]),
          el('td', {className: 'mono', text: id ? `${id.slice(0, 8)}…${id.slice(-6)}` : '—', title: id || 'No source ID retained'}),
          el('td', {className: 'mono', text: trimmedText(source.endpoint) || '—'}),
          el('td', {
            text: downloadSourceSpeed(source),
            title: source.mesh_good === true ?
              'This known source has delivered verified content before and remains available to the scheduler.' :
              'Known source state. Marlix keeps this source visible between chunk requests.',
          }),
        ]);
      })),
    ]);
    panel.append(el('div', {className: 'table-wrap'}, [table]));
  }
  const dropped = listOrEmpty(detail.dropped_sources).filter(isRecord);
  if (dropped.length > 0) {
    panel.append(el('h3', {text: `Dropped sources · ${dropped.length}`}));
    panel.append(el(
        'ul', {className: 'dropped-sources'},
        dropped.map(
            (source) => el('li', {}, [
              el('span', {
                className: 'mono',
                text: trimmedText(source.endpoint) || trimmedText(source.key) || '—'
              }),
              el('span', {
                className: 'muted',
                text: ` — ${trimmedText(source.reason) || 'served data that failed verification'}`
              }),
            ]))));
  }
  const pieces = listOrEmpty(detail.pieces).filter(isRecord);
  const complete = pieces.filter((piece) => piece.status === 'complete').length;
  const downloading = pieces.filter((piece) => piece.status === 'downloading').length;
  panel.append(el('h3', {
    text: `Pieces · ${complete} complete · ${downloading} downloading · ${Math.max(0, pieces.length - complete - downloading)} missing`,
  }));
  const groups = pieceGroups(pieces);
  if (groups.length === 0) {
    panel.append(el('p', {className: 'muted', text: 'No piece state available.'}));
  } else {
    panel.append(el('div', {className: 'piece-map'}, groups.map((group) =>
      el('span', {className: `piece piece-${group.status}`, title: pieceGroupTitle(group, sources)}))));
  }
  panel.append(el('div', {className: 'piece-legend'}, [
    ['complete', 'Received'], ['downloading', 'Downloading'], ['partial', 'Mixed group'], ['missing', 'Missing'],
  ].map(([status, label]) => el('span', {}, [el('span', {className: `piece piece-${status}`}), el('span', {text: label})]))));
  return panel;
}

// =============================================================================================
// The completed list
// =============================================================================================

function renderCompletedDownloads(completed) {
  const list = byId('completed-download-list');
  if (!list) return;
  const entries = sortCompletedDownloads(completed, state.completedSort.key, state.completedSort.direction);
  byId('completed-sort-key').value = state.completedSort.key;
  updateDirectionButton(byId('completed-sort-direction'), state.completedSort.direction, true);
  byId('clear-completed-downloads').disabled = entries.length === 0;
  if (entries.length === 0) {
    list.replaceChildren(emptyState('check', 'No completed downloads in history',
      'Verified downloads stay listed here until you remove the history row.'));
    return;
  }
  list.replaceChildren(...entries.map((entry) => {
    const name = String(entry.name ?? '');
    const path = trimmedText(entry.path);
    const open = completedFileButton(entry, path, 'Open', 'OpenCompletedDownload',
      'Open the file with the program your desktop uses for its type');
    const show = completedFileButton(entry, path, 'Show in folder', 'ShowCompletedDownloadInFolder',
      'Open the folder that holds the file');
    const remove = el('button', {
      type: 'button', className: 'button small', text: 'Remove',
      title: 'Remove this row from completed-download history. The downloaded file stays on disk.',
    });
    remove.addEventListener('click', () => removeCompletedDownload(entry, remove));
    const when = finiteNumber(entry.completed_unix);
    return transferRow('completed-row', [el('div', {className: 'transfer-main'}, [
      el('div', {className: 'transfer-body'}, [
        el('div', {className: 'transfer-title'}, [
          el('span', {className: 'transfer-name', text: name || 'Completed download', title: trimmedText(entry.path) || name}),
        ]),
        el('div', {className: 'transfer-meta'}, [
          el('span', {text: formatBytes(entry.size)}),
          el('span', {text: when > 0 ? `Completed ${formatLocalDateTime(when)}` : 'Completed'}),
          el('span', {className: 'transfer-path mono', text: path || 'Location unknown', title: path}),
        ]),
      ]),
      el('div', {className: 'transfer-actions'}, [open, show, remove]),
    ])]);
  }));
}

// Open and Show in folder name the download by its history ID only: the core finds the file.
function completedFileButton(entry, path, label, operation, title) {
  const button = el('button', {type: 'button', className: 'button small', text: label, title});
  button.disabled = !path || !entry.id || !offered(operation);
  button.addEventListener('click', () => openCompletedFile(entry, operation));
  return button;
}

// =============================================================================================
// Actions
// =============================================================================================

async function requestSHA1Download() {
  const input = byId('sha1-download-input');
  const text = input.value.trim();
  if (!text) {
    showToast('Paste a SHA-1, urn:sha1 or Magnet link first.', true);
    input.focus();
    return;
  }
  if (!offered('RequestSHA1Download')) return;
  const button = byId('sha1-download-button');
  const label = byId('sha1-download-label');
  const spinner = byId('sha1-download-spinner');
  button.disabled = true;
  label.textContent = 'Adding…';
  spinner.hidden = false;
  try {
    const answer = recordOrEmpty(await call('RequestSHA1Download', text));
    input.value = '';
    const name = trimmedText(answer.name);
    const subject = name ? `“${name}”` : 'SHA-1';
    if (answer.queued === true) showToast(`${subject} added directly at queue position ${finiteNumber(answer.position)}.`);
    else if (answer.created === true) showToast(`${subject} added. Marlix will keep looking for a source.`);
    else showToast(`Marlix is already looking for ${subject}.`);
    pollStatus();
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    button.disabled = false;
    label.textContent = 'Find & Download';
    spinner.hidden = true;
  }
}

async function pauseDownload(item, button) {
  await runDownloadAction(item, button, 'pause', 'PauseDownload', 'Pausing…', 'Pause',
    () => `${item.name} paused. Received pieces were kept.`);
}

async function resumeDownload(item, button) {
  await runDownloadAction(item, button, 'resume', 'ResumeDownload', 'Resuming…', 'Resume',
    (answer) => `${item.name} resumed at queue position ${finiteNumber(recordOrEmpty(answer).position)}.`);
}

async function runDownloadAction(item, button, action, operation, busyLabel, idleLabel, message) {
  const contentID = String(item.content_id ?? '');
  if (!offered(operation) || !contentID || state.downloadActionsInFlight.has(contentID)) return;
  state.downloadActionsInFlight.set(contentID, action);
  button.disabled = true;
  button.textContent = busyLabel;
  try {
    const answer = await call(operation, contentID);
    state.downloadDetails.delete(contentID);
    state.downloadActionsInFlight.delete(contentID);
    pollStatus();
    showToast(message(answer));
  } catch (err) {
    state.downloadActionsInFlight.delete(contentID);
    if (button.isConnected) {
      button.disabled = false;
      button.textContent = idleLabel;
    }
    showToast(errorText(err), true);
  }
}

async function cancelDownload(item) {
  const contentID = String(item.content_id ?? '');
  if (!offered('CancelDownload') || !contentID) return;
  let verb = 'remove this queued download';
  if (item.active === true && item.paused !== true) verb = 'cancel this active download and discard its partial data';
  else if (item.paused === true) verb = 'cancel this paused download and discard its saved partial data';
  const action = item.active === true || item.paused === true ? 'Cancel download' : 'Remove download';
  if (!await confirmAction(`Do you want to ${verb}?\n\n${item.name ?? ''}`, action)) return;
  try {
    await call('CancelDownload', contentID);
    state.downloadDetails.delete(contentID);
    showToast(`${item.name} canceled.`);
    pollStatus();
  } catch (err) {
    showToast(errorText(err), true);
  }
}

async function cancelWantedSHA1(wish, button) {
  const sha1 = String(wish.sha1 ?? '');
  if (!offered('CancelWantedSHA1') || !sha1) return;
  if (!await confirmAction(`Stop looking for sources for this SHA-1?\n\n${sha1}`, 'Stop looking', 'Keep looking')) return;
  await withListAction(button, async () => {
    await call('CancelWantedSHA1', sha1);
    showToast(`Stopped source discovery for ${sha1}.`);
  });
}

async function removeAllIncompleteDownloads(button) {
  const downloads = recordOrEmpty(recordOrEmpty(currentStatus()).downloads);
  const total = listOrEmpty(downloads.items).length + listOrEmpty(downloads.wanted).length;
  if (!offered('RemoveAllIncompleteDownloads') || total === 0) return;
  if (!await confirmAction(`Remove all ${total} non-completed ${total === 1 ? 'download' : 'downloads'}?\n\n` +
    'This stops active, queued, paused and source-discovery downloads and deletes any partial download data. ' +
    'Completed downloads and verified finished files are not affected.', total === 1 ? 'Remove download' : 'Remove downloads')) {
    return;
  }
  button.disabled = true;
  try {
    const removed = finiteNumber(await call('RemoveAllIncompleteDownloads'));
    state.downloadDetails.clear();
    state.expandedDownloadRows.clear();
    showToast(removed === 1 ? '1 non-completed download removed.' : `${removed} non-completed downloads removed.`);
  } catch (err) {
    showToast(errorText(err), true);
  }
  pollStatus();
}

async function removeCompletedDownload(entry, button) {
  if (!offered('RemoveCompletedDownload') || !entry.id) return;
  await withListAction(button, async () => {
    await call('RemoveCompletedDownload', entry.id);
    showToast(`${entry.name || 'Completed download'} removed from history. The file was not deleted.`);
  });
}

async function clearCompletedDownloads(button) {
  if (!offered('ClearCompletedDownloads')) return;
  await withListAction(button, async () => {
    const removed = finiteNumber(await call('ClearCompletedDownloads'));
    showToast(removed === 1 ? '1 completed download removed from history. The file was not deleted.' :
      `${removed} completed downloads removed from history. Files were not deleted.`);
  });
}

async function openCompletedFile(entry, operation) {
  if (!offered(operation) || !entry.id) return;
  try {
    await call(operation, String(entry.id));
  } catch (err) {
    showToast(errorText(err), true);
  }
}

export async function openDownloads() {
  if (!offered('OpenDownloadsFolder')) return;
  try {
    await call('OpenDownloadsFolder');
  } catch (err) {
    showToast(errorText(err), true);
  }
}

// =============================================================================================
// Cards and wiring
// =============================================================================================

function updateDownloadCards(status) {
  const downloads = recordOrEmpty(status.downloads);
  let active = finiteNumber(downloads.active_downloads);
  if (active === 0 && downloads.active === true) active = 1;
  const speed = listOrEmpty(downloads.items).filter((item) => isRecord(item) && item.active === true)
    .reduce((sum, item) => sum + Math.max(0, finiteNumber(item.live_bps)), 0);
  setText('download-card-active', formatInteger(active));
  setText('download-card-speed', formatSpeed(speed));
  setText('download-card-completed', formatInteger(downloads.completed_jobs));
  setText('download-card-bytes', formatBytes(downloads.downloaded_bytes));
  const hide = byId('hide-sourceless-downloads');
  if (hide) hide.checked = state.hideSourcelessDownloads;
}

function wireDownloadsView() {
  const form = byId('sha1-download-form');
  if (!form) return;
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    requestSHA1Download();
  });
  wireSortControls('download-sort-key', 'download-sort-direction', state.sort, ASCENDING_DOWNLOAD_SORTS,
    renderDownloadsFromStatus);
  wireSortControls('completed-sort-key', 'completed-sort-direction', state.completedSort, ['name'],
    renderDownloadsFromStatus);
  byId('hide-sourceless-downloads').addEventListener('change', (event) => {
    state.hideSourcelessDownloads = event.target.checked;
    writeStorage(HIDE_SOURCELESS_STORAGE_KEY, state.hideSourcelessDownloads ? '1' : '0');
    renderDownloadsFromStatus();
  });
  const removeAll = byId('remove-all-downloads');
  removeAll.addEventListener('click', () => removeAllIncompleteDownloads(removeAll));
  const clear = byId('clear-completed-downloads');
  clear.addEventListener('click', () => clearCompletedDownloads(clear));
  byId('open-downloads-folder').addEventListener('click', openDownloads);
}

function releaseDownloadsRender() {
  const args = state.pendingRender;
  state.pendingRender = null;
  if (!args || activeView() !== 'downloads') return;
  renderDownloads(...args);
}

export const downloadsView = {
  prepare() {
    pointer = pointerGuard(byId('download-list'), releaseDownloadsRender);
    state.hideSourcelessDownloads = readStorage(HIDE_SOURCELESS_STORAGE_KEY) === '1';
    wireDownloadsView();
  },
  updateCards: updateDownloadCards,
  render: () => renderDownloads(...downloadListArguments()),
};
