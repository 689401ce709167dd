// The network activity (GetNetworkActivity) that the Stats view and the Network view's
// Diagnostics tab both show: fetched at most every 3 s by whichever of them is shown, and
// handed to each of them.

import {fetchPaced, paced} from '../lib/poller.js';
import {recordOrEmpty} from '../lib/util.js';

const STATS_ACTIVITY_INTERVAL_MS = 3000;

const pace = paced(STATS_ACTIVITY_INTERVAL_MS);
const listeners = [];
let last = null;

// The last activity fetched, or null before the first.
export function lastNetworkActivity() {
  return last;
}

// `listener(activity)` runs with every activity fetched, in the order of registration.
export function onNetworkActivity(listener) {
  listeners.push(listener);
}

export function fetchNetworkActivity(force) {
  return fetchPaced(pace, 'GetNetworkActivity', (answer) => {
    last = recordOrEmpty(answer);
    for (const listener of listeners) listener(last);
  }, force);
}
