// The Shared view: the shared folders with their figures, adding, removing and rescanning
// them, and the indexed files of each expanded folder, fetched page by page.

import {withControlDisabled, withListAction} from '../lib/actions.js';
import {call, offered} from '../lib/desktop.js';
import {byId, el, fileTypeBadge, setText, workspace} from '../lib/dom.js';
import {countOf, fileFormatLabel, formatBytes, formatInteger, metadataSummary} from '../lib/format.js';
import {paced} from '../lib/poller.js';
import {activeView} from '../lib/shell.js';
import {currentStatus, pollStatus} from '../lib/status.js';
import {configureResizableTable} from '../lib/table.js';
import {errorText, showToast} from '../lib/toast.js';
import {compareNatural, finiteNumber, isRecord, listOrEmpty, recordOrEmpty, trimmedText} from '../lib/util.js';
import {hashCopyButtons} from '../lib/widgets.js';

const SHARED_PAGE_SIZE = 250;
const SHARED_REFRESH_LIMIT = 1000;
const SHARED_PAGE_FRESH_MS = 4000;
const SHARED_METADATA_FIELDS = 5;
const SHARED_FILE_COLUMNS = [
  {key: 'name', label: 'Name', sort: true}, {key: 'type', label: 'Type', sort: true},
  {key: 'size', label: 'Size', sort: true}, {key: 'metadata', label: 'Metadata', sort: false},
  {key: 'search_hits', label: 'Search hits', sort: true}, {key: 'uploads', label: 'Uploads', sort: true},
  {key: 'sha1', label: 'SHA-1 / Magnet', sort: false},
];
const ASCENDING_SHARED_SORTS = ['name', 'type'];
const SHARED_FOLDER_REFRESH_INTERVAL_MS = 30000;

const state = {
  sort: {key: 'name', direction: 'asc'},
  expandedSharedFolders: new Set(),
  // Fetched pages by folder path, and the fetches under way.
  sharedFolderPages: new Map(),
  sharedFolderLoads: new Set(),
  // The folder list as last drawn ('' until drawn): a change of it draws the view anew.
  sharedStructureKey: '',
  sharedViewInitialized: false,
  // Set once the folder picker failed (a page without a window): Add folder then offers the
  // path field at once.
  pickerFailed: '',
};
// Paces the refresh of the expanded folders' files while the view is shown.
const folderRefresh = paced(SHARED_FOLDER_REFRESH_INTERVAL_MS);

// The folders to show: the summaries when there are any, else the bare folder list.
export function sharedFolderSummaries(shared) {
  const record = recordOrEmpty(shared);
  const summaries = listOrEmpty(record.folder_summaries).filter(isRecord);
  if (summaries.length > 0) return summaries;
  return listOrEmpty(record.folders).map((path) => ({path: String(path), files: 0, bytes: 0, automatic: false}));
}

export function sharedStructureSignature(summaries) {
  return JSON.stringify(summaries.map((summary) =>
    [summary.path, finiteNumber(summary.files), finiteNumber(summary.bytes), summary.automatic === true]));
}

function sharedFileValue(file, key) {
  switch (key) {
    case 'type':
      return fileFormatLabel(file.name);
    case 'size':
    case 'search_hits':
    case 'uploads':
      return finiteNumber(file[key]);
    default:
      return String(file.name ?? '');
  }
}

export function sortSharedFiles(files, key, direction) {
  const sign = direction === 'asc' ? 1 : -1;
  return listOrEmpty(files).filter(isRecord).slice().sort((a, b) => {
    const left = sharedFileValue(a, key);
    const right = sharedFileValue(b, key);
    const order = typeof left === 'number' ? left - right : compareNatural(left, right);
    return (order || (key === 'name' ? 0 : compareNatural(a.name, b.name))) * sign;
  });
}

// The size of a fetch: a page to append, or a refresh of what is loaded (at least a page,
// at most 1000 files).
export function sharedFolderFetchLimit(append, loaded) {
  if (append) return SHARED_PAGE_SIZE;
  return Math.min(SHARED_REFRESH_LIMIT, Math.max(SHARED_PAGE_SIZE, loaded));
}

// A fetched page merged into what was held: appended, or in place of the first files with the
// rest kept after them.
export function mergeSharedFolderItems(held, fetched, append) {
  const old = listOrEmpty(held);
  const fresh = listOrEmpty(fetched);
  return append ? [...old, ...fresh] : [...fresh, ...old.slice(fresh.length)];
}

// =============================================================================================
// Rendering
// =============================================================================================

function invalidateSharedView() {
  state.sharedViewInitialized = false;
  state.sharedStructureKey = '';
  folderRefresh.reset();
}

