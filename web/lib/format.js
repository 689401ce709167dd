// How the page writes sizes, speeds, times, file types, priorities, metadata and source
// labels. Pure: nothing here touches the document.

import {finiteNumber, isRecord, listOrEmpty, trimmedText} from './util.js';

// --- Sizes, speeds and times -----------------------------------------------------------------

const BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function formatBytes(value) {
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

export function formatSpeed(value) {
  const bytes = formatBytes(value);
  return bytes === '0 B' ? '0 B/s' : `${bytes}/s`;
}

export function formatUptime(value) {
  const seconds = Math.max(0, finiteNumber(value));
  if (seconds < 60) return `${Math.floor(seconds)}s`;
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return hours > 0 ? `${hours}h ${minutes}m` : `${minutes}m`;
}

export function formatInteger(value) {
  const number = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(number) || value === null || value === '') return '0';
  return Math.max(0, Math.floor(number)).toLocaleString();
}

// A count with its noun, singular for exactly one: "1 file", "1,024 files".
export function countOf(value, noun, pluralNoun = `${noun}s`) {
  const text = formatInteger(value);
  return `${text} ${text === '1' ? noun : pluralNoun}`;
}

export function formatPeerDuration(value) {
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

// A download's time left, from the whole seconds the core worked out; "—" when it is unknown
// (null, negative or no number). The units are abbreviated, so no count needs a plural.
export function formatTimeLeft(value) {
  if (value === null || value === undefined || value === '' || typeof value === 'boolean') return '—';
  const seconds = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(seconds) || seconds < 0) return '—';
  return formatPeerDuration(Math.ceil(seconds));
}

// A share in percent with one decimal, cut rather than rounded: 99.96 reads "99.9%", never
// "100.0%" before the last byte, and anything not a number reads "0.0%".
export function formatPercent(value) {
  const percent = Math.min(100, Math.max(0, finiteNumber(value)));
  // The small term keeps a value such as 57.3, stored a hair below, from dropping a tenth.
  return `${(Math.floor(percent * 10 + 1e-9) / 10).toFixed(1)}%`;
}

// Local date and time of a Unix time, or the fallback when it is not set.
export function formatLocalDateTime(unix, fallback = '—') {
  const seconds = finiteNumber(unix);
  return seconds > 0 ? new Date(seconds * 1000).toLocaleString() : fallback;
}

export function shortHash(value) {
  if (value === null || value === undefined || value === '') return '—';
  const text = String(value);
  return text.length > 18 ? `${text.slice(0, 8)}…${text.slice(-7)}` : text;
}

// --- File types ------------------------------------------------------------------------------

export const FILE_TYPES = {
  audio: ['.mp3', '.flac', '.ogg', '.oga', '.wav', '.aac', '.m4a', '.wma', '.opus', '.ape'],
  video: ['.mp4', '.mkv', '.avi', '.mov', '.wmv', '.webm', '.mpeg', '.mpg', '.m4v', '.ts', '.m2ts'],
  images: ['.jpg', '.jpeg', '.png', '.gif', '.webp', '.bmp', '.tif', '.tiff', '.svg'],
  documents: [
    '.pdf', '.txt', '.doc', '.docx', '.odt', '.rtf', '.epub', '.mobi', '.xls', '.xlsx', '.ods',
    '.ppt', '.pptx', '.odp', '.csv',
  ],
  archives: ['.zip', '.rar', '.7z', '.tar', '.gz', '.bz2', '.xz', '.tgz', '.tbz', '.zst', '.iso'],
};
export const FILE_TYPE_BY_EXTENSION = new Map(
  Object.entries(FILE_TYPES).flatMap(([type, extensions]) => extensions.map((ext) => [ext, type])));

export function extensionOf(name) {
  const text = String(name ?? '').trim().toLowerCase();
  const dot = text.lastIndexOf('.');
  if (dot < 0 || dot === text.length - 1) return '';
  return text.slice(dot);
}

export function fileTypeOf(name) {
  return FILE_TYPE_BY_EXTENSION.get(extensionOf(name)) || 'other';
}

export function fileFormatLabel(name) {
  const extension = extensionOf(name);
  return extension ? extension.slice(1).toUpperCase() : '—';
}

// --- Transfer priorities ---------------------------------------------------------------------

export const PRIORITIES = ['low', 'normal', 'high'];
export const PRIORITY_LABELS = {low: 'Low', normal: 'Normal', high: 'High'};
export const PRIORITY_WEIGHTS = {high: 3, normal: 2, low: 1};

export function normalizedPriority(value) {
  const priority = String(value ?? '').trim().toLowerCase();
  return PRIORITIES.includes(priority) ? priority : 'normal';
}

// --- Metadata --------------------------------------------------------------------------------

// Metadata as a file or source advertises it, cleaned: names and values trimmed, pairs with an
// empty side dropped, the first pair of each name (ignoring case) kept, at most `limit` pairs.
export function cleanMetadataList(list, limit = 32) {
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

export function metadataValue(list, name) {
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
export function metadataSummary(list, limit) {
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

// --- Sources ---------------------------------------------------------------------------------

// The label of a download source or search source: client and nickname, with a Marlix peer's
// nickname shown without its "marlix-" prefix.
export function sourceClientLabel(client, nickname, partial) {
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
