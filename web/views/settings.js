// The Settings view: one card per setting, each saved at once through its own operation. The
// controls follow the settings of every merged status, except while the user is on a field, a
// field keeps an edit until it is saved, and a control's own save is under way. Expert mode and the search monitor are switched by
// diagnostics.js, which owns them; the column widths are reset by the shell.

import {withControlDisabled} from '../lib/actions.js';
import {call, offered} from '../lib/desktop.js';
import {byId, fieldInteger, focused, setText} from '../lib/dom.js';
import {boundField, checkFields, clearFieldError, fieldHasError, showFieldError, showSaveError} from '../lib/setting-rules.js';
import {pollStatus} from '../lib/status.js';
import {appearanceTheme, applyAppearanceTheme, holdAppearanceTheme, normalizedAppearanceTheme} from '../lib/theme.js';
import {errorText, showToast} from '../lib/toast.js';
import {finiteNumber, hasKey, listOrEmpty, recordOrEmpty, trimmedText} from '../lib/util.js';
import {saveExpertMode, saveSearchMonitorDiagnostics} from './diagnostics.js';
import {openDownloads} from './downloads.js';
import {hiddenExtensions, searchBatchSize, takeHiddenExtensions, takeSearchBatchSize} from './search/index.js';

const THEME_LABELS = {system: 'System', light: 'Light', dark: 'Dark'};
// The number fields and the settings whose rules bound them.
const SETTINGS_RANGED_FIELDS = [
  ['search-batch-size', 'search_batch_size'], ['max-downloads-input', 'max_concurrent_downloads'],
  ['max-uploads-input', 'max_concurrent_uploads'],
];
const EDITABLE_SETTINGS_FIELDS = [
  'hidden-extensions-input', 'search-batch-size', 'max-downloads-input', 'max-uploads-input', 'nickname-input',
];

// Whether a field shows the stored setting: not while the user is on it, nor while it holds an
// edit not yet saved (the user may be on the next field or pressing Save when a poll comes) or
// a value its rule refused.
function followsSettings(input) {
  return !!input && !focused(input) && !state.settingsEdits.has(input.id) && !fieldHasError(input);
}

function settingsFieldsSaved(...inputs) {
  for (const input of inputs) state.settingsEdits.delete(input.id);
}

const state = {
  downloadCompleteSoundEnabled: true,
  downloadCompleteSoundSettingDirty: false,
  // Fields the user changed and has not saved yet, by element ID.
  settingsEdits: new Set(),
};

// The hidden-extensions field as a list: split at blanks, commas and semicolons, lower case,
// each with its dot, without repeats.
export function parseHiddenExtensions(text) {
  const extensions = [];
  for (const part of String(text ?? '').split(/[\s,;]+/)) {
    const value = part.trim().toLowerCase();
    if (!value) continue;
    const extension = value.startsWith('.') ? value : `.${value}`;
    if (!extensions.includes(extension)) extensions.push(extension);
  }
  return extensions;
}

export function hiddenExtensionsText(extensions) {
  return [...extensions].sort().join(', ');
}

async function saveAppearanceTheme(selector) {
  if (!offered('SetAppearanceTheme')) return;
  const previous = appearanceTheme();
  const requested = normalizedAppearanceTheme(selector.value);
  applyAppearanceTheme(requested);
  holdAppearanceTheme(true);
  selector.disabled = true;
  try {
    const answer = recordOrEmpty(await call('SetAppearanceTheme', requested));
    const saved = normalizedAppearanceTheme(answer.appearance_theme || requested);
    applyAppearanceTheme(saved);
    showToast(`Appearance set to ${THEME_LABELS[saved]}.`);
  } catch (err) {
    applyAppearanceTheme(previous);
    showToast(errorText(err), true);
  } finally {
    holdAppearanceTheme(false);
    selector.disabled = false;
  }
}

