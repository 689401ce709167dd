// The speed-limit widgets, one per direction: a slider over fixed steps and an exact field in
// KiB/s, the settings' one unit (a typed number is never read in another unit than the one
// shown beside it). The Downloads view shows the download one, the Uploads view the upload
// one; both save through SetBandwidthLimits, which takes the two limits together. The range
// and its error text are the program's (lib/setting-rules.js).

import {call, offered} from '../lib/desktop.js';
import {byId} from '../lib/dom.js';
import {
  boundField, clearFieldError, fieldHasError, settingAccepts, settingProblem, settingRule, showFieldError, showSaveError,
} from '../lib/setting-rules.js';
import {currentStatus} from '../lib/status.js';
import {errorText, showToast} from '../lib/toast.js';
import {finiteNumber, recordOrEmpty} from '../lib/util.js';

// Slider positions of the speed-limit widgets, in KiB/s; the last one (0) is Unlimited.
export const SPEED_LIMIT_STEPS_KIB = [
  10, 15, 20, 25, 30, 40, 50, 75, 100, 150, 200, 250, 300, 400, 500, 750, 1024, 1536, 2048, 2560,
  3072, 4096, 5120, 7680, 10240, 15360, 20480, 25600, 51200, 102400, 204800, 512000, 1048576, 0,
];
const BANDWIDTH_DIRECTIONS = ['download', 'upload'];
const SPEED_LIMIT_UNLIMITED_POSITION = SPEED_LIMIT_STEPS_KIB.length - 1;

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

function limitKey(direction) {
  return `${direction}_speed_limit_kib`;
}

// A limit rounds to a whole number of KiB/s that the direction's setting takes.
export function speedLimitValid(value, direction = 'download') {
  if (typeof value !== 'number' || !Number.isFinite(value)) return false;
  return settingAccepts(limitKey(direction), Math.round(value));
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

// The exact input's text for a limit: whole KiB/s, whatever its size.
export function speedLimitExactValue(kib) {
  return String(Math.max(0, Math.round(finiteNumber(kib))));
}

// Reads the exact input in KiB/s; NaN when it is not a number.
export function readSpeedLimitInput(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return NaN;
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return NaN;
  return Math.round(value);
}

function heldSpeedLimit(direction) {
  const value = finiteNumber(recordOrEmpty(recordOrEmpty(currentStatus()).settings)[limitKey(direction)]);
  return speedLimitValid(value, direction) ? Math.round(value) : 0;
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
// them (or the input shows a refused value), the bold label always.
function syncBandwidthLimitControl(direction, kib) {
  if (sliderInteracting.has(direction)) return;
  const limit = speedLimitValid(finiteNumber(kib), direction) ? Math.round(finiteNumber(kib)) : 0;
  const {slider, exact, unit, label} = bandwidthElements(direction);
  if (!slider) return;
  if (document.activeElement !== slider) slider.value = String(speedLimitPosition(limit));
  if (document.activeElement !== exact && !fieldHasError(exact))
    showExactSpeedLimit(exact, unit, direction, limit);
  label.textContent = speedLimitText(limit);
}

// The exact field, always in the setting's unit (KiB/s).
function showExactSpeedLimit(exact, unit, direction, kib) {
  boundField(exact, limitKey(direction));
  exact.step = '1';
  exact.value = speedLimitExactValue(kib);
  unit.textContent = settingRule(limitKey(direction))?.unit || 'KiB/s';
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
  const limit = Number.isFinite(value) ? Math.round(value) : value;
  const problem = settingProblem(limitKey(direction), limit);
  if (problem) {
    // Shown at the field, which keeps the value typed; nothing is saved.
    showFieldError(exact, problem);
    exact.focus();
    return;
  }
  clearFieldError(exact);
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
    if (!showSaveError(err, [[exact, limitKey(direction)]])) showToast(errorText(err), true);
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
    clearFieldError(exact);
    showExactSpeedLimit(exact, unit, direction, value);
    label.textContent = speedLimitText(value);
  });
  slider.addEventListener('change', () => {
    sliderInteracting.delete(direction);
    saveBandwidthLimit(direction, SPEED_LIMIT_STEPS_KIB[Number(slider.value)] ?? 0);
  });
  slider.addEventListener('blur', () => sliderInteracting.delete(direction));
  exact.addEventListener('input', () => {
    clearFieldError(exact);
    const value = readSpeedLimitInput(exact.value);
    if (speedLimitValid(value, direction)) label.textContent = speedLimitText(value);
  });
  exact.addEventListener('change', () => saveBandwidthLimit(direction, readSpeedLimitInput(exact.value)));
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
