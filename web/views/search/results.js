// The Search view's results table: the active tab's results filtered, sorted and rendered in a
// window of 200 rows, with source details, ownership marks and the per-row actions.

import {call, offered} from '../../lib/desktop.js';
import {byId, el, fileTypeBadge, placeholderRow, workspace} from '../../lib/dom.js';
import {formatBytes, metadataSummary, metadataValue} from '../../lib/format.js';
import {paced} from '../../lib/poller.js';
import {activeView} from '../../lib/shell.js';
import {pollStatus} from '../../lib/status.js';
import {configureResizableTable, markStickyColumn} from '../../lib/table.js';
import {errorText, showToast} from '../../lib/toast.js';
import {hasKey, finiteNumber, isRecord, listOrEmpty, plural, recordOrEmpty, trimmedText} from '../../lib/util.js';
import {hashCopyButtons, pointerGuard, renderSourceClientLabel} from '../../lib/widgets.js';
import {
  ASCENDING_RESULT_SORTS, RESULTS_WINDOW_ROWS, RESULT_ROW_HEIGHT_MIN, RESULT_ROW_HEIGHT_PX, filteredResults,
  invalidateSearchResultCaches, resultCeiling, resultKey, resultMetadata, resultSourceCount,
  searchResultVirtualWindow, shownResults, tableMode,
} from './catalog.js';
import {
  noteFindingHere, noteQueuedHere, normalizedSearchSHA1, ownershipAnswered, resultFindingSources, resultJustCompleted,
} from './content.js';
import {activeTab, state} from './state.js';
import {scheduleWorkspaceSave} from './workspace.js';

const RESULT_COLUMNS = {
  all: [
    ['name', 'Name'], ['type', 'Type'], ['size', 'Size'], ['sources', 'Sources'],
    ['sha1', 'SHA-1 / Magnet'], ['owned', 'Have'], ['action', ''],
  ],
  audio: [
    ['name', 'Name'], ['artist', 'Artist'], ['album', 'Album'], ['bitrate', 'Bitrate'],
    ['duration', 'Duration'], ['type', 'Type'], ['size', 'Size'], ['sources', 'Sources'],
    ['sha1', 'SHA-1 / Magnet'], ['owned', 'Have'], ['action', ''],
  ],
  video: [
    ['name', 'Name'], ['resolution', 'Resolution'], ['bitrate', 'Bitrate'], ['duration', 'Duration'],
    ['type', 'Type'], ['size', 'Size'], ['sources', 'Sources'], ['sha1', 'SHA-1 / Magnet'],
    ['owned', 'Have'], ['action', ''],
  ],
};
const RESULT_ROW_HEIGHT_MAX = 96;
const OWNERSHIP_CHECK_LIMIT = 200;
const SOURCE_METADATA_SUMMARY_FIELDS = 4;
const SEARCH_OWNERSHIP_REFRESH_MS = 10000;
const OWNED_TITLE = 'This exact SHA-1 + size is already present in Downloads or a Shared folder.';
const OWNED_NOW_TITLE = 'This exact SHA-1 + size is currently present in Downloads or a Shared folder.';

// While the user presses inside the table its renders wait (see pointerGuard).
let pointer = {active: false};
// Paces the check of which shown results are held locally already.
const ownership = paced(SEARCH_OWNERSHIP_REFRESH_MS);
// A forced check came while one was running: run one more once it settles.
let ownershipAgain = false;

// =============================================================================================
// Window
// =============================================================================================

function resultsTable() {
  return byId('results-table');
}

// The window for the table as it stands now.
function currentResultWindow(tab, count) {
  const area = workspace();
  const table = resultsTable();
  if (!area || !table) return {start: 0, end: Math.min(count, RESULTS_WINDOW_ROWS)};
  const scroll = area.scrollTop;
  const headerHeight = table.tHead ? table.tHead.getBoundingClientRect().height : 0;
  const bodyTop = table.getBoundingClientRect().top - area.getBoundingClientRect().top + scroll + headerHeight;
  return searchResultVirtualWindow(count, scroll, bodyTop, tab.virtualRowHeight);
}

let resultsWindowCheckPending = false;

