// The results of a search tab as data: reading the search box, merging the results each poll
// brings, what the settings and the tab's filters let through, and their order. Nothing here
// touches the document.

import {FILE_TYPE_BY_EXTENSION, cleanMetadataList, extensionOf, fileFormatLabel, fileTypeOf, metadataValue} from '../../lib/format.js';
import {
  compareNatural, compareNumbers, compareText, finiteNumber, isRecord, listOrEmpty, recordOrEmpty, trimmedText,
} from '../../lib/util.js';
import {state} from './state.js';

const SEARCH_ENDPOINTS_LIMIT = 16;
const SEARCH_SOURCE_DETAILS_LIMIT = 64;
const SEARCH_METADATA_LIMIT = 32;
export const RESULTS_WINDOW_ROWS = 200;
const RESULTS_WINDOW_OVERSCAN_ROWS = 40;
const RESULTS_WINDOW_STEP_ROWS = 40;
export const RESULT_ROW_HEIGHT_PX = 38;
export const RESULT_ROW_HEIGHT_MIN = 24;
// Keys that start ascending when chosen; the others start descending.
export const ASCENDING_RESULT_SORTS = ['name', 'sha1', 'type', 'artist', 'album'];
// Keys whose results without a value sort last in both directions.
const METADATA_RESULT_SORTS = ['artist', 'album', 'bitrate', 'duration', 'resolution'];

// =============================================================================================
// The search box
// =============================================================================================

// The SHA-1 in a search text: a bare Base32 SHA-1, one behind "urn:sha1:", or a content
// identity "SHA1:SIZE"; upper case, or "" when the text is none of these.
export function normalizeSHA1(text) {
  let value = trimmedText(text).replace(/^urn:sha1:/i, '');
  const identity = /^([A-Za-z2-7]{32}):\d+$/.exec(value);
  if (identity) value = identity[1];
  value = value.toUpperCase();
  return /^[A-Z2-7]{32}$/.test(value) ? value : '';
}

export function normalizeNetworkQuery(text) {
  const sha1 = normalizeSHA1(text);
  return sha1 ? `urn:sha1:${sha1}` : text;
}

export function sha1Label(sha1) {
  return `SHA ${sha1.slice(0, 8)}…`;
}

