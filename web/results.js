// The Search view, part two: the results panel. The tab strip, the summary line, the filter
// box and the table of the active tab's results: filtered, sorted, rendered in a window of 200
// rows, with source details, ownership marks and the per-row actions. The tabs themselves are
// in search.js.
'use strict';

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
// Keys that start ascending when chosen; the others start descending.
const ASCENDING_RESULT_SORTS = ['name', 'sha1', 'type', 'artist', 'album'];
// Keys whose results without a value sort last in both directions.
const METADATA_RESULT_SORTS = ['artist', 'album', 'bitrate', 'duration', 'resolution'];
const RESULT_ROW_HEIGHT_MIN = 24;
const RESULT_ROW_HEIGHT_MAX = 96;
const OWNERSHIP_CHECK_LIMIT = 200;
const SOURCE_METADATA_SUMMARY_FIELDS = 4;
const OWNED_TITLE = 'This exact SHA-1 + size is already present in Downloads or a Shared folder.';
const OWNED_NOW_TITLE = 'This exact SHA-1 + size is currently present in Downloads or a Shared folder.';

// =============================================================================================
// Filtering and sorting
// =============================================================================================

function tableMode(types) {
  if (types && types.size === 1 && types.has('audio')) return 'audio';
  if (types && types.size === 1 && types.has('video')) return 'video';
  return 'all';
}

function resultSourceCount(result) {
  return Math.max(finiteNumber(result.sources), listOrEmpty(result.source_details).length);
}

// The results of a tab the settings, its types and its filter text let through (cached).
function filteredResults(tab) {
  const filter = String(tab.textFilter ?? '').trim().toLowerCase();
  const key = [
    tab.resultsRevision, filter, [...tab.types].sort().join(','),
    [...state.hiddenExtensions].sort().join(','), tab.exactSHA,
  ].join('|');
  if (tab.filterCache && tab.filterCache.key === key) return tab.filterCache.list;
  const list = tab.results.filter((result) => {
    if (!resultVisibleBySettings(tab, result)) return false;
    if (!filter) return true;
    const haystack = [result.name, result.sha1, listOrEmpty(result.clients).join(' ')].join(' ').toLowerCase();
    return haystack.includes(filter);
  });
  tab.filterCache = {key, list};
  return list;
}

function sortedVisibleResults(tab) {
  const visible = filteredResults(tab);
  const key = `${tab.filterCache.key}|${tab.sortKey}|${tab.sortDirection}`;
  if (tab.sortCache && tab.sortCache.key === key) return tab.sortCache.list;
  const direction = tab.sortDirection === 'asc' ? 1 : -1;
  const list = visible.slice().sort((a, b) => compareResults(a, b, tab.sortKey, direction));
  tab.sortCache = {key, list};
  return list;
}

// A duration as seconds: a plain number, "m:ss" or "h:mm:ss"; null for anything else.
function parseDurationSeconds(text) {
  const value = trimmedText(text);
  if (/^\d+(\.\d+)?$/.test(value)) return Number(value);
  const parts = value.split(':');
  if (parts.length < 2 || parts.length > 3 || !parts.every((part) => /^\d+$/.test(part))) return null;
  return parts.reduce((total, part) => total * 60 + Number(part), 0);
}

function firstNumber(text) {
  const match = /\d+(?:\.\d+)?/.exec(String(text ?? ''));
  return match ? Number(match[0]) : null;
}

function resolutionSide(text) {
  const cleaned = String(text ?? '').replace(/[^\d.]/g, '');
  const value = Number.parseFloat(cleaned);
  return Number.isFinite(value) && value > 0 ? value : null;
}

// The value a metadata column sorts by, or null when the result has none.
function metadataSortValue(result, key) {
  const metadata = resultMetadata(result);
  switch (key) {
    case 'artist':
    case 'album': {
      const value = metadataValue(metadata, key);
      return value || null;
    }
    case 'bitrate':
      return firstNumber(metadataValue(metadata, 'bitrate'));
    case 'duration':
      return parseDurationSeconds(metadataValue(metadata, 'duration'));
    case 'resolution': {
      const width = resolutionSide(metadataValue(metadata, 'width'));
      const height = resolutionSide(metadataValue(metadata, 'height'));
      return width !== null && height !== null ? width * height : null;
    }
    default:
      return null;
  }
}