// Scrolling a long result list: when the window would start elsewhere, only the body moves.
export function workspaceScrolled() {
  const tab = activeTab();
  if (!tab || resultsWindowCheckPending) return;
  if (Math.min(filteredResults(tab).length, resultCeiling(tab)) <= RESULTS_WINDOW_ROWS) return;
  resultsWindowCheckPending = true;
  requestAnimationFrame(() => {
    resultsWindowCheckPending = false;
    const current = activeTab();
    if (!current || activeView() !== 'search') return;
    const span = currentResultWindow(current, shownResults(current).length);
    if (span.start !== current.virtualStart) renderResults({windowMove: true});
  });
}

// =============================================================================================
// Viewport anchor
// =============================================================================================

// What keeps the user's place while a live search re-renders: the exact scroll offset while the
// search form is in sight, else the first result row below the top bar and its distance.
function captureViewportAnchor() {
  const area = workspace();
  if (!area) return null;
  const scrollTop = area.scrollTop;
  if (activeView() !== 'search') return {scrollTop};
  const topbar = byId('topbar');
  const line = Math.max(area.getBoundingClientRect().top, topbar ? topbar.getBoundingClientRect().bottom : 0);
  const form = byId('search-form');
  if (form && form.getBoundingClientRect().bottom > line + 1) return {scrollTop};
  for (const row of resultsTable().querySelectorAll('tbody tr.result-row')) {
    const rect = row.getBoundingClientRect();
    if (rect.bottom > line + 1) return {scrollTop, key: row.dataset.resultKey, distance: rect.top - line, line};
  }
  return {scrollTop};
}

function restoreViewportAnchor(anchor) {
  const area = workspace();
  if (!area || !anchor) return;
  if (anchor.key === undefined) {
    area.scrollTop = anchor.scrollTop;
    return;
  }
  const row = [...resultsTable().querySelectorAll('tbody tr.result-row')]
    .find((candidate) => candidate.dataset.resultKey === anchor.key);
  if (!row) {
    area.scrollTop = anchor.scrollTop;
    return;
  }
  area.scrollTop += (row.getBoundingClientRect().top - anchor.line) - anchor.distance;
}

// =============================================================================================
// Rendering
// =============================================================================================

function resultColumns(tab) {
  return RESULT_COLUMNS[tableMode(tab ? tab.types : null)];
}

function renderResultHeaders(tab) {
  const table = resultsTable();
  const columns = resultColumns(tab);
  if (tab && !columns.some(([key]) => key === tab.sortKey && key !== 'action')) {
    tab.sortKey = 'sources';
    tab.sortDirection = 'desc';
  }
  const row = el('tr', {}, columns.map(([key, label]) => {
    if (key === 'action') return el('th', {attrs: {'aria-label': 'Action'}});
    return el('th', {}, [el('button', {
      type: 'button',
      className: 'sort-button',
      attrs: {'data-sort-key': key},
    }, [key === 'sha1' ? label : `${label} `, el('span', {className: 'sort-indicator'})])]);
  }));
  table.tHead.replaceChildren(row);
  updateSortHeaders();
  configureResizableTable(table, `search-${tableMode(tab ? tab.types : null)}`,
    columns.map(([key, label]) => ({key, label})));
}

export function updateSortHeaders() {
  const table = resultsTable();
  if (!table) return;
  const tab = activeTab();
  const sortKey = tab ? tab.sortKey : 'sources';
  const direction = tab ? tab.sortDirection : 'desc';
  for (const button of table.querySelectorAll('thead .sort-button')) {
    const active = button.dataset.sortKey === sortKey;
    button.classList.toggle('active', active);
    button.classList.toggle('compact', button.dataset.sortKey === 'sha1' && !active);
    const indicator = button.querySelector('.sort-indicator');
    if (indicator) indicator.textContent = active ? (direction === 'asc' ? '▲' : '▼') : '';
    const cell = button.closest('th');
    if (cell) cell.setAttribute('aria-sort', active ? (direction === 'asc' ? 'ascending' : 'descending') : 'none');
  }
}

function setSort(key) {
  const tab = activeTab();
  if (!tab || !key) return;
  if (tab.sortKey === key) {
    tab.sortDirection = tab.sortDirection === 'asc' ? 'desc' : 'asc';
  } else {
    tab.sortKey = key;
    tab.sortDirection = ASCENDING_RESULT_SORTS.includes(key) ? 'asc' : 'desc';
  }
  renderResults();
  scheduleWorkspaceSave('normal', tab);
}

let lastRenderedResultsTabID = null;

