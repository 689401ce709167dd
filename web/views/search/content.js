// Which content the downloads already hold or look for, so that a result's action reads
// Queued or Finding sources: taken from every status poll, and noted at once when this page
// queues or wishes for something.

import {statusPollSerial} from '../../lib/status.js';
import {isRecord, listOrEmpty, recordOrEmpty} from '../../lib/util.js';
import {state} from './state.js';

// The content IDs of the queued downloads (and of those queued here that the status may not
// show yet) and the upper-case SHA-1s the wanted list looks for, each with the signature that
// tells whether it changed since the last poll.
export function queuedContentOf(items, queuedHere = []) {
  const ids = new Set();
  for (const item of listOrEmpty(items)) {
    const id = isRecord(item) && item.content_id ? String(item.content_id) : '';
    if (id) ids.add(id);
  }
  for (const id of queuedHere) ids.add(id);
  return {set: ids, signature: [...ids].sort().join('|')};
}

export function findingSourcesOf(wanted, wishedHere = []) {
  const hashes = new Set();
  for (const wish of listOrEmpty(wanted)) {
    const sha1 = isRecord(wish) ? String(wish.sha1 ?? '').trim().toUpperCase() : '';
    if (sha1) hashes.add(sha1);
  }
  for (const sha1 of wishedHere) hashes.add(sha1);
  return {set: hashes, signature: [...hashes].sort().join('|')};
}

// Takes the queue and the wanted list of a merged status. Answers whether either changed; the
// results' action buttons are then stale.
export function followContent(status) {
  const downloads = recordOrEmpty(status.downloads);
  const serial = statusPollSerial();
  for (const local of [state.queuedLocally, state.findingLocally]) {
    for (const [key, noted] of local) {
      if (serial > noted) local.delete(key);
    }
  }
  const queued = queuedContentOf(downloads.items, state.queuedLocally.keys());
  const finding = findingSourcesOf(downloads.wanted, state.findingLocally.keys());
  // Content that was queued, or a wish that found its source, and is now among the completed
  // (perhaps between two polls, never shown as queued).
  for (const id of queuedContentOf(downloads.completed).set) {
    if (queued.set.has(id)) continue;
    const sha1 = id.split(':')[0].toUpperCase();
    const wished = state.findingSourceSHA1.has(sha1) && !finding.set.has(sha1);
    if (state.queuedContent.has(id) || wished) state.completedHere.set(id, state.ownershipChecks);
  }
  const queuedChanged = queued.signature !== state.queuedContentSignature;
  state.queuedContent = queued.set;
  state.queuedContentSignature = queued.signature;
  const findingChanged = finding.signature !== state.findingSourceSignature;
  state.findingSourceSHA1 = finding.set;
  state.findingSourceSignature = finding.signature;
  if (queuedChanged || findingChanged) state.searchActionsDirty = true;
  return queuedChanged || findingChanged;
}

// Shows the content as queued until a status asked for after this moment arrives.
export function noteQueuedHere(contentID) {
  state.queuedContent.add(contentID);
  state.queuedLocally.set(contentID, statusPollSerial());
}

// Shows the SHA-1 as finding sources until a status asked for after this moment arrives.
export function noteFindingHere(sha1) {
  state.findingSourceSHA1.add(sha1);
  state.findingLocally.set(sha1, statusPollSerial());
}

// Whether the content left the queue for the completed list and no ownership check asked for
// since has answered: the file is there, though the result does not know it yet.
export function resultJustCompleted(result) {
  return state.completedHere.has(String(recordOrEmpty(result).content_id ?? ''));
}

// An ownership check that was the `asked`th to start has answered: what completed before it
// started is now known to the results (held, or moved away since).
export function ownershipAnswered(asked) {
  let settled = false;
  for (const [id, noted] of state.completedHere) {
    if (noted < asked) {
      state.completedHere.delete(id);
      settled = true;
    }
  }
  return settled;
}

export function normalizedSearchSHA1(result) {
  return String(recordOrEmpty(result).sha1 ?? '').trim().toUpperCase();
}

export function resultFindingSources(result) {
  const sha1 = normalizedSearchSHA1(result);
  return sha1 !== '' && state.findingSourceSHA1.has(sha1);
}
