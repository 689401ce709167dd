// Late answers on demand, for finding tests and page code that only pass because the scripted
// back end answers at once. With MARLIX_PAGE_JITTER_MS=<max> every call of the page waits a
// pseudo-random 0..max ms before it runs and another, drawn afresh, before its answer leaves:
// answers of different operations come back in any order, as the program's bridge
// (which serves each call on its own connection) may answer them. Calls of one operation run
// and answer in the order they arrived, unless MARLIX_PAGE_JITTER_ORDER=any lets them overtake
// each other too.
//
// The draws come from MARLIX_PAGE_JITTER_SEED (run.js picks one and prints it when none is
// given), so a failing run can be repeated: each back end draws from its own sequence, fixed by
// the seed, the test file and the back end's number within it. Timing still differs between
// runs, so a repeat makes a failure likely rather than certain.
'use strict';

const path = require('path');

const MAX_VARIABLE = 'MARLIX_PAGE_JITTER_MS';
const SEED_VARIABLE = 'MARLIX_PAGE_JITTER_SEED';
const ORDER_VARIABLE = 'MARLIX_PAGE_JITTER_ORDER';

// The settings from the environment: {maxMs, seed, order} or null when jitter is off. Throws on
// a value it cannot read, so that a mistyped run does not pass quietly without jitter.
function jitterSettings(env = process.env) {
  const max = env[MAX_VARIABLE];
  if (max === undefined || max === '' || max === '0') return null;
  if (!/^\d+$/.test(max)) throw new Error(`${MAX_VARIABLE} must be a whole number of ms, not ${JSON.stringify(max)}`);
  const seedText = env[SEED_VARIABLE];
  if (seedText !== undefined && seedText !== '' && !/^\d+$/.test(seedText)) {
    throw new Error(`${SEED_VARIABLE} must be a whole number, not ${JSON.stringify(seedText)}`);
  }
  const order = env[ORDER_VARIABLE] || 'method';
  if (order !== 'method' && order !== 'any') {
    throw new Error(`${ORDER_VARIABLE} must be "method" or "any", not ${JSON.stringify(order)}`);
  }
  const seed = seedText ? Number(seedText) >>> 0 : null;
  return {maxMs: Number(max), seed, order};
}

// The seed of a run that was given none.
function pickSeed() {
  return Math.floor(Math.random() * 0x100000000) >>> 0;
}

// The line that tells how to repeat the run.
function describe(settings) {
  return `page answers jittered by 0..${settings.maxMs} ms, order ${settings.order}, seed ${settings.seed} ` +
    `(repeat with ${MAX_VARIABLE}=${settings.maxMs} ${SEED_VARIABLE}=${settings.seed}` +
    `${settings.order === 'any' ? ` ${ORDER_VARIABLE}=any` : ''})`;
}

// 32-bit FNV-1a, to fold the test file's name into a seed.
function hashText(text) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
}

// mulberry32: small, fast and good enough to spread delays.
function randomSequence(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 0x100000000;
  };
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let backendsMade = 0;

// The jitter of one back end, or null when it is off. Its before(method) resolves when the call
// may run and after(method) when its answer may leave; each answers the delay it added (ms).
function makeJitter(env = process.env) {
  const settings = jitterSettings(env);
  if (!settings) return null;
  // run.js hands every file its seed and has said so; a file run alone says which it drew.
  if (settings.seed === null) {
    settings.seed = pickSeed();
    console.log(describe(settings));
  }
  const file = path.basename(process.argv[1] || '');
  const next = randomSequence(settings.seed ^ hashText(file) ^ Math.imul(++backendsMade, 0x9e3779b1));
  // Per operation and stage, the time the last call was let through: a later call of the same
  // operation is not let through before it (the draws, not holds or gates a test set, keep the
  // order).
  const lastAt = {before: new Map(), after: new Map()};
  const stage = (name) => async (method) => {
    const now = Date.now();
    let at = now + Math.floor(next() * (settings.maxMs + 1));
    if (settings.order === 'method') at = Math.max(at, lastAt[name].get(method) || 0);
    lastAt[name].set(method, at);
    if (at > now) await wait(at - now);
    return at - now;
  };
  return {settings, before: stage('before'), after: stage('after')};
}

module.exports = {MAX_VARIABLE, ORDER_VARIABLE, SEED_VARIABLE, describe, jitterSettings, makeJitter, pickSeed};