function compareResults(a, b, key, direction) {
  const byName = compareText(a.name, b.name) * direction;
  if (METADATA_RESULT_SORTS.includes(key)) {
    const left = metadataSortValue(a, key);
    const right = metadataSortValue(b, key);
    if (left === null && right === null) return byName;
    if (left === null) return 1;
    if (right === null) return -1;
    const order = typeof left === 'string' ? compareText(left, right) : left - right;
    return order * direction || byName;
  }
  let order;
  switch (key) {
    case 'name':
      return byName;
    case 'type':
      order = compareText(fileFormatLabel(a.name), fileFormatLabel(b.name));
      break;
    case 'size':
      order = compareNumbers(a.size, b.size);
      break;
    case 'sha1':
      order = compareText(a.sha1, b.sha1);
      break;
    case 'owned':
      order = (a.owned === true ? 1 : 0) - (b.owned === true ? 1 : 0);
      break;
    default:
      order = resultSourceCount(a) - resultSourceCount(b);
  }
  return order * direction || byName;
}

// =============================================================================================
// Window
// =============================================================================================

// The rows to render of `count` rows to show: all up to 200; otherwise 200 starting 40 rows
// above the first visible one, on a multiple of 40, never past the end.
function searchResultVirtualWindow(count, scrollOffset, bodyTop, rowHeight) {
  if (count <= RESULTS_WINDOW_ROWS) return {start: 0, end: count};
  const height = Math.max(RESULT_ROW_HEIGHT_MIN, finiteNumber(rowHeight) || RESULT_ROW_HEIGHT_PX);
  const firstVisible = Math.floor(Math.max(0, scrollOffset - bodyTop) / height);
  let start = Math.max(0, firstVisible - RESULTS_WINDOW_OVERSCAN_ROWS);
  start = Math.floor(start / RESULTS_WINDOW_STEP_ROWS) * RESULTS_WINDOW_STEP_ROWS;
  start = Math.min(start, count - RESULTS_WINDOW_ROWS);
  return {start, end: Math.min(count, start + RESULTS_WINDOW_ROWS)};
}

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

function shownResults(tab) {
  return sortedVisibleResults(tab).slice(0, resultCeiling(tab));
}

let resultsWindowCheckPending = false;