function renderSharedStatusView(shared, force) {
  const summaries = sharedFolderSummaries(shared);
  const signature = sharedStructureSignature(summaries);
  if (!state.sharedViewInitialized || signature !== state.sharedStructureKey) {
    renderSharing(shared, summaries);
    state.sharedStructureKey = signature;
    state.sharedViewInitialized = true;
    folderRefresh.mark();
    return;
  }
  writeSharedSummary(shared);
  const now = Date.now();
  if (folderRefresh.due(force, now)) {
    folderRefresh.mark(now);
    refreshExpandedSharedFolderPages();
  }
}

function refreshExpandedSharedFolderPages() {
  for (const path of state.expandedSharedFolders) ensureSharedFolderPage(path);
}

function writeSharedSummary(shared) {
  const record = recordOrEmpty(shared);
  setText('shared-summary', `${countOf(record.files, 'file')} · ${formatBytes(record.bytes)}`);
}

function renderSharing(shared, summaries) {
  const list = byId('shared-folder-list');
  if (!list) return;
  const area = workspace();
  const visible = activeView() === 'shared';
  const workspaceScroll = visible && area ? area.scrollTop : null;
  const scrolls = new Map([...list.querySelectorAll('.folder-files')].map((files) =>
    [files.dataset.path, {left: files.scrollLeft, top: files.scrollTop}]));

  writeSharedSummary(shared);
  if (summaries.length === 0) {
    list.replaceChildren(el('p', {className: 'muted', text: 'No shared folders configured.'}));
  } else {
    list.replaceChildren(...summaries.map((summary) => renderSharedFolder(summary)));
  }
  for (const files of list.querySelectorAll('.folder-files')) {
    const scroll = scrolls.get(files.dataset.path);
    if (scroll) {
      files.scrollLeft = scroll.left;
      files.scrollTop = scroll.top;
    }
  }
  if (workspaceScroll !== null) area.scrollTop = workspaceScroll;
}

function renderSharedFolder(summary) {
  const path = String(summary.path ?? '');
  const expanded = state.expandedSharedFolders.has(path);
  const head = el('div', {
    className: 'folder-head',
    attrs: {role: 'button', tabindex: '0', 'aria-expanded': expanded ? 'true' : 'false'},
  }, [
    el('span', {className: 'folder-arrow', text: expanded ? '▾' : '▸', attrs: {'aria-hidden': 'true'}}),
    el('span', {className: 'folder-path mono', text: path || '—', title: path}),
    el('span', {className: 'muted', text: `${countOf(summary.files, 'file')} · ${formatBytes(summary.bytes)}`}),
  ]);
  if (summary.automatic === true) {
    head.append(el('span', {
      className: 'badge accent', text: 'Downloads · automatic',
      title: 'The configured Downloads folder is always shared. Remove a completed file from Downloads if you no longer want to share it.',
    }));
  } else {
    const remove = el('button', {type: 'button', className: 'button small danger', text: 'Remove'});
    remove.addEventListener('click', (event) => {
      event.stopPropagation();
      removeSharedFolder(path, remove);
    });
    head.append(remove);
  }
  head.addEventListener('click', () => toggleSharedFolder(path));
  head.addEventListener('keydown', (event) => {
    if (event.target === head && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      toggleSharedFolder(path);
    }
  });
  const card = el('div', {className: 'folder-card'}, [head]);
  if (expanded) {
    const files = el('div', {className: 'folder-files'});
    files.dataset.path = path;
    card.append(files);
    renderSharedFolderFiles(path, files, summary);
    ensureSharedFolderPage(path);
  }
  return card;
}

function toggleSharedFolder(path) {
  if (state.expandedSharedFolders.has(path)) state.expandedSharedFolders.delete(path);
  else state.expandedSharedFolders.add(path);
  const status = currentStatus();
  if (status) renderSharing(status.shared, sharedFolderSummaries(status.shared));
}

function folderFilesArea(path) {
  return [...document.querySelectorAll('#shared-folder-list .folder-files')].find((files) => files.dataset.path === path);
}

// Re-renders one folder's files, keeping its scroll position.
function refreshSharedFolderView(path) {
  const files = folderFilesArea(path);
  if (!files) return;
  const left = files.scrollLeft;
  const top = files.scrollTop;
  const summary = sharedFolderSummaries(recordOrEmpty(currentStatus()).shared).find((entry) => entry.path === path);
  renderSharedFolderFiles(path, files, summary || {});
  files.scrollLeft = left;
  files.scrollTop = top;
}

