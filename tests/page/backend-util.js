// Helpers of the scripted back end: the error an operation returns, copies, and the input forms
// the desktop bridge reads (SHA-1s, content identities, magnet links).
'use strict';

const fs = require('fs');
const path = require('path');

// An error the operation returns: the bridge answers it as {"error": text}.
class OperationError extends Error {}

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// A value in a few words for a log line: long lists by their length and first element, long
// texts cut, and at most `width` characters in all.
function brief(value, width = 200) {
  const shorten = (v, depth) => {
    if (typeof v === 'string') return v.length > 60 ? `${v.slice(0, 57)}...` : v;
    if (v === null || typeof v !== 'object') return v;
    if (depth === 0) return Array.isArray(v) ? `[${v.length} items]` : '{...}';
    if (Array.isArray(v)) {
      if (v.length <= 2) return v.map((item) => shorten(item, depth - 1));
      return [`${v.length} items, first:`, shorten(v[0], depth - 1)];
    }
    return Object.fromEntries(Object.entries(v).map(([key, item]) => [key, shorten(item, depth - 1)]));
  };
  let text;
  try {
    text = JSON.stringify(shorten(value, 3));
  } catch (err) {
    text = String(value);
  }
  if (text === undefined) text = String(value);
  return text.length > width ? `${text.slice(0, width - 3)}...` : text;
}

function deepEqual(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

const SHA1_PATTERN = /^[A-Z2-7]{32}$/;

// A SHA-1 in any form the bridge takes: bare, after "urn:sha1:", or before a colon ("SHA1:SIZE").
function normalizeSHA1(text) {
  let value = String(text ?? '').trim().replace(/^urn:sha1:/i, '');
  const colon = value.indexOf(':');
  if (colon >= 0) value = value.slice(0, colon);
  value = value.toUpperCase();
  if (!SHA1_PATTERN.test(value)) throw new OperationError('SHA-1 must be a 32-character Base32 value');
  return value;
}

// "SHA1:SIZE", split at the last colon.
function parseContentID(text) {
  const value = String(text ?? '').trim();
  const colon = value.lastIndexOf(':');
  if (colon <= 0 || colon === value.length - 1) throw new OperationError('content identity must be SHA1:SIZE');
  const sha1 = value.slice(0, colon).trim().toUpperCase();
  const sizeText = value.slice(colon + 1);
  if (!/^-?\d+$/.test(sizeText)) throw new OperationError(`invalid content size: ${sizeText}`);
  if (!SHA1_PATTERN.test(sha1)) {
    throw new OperationError('content identity requires a valid 32-character Base32 SHA-1');
  }
  const size = Number(sizeText);
  if (size <= 0) throw new OperationError('content identity size must be positive');
  return {sha1, size, text: `${sha1}:${size}`};
}

// A bare SHA-1, "urn:sha1:..." or a magnet link with xt=urn:sha1:..., and optional dn and xl.
function parseDownloadInput(text) {
  const value = String(text ?? '').trim();
  if (!value) throw new OperationError('download input is empty');
  if (!value.toLowerCase().startsWith('magnet:')) return {sha1: normalizeSHA1(value), name: '', size: 0};
  const params = new URLSearchParams(value.slice(value.indexOf('?') + 1));
  const topic = params.getAll('xt').map((xt) => xt.trim())
    .find((xt) => /^urn:sha1:[A-Za-z2-7]{32}$/i.test(xt));
  if (!topic) throw new OperationError('Magnet URI requires xt=urn:sha1:<32-character Base32 SHA-1>');
  const lengths = params.getAll('xl');
  if (lengths.length > 1) throw new OperationError('Magnet xl must contain one exact file size');
  let size = 0;
  if (lengths.length === 1) {
    if (!/^\d+$/.test(lengths[0]) || Number(lengths[0]) <= 0) {
      throw new OperationError('Magnet xl must be a positive decimal file size');
    }
    size = Number(lengths[0]);
  }
  return {sha1: normalizeSHA1(topic), name: (params.get('dn') || '').trim(), size};
}

// Writes a state file the way the bridge does: a temporary file renamed over the old one.
function writeFileAtomically(file, text) {
  const temporary = path.join(path.dirname(file), `.${path.basename(file)}-${process.pid}.tmp`);
  fs.writeFileSync(temporary, text);
  fs.renameSync(temporary, file);
}

module.exports = {
  OperationError, brief, clone, deepEqual, normalizeSHA1, parseContentID, parseDownloadInput, writeFileAtomically,
};