// Whether a search text names nothing but an extension ("mp3", ".mp3", "*.mp3", "'exe'"),
// which would ask the whole network for every file of a type.
export function isExtensionOnlySearch(text, hiddenExtensions) {
  let value = String(text ?? '').trim().toLowerCase();
  if (!value || /\s/.test(value)) return false;
  value = value.replace(/^["']/, '').replace(/["']$/, '');
  if (value.startsWith('*.')) value = value.slice(2);
  else if (value.startsWith('.') || value.startsWith('*')) value = value.slice(1);
  value = value.replace(/\*$/, '');
  if (!value) return false;
  const extension = `.${value}`;
  return FILE_TYPE_BY_EXTENSION.has(extension) || [...(hiddenExtensions || [])].includes(extension);
}

// =============================================================================================
// Results of a tab
// =============================================================================================

// The identity of a result within a tab (and within the bridge's merge).
export function resultKey(result) {
  const record = recordOrEmpty(result);
  const contentID = String(record.content_id ?? '');
  if (contentID) return contentID;
  return `${String(record.sha1 ?? '').toUpperCase()}:${finiteNumber(record.size)}:${String(record.name ?? '').toLowerCase()}`;
}

function cloneMetadata(list) {
  return cleanMetadataList(list, SEARCH_METADATA_LIMIT);
}

// Both sides' metadata in order, the first pair of each name winning, at most 32 pairs.
export function mergeMetadata(earlier, later) {
  return cleanMetadataList([...cloneMetadata(earlier), ...cloneMetadata(later)], SEARCH_METADATA_LIMIT);
}

function cloneSourceDetails(list) {
  return listOrEmpty(list).filter(isRecord).map((source) => ({...source, metadata: cloneMetadata(source.metadata)}));
}

function cloneResult(result) {
  return {
    ...result,
    endpoints: [...listOrEmpty(result.endpoints)],
    clients: [...listOrEmpty(result.clients)],
    source_details: cloneSourceDetails(result.source_details),
  };
}

export function cloneResults(list) {
  return listOrEmpty(list).filter(isRecord).map(cloneResult);
}

// The key of one source of a result. Sources with neither endpoint, index nor ID never merge.
function sourceDetailKey(source, count) {
  const key = `${String(source.endpoint ?? '').toLowerCase()}|${finiteNumber(source.index)}|${String(source.id ?? '').toLowerCase()}`;
  return key === '|0|' ? `unknown|${String(source.client ?? '').toLowerCase()}|${count}` : key;
}

// The sources of two sightings of a result, the earlier first: a known source has its empty
// endpoint, ID and client filled from the later one and its metadata merged. At most 64.
export function mergeSourceDetails(earlier, later) {
  const merged = new Map();
  for (const source of [...listOrEmpty(earlier), ...listOrEmpty(later)]) {
    if (!isRecord(source)) continue;
    const key = sourceDetailKey(source, merged.size);
    const kept = merged.get(key);
    if (!kept) {
      if (merged.size < SEARCH_SOURCE_DETAILS_LIMIT) {
        merged.set(key, {...source, metadata: cloneMetadata(source.metadata)});
      }
      continue;
    }
    for (const field of ['endpoint', 'id', 'client']) {
      if (!kept[field] && source[field]) kept[field] = source[field];
    }
    if (!finiteNumber(kept.index) && finiteNumber(source.index)) kept.index = source.index;
    kept.metadata = mergeMetadata(kept.metadata, source.metadata);
  }
  return [...merged.values()];
}

function mergeTextLists(earlier, later, limit) {
  const merged = [];
  for (const value of [...listOrEmpty(earlier), ...listOrEmpty(later)]) {
    if (merged.length >= limit) break;
    if (!merged.includes(value)) merged.push(value);
  }
  return merged;
}

// The sources of a result as shown: its source details, or one per endpoint when it has none.
function resultSourceDetails(result) {
  const details = listOrEmpty(result.source_details);
  if (details.length > 0) return details;
  const clients = listOrEmpty(result.clients);
  const client = clients.length === 1 ? clients[0] : '';
  return listOrEmpty(result.endpoints).map((endpoint) => ({endpoint, index: 0, id: '', client}));
}

// A result's metadata: the metadata of its sources merged in order.
const resultMetadataCache = new WeakMap();

export function resultMetadata(result) {
  let metadata = resultMetadataCache.get(result);
  if (!metadata) {
    metadata = cleanMetadataList(resultSourceDetails(result).flatMap((source) => listOrEmpty(source.metadata)),
      SEARCH_METADATA_LIMIT);
    resultMetadataCache.set(result, metadata);
  }
  return metadata;
}

// The most results a tab keeps: one batch per user-requested round, never fewer than 100.
export function resultCeiling(tab) {
  return Math.max(100, finiteNumber(tab.resultLimit) || state.searchBatchSize);
}

// Whether the tab's settings let a result in: every result of a SHA-1 search; otherwise not one
// whose extension is hidden nor one whose file type the tab does not show.
export function resultVisibleBySettings(tab, result) {
  if (tab.exactSHA) return true;
  const name = String(result.name ?? '');
  if (state.hiddenExtensions.has(extensionOf(name))) return false;
  return tab.types.has('all') || tab.types.has(fileTypeOf(name));
}

function searchCatalogAllows(tab, result) {
  return resultVisibleBySettings(tab, result);
}

export function rebuildResultIndex(tab) {
  tab.resultIndex = new Map(tab.results.map((result, index) => [resultKey(result), index]));
}

export function ensureResultIndex(tab) {
  if (!tab.resultIndex || tab.resultIndex.size !== tab.results.length) rebuildResultIndex(tab);
  return tab.resultIndex;
}

export function invalidateSearchResultCaches(tab) {
  tab.filterCache = null;
  tab.sortCache = null;
}

// A new round of the tab starts (a further bridge search, or Search more of a tab read back
// from the workspace): the results held now are the earlier rounds' share, which the round's
// results of the same files are put together with.
export function beginResultRound(tab) {
  tab.earlierRounds = new Map(tab.results.map((result) => [resultKey(result), result]));
}

// A file seen in an earlier round and again in this one: the newer fields and the union of both
// rounds' sources. The bridge merges within a round; only rounds, which are separate bridge
// searches, meet here.
function joinRounds(tab, earlier, result) {
  const joined = {...earlier, ...result};
  joined.name = searchCatalogAllows(tab, result) && result.name ? result.name : earlier.name;
  joined.endpoints = mergeTextLists(earlier.endpoints, result.endpoints, SEARCH_ENDPOINTS_LIMIT);
  joined.clients = mergeTextLists(earlier.clients, result.clients, SEARCH_ENDPOINTS_LIMIT);
  joined.source_details = mergeSourceDetails(earlier.source_details, result.source_details);
  joined.sources = Math.max(finiteNumber(earlier.sources), finiteNumber(result.sources),
    joined.endpoints.length, joined.source_details.length);
  joined.downloadable = earlier.downloadable === true || result.downloadable === true;
  return joined;
}

// Takes the results of one poll answer into the tab. A result the tab does not hold yet is
// taken only when its type filter admits it and the tab is below its ceiling. Each result the
// bridge sends is its whole record for the round so far, already merged: it replaces the one
// held, joined with the earlier rounds' record of the same file when there is one. Answers
// whether anything changed.
export function mergeResultItems(tab, incoming) {
  const ceiling = resultCeiling(tab);
  const index = ensureResultIndex(tab);
  const earlierRounds = tab.earlierRounds || new Map();
  let changed = false;
  for (const result of listOrEmpty(incoming)) {
    if (!isRecord(result)) continue;
    const key = resultKey(result);
    const position = index.get(key);
    if (position === undefined) {
      if (!searchCatalogAllows(tab, result) || tab.results.length >= ceiling) continue;
      index.set(key, tab.results.length);
      tab.results.push(cloneResult(result));
      changed = true;
      continue;
    }
    const earlier = earlierRounds.get(key);
    const next = earlier ? joinRounds(tab, earlier, result) : cloneResult(result);
    if (JSON.stringify(next) !== JSON.stringify(tab.results[position])) {
      tab.results[position] = next;
      changed = true;
    }
  }
  if (changed) {
    tab.resultsRevision++;
    invalidateSearchResultCaches(tab);
  }
  return changed;
}

// A finished tab keeps at most its ceiling of results: those with the most sources, ties by name.
export function compactCompletedSearchResults(tab) {
  const ceiling = resultCeiling(tab);
  if (tab.results.length <= ceiling) return;
  tab.results = tab.results.slice().sort((a, b) =>
    finiteNumber(b.sources) - finiteNumber(a.sources) || compareNatural(a.name, b.name)).slice(0, ceiling);
  tab.report.results = tab.results;
  tab.report.result_groups = tab.results.length;
  rebuildResultIndex(tab);
  tab.resultsRevision++;
  invalidateSearchResultCaches(tab);
}

// =============================================================================================
// Filtering and sorting
// =============================================================================================

export function tableMode(types) {
  if (types && types.size === 1 && types.has('audio')) return 'audio';
  if (types && types.size === 1 && types.has('video')) return 'video';
  return 'all';
}

export function resultSourceCount(result) {
  return Math.max(finiteNumber(result.sources), listOrEmpty(result.source_details).length);
}

// The results of a tab the settings, its types and its filter text let through (cached).
export function filteredResults(tab) {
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

export function sortedVisibleResults(tab) {
  const visible = filteredResults(tab);
  const key = `${tab.filterCache.key}|${tab.sortKey}|${tab.sortDirection}`;
  if (tab.sortCache && tab.sortCache.key === key) return tab.sortCache.list;
  const direction = tab.sortDirection === 'asc' ? 1 : -1;
  const list = visible.slice().sort((a, b) => compareResults(a, b, tab.sortKey, direction));
  tab.sortCache = {key, list};
  return list;
}

// A duration as seconds: a plain number, "m:ss" or "h:mm:ss"; null for anything else.
export function parseDurationSeconds(text) {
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

export function compareResults(a, b, key, direction) {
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
// The rendered window
// =============================================================================================

// The rows to render of `count` rows to show: all up to 200; otherwise 200 starting 40 rows
// above the first visible one, on a multiple of 40, never past the end.
export function searchResultVirtualWindow(count, scrollOffset, bodyTop, rowHeight) {
  if (count <= RESULTS_WINDOW_ROWS) return {start: 0, end: count};
  const height = Math.max(RESULT_ROW_HEIGHT_MIN, finiteNumber(rowHeight) || RESULT_ROW_HEIGHT_PX);
  const firstVisible = Math.floor(Math.max(0, scrollOffset - bodyTop) / height);
  let start = Math.max(0, firstVisible - RESULTS_WINDOW_OVERSCAN_ROWS);
  start = Math.floor(start / RESULTS_WINDOW_STEP_ROWS) * RESULTS_WINDOW_STEP_ROWS;
  start = Math.min(start, count - RESULTS_WINDOW_ROWS);
  return {start, end: Math.min(count, start + RESULTS_WINDOW_ROWS)};
}

// The results of a tab that may be shown: its filtered results in its order, up to its ceiling.
export function shownResults(tab) {
  return sortedVisibleResults(tab).slice(0, resultCeiling(tab));
}
