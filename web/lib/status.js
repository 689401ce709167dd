// The one status poll that feeds every view: the merged status record, its revision, and the
// merge of the full and incremental answers of GetStatusDelta. Nothing is pushed to the page;
// the shell polls every second and actions poll once more after they are done.

import {call, desktopBound, offered, watchAnswers} from './desktop.js';
import {paced} from './poller.js';
import {finiteNumber, hasKey, isRecord, listOrEmpty, nowUnixSeconds, recordOrEmpty} from './util.js';

export const STATUS_POLL_INTERVAL_MS = 1000;

// List sections of a delta answer and where each lives in the merged status.
const STATUS_LIST_SECTIONS = [
  ['network_peers', 'network', 'peers'],
  ['inbound_diagnostics', 'ultrapeer', 'inbound_diagnostics'],
  ['ultrapeer_leaves', 'ultrapeer', 'leaves'],
  ['download_items', 'downloads', 'items'],
  ['wanted', 'downloads', 'wanted'],
  ['completed', 'downloads', 'completed'],
  ['shared_folders', 'shared', 'folders'],
  ['shared_folder_summaries', 'shared', 'folder_summaries'],
  ['shared_sessions', 'shared', 'sessions'],
];
// Summaries are merged field by field; whole records replace the held ones.
const STATUS_SUMMARY_SECTIONS = ['network', 'ultrapeer', 'downloads', 'shared'];
const STATUS_WHOLE_SECTIONS = ['endpoint_estimate', 'nat', 'settings'];

// Merges one GetStatusDelta answer into the held status. Answers the new status and revision,
// or null when the answer is not a record (nothing changes then). Neither input is modified.
//
// The bridge leaves out lists whose only change is one more second of age, so ageing values
// are brought up to date here: the estimate's age and the wishes' retry times from their
// timestamps, and the connection times of peers and leaves that were not resent by one second
// per merge (a list that just arrived is already current).
export function mergeStatusDelta(held, answer, nowUnix) {
  if (!isRecord(answer)) return null;
  const rebuild = answer.full === true || !isRecord(held);
  const status = rebuild ? {} : {...held};
  Object.assign(status, recordOrEmpty(answer.core));

  for (const key of STATUS_WHOLE_SECTIONS) {
    if (rebuild) status[key] = {...recordOrEmpty(answer[key])};
    else if (hasKey(answer, key)) status[key] = {...recordOrEmpty(answer[key])};
    else status[key] = {...recordOrEmpty(status[key])};
  }
  for (const key of STATUS_SUMMARY_SECTIONS) {
    const base = rebuild ? {} : {...recordOrEmpty(status[key])};
    status[key] = Object.assign(base, recordOrEmpty(answer[key]));
  }
  const resent = new Set();
  for (const [key, section, field] of STATUS_LIST_SECTIONS) {
    if (rebuild || hasKey(answer, key)) {
      status[section][field] = listOrEmpty(answer[key]);
      resent.add(key);
    } else {
      status[section][field] = listOrEmpty(recordOrEmpty(held[section])[field]);
    }
  }

  ageStatus(status, nowUnix, resent);
  const revision = finiteNumber(answer.revision);
  return {status, revision: revision > 0 ? revision : 0};
}

function ageStatus(status, nowUnix, resent) {
  const estimate = status.endpoint_estimate;
  const observed = finiteNumber(estimate.observed_unix);
  if (observed > 0) estimate.age_seconds = Math.max(0, Math.floor(nowUnix - observed));

  status.downloads.wanted = status.downloads.wanted.map((wish) => {
    const next = finiteNumber(wish?.next_attempt_unix);
    if (!isRecord(wish) || next <= 0) return wish;
    return {...wish, retry_in_seconds: Math.max(0, Math.floor(next - nowUnix))};
  });

  const older = (entry) => isRecord(entry) ?
    {...entry, connected_seconds: Math.max(0, finiteNumber(entry.connected_seconds) + 1)} :
    entry;
  if (!resent.has('network_peers')) status.network.peers = status.network.peers.map(older);
  if (!resent.has('ultrapeer_leaves')) status.ultrapeer.leaves = status.ultrapeer.leaves.map(older);
}