// Scrolling a long result list: when the window would start elsewhere, only the body moves.
function workspaceScrolled() {
  const tab = activeTab();
  if (!tab || resultsWindowCheckPending) return;
  if (Math.min(filteredResults(tab).length, resultCeiling(tab)) <= RESULTS_WINDOW_ROWS) return;
  resultsWindowCheckPending = true;
  requestAnimationFrame(() => {
    resultsWindowCheckPending = false;
    const current = activeTab();
    if (!current || state.activeView !== 'search') return;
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
  if (state.activeView !== 'search') return {scrollTop};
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

function updateSortHeaders() {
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

function renderResults(options = {}) {
  const table = resultsTable();
  if (!table) return;
  if (state.resultsPointerActive) {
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

function ownedCell(result, title) {
  const owned = result.owned === true;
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
  if (result.owned === true) return {label: 'Have it', enabled: false};
  const contentID = String(result.content_id ?? '');
  if (contentID && state.queuedContent.has(contentID)) return {label: 'Queued', enabled: false};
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
function refreshRenderedResultActions() {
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

async function queueResult(result, button) {
  if (!offered('QueueDownload')) return;
  button.disabled = true;
  button.textContent = 'Queuing…';
  try {
    const answer = recordOrEmpty(await state.backend.QueueDownload(queuedResultPayload(result)));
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
  }
}

// Asks the core which of the rendered results are held locally already.
async function refreshActiveSearchOwnership(force) {
  if (!offered('CheckContentOwnership') || state.activeView !== 'search') return;
  const tab = activeTab();
  if (!tab || state.searchOwnershipPollInFlight) return;
  const now = Date.now();
  if (!force && now - state.searchOwnershipPollAt < SEARCH_OWNERSHIP_REFRESH_MS) return;
  const ids = [...new Set(listOrEmpty(tab.renderedResults)
    .map((result) => trimmedText(result.content_id)).filter(Boolean))].slice(0, OWNERSHIP_CHECK_LIMIT);
  if (ids.length === 0) return;
  state.searchOwnershipPollInFlight = true;
  state.searchOwnershipPollAt = now;
  try {
    const answer = recordOrEmpty(await state.backend.CheckContentOwnership(ids));
    let changed = false;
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
  } finally {
    state.searchOwnershipPollInFlight = false;
  }
}

// =============================================================================================
// Summary, tab strip and filter
// =============================================================================================

function updateResultSummary() {
  const summary = byId('result-summary');
  const tab = activeTab();
  if (summary) {
    if (!tab) {
      summary.textContent = 'Run a search to open a result tab.';
    } else {
      const ceiling = resultCeiling(tab);
      const shown = Math.min(filteredResults(tab).length, ceiling);
      const retained = Math.min(tab.results.length, ceiling);
      if (tab.error) {
        // The bridge's words for a search that never went out are the core's; these are the user's.
        const reason = searchGaveUpWaiting(tab) ? 'not connected to the network' : tab.error;
        summary.textContent = `Search failed · ${shown} results · ${reason}`;
      } else {
        let prefix = 'Searching · ';
        if (tab.stopped) prefix = 'Stopped · ';
        else if (tab.complete) prefix = 'Complete · ';
        else if (tab.waitingForPeers) {
          const report = recordOrEmpty(tab.report);
          prefix = `Connecting to the network… ${formatInteger(report.proven_peers)} of ` +
            `${formatInteger(report.required_peers)} ultrapeers ready · `;
        } else if (!tab.newest && tab.autoExpanded && tab.roundNumber === 2) {
          prefix = retained >= ceiling ? 'Expanding sources · ' : 'Expanding search · ';
        }
        summary.textContent = `${prefix}${shown} results`;
      }
    }
  }
  updateSearchProgress();
  updateSearchControls();
}

function renderSearchTabs() {
  const strip = byId('search-tabs');
  if (!strip) return;
  if (state.tabsPointerActive) {
    state.pendingTabsRender = true;
    return;
  }
  strip.hidden = state.tabOrder.length === 0;
  strip.replaceChildren(...state.tabOrder.map((id) => state.searchTabs.get(id)).filter(Boolean).map((tab) => {
    const active = tab.id === state.activeSearchTabID;
    let dot = 'running';
    if (tab.error) dot = 'error';
    else if (tab.complete) dot = 'complete';
    const count = Math.min(filteredResults(tab).length, resultCeiling(tab));
    const close = el('span', {className: 'search-tab-close', text: '×', title: 'Close search', attrs: {'aria-hidden': 'true'}});
    const button = el('button', {
      type: 'button',
      className: `search-tab${active ? ' active' : ''}`,
      title: tab.label,
      attrs: {role: 'tab', 'aria-selected': active ? 'true' : 'false', 'data-tab-id': tab.id},
    }, [
      el('span', {className: `search-tab-dot ${dot}`, attrs: {'aria-hidden': 'true'}}),
      el('span', {className: 'search-tab-label', text: tab.label}),
      el('span', {className: 'search-tab-count', text: String(count)}),
      close,
    ]);
    button.addEventListener('click', (event) => {
      if (event.target === close) closeSearchTab(tab.id);
      else activateSearchTab(tab.id);
    });
    return button;
  }));
}

function activateSearchTab(id) {
  const tab = state.searchTabs.get(id);
  if (!tab) return;
  state.activeSearchTabID = id;
  const filter = byId('result-filter');
  if (filter) {
    filter.disabled = false;
    filter.value = tab.textFilter || '';
  }
  renderSearchView();
  refreshActiveSearchOwnership(true);
}

function closeSearchTab(id) {
  const tab = state.searchTabs.get(id);
  if (!tab) return;
  tab.closed = true;
  if (!tab.backendClosed && tab.backendSearchID) {
    closeBridgeSearchQuietly(tab.backendSearchID);
    tab.backendClosed = true;
  }
  const position = state.tabOrder.indexOf(id);
  state.searchTabs.delete(id);
  state.tabOrder = state.tabOrder.filter((other) => other !== id);
  for (const key of [...state.expandedSourceRows]) {
    if (key.startsWith(`${id}|`)) state.expandedSourceRows.delete(key);
  }
  if (state.activeSearchTabID === id) {
    state.activeSearchTabID = state.tabOrder[Math.min(position, state.tabOrder.length - 1)] || '';
  }
  const filter = byId('result-filter');
  const next = activeTab();
  if (filter) {
    filter.disabled = !next;
    filter.value = next ? next.textFilter || '' : '';
  }
  renderSearchView();
  markWorkspaceTabRemoved(id);
  scheduleWorkspaceSave('immediate');
}

function wireResultsPanel() {
  const filter = byId('result-filter');
  filter.addEventListener('input', () => {
    const tab = activeTab();
    if (!tab) return;
    tab.textFilter = filter.value;
    renderSearchTabs();
    renderResults();
    updateResultSummary();
    scheduleWorkspaceSave('normal', tab);
  });
  resultsTable().tHead.addEventListener('click', (event) => {
    const button = event.target.closest('.sort-button');
    if (button && button.dataset.sortKey) setSort(button.dataset.sortKey);
  });
}

registerViewHandler('search', {
  refreshActions: refreshRenderedResultActions,
  renderResults,
  renderTabs: renderSearchTabs,
  workspaceScrolled,
  poll: () => refreshActiveSearchOwnership(false),
  shown: () => refreshActiveSearchOwnership(true),
  contentChanged: () => refreshActiveSearchOwnership(true),
  columnWidthsReset: () => renderResults(),
});