function renderSharedFolderFiles(path, container, summary) {
  const page = state.sharedFolderPages.get(path);
  if (!page || (page.loading && !page.loaded)) {
    container.replaceChildren(el('p', {className: 'muted', text: 'Loading indexed files…'}));
    return;
  }
  if (page.error) {
    container.replaceChildren(el('p', {className: 'notice warning', text: page.error}));
    return;
  }
  const items = listOrEmpty(page.items);
  if (items.length === 0) {
    container.replaceChildren(el('p', {className: 'muted', text: 'No eligible indexed files in this folder.'}));
    return;
  }
  const header = el('tr', {}, SHARED_FILE_COLUMNS.map((column) => {
    if (!column.sort) return el('th', {text: column.label});
    const active = state.sort.key === column.key;
    const button = el('button', {type: 'button', className: `sort-button${active ? ' active' : ''}`}, [
      `${column.label} `,
      el('span', {className: 'sort-indicator', text: active ? (state.sort.direction === 'asc' ? '▲' : '▼') : ''}),
    ]);
    button.addEventListener('click', () => setSharedSort(column.key));
    return el('th', {}, [button]);
  }));
  const rows = sortSharedFiles(items, state.sort.key, state.sort.direction).map((file) => {
    const name = String(file.name ?? '');
    const summaryText = metadataSummary(file.metadata, SHARED_METADATA_FIELDS);
    return el('tr', {}, [
      el('td', {text: name, title: trimmedText(file.path) || name}),
      el('td', {}, [fileTypeBadge(name)]),
      el('td', {className: 'number-cell', text: formatBytes(file.size)}),
      el('td', {
        className: 'metadata-cell', text: summaryText.text || 'No embedded media metadata',
        title: summaryText.title || 'No embedded media metadata extracted for this file',
      }),
      el('td', {className: 'number-cell', text: formatInteger(file.search_hits),
        title: 'Unique incoming Gnutella queries that matched this file'}),
      el('td', {className: 'number-cell', text: formatInteger(file.uploads), title: 'Fully completed uploads of this content'}),
      el('td', {className: 'hash-cell'}, hashCopyButtons(file.sha1, name, file.size)),
    ]);
  });
  const table = el('table', {className: 'data-table shared-files-table'}, [el('thead', {}, [header]), el('tbody', {}, rows)]);
  const parts = [el('div', {className: 'table-wrap'}, [table])];
  const total = finiteNumber(page.total) || finiteNumber(summary.files) || items.length;
  if (items.length < total) {
    const more = el('button', {
      type: 'button', className: 'button small',
      text: page.loading ? 'Loading…' : `Load more (${items.length} / ${total})`,
    });
    more.disabled = !!page.loading;
    more.addEventListener('click', () => ensureSharedFolderPage(path, items.length, true));
    parts.push(el('div', {className: 'card-actions'}, [more]));
  }
  container.replaceChildren(...parts);
  configureResizableTable(table, 'shared', SHARED_FILE_COLUMNS);
}

function setSharedSort(key) {
  if (state.sort.key === key) {
    state.sort.direction = state.sort.direction === 'asc' ? 'desc' : 'asc';
  } else {
    state.sort.key = key;
    state.sort.direction = ASCENDING_SHARED_SORTS.includes(key) ? 'asc' : 'desc';
  }
  for (const path of state.expandedSharedFolders) refreshSharedFolderView(path);
}

async function ensureSharedFolderPage(path, offset = 0, append = false) {
  if (!offered('GetSharedFolderFiles') || state.sharedFolderLoads.has(path)) return;
  const held = state.sharedFolderPages.get(path);
  if (!append && held && held.loaded && Date.now() - held.fetchedAt < SHARED_PAGE_FRESH_MS) return;
  const heldItems = held ? listOrEmpty(held.items) : [];
  state.sharedFolderLoads.add(path);
  state.sharedFolderPages.set(path, {...(held || {items: [], loaded: false}), loading: true});
  if (append && activeView() === 'shared') refreshSharedFolderView(path);
  try {
    const page = recordOrEmpty(await call('GetSharedFolderFiles', path, offset,
      sharedFolderFetchLimit(append, heldItems.length)));
    state.sharedFolderPages.set(path, {
      ...page, items: mergeSharedFolderItems(heldItems, page.items, append),
      loaded: true, loading: false, error: '', fetchedAt: Date.now(),
    });
  } catch (err) {
    state.sharedFolderPages.set(path, {
      ...(held || {items: []}), loaded: true, loading: false, error: errorText(err), fetchedAt: held ? held.fetchedAt : 0,
    });
  } finally {
    state.sharedFolderLoads.delete(path);
    if (activeView() === 'shared') refreshSharedFolderView(path);
  }
}

// =============================================================================================
// Folder actions
// =============================================================================================

function sharedFoldersChanged() {
  state.sharedFolderPages.clear();
  invalidateSharedView();
  showToast('Shared folder updated and library rescanned.');
  pollStatus();
}