// --- The poll --------------------------------------------------------------------------------

let held = null;
let revision = 0;
// Serial of the latest poll started. Marks taken with it tell whether a poll's answer was asked
// for before or after a change the page made itself.
let serial = 0;
const poll = paced();
// Set when a poll was asked for while one ran (see pollStatus).
let pollAgain = false;
// Settles when the running poll (or the last one) has ended.
let pollEnded = Promise.resolve();
let feed = async () => {};
let failed = () => {};

// The operations that change the settings the status carries. When one answers, a poll
// already under way may have been answered from the settings before the change (the program
// serves calls side by side), so the serial current then marks the polls whose settings are
// older than what the page was told.
const SETTINGS_OPERATIONS = new Set([
  'SetAppearanceTheme', 'SetExpertMode', 'SetSearchMonitorEnabled', 'SetDownloadCompleteSoundEnabled',
  'SetSearchBatchSize', 'SetTransferLimits', 'SetBandwidthLimits', 'SetHiddenExtensions', 'ResetHiddenExtensions',
  'SetNetworkRoleSettings', 'SetPeerTarget', 'SetMarlixNickname', 'ChooseSharedFolder', 'AddSharedFolder',
  'RemoveSharedFolder', 'SetTableColumnWidths', 'ResetTableColumnWidths',
]);
let settingsChangedAtPoll = 0;
watchAnswers((name) => {
  if (SETTINGS_OPERATIONS.has(name)) settingsChangedAtPoll = serial;
});

// Whether the settings of the status being fed are at least as new as every settings change
// the page has been answered: false within a poll asked for before such an answer came.
export function statusSettingsCurrent() {
  return serial > settingsChangedAtPoll;
}

// The merged status, or null before the first answer.
export function currentStatus() {
  return held;
}

export function statusRevision() {
  return revision;
}

export function statusPollSerial() {
  return serial;
}

export function statusPollRunning() {
  return poll.busy;
}

// Where each poll's status goes: `onStatus(status)` (null when none is held yet) runs within
// the poll, which ends when its promise settles; `onFailure()` when the poll or the feeding
// failed.
export function feedStatus(onStatus, onFailure) {
  feed = onStatus;
  failed = onFailure;
}

// Makes the next poll ask for the changes since `value` (the page's benchmark times one delta
// poll so).
export function adoptRevision(value) {
  revision = finiteNumber(value);
}

// One status poll; returns at once when no bound object is known. While a poll runs, a
// `scheduled` one (the page's steady pace) is dropped; any other is asked for after a change
// the page made and is run once the running poll has ended, since that one may have been
// answered from before the change.
export async function pollStatus({scheduled = false} = {}) {
  if (!desktopBound()) return;
  if (poll.busy) {
    if (!scheduled) pollAgain = true;
    return;
  }
  // A poll someone else started once this one ended was asked for after the change, too.
  do {
    pollAgain = false;
    await pollOnce();
  } while (pollAgain && desktopBound() && !poll.busy);
}

async function pollOnce() {
  serial++;
  let ended;
  pollEnded = new Promise((resolve) => {
    ended = resolve;
  });
  try {
    await pollRun();
  } finally {
    ended();
  }
}

async function pollRun() {
  await poll.run(async () => {
    try {
      if (offered('GetStatusDelta')) {
        const merged = mergeStatusDelta(held, await call('GetStatusDelta', revision || 0), nowUnixSeconds());
        if (merged) {
          held = merged.status;
          revision = merged.revision;
        }
      } else if (offered('GetStatus')) {
        revision = 0;
        const status = await call('GetStatus');
        if (isRecord(status)) held = status;
      }
      await feed(held);
    } catch (err) {
      failed(err);
    }
  });
}

// Resolves once no poll runs: on the end of the running one, not on a timer, which a page
// whose timers stand still (its tests' paused clock) would never see fire.
export async function waitForStatusPollIdle() {
  while (poll.busy) await pollEnded;
}
