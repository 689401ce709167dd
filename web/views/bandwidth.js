// The speed-limit widgets, one per direction: a slider over fixed steps and an exact field in
// KiB/s or MiB/s. The Downloads view shows the download one, the Uploads view the upload one;
// both save through SetBandwidthLimits, which takes the two limits together.

import {call, offered} from '../lib/desktop.js';
import {byId} from '../lib/dom.js';
import {currentStatus} from '../lib/status.js';
import {errorText, showToast} from '../lib/toast.js';
import {finiteNumber, recordOrEmpty} from '../lib/util.js';

const SPEED_LIMIT_MIN_KIB = 10;
const SPEED_LIMIT_MAX_KIB = 1048576;
// Slider positions of the speed-limit widgets, in KiB/s; the last one (0) is Unlimited.
export const SPEED_LIMIT_STEPS_KIB = [
  10, 15, 20, 25, 30, 40, 50, 75, 100, 150, 200, 250, 300, 400, 500, 750, 1024, 1536, 2048, 2560,
  3072, 4096, 5120, 7680, 10240, 15360, 20480, 25600, 51200, 102400, 204800, 512000, 1048576, 0,
];
const BANDWIDTH_DIRECTIONS = ['download', 'upload'];
const SPEED_LIMIT_UNLIMITED_POSITION = SPEED_LIMIT_STEPS_KIB.length - 1;
const SPEED_LIMIT_INVALID = 'Speed limit must be 0 (Unlimited) or between 10 KiB/s and 1024 MiB/s.';

// While a save runs, the polls' settings do not move the widgets; a slider the user is on
// keeps its place.
let saving = false;
const sliderInteracting = new Set();

// A MiB amount with no decimals when whole, else 3 decimals below 10, 2 below 100 and 1 from
// 100 up, trailing zeros removed.
function mebibyteAmount(mib) {
  if (Number.isInteger(mib)) return String(mib);
  const decimals = mib < 10 ? 3 : mib < 100 ? 2 : 1;
  return String(Number(mib.toFixed(decimals)));
}

// "Unlimited", "750 KiB/s", "1.5 MiB/s", "1024 MiB/s".
export function speedLimitText(kib) {
  const value = Math.round(finiteNumber(kib));
  if (value <= 0) return 'Unlimited';
  if (value < 1024) return `${value} KiB/s`;
  return `${mebibyteAmount(value / 1024)} MiB/s`;
}

// A limit rounds to 0 (unlimited) or to a whole number of KiB/s from 10 to 1048576.
export function speedLimitValid(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return false;
  const rounded = Math.round(value);
  return rounded === 0 || (rounded >= SPEED_LIMIT_MIN_KIB && rounded <= SPEED_LIMIT_MAX_KIB);
}

// The slider position of a limit: the last one for unlimited, else the step nearest on a
// logarithmic scale (the first on a tie).
export function speedLimitPosition(kib) {
  const limit = finiteNumber(kib);
  if (limit <= 0) return SPEED_LIMIT_UNLIMITED_POSITION;
  let best = 0;
  let bestDistance = Infinity;
  for (let position = 0; position < SPEED_LIMIT_UNLIMITED_POSITION; position++) {
    const distance = Math.abs(Math.log(limit / SPEED_LIMIT_STEPS_KIB[position]));
    if (distance < bestDistance) {
      best = position;
      bestDistance = distance;
    }
  }
  return best;
}

// How the exact input shows a limit: KiB/s below 1024, MiB/s from there up.
export function speedLimitExactForm(kib) {
  const limit = Math.round(finiteNumber(kib));
  if (limit >= 1024) return {value: mebibyteAmount(limit / 1024), unit: 'MiB/s', step: '0.001', max: '1024'};
  return {value: String(Math.max(0, limit)), unit: 'KiB/s', step: '1', max: String(SPEED_LIMIT_MAX_KIB)};
}

// Reads the exact input in the unit it shows; NaN when it is not a number.
export function readSpeedLimitInput(text, unit) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return NaN;
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return NaN;
  return Math.round(unit === 'MiB/s' ? value * 1024 : value);
}

function heldSpeedLimit(direction) {
  const value = finiteNumber(recordOrEmpty(recordOrEmpty(currentStatus()).settings)[`${direction}_speed_limit_kib`]);
  return speedLimitValid(value) ? Math.round(value) : 0;
}