export function renderResults(options = {}) {
  const table = resultsTable();
  if (!table) return;
  if (pointer.active) {
    state.pendingResultsRender = true;
    if (options.preserveViewport) state.pendingResultsPreserveScroll = true;
    return;
  }
  const tab = activeTab();
  const windowMove = options.windowMove === true && !!tab && lastRenderedResultsTabID === tab.id;
  const shown = tab ? shownResults(tab) : [];
  const sameTab = !!tab && lastRenderedResultsTabID === tab.id;
  // Worked out before the table changes, so that a fast scroll is not snapped back.
  let span = sameTab ? currentResultWindow(tab, shown.length) : null;
  const area = workspace();
  const exactScroll = windowMove && area ? area.scrollTop : null;
  const anchor = options.preserveViewport && !windowMove ? captureViewportAnchor() : null;

  const body = table.tBodies[0] || table.appendChild(document.createElement('tbody'));
  body.style.overflowAnchor = 'none';
  if (!windowMove) renderResultHeaders(tab);
  lastRenderedResultsTabID = tab ? tab.id : null;
  const columnCount = resultColumns(tab).length;
  const stickyIndex = resultColumns(tab).findIndex(([key]) => key === 'action');
  const rows = [];
  let moved = false;

  if (!tab) {
    rows.push(placeholderRow(columnCount, 'Run a search to open a result tab.'));
  } else {
    if (!span) span = currentResultWindow(tab, shown.length);
    const windowed = shown.slice(span.start, span.end);
    const drawn = tab.renderedResultMap;
    tab.virtualStart = span.start;
    tab.virtualEnd = span.end;
    tab.renderedResults = windowed;
    tab.renderedResultMap = new Map(windowed.map((result) => [resultKey(result), result]));
    const height = Math.max(RESULT_ROW_HEIGHT_MIN, finiteNumber(tab.virtualRowHeight) || RESULT_ROW_HEIGHT_PX);
    const matching = filteredResults(tab).length;
    const edges = {
      above: span.start > 0 ? spacerRow(columnCount, span.start * height) : null,
      below: span.end < shown.length ? spacerRow(columnCount, (shown.length - span.end) * height) : null,
      more: matching > shown.length ? placeholderRow(columnCount, `Showing ${shown.length} of ${matching} matching results. ` +
        `Search more opens another ${state.searchBatchSize} and sends a fresh network query.`, 'results-more-row') : null,
    };
    moved = windowMove && moveResultWindow(body, tab, drawn, edges, stickyIndex, columnCount);
    if (moved) {
      // The body holds the new window.
    } else if (windowed.length === 0) {
      let text = 'Searching…';
      if (tab.results.length > 0) text = "No results match this tab's type/settings filter.";
      else if (tab.complete) text = 'No results returned.';
      rows.push(placeholderRow(columnCount, text));
    } else {
      if (edges.above) rows.push(edges.above);
      for (const result of windowed) rows.push(...resultRows(tab, result, columnCount));
      if (edges.below) rows.push(edges.below);
    }
    if (!moved && edges.more) rows.push(edges.more);
  }
  if (!moved) {
    body.replaceChildren(...rows);
    markStickyColumn(table, stickyIndex, columnCount);
  }

  if (tab) scheduleRowHeightMeasurement(tab);
  if (exactScroll !== null) area.scrollTop = exactScroll;
  else if (anchor) restoreViewportAnchor(anchor);
}

// A result's row and, when expanded, its source details.
function resultRows(tab, result, columnCount) {
  const row = resultRow(tab, result);
  if (!state.expandedSourceRows.has(`${tab.id}|${resultKey(result)}`)) return [row];
  return [row, sourceDetailRow(result, columnCount)];
}