// Add folder: the window's folder picker; where it fails (no window, as in a browser) and the
// program takes a typed path, the path field instead.
async function chooseSharedFolder(button) {
  const byPath = offered('AddSharedFolder');
  if (state.pickerFailed && byPath) {
    showFolderPathForm(state.pickerFailed);
    return;
  }
  if (!offered('ChooseSharedFolder')) {
    if (byPath) showFolderPathForm('');
    return;
  }
  button.disabled = true;
  const idle = button.textContent;
  button.textContent = 'Choosing…';
  try {
    await call('ChooseSharedFolder');
    sharedFoldersChanged();
  } catch (err) {
    if (byPath) {
      state.pickerFailed = errorText(err);
      showFolderPathForm(state.pickerFailed);
    } else {
      showToast(errorText(err), true);
    }
  } finally {
    button.disabled = false;
    button.textContent = idle;
  }
}

function showFolderPathForm(reason) {
  const form = byId('shared-folder-path-form');
  if (!form) return;
  setText('shared-folder-path-note', reason ?
    `The folder picker cannot open here (${reason}). Type the full path of the folder to share.` :
    'Type the full path of the folder to share.');
  form.hidden = false;
  byId('shared-folder-path').focus();
}

function hideFolderPathForm() {
  byId('shared-folder-path-form').hidden = true;
  byId('shared-folder-path').value = '';
  showFolderPathError('');
}

// The reason a typed path was refused, at the field; '' clears it.
function showFolderPathError(text) {
  const error = byId('shared-folder-path-error');
  const input = byId('shared-folder-path');
  error.textContent = text;
  error.hidden = !text;
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

async function addSharedFolderByPath(submit) {
  const input = byId('shared-folder-path');
  const path = input.value;
  if (!offered('AddSharedFolder')) return;
  if (!path.trim()) {
    showFolderPathError('Type the folder\'s full path first.');
    input.focus();
    return;
  }
  submit.disabled = true;
  try {
    await call('AddSharedFolder', path);
    hideFolderPathForm();
    sharedFoldersChanged();
  } catch (err) {
    // Kept in the field with the reason beside it, to be corrected.
    showFolderPathError(errorText(err));
    input.focus();
  } finally {
    submit.disabled = false;
  }
}

async function removeSharedFolder(path, button) {
  if (!offered('RemoveSharedFolder')) return;
  await withListAction(button, async () => {
    await call('RemoveSharedFolder', path);
    state.sharedFolderPages.delete(path);
    state.expandedSharedFolders.delete(path);
    invalidateSharedView();
    showToast('Shared folder removed and library rescanned.');
  });
}

async function rescanSharedFiles(button) {
  if (!offered('RescanSharedFiles')) return;
  await withControlDisabled(button, async () => {
    await call('RescanSharedFiles');
    state.sharedFolderPages.clear();
    invalidateSharedView();
    showToast('Shared library rescanned and QRP refreshed.');
    pollStatus();
  }, 'Scanning…');
}

function updateSharedCards(status) {
  const shared = recordOrEmpty(status.shared);
  setText('shared-card-files', formatInteger(shared.files));
  setText('shared-card-bytes', formatBytes(shared.bytes));
  setText('shared-card-folders', formatInteger(listOrEmpty(shared.folders).length));
  setText('shared-card-engine', trimmedText(shared.status) || 'Ready');
  setText('shared-description', trimmedText(shared.description) || 'Choose a shared folder to advertise files to Gnutella.');
  // Shared files that no search can get an answer for: the description says why and what to
  // do, and stands out as a warning.
  const unanswered = shared.answering === false && Number(shared.files) > 0;
  const description = byId('shared-description');
  if (description) {
    description.classList.toggle('notice', unanswered);
    description.classList.toggle('warning', unanswered);
  }
}

function wireSharedView() {
  const add = byId('add-shared-folder');
  if (!add) return;
  add.addEventListener('click', () => chooseSharedFolder(add));
  const pathForm = byId('shared-folder-path-form');
  const pathSubmit = byId('shared-folder-path-add');
  pathForm.addEventListener('submit', (event) => {
    event.preventDefault();
    addSharedFolderByPath(pathSubmit);
  });
  byId('shared-folder-path-cancel').addEventListener('click', hideFolderPathForm);
  byId('shared-folder-path').addEventListener('input', () => showFolderPathError(''));
  byId('shared-folder-path').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') hideFolderPathForm();
  });
  const rescan = byId('rescan-shared-files');
  rescan.addEventListener('click', () => rescanSharedFiles(rescan));
}

export const sharedView = {
  prepare: wireSharedView,
  updateCards: updateSharedCards,
  render: (status, force) => renderSharedStatusView(status.shared, force),
  columnWidthsReset: invalidateSharedView,
};
