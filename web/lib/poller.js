// The page's one helper for repeated work: a fetch or a render that must not run twice at once
// and, unless forced, not more often than its interval. Each poll of the page holds one.

import {call, offered} from './desktop.js';

// A pace: `due(force)` tells whether a run may start (none is running and, unless forced,
// `intervalMs` have passed since the last start); `run(task)` starts one, marked as running
// until the task has settled; `mark()` and `reset()` move the last start by hand (a render
// that happened anyway, or a view that must render afresh). The first run is always due.
export function paced(intervalMs = 0) {
  let lastAt = 0;
  let running = false;
  return {
    get busy() {
      return running;
    },
    due(force = false, now = Date.now()) {
      return !running && (force || now - lastAt >= intervalMs);
    },
    mark(now = Date.now()) {
      lastAt = now;
    },
    reset() {
      lastAt = 0;
    },
    async run(task, now = Date.now()) {
      lastAt = now;
      running = true;
      try {
        return await task();
      } finally {
        running = false;
      }
    },
  };
}

// Calls an operation as its pace allows and hands the answer to `render`. A failure is not
// shown: the last rendering stays until a call succeeds.
export async function fetchPaced(pace, operation, render, force = false) {
  if (!offered(operation)) return;
  const now = Date.now();
  if (!pace.due(force, now)) return;
  await pace.run(async () => {
    try {
      render(await call(operation));
    } catch (err) {
      // Kept as it was.
    }
  }, now);
}