// Moves the drawn window to the tab's new one (tab.renderedResults) in place: the rows of
// results that stay (the same records as when drawn, in the same order) are kept as they are,
// the others removed, and only the entering rows are built. A scroll step then costs the
// building and layout of a fifth of the window instead of all of it. False when the table
// does not hold a window that can move so (a placeholder, another order): the caller rebuilds
// the whole body, which replaces whatever this left.
function moveResultWindow(body, tab, drawn, edges, stickyIndex, columnCount) {
  const windowed = tab.renderedResults;
  if (!drawn || windowed.length === 0) return false;
  const movable = ['result-row', 'source-detail-row', 'results-spacer', 'results-more-row'];
  if (![...body.rows].every((row) => movable.some((name) => row.classList.contains(name)))) return false;
  for (const row of [...body.rows]) {
    if (row.classList.contains('result-row')) {
      const key = row.dataset.resultKey;
      const kept = drawn.get(key);
      if (kept !== undefined && kept === tab.renderedResultMap.get(key)) continue;
      const details = row.nextElementSibling;
      if (details && details.classList.contains('source-detail-row')) details.remove();
      row.remove();
    } else if (!row.classList.contains('source-detail-row')) {
      row.remove();
    }
  }
  // The kept rows run in the window's order; the entering ones go before and after them.
  let next = body.querySelector(':scope > tr.result-row');
  for (const result of windowed) {
    if (next && next.dataset.resultKey === resultKey(result)) {
      next = next.nextElementSibling;
      while (next && !next.classList.contains('result-row')) next = next.nextElementSibling;
      continue;
    }
    const rows = resultRows(tab, result, columnCount);
    if (stickyIndex >= 0) rows[0].cells[stickyIndex].classList.add('sticky-column');
    for (const row of rows) body.insertBefore(row, next);
  }
  if (next) return false;
  if (edges.above) body.insertBefore(edges.above, body.firstChild);
  if (edges.below) body.append(edges.below);
  if (edges.more) body.append(edges.more);
  return true;
}

// Stands for rows outside the window, so that the scroll height stays right.
function spacerRow(columnCount, height) {
  const cell = el('td', {attrs: {colspan: columnCount}});
  cell.style.height = `${Math.max(1, Math.round(height))}px`;
  cell.style.padding = '0';
  cell.style.border = 'none';
  const row = el('tr', {className: 'results-spacer', attrs: {'aria-hidden': 'true'}}, [cell]);
  row.style.pointerEvents = 'none';
  return row;
}

// Measures the rows once drawn; spacers sized with another height are sized again at once
// (nothing else may render the table soon: a live search renders only changed results).
function scheduleRowHeightMeasurement(tab) {
  requestAnimationFrame(() => {
    if (state.activeSearchTabID !== tab.id) return;
    const table = resultsTable();
    const row = table.querySelector('tbody tr.result-row');
    if (!row) return;
    const height = row.getBoundingClientRect().height;
    if (height < RESULT_ROW_HEIGHT_MIN || height > RESULT_ROW_HEIGHT_MAX) return;
    const used = Math.max(RESULT_ROW_HEIGHT_MIN, finiteNumber(tab.virtualRowHeight) || RESULT_ROW_HEIGHT_PX);
    tab.virtualRowHeight = height;
    if (Math.abs(height - used) > 0.5 && table.querySelector('tbody tr.results-spacer')) {
      renderResults({windowMove: true});
    }
  });
}

function resultRow(tab, result) {
  const key = resultKey(result);
  const row = el('tr', {className: 'result-row'});
  row.dataset.resultKey = key;
  for (const [column] of resultColumns(tab)) row.append(resultCell(tab, result, column, key));
  return row;
}

function resultCell(tab, result, column, key) {
  const name = String(result.name ?? '');
  const metadata = resultMetadata(result);
  const metadataCell = (text) => el('td', {
    className: 'metadata-cell', text: text || '—', title: text || 'No metadata advertised',
  });
  switch (column) {
    case 'name': {
      const endpoints = listOrEmpty(result.endpoints);
      return el('td', {
        className: 'name-cell', text: name, title: [name, ...endpoints].join('\n'),
      });
    }
    case 'type':
      return el('td', {}, [fileTypeBadge(name)]);
    case 'size':
      return el('td', {className: 'number-cell', text: formatBytes(result.size)});
    case 'sources':
      return el('td', {className: 'center-cell'}, [sourcesToggle(tab, result, key)]);
    case 'sha1':
      return el('td', {className: 'hash-cell'}, hashCopyButtons(result.sha1, name, result.size));
    case 'owned':
      return ownedCell(result, OWNED_TITLE);
    case 'artist':
      return metadataCell(metadataValue(metadata, 'artist'));
    case 'album':
      return metadataCell(metadataValue(metadata, 'album'));
    case 'bitrate':
      return metadataCell(metadataValue(metadata, 'bitrate'));
    case 'duration':
      return metadataCell(metadataValue(metadata, 'duration'));
    case 'resolution': {
      const width = metadataValue(metadata, 'width');
      const height = metadataValue(metadata, 'height');
      return metadataCell(width || height ? `${width || '?'}×${height || '?'}` : '');
    }
    case 'action':
      return el('td', {className: 'action-cell'}, [resultActionButton(result)]);
    default:
      return el('td');
  }
}

