// The toast: one message at a time in the page's corner, hidden again after a while.

import {byId} from './dom.js';

const TOAST_MS = 3200;
const TOAST_ERROR_MS = 5200;

let hideTimer = null;

// Shows a message (an error when `isError`); a new one replaces the one shown and restarts the
// time it stays.
export function showToast(message, isError = false) {
  const toast = byId('toast');
  if (!toast) return;
  toast.textContent = String(message ?? '');
  toast.classList.toggle('error', !!isError);
  toast.setAttribute('role', isError ? 'alert' : 'status');
  toast.hidden = false;
  clearTimeout(hideTimer);
  hideTimer = setTimeout(() => {
    toast.hidden = true;
  }, isError ? TOAST_ERROR_MS : TOAST_MS);
}

export function errorText(error) {
  if (error === null || error === undefined || error === '') return 'Unknown error';
  if (typeof error === 'string') return error;
  if (error.message) return String(error.message);
  return String(error);
}