function bandwidthElements(direction) {
  return {
    slider: byId(`${direction}-limit-slider`),
    exact: byId(`${direction}-limit-exact`),
    unit: byId(`${direction}-limit-unit`),
    label: byId(`${direction}-limit-label`),
  };
}

// Shows a limit in a direction's widget: the slider and the exact input unless the user is on
// them, the bold label always.
function syncBandwidthLimitControl(direction, kib) {
  if (sliderInteracting.has(direction)) return;
  const limit = speedLimitValid(finiteNumber(kib)) ? Math.round(finiteNumber(kib)) : 0;
  const {slider, exact, unit, label} = bandwidthElements(direction);
  if (!slider) return;
  if (document.activeElement !== slider) slider.value = String(speedLimitPosition(limit));
  if (document.activeElement !== exact) showExactSpeedLimit(exact, unit, limit);
  label.textContent = speedLimitText(limit);
}

// The exact field in the unit that suits the limit.
function showExactSpeedLimit(exact, unit, kib) {
  const form = speedLimitExactForm(kib);
  exact.step = form.step;
  exact.max = form.max;
  exact.value = form.value;
  unit.textContent = form.unit;
}

function syncBandwidthControls() {
  if (saving) return;
  for (const direction of BANDWIDTH_DIRECTIONS) syncBandwidthLimitControl(direction, heldSpeedLimit(direction));
}

function setBandwidthControlsDisabled(disabled) {
  for (const direction of BANDWIDTH_DIRECTIONS) {
    const {slider, exact} = bandwidthElements(direction);
    if (slider) slider.disabled = disabled;
    if (exact) exact.disabled = disabled;
  }
}

async function saveBandwidthLimit(direction, value) {
  if (!offered('SetBandwidthLimits') || saving) return;
  const {exact} = bandwidthElements(direction);
  if (!speedLimitValid(value)) {
    showToast(SPEED_LIMIT_INVALID, true);
    syncBandwidthLimitControl(direction, heldSpeedLimit(direction));
    exact.focus();
    return;
  }
  const limit = Math.round(value);
  const limits = {download: heldSpeedLimit('download'), upload: heldSpeedLimit('upload'), [direction]: limit};
  saving = true;
  setBandwidthControlsDisabled(true);
  try {
    const answer = recordOrEmpty(await call('SetBandwidthLimits', limits.download, limits.upload));
    const status = currentStatus();
    if (status) status.settings = {...recordOrEmpty(status.settings), ...answer};
    const subject = direction === 'download' ? 'Download' : 'Upload';
    showToast(`${subject} speed limit set to ${speedLimitText(limit)}.`);
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    saving = false;
    setBandwidthControlsDisabled(false);
    for (const side of BANDWIDTH_DIRECTIONS) {
      sliderInteracting.delete(side);
      syncBandwidthLimitControl(side, heldSpeedLimit(side));
    }
  }
}

function wireBandwidthWidget(direction) {
  const {slider, exact, unit, label} = bandwidthElements(direction);
  if (!slider) return;
  slider.addEventListener('input', () => {
    sliderInteracting.add(direction);
    const value = SPEED_LIMIT_STEPS_KIB[Number(slider.value)] ?? 0;
    showExactSpeedLimit(exact, unit, value);
    label.textContent = speedLimitText(value);
  });
  slider.addEventListener('change', () => {
    sliderInteracting.delete(direction);
    saveBandwidthLimit(direction, SPEED_LIMIT_STEPS_KIB[Number(slider.value)] ?? 0);
  });
  slider.addEventListener('blur', () => sliderInteracting.delete(direction));
  exact.addEventListener('input', () => {
    const value = readSpeedLimitInput(exact.value, unit.textContent);
    if (speedLimitValid(value)) label.textContent = speedLimitText(value);
  });
  exact.addEventListener('change', () => saveBandwidthLimit(direction, readSpeedLimitInput(exact.value, unit.textContent)));
  exact.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      exact.blur();
    }
  });
}

// The widgets' part of the Downloads view: wired at start-up, following every poll's settings.
export const bandwidthWidgets = {
  prepare() {
    for (const direction of BANDWIDTH_DIRECTIONS) wireBandwidthWidget(direction);
  },
  settingsChanged: syncBandwidthControls,
};