// Held: the core said so, or its download completed since it last asked.
function resultHeld(result) {
  return result.owned === true || resultJustCompleted(result);
}

function ownedCell(result, title) {
  const owned = resultHeld(result);
  return el('td', {
    className: 'owned-cell center-cell', text: owned ? '✓' : '—', title: owned ? title : null,
    attrs: {'data-cell': 'owned'},
  });
}

function sourcesToggle(tab, result, key) {
  const count = resultSourceCount(result);
  if (count <= 0) return el('span', {text: '0'});
  const rowKey = `${tab.id}|${key}`;
  const expanded = state.expandedSourceRows.has(rowKey);
  const button = el('button', {
    type: 'button',
    className: 'button small sources-toggle',
    text: `${expanded ? '− ' : '+ '}${count}`,
    title: expanded ? 'Hide source details' : `Show ${plural(count, 'source')}`,
    attrs: {'aria-expanded': expanded ? 'true' : 'false'},
  });
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    if (state.expandedSourceRows.has(rowKey)) state.expandedSourceRows.delete(rowKey);
    else state.expandedSourceRows.add(rowKey);
    renderResults({preserveViewport: true});
  });
  return button;
}

// The action of a row, by precedence: owned, queued, looking for sources, not downloadable.
function resultActionState(result) {
  if (resultHeld(result)) return {label: 'Have it', enabled: false};
  const contentID = String(result.content_id ?? '');
  if (contentID && state.queuedContent.has(contentID)) return {label: 'Queued', enabled: false};
  if (contentID && state.queuingContent.has(contentID)) return {label: 'Queuing…', enabled: false};
  if (resultFindingSources(result)) return {label: 'Finding sources', enabled: false};
  if (result.downloadable !== true || !contentID) return {label: 'Unavailable', enabled: false};
  return {label: 'Download', enabled: true};
}

function resultActionButton(result) {
  const action = resultActionState(result);
  const button = el('button', {
    type: 'button',
    className: `button small result-action${action.enabled ? ' primary' : ''}`,
    text: action.label,
  });
  button.disabled = !action.enabled;
  if (action.enabled) {
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      queueResult(result, button);
    });
  }
  return button;
}

function sourceDetailRow(result, columnCount) {
  const details = listOrEmpty(result.source_details);
  const panel = el('div', {className: 'source-details'}, [
    el('div', {className: 'source-detail-line source-detail-head'}, [
      el('span', {text: 'Source ID'}), el('span', {text: 'Client'}),
      el('span', {text: 'IP / endpoint'}), el('span', {text: 'Metadata'}),
    ]),
  ]);
  if (details.length === 0) {
    panel.append(el('p', {className: 'muted', text: 'Individual source details were not retained for this older saved result.'}));
  }
  for (const source of details) {
    if (!isRecord(source)) continue;
    const id = trimmedText(source.id).toUpperCase();
    const endpoint = trimmedText(source.endpoint);
    const summary = metadataSummary(source.metadata, SOURCE_METADATA_SUMMARY_FIELDS);
    panel.append(el('div', {className: 'source-detail-line'}, [
      el('span', {
        className: 'mono', text: id ? `${id.slice(0, 8)}…${id.slice(-6)}` : '—',
        title: id || 'No servent/source ID advertised',
      }),
      renderSourceClientLabel(source, false),
      el('span', {className: 'mono', text: endpoint || '—', title: endpoint || 'No endpoint retained'}),
      el('span', {text: summary.text || '—', title: summary.title || 'No metadata advertised by this source'}),
    ]));
  }
  const count = resultSourceCount(result);
  if (details.length > 0 && count > details.length) {
    panel.append(el('p', {
      className: 'muted', text: `Showing ${details.length} retained details for ${count} known sources.`,
    }));
  }
  return el('tr', {className: 'source-detail-row'}, [el('td', {attrs: {colspan: columnCount}}, [panel])]);
}

// Brings the Have cells and action buttons of the rendered rows in line with the page state,
// without rebuilding the table.
export function refreshRenderedResultActions() {
  const tab = activeTab();
  const table = resultsTable();
  if (!tab || !table || !tab.renderedResultMap) return;
  for (const row of table.querySelectorAll('tbody tr.result-row')) {
    const result = tab.renderedResultMap.get(row.dataset.resultKey);
    if (!result) continue;
    const owned = row.querySelector('td[data-cell="owned"]');
    if (owned) owned.replaceWith(ownedCell(result, OWNED_NOW_TITLE));
    const action = row.querySelector('.result-action');
    if (action) action.replaceWith(resultActionButton(result));
  }
}

