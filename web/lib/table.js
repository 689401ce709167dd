// The table engine: named column layouts, the widths the settings keep for them, fitting a
// table to the width it has, and dragging a column's edge to resize it.

import {call, offered} from './desktop.js';
import {el} from './dom.js';
import {statusPollSerial} from './status.js';
import {showToast, errorText} from './toast.js';
import {clamp, finiteNumber, hasKey, isRecord, recordOrEmpty} from './util.js';

export const COLUMN_WIDTH_MIN = 48;
export const COLUMN_WIDTH_MAX = 1000;

// Resizable table layouts: per column [key, default width, minimum width] in display order. The
// minimums hold a size, the sources header, the SHA-1 and Magnet buttons, a role badge and a
// ping whole: below them the table scrolls sideways instead of cutting them.
// The flexible column takes spare width and gives width first; fixed columns are never
// resized or saved; the sticky column stays visible at the right edge.
export const TABLE_LAYOUTS = {
  'search-all': {
    columns: [
      ['name', 360, 140], ['type', 72, 58], ['size', 96, 84], ['sources', 90, 90],
      ['sha1', 126, 126], ['owned', 64, 56], ['action', 108, 108],
    ],
    flexible: 'name', fixed: ['action'], sticky: 'action',
  },
  'search-audio': {
    columns: [
      ['name', 300, 140], ['artist', 150, 80], ['album', 150, 80], ['bitrate', 88, 70],
      ['duration', 88, 70], ['type', 72, 58], ['size', 96, 84], ['sources', 90, 90],
      ['sha1', 126, 126], ['owned', 64, 56], ['action', 108, 108],
    ],
    flexible: 'name', fixed: ['action'], sticky: 'action',
  },
  'search-video': {
    columns: [
      ['name', 330, 140], ['resolution', 110, 82], ['bitrate', 88, 70], ['duration', 88, 70],
      ['type', 72, 58], ['size', 96, 84], ['sources', 90, 90], ['sha1', 126, 126],
      ['owned', 64, 56], ['action', 108, 108],
    ],
    flexible: 'name', fixed: ['action'], sticky: 'action',
  },
  shared: {
    columns: [
      ['name', 170, 140], ['type', 72, 58], ['size', 84, 84], ['metadata', 150, 110],
      ['search_hits', 82, 78], ['uploads', 74, 70], ['sha1', 112, 112],
    ],
    flexible: 'name', fixed: [], sticky: null,
  },
  network: {
    columns: [
      ['address', 190, 120], ['role', 82, 82], ['client', 175, 100], ['status', 130, 95],
      ['ping', 72, 72], ['connected', 110, 88], ['routing', 270, 130], ['action', 98, 94],
    ],
    flexible: 'routing', fixed: [], sticky: 'action',
  },
};

// Column keys the settings may hold widths for: every layout's resizable columns, plus the
// search monitor's, whose widths the page keeps although it lays out no table with them.
export const SAVED_WIDTH_COLUMNS = {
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

// --- Widths ----------------------------------------------------------------------------------

function clampColumnWidth(value) {
  return clamp(Math.round(value), COLUMN_WIDTH_MIN, COLUMN_WIDTH_MAX);
}

// Saved widths as the settings hold them, cleaned: unknown layouts and columns dropped, values
// rounded into 48..1000, missing or non-numeric values dropped, the SHA-1 widths of an older
// column design read as today's, and layouts left without a column dropped.
export function normalizeTableColumnWidths(raw) {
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
export function currentTableWidths(layoutKey, keys, saved) {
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
export function fitColumnWidths(layoutKey, keys, widths, available) {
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
export function resizableColumnIndexes(layoutKey, keys) {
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
export function columnDragRange(column, neighbour) {
  return {
    low: Math.max(column.min - column.start, neighbour.start - neighbour.max),
    high: Math.min(column.max - column.start, neighbour.start - neighbour.min),
  };
}

export function columnDragWidths(column, neighbour, offset) {
  const range = columnDragRange(column, neighbour);
  const delta = clamp(offset, range.low, Math.max(range.low, range.high));
  return {column: column.start + delta, neighbour: neighbour.start - delta};
}

// --- Saved widths ----------------------------------------------------------------------------

// The widths the settings hold, cleaned, by layout.
let savedWidths = {};
let dragging = false;
// Layouts whose widths are being saved, and the poll serial current when the page last changed
// widths: a poll that was already under way then answers the settings as they were before the
// change, so its widths are not taken.
const pendingSaves = new Set();
let changedAtPoll = -1;

export function savedTableWidths() {
  return savedWidths;
}

// The widths of a merged status's settings, unless a drag runs, a save is pending or the poll
// was asked for before the page changed them; tables are laid out again when they changed.
export function followSavedWidths(settings) {
  if (dragging || pendingSaves.size > 0 || statusPollSerial() <= changedAtPoll) return;
  const widths = normalizeTableColumnWidths(settings.table_column_widths);
  const changed = JSON.stringify(widths) !== JSON.stringify(savedWidths);
  savedWidths = widths;
  if (changed) refreshAutoFillTables();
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
  savedWidths = {...savedWidths, [layoutKey]: clean};
  if (!offered('SetTableColumnWidths')) return;
  changedAtPoll = statusPollSerial();

  pendingSaves.add(layoutKey);
  try {
    const answer = await call('SetTableColumnWidths', layoutKey, clean);
    if (isRecord(answer) && hasKey(answer, 'table_column_widths')) {
      savedWidths = normalizeTableColumnWidths(answer.table_column_widths);
    }
  } catch (err) {
    showToast(`Could not save column widths: ${errorText(err)}`, true);
  } finally {
    pendingSaves.delete(layoutKey);
  }
}

// Forgets every saved width (ResetTableColumnWidths, which the caller checks is offered); the
// widths the answer holds are taken. Throws what the call throws.
export async function resetSavedWidths() {
  changedAtPoll = statusPollSerial();
  const answer = await call('ResetTableColumnWidths');
  savedWidths = normalizeTableColumnWidths(recordOrEmpty(answer).table_column_widths);
}

// --- Laying out tables -----------------------------------------------------------------------

// The layout routine of every resizable table, so that a refresh can re-apply it.
const tableLayoutRoutines = new WeakMap();
let autoFillFrame = 0;

// Lays out a table under a named layout and makes its columns resizable. Views call it after
// every rebuild of the table; the header row must have one cell per column.
export function configureResizableTable(table, layoutKey, columns) {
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
    // A header narrower than its text wraps; one word wider than its column is cut, and the
    // tooltip still gives it whole.
    if (labels[index] && !cell.title) cell.title = labels[index];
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
    const widths = currentTableWidths(layoutKey, keys, savedWidths);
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

export function markStickyColumn(table, index, columnCount) {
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
export function refreshAutoFillTables() {
  if (typeof requestAnimationFrame !== 'function') return;
  if (autoFillFrame) cancelAnimationFrame(autoFillFrame);
  autoFillFrame = requestAnimationFrame(() => {
    autoFillFrame = 0;
    if (dragging) return;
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

  dragging = true;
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
    dragging = false;
    const merged = {...recordOrEmpty(savedWidths[layoutKey])};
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