// New hidden extensions: the page's filter, the field, and the search tabs shown again.
function takeHiddenExtensionsAnswer(answer, message) {
  const list = listOrEmpty(recordOrEmpty(answer).hidden_extensions).map((ext) => String(ext).toLowerCase());
  const input = byId('hidden-extensions-input');
  input.value = hiddenExtensionsText(list);
  settingsFieldsSaved(input);
  showToast(message);
  takeHiddenExtensions(list);
}

async function saveHiddenExtensions(button) {
  if (!offered('SetHiddenExtensions')) return;
  const extensions = parseHiddenExtensions(byId('hidden-extensions-input').value);
  await withControlDisabled(button, async () => {
    takeHiddenExtensionsAnswer(await call('SetHiddenExtensions', extensions), 'Search result filters saved.');
  });
}

async function resetHiddenExtensions(button) {
  if (!offered('ResetHiddenExtensions')) return;
  await withControlDisabled(button, async () => {
    takeHiddenExtensionsAnswer(await call('ResetHiddenExtensions'), 'Default filters restored.');
  });
}

// Runs a save whose refusal by a setting's rule is told at that setting's field; any other
// failure is a toast.
async function saveFields(button, fields, body) {
  await withControlDisabled(button, async () => {
    try {
      await body();
    } catch (err) {
      if (!showSaveError(err, fields)) throw err;
    }
  });
}

async function saveSearchBatchSize(button) {
  const input = byId('search-batch-size');
  const size = fieldInteger(input);
  const fields = [[input, 'search_batch_size', size]];
  if (!checkFields(fields)) return;
  if (!offered('SetSearchBatchSize')) return;
  await saveFields(button, fields, async () => {
    const answer = recordOrEmpty(await call('SetSearchBatchSize', size));
    const saved = finiteNumber(answer.search_batch_size) || size;
    takeSearchBatchSize(saved);
    input.value = String(saved);
    settingsFieldsSaved(input);
    showToast(`Search result batch size set to ${saved}.`);
  });
}

async function saveTransferLimits(button) {
  const downloadsInput = byId('max-downloads-input');
  const uploadsInput = byId('max-uploads-input');
  const downloads = fieldInteger(downloadsInput);
  const uploads = fieldInteger(uploadsInput);
  const fields = [[downloadsInput, 'max_concurrent_downloads', downloads],
    [uploadsInput, 'max_concurrent_uploads', uploads]];
  if (!checkFields(fields)) return;
  if (!offered('SetTransferLimits')) return;
  await saveFields(button, fields, async () => {
    const answer = recordOrEmpty(await call('SetTransferLimits', downloads, uploads));
    downloadsInput.value = String(finiteNumber(answer.max_concurrent_downloads));
    uploadsInput.value = String(finiteNumber(answer.max_concurrent_uploads));
    settingsFieldsSaved(downloadsInput, uploadsInput);
    const shown = (value) => (value === 0 ? 'Unlimited' : String(value));
    showToast(`Transfer limits saved · downloads ${shown(downloads)} · uploads ${shown(uploads)}.`);
  });
}

async function saveDownloadCompleteSound(box) {
  if (!offered('SetDownloadCompleteSoundEnabled')) return;
  const previous = state.downloadCompleteSoundEnabled;
  state.downloadCompleteSoundSettingDirty = true;
  box.disabled = true;
  try {
    const answer = recordOrEmpty(await call('SetDownloadCompleteSoundEnabled', box.checked));
    state.downloadCompleteSoundEnabled = answer.download_complete_sound_enabled !== false;
    showToast(state.downloadCompleteSoundEnabled ? 'Download-complete sound enabled.' : 'Download-complete sound disabled.');
  } catch (err) {
    state.downloadCompleteSoundEnabled = previous;
    showToast(errorText(err), true);
  } finally {
    state.downloadCompleteSoundSettingDirty = false;
    box.disabled = false;
    box.checked = state.downloadCompleteSoundEnabled;
  }
}

