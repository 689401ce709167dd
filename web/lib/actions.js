// How the views run an action a button started: the button disabled while it runs, a failure
// shown as an error toast.

import {pollStatus} from './status.js';
import {errorText, showToast} from './toast.js';

// Runs an action with its control disabled for the call, and showing `busyText` meanwhile when
// given; a failure is shown as an error toast.
export async function withControlDisabled(control, body, busyText = '') {
  const idleText = control ? control.textContent : '';
  if (control) control.disabled = true;
  if (control && busyText) control.textContent = busyText;
  try {
    await body();
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    if (control) control.disabled = false;
    if (control && busyText) control.textContent = idleText;
  }
}

// Runs an action on a listed entry (or on the whole list) with its button disabled, then polls,
// which draws the list anew; a failure enables the button again, when it is still shown, and is
// shown as an error toast.
export async function withListAction(button, body) {
  button.disabled = true;
  try {
    await body();
    pollStatus();
  } catch (err) {
    if (button.isConnected) button.disabled = false;
    showToast(errorText(err), true);
  }
}
