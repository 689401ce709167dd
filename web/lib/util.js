// Small helpers on plain values, shared by every module of the page. Nothing here touches the
// document, so node's test runner loads it as it is.

export function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function recordOrEmpty(value) {
  return isRecord(value) ? value : {};
}

export function listOrEmpty(value) {
  return Array.isArray(value) ? value : [];
}

export function hasKey(record, key) {
  return Object.prototype.hasOwnProperty.call(record, key) && record[key] !== undefined;
}

export function finiteNumber(value) {
  const number = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(number) ? number : 0;
}

export function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

export function trimmedText(value) {
  return String(value ?? '').trim();
}

// "1 file", "2 files".
export function plural(count, noun, pluralNoun = `${noun}s`) {
  return `${count} ${Number(count) === 1 ? noun : pluralNoun}`;
}

// Text order ignoring case and accents; the natural form also compares digit runs by value, so
// file2 comes before file10.
const TEXT_COLLATOR = new Intl.Collator(undefined, {sensitivity: 'base'});
const NATURAL_COLLATOR = new Intl.Collator(undefined, {sensitivity: 'base', numeric: true});

export function compareText(a, b) {
  return TEXT_COLLATOR.compare(String(a ?? ''), String(b ?? ''));
}

export function compareNatural(a, b) {
  return NATURAL_COLLATOR.compare(String(a ?? ''), String(b ?? ''));
}

export function compareNumbers(a, b) {
  return finiteNumber(a) - finiteNumber(b);
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function nowUnixSeconds() {
  return Date.now() / 1000;
}