// =============================================================================================
// Actions
// =============================================================================================

// The shown result as the download operation takes it.
function queuedResultPayload(result) {
  return `marlix-result:${JSON.stringify({
    content_id: String(result.content_id ?? ''),
    name: String(result.name ?? ''),
    size: finiteNumber(result.size),
    sha1: String(result.sha1 ?? ''),
    endpoints: listOrEmpty(result.endpoints),
    source_details: listOrEmpty(result.source_details),
  })}`;
}

// Queues a result. The table may be drawn anew while the call runs (a search answer, a sort):
// the rows drawn meanwhile say it is queuing, and once it has answered they are brought in line
// with the outcome, since `button` is then no longer shown.
async function queueResult(result, button) {
  if (!offered('QueueDownload')) return;
  const contentID = String(result.content_id ?? '');
  button.disabled = true;
  button.textContent = 'Queuing…';
  state.queuingContent.add(contentID);
  try {
    const answer = recordOrEmpty(await call('QueueDownload', queuedResultPayload(result)));
    const name = String(result.name ?? '');
    // A wish is not in the queue: the row must read Finding sources, not Queued.
    if (answer.finding_sources === true) {
      const sha1 = normalizedSearchSHA1(result);
      if (sha1) noteFindingHere(sha1);
      button.textContent = 'Finding sources';
      showToast(`${name} added. Marlix will keep looking for a direct source.`);
    } else {
      if (result.content_id) noteQueuedHere(String(result.content_id));
      button.textContent = 'Queued';
      showToast(`${name} added at queue position ${finiteNumber(answer.position)}.`);
    }
    button.classList.remove('primary');
    pollStatus();
  } catch (err) {
    button.disabled = false;
    button.textContent = 'Download';
    showToast(errorText(err), true);
  } finally {
    state.queuingContent.delete(contentID);
    if (!button.isConnected) refreshRenderedResultActions();
  }
}

// Asks the core which of the rendered results are held locally already (forced: at once, else
// at most every 10 s).
export async function refreshActiveSearchOwnership(force) {
  if (!offered('CheckContentOwnership') || activeView() !== 'search') return;
  const tab = activeTab();
  const now = Date.now();
  if (!tab) return;
  // A check asked for while one runs would find what that one may have asked too early for.
  if (force && ownership.busy) {
    ownershipAgain = true;
    return;
  }
  if (!ownership.due(force, now)) return;
  const ids = [...new Set(listOrEmpty(tab.renderedResults)
    .map((result) => trimmedText(result.content_id)).filter(Boolean))].slice(0, OWNERSHIP_CHECK_LIMIT);
  if (ids.length === 0) return;
  const asked = ++state.ownershipChecks;
  await ownership.run(async () => {
    try {
      const answer = recordOrEmpty(await call('CheckContentOwnership', ids));
      let changed = ownershipAnswered(asked);
      for (const result of listOrEmpty(tab.renderedResults)) {
        const id = trimmedText(result.content_id);
        if (!hasKey(answer, id)) continue;
        const owned = answer[id] === true;
        if ((result.owned === true) === owned) continue;
        result.owned = owned;
        if (owned) result.downloadable = false;
        else if (resultSourceCount(result) > 0 || listOrEmpty(result.endpoints).length > 0) result.downloadable = true;
        changed = true;
      }
      if (changed) {
        invalidateSearchResultCaches(tab);
        refreshRenderedResultActions();
        state.searchActionsDirty = false;
      }
    } catch (err) {
      // The next poll tries again.
    }
  }, now);
  if (ownershipAgain) {
    ownershipAgain = false;
    refreshActiveSearchOwnership(true);
  }
}

// --- Wiring ----------------------------------------------------------------------------------

function releaseResultsRender() {
  if (!state.pendingResultsRender) return;
  const preserveViewport = state.pendingResultsPreserveScroll;
  state.pendingResultsRender = false;
  state.pendingResultsPreserveScroll = false;
  renderResults({preserveViewport});
}

// The table's renders wait while the user presses inside it; its sort buttons sort.
export function wireResultsTable() {
  const table = resultsTable();
  pointer = pointerGuard(table, releaseResultsRender);
  table.tHead.addEventListener('click', (event) => {
    const button = event.target.closest('.sort-button');
    if (button && button.dataset.sortKey) setSort(button.dataset.sortKey);
  });
}
