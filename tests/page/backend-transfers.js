// Downloads, the wanted-SHA-1 list and ownership in the scripted back end, answered as the
// desktop bridge does. The download items and wishes live in the status record the page polls;
// the wishes are also written to wanted-downloads.json in the store's file form.
'use strict';

const fs = require('fs');
const path = require('path');
const {OperationError, clone, normalizeSHA1, parseContentID, parseDownloadInput, writeFileAtomically} =
  require('./backend-util.js');

const RETRY_SECONDS = 300;
const ZERO_TIME = '0001-01-01T00:00:00Z';

function isoTime(unix) {
  return unix > 0 ? new Date(unix * 1000).toISOString().replace('.000Z', 'Z') : ZERO_TIME;
}

// A source address is usable when it is a public address with a port.
function usableEndpoint(endpoint) {
  const match = /^\[?([^\]]+?)\]?:(\d+)$/.exec(String(endpoint ?? '').trim());
  if (!match) return false;
  return !/^(10\.|127\.|192\.168\.|0\.|::1$|fe80:)/i.test(match[1]);
}

const transferMethods = {
  initTransfers() {
    this.wantedPath = path.join(this.dataDir, 'wanted-downloads.json');
    this.wantedCanceled = new Set();
    this.ownedContent = new Set();
    // SHA-1 -> {name, size}: what the content catalog knows, so a request can queue at once.
    this.catalog = new Map();
    // Content ID -> the detail GetDownloadDetails answers.
    this.downloadDetails = new Map();
  },

  requireRunningCore() {
    if (this.status.core_state !== 'running') throw new OperationError(`core is ${this.status.core_state}`);
  },

  // --- Wanted list ---------------------------------------------------------------------------

  // Writes the wishes held in the status as the store's file.
  writeWantedFile() {
    const items = this.status.downloads.wanted.slice().sort((a, b) => (a.sha1 < b.sha1 ? -1 : a.sha1 > b.sha1 ? 1 : 0))
      .map((wish) => {
        const item = {sha1: wish.sha1};
        if (wish.name) item.name = wish.name;
        if (wish.size) item.size = wish.size;
        item.added_at = isoTime(wish.added_unix);
        item.last_attempt = isoTime(wish.last_attempt_unix);
        item.next_attempt = isoTime(wish.next_attempt_unix);
        item.attempts = wish.attempts || 0;
        if (wish.last_error) item.last_error = wish.last_error;
        return item;
      });
    const file = {version: 2, items};
    if (this.wantedCanceled.size > 0) file.canceled = [...this.wantedCanceled].sort();
    writeFileAtomically(this.wantedPath, `${JSON.stringify(file, null, 2)}\n`);
  },

  // A user's wish: added due now, or an existing one given a name and a size it lacked.
  addWantedInput(sha1, name, size) {
    this.wantedCanceled.delete(sha1);
    const wanted = this.status.downloads.wanted;
    const existing = wanted.find((wish) => wish.sha1 === sha1);
    const now = Math.floor(Date.now() / 1000);
    if (existing) {
      if (size && existing.size && existing.size !== size) {
        throw new OperationError('this SHA-1 is already being resolved with a different exact size');
      }
      if (name) existing.name = name;
      if (size && !existing.size) existing.size = size;
      this.writeWantedFile();
      return false;
    }
    const wish = {
      sha1, added_unix: now, last_attempt_unix: 0, next_attempt_unix: now, attempts: 0, last_error: '',
      retry_in_seconds: 0,
    };
    if (name) wish.name = name;
    if (size) wish.size = size;
    wanted.push(wish);
    this.writeWantedFile();
    return true;
  },

  cancelWanted(sha1) {
    this.status.downloads.wanted = this.status.downloads.wanted.filter((wish) => wish.sha1 !== sha1);
    this.wantedCanceled.add(sha1);
    this.writeWantedFile();
  },

  readWantedFile() {
    return JSON.parse(fs.readFileSync(this.wantedPath, 'utf8'));
  },

  // --- Queueing ------------------------------------------------------------------------------

  queuedItem(contentID) {
    return this.status.downloads.items.find((item) => item.content_id.toUpperCase() === contentID.toUpperCase());
  },

  enqueue(identity, name, sourceCount) {
    if (this.queuedItem(identity.text)) throw new OperationError(`download ${identity.text} is already queued or active`);
    const items = this.status.downloads.items;
    const position = items.length + 1;
    items.push({
      content_id: identity.text, name: name || identity.sha1, position, active: false, paused: false,
      completed: 0, size: identity.size, percent: 0, sources: sourceCount, active_sources: 0, live_bps: 0,
      priority: 'normal',
    });
    return position;
  },

  QueueDownload(input) {
    this.requireRunningCore();
    const text = String(input ?? '').trim();
    if (!text.startsWith('marlix-result:')) {
      const identity = parseContentID(text);
      return {position: this.enqueue(identity, '', 1)};
    }
    let result;
    try {
      result = JSON.parse(text.slice('marlix-result:'.length));
    } catch (err) {
      throw new OperationError(`decode visible search result: ${err.message}`);
    }
    const identity = parseContentID(result.content_id);
    const sha1 = String(result.sha1 ?? '').trim();
    if (sha1 && sha1.toUpperCase() !== identity.sha1) {
      throw new OperationError(`visible result SHA-1 does not match content identity ${identity.text}`);
    }
    if (result.size > 0 && result.size !== identity.size) {
      throw new OperationError(`visible result size does not match content identity ${identity.text}`);
    }
    this.wantedCanceled.delete(identity.sha1);
    const endpoints = [
      ...(result.source_details || []).map((source) => source.endpoint),
      ...(result.endpoints || []),
    ].map((endpoint) => String(endpoint ?? '').trim()).filter(Boolean);
    const name = String(result.name ?? '').trim() || identity.sha1;
    if (!endpoints.some(usableEndpoint)) {
      this.addWantedInput(identity.sha1, name, identity.size);
      return {position: 0, finding_sources: true};
    }
    return {position: this.enqueue(identity, name, new Set(endpoints).size)};
  },

  // --- Download actions ----------------------------------------------------------------------

  RequestSHA1Download(text) {
    const input = parseDownloadInput(text);
    this.wantedCanceled.delete(input.sha1);
    if (this.status.downloads.items.some((item) => parseContentID(item.content_id).sha1 === input.sha1)) {
      throw new OperationError(`SHA-1 ${input.sha1} is already queued or active`);
    }
    const known = this.catalog.get(input.sha1);
    if (known && (!input.size || input.size === known.size)) {
      const position = this.enqueue(parseContentID(`${input.sha1}:${known.size}`), known.name, 1);
      this.status.downloads.wanted = this.status.downloads.wanted.filter((wish) => wish.sha1 !== input.sha1);
      this.writeWantedFile();
      return {sha1: input.sha1, name: input.name || undefined, size: input.size || undefined, created: false,
        queued: true, position, retry_seconds: 0};
    }
    const created = this.addWantedInput(input.sha1, input.name, input.size);
    const answer = {sha1: input.sha1, created, queued: false, position: 0, retry_seconds: RETRY_SECONDS};
    if (input.name) answer.name = input.name;
    if (input.size) answer.size = input.size;
    return answer;
  },

  CancelWantedSHA1(sha1) {
    const normalized = normalizeSHA1(sha1);
    this.cancelWanted(normalized);
    this.status.downloads.items = this.status.downloads.items
      .filter((item) => parseContentID(item.content_id).sha1 !== normalized);
  },

  itemOrFail(contentID) {
    const item = this.queuedItem(String(contentID ?? '').trim());
    if (!item) throw new OperationError(`download ${contentID} is not queued`);
    return item;
  },

  PauseDownload(contentID) {
    this.requireRunningCore();
    Object.assign(this.itemOrFail(contentID), {paused: true, active: false, live_bps: 0, active_sources: 0});
  },

  ResumeDownload(contentID) {
    this.requireRunningCore();
    const item = this.itemOrFail(contentID);
    item.paused = false;
    return {position: item.position};
  },

  CancelDownload(contentID) {
    this.requireRunningCore();
    const item = this.itemOrFail(contentID);
    this.status.downloads.items = this.status.downloads.items.filter((other) => other !== item);
    this.cancelWanted(parseContentID(item.content_id).sha1);
  },

  RemoveAllIncompleteDownloads() {
    this.requireRunningCore();
    const count = this.status.downloads.items.length + this.status.downloads.wanted.length;
    for (const item of this.status.downloads.items) this.wantedCanceled.add(parseContentID(item.content_id).sha1);
    for (const wish of this.status.downloads.wanted) this.wantedCanceled.add(wish.sha1);
    this.status.downloads.items = [];
    this.status.downloads.wanted = [];
    this.writeWantedFile();
    return count;
  },

  GetDownloadDetails(contentID) {
    const detail = this.downloadDetails.get(String(contentID ?? ''));
    if (!detail) throw new OperationError(`download ${contentID} is not known`);
    return clone(detail);
  },

  RemoveCompletedDownload(id) {
    const before = this.status.downloads.completed.length;
    this.status.downloads.completed = this.status.downloads.completed.filter((entry) => entry.id !== id);
    if (this.status.downloads.completed.length === before) throw new OperationError('completed download not found');
  },

  ClearCompletedDownloads() {
    const count = this.status.downloads.completed.length;
    this.status.downloads.completed = [];
    return count;
  },

  RemoveCompletedUploads(ids) {
    const wanted = new Set((ids || []).map(Number));
    const sessions = this.status.shared.sessions;
    this.status.shared.sessions = sessions.filter((session) => !(session.status === 'completed' && wanted.has(session.id)));
    return sessions.length - this.status.shared.sessions.length;
  },

  ClearCompletedUploads() {
    const sessions = this.status.shared.sessions;
    this.status.shared.sessions = sessions.filter((session) => session.status !== 'completed');
    return sessions.length - this.status.shared.sessions.length;
  },

  // As the core: only a download the history lists, by its ID; the opened paths are kept.
  completedFile(id) {
    const entry = this.status.downloads.completed.find((other) => other.id === String(id ?? '').trim());
    if (!entry) throw new OperationError(`no completed download "${id}"`);
    if (this.missingFiles?.has(entry.path)) throw new OperationError(`${entry.path}: the file is no longer there`);
    return entry.path;
  },

  OpenCompletedDownload(id) {
    (this.openedFiles ||= []).push(this.completedFile(id));
  },

  ShowCompletedDownloadInFolder(id) {
    (this.shownFolders ||= []).push(path.dirname(this.completedFile(id)));
  },

  OpenDownloadsFolder() {
    this.openedFolders = (this.openedFolders || 0) + 1;
  },

  CheckContentOwnership(ids) {
    this.requireRunningCore();
    return Object.fromEntries((ids || []).map((id) => [id, this.ownedContent.has(id)]));
  },

  BuildMagnet(sha1) {
    return `magnet:?xt=urn:sha1:${normalizeSHA1(sha1)}`;
  },
};

module.exports = {transferMethods, usableEndpoint};