async function saveSharedNickname(button) {
  const input = byId('nickname-input');
  const nickname = input.value.trim();
  clearFieldError(input);
  if (!nickname) {
    showFieldError(input, 'Choose a nickname first.');
    input.focus();
    return;
  }
  if (!offered('SetMarlixNickname')) return;
  await withControlDisabled(button, async () => {
    let answer;
    try {
      answer = recordOrEmpty(await call('SetMarlixNickname', nickname));
    } catch (err) {
      // The program's refusal of this one field is told beside it.
      showFieldError(input, errorText(err));
      input.focus();
      return;
    }
    input.value = trimmedText(answer.nickname) || nickname;
    settingsFieldsSaved(input);
    showToast('Marlix nickname saved. The Node ID stayed unchanged.');
    pollStatus();
  });
}

// Brings the controls in line with the settings of a merged status.
function syncSettingsControls(settings) {
  for (const [id, key] of SETTINGS_RANGED_FIELDS) boundField(byId(id), key);
  const hidden = byId('hidden-extensions-input');
  if (followsSettings(hidden)) hidden.value = hiddenExtensionsText(hiddenExtensions());
  const batch = byId('search-batch-size');
  if (followsSettings(batch)) batch.value = String(searchBatchSize());
  for (const [id, key] of [['max-downloads-input', 'max_concurrent_downloads'], ['max-uploads-input', 'max_concurrent_uploads']]) {
    const input = byId(id);
    if (followsSettings(input) && hasKey(settings, key)) input.value = String(finiteNumber(settings[key]));
  }
  if (!state.downloadCompleteSoundSettingDirty && hasKey(settings, 'download_complete_sound_enabled')) {
    state.downloadCompleteSoundEnabled = settings.download_complete_sound_enabled !== false;
    const sound = byId('download-complete-sound');
    if (sound) sound.checked = state.downloadCompleteSoundEnabled;
  }
  const identity = recordOrEmpty(settings.identity);
  const nickname = byId('nickname-input');
  if (followsSettings(nickname) && hasKey(identity, 'nickname')) nickname.value = String(identity.nickname ?? '');
  const nodeID = byId('node-id');
  if (nodeID) {
    const id = trimmedText(identity.node_id);
    nodeID.textContent = id || '—';
    nodeID.title = id ? `Persistent Node ID: ${id}` : 'Persistent Node ID unavailable';
  }
}

function updateSettingsCards(status) {
  setText('storage-downloads-dir', trimmedText(status.downloads_dir) || '—');
}

function wireSettingsView() {
  const theme = byId('appearance-theme');
  if (!theme) return;
  theme.addEventListener('change', () => saveAppearanceTheme(theme));
  const wireButton = (id, action) => {
    const button = byId(id);
    button.addEventListener('click', () => action(button));
  };
  wireButton('save-hidden-extensions', saveHiddenExtensions);
  wireButton('reset-hidden-extensions', resetHiddenExtensions);
  wireButton('save-search-batch-size', saveSearchBatchSize);
  wireButton('save-transfer-limits', saveTransferLimits);
  wireButton('save-nickname', saveSharedNickname);
  wireButton('settings-open-downloads-folder', openDownloads);
  for (const [id, action] of [['expert-mode-enabled', saveExpertMode], ['search-monitor-enabled', saveSearchMonitorDiagnostics],
    ['download-complete-sound', saveDownloadCompleteSound]]) {
    const box = byId(id);
    box.addEventListener('change', () => action(box));
  }
  for (const id of EDITABLE_SETTINGS_FIELDS) {
    byId(id).addEventListener('input', () => {
      state.settingsEdits.add(id);
      clearFieldError(byId(id));
    });
  }
  for (const [inputID, buttonID] of [['hidden-extensions-input', 'save-hidden-extensions'],
    ['search-batch-size', 'save-search-batch-size'], ['nickname-input', 'save-nickname']]) {
    byId(inputID).addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        byId(buttonID).click();
      }
    });
  }
}

export const settingsView = {
  prepare: wireSettingsView,
  updateCards: updateSettingsCards,
  settingsChanged: syncSettingsControls,
};
