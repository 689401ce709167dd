// The first-run dialog: on a fresh install the page offers, once, to create shortcuts.

import {call, offered} from './desktop.js';
import {byId} from './dom.js';
import {errorText, showToast} from './toast.js';

export function focusSearchInput() {
  const input = byId('search-input');
  if (input) input.focus();
}

// Offers the shortcuts once, on a fresh install. Answers whether the dialog was shown; it does
// not wait for the user.
export async function offerFirstRunShortcuts() {
  if (!offered('GetFirstRunShortcutPrompt') || !offered('CompleteFirstRunShortcuts')) return false;
  let pending;
  try {
    pending = await call('GetFirstRunShortcutPrompt');
  } catch (err) {
    console.warn('First-run shortcut prompt unavailable:', err);
    return false;
  }
  if (pending !== true) return false;
  const dialog = byId('first-run-dialog');
  if (!dialog) return false;
  byId('first-run-desktop').checked = true;
  byId('first-run-start-menu').checked = true;
  dialog.hidden = false;
  byId('first-run-continue').focus();
  return true;
}

async function completeFirstRunShortcuts(desktop, startMenu) {
  const skip = byId('first-run-skip');
  const next = byId('first-run-continue');
  skip.disabled = true;
  next.disabled = true;
  try {
    await call('CompleteFirstRunShortcuts', desktop, startMenu);
    byId('first-run-dialog').hidden = true;
    skip.disabled = false;
    next.disabled = false;
    focusSearchInput();
  } catch (err) {
    showToast(errorText(err), true);
    skip.disabled = false;
    next.disabled = false;
    next.focus();
  }
}

export function wireFirstRunDialog() {
  byId('first-run-continue').addEventListener('click', () => completeFirstRunShortcuts(
    byId('first-run-desktop').checked, byId('first-run-start-menu').checked));
  byId('first-run-skip').addEventListener('click', () => completeFirstRunShortcuts(false, false));
}
