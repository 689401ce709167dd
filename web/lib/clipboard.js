// Copying and pasting: through the program's clipboard when it offers one, the paste key in
// the inputs that take pasted identifiers, and the Cut / Copy / Paste / Select all menu of the
// page's text inputs.

import {call, offered} from './desktop.js';
import {el} from './dom.js';
import {errorText, showToast} from './toast.js';
import {clamp} from './util.js';

// Inputs whose paste goes through the bound clipboard (the search box, the SHA-1 download
// box, the hidden-extensions field, the manual ultrapeer field and the nickname field).
export const BOUND_PASTE_INPUT_IDS = [
  'search-input', 'sha1-download-input', 'hidden-extensions-input', 'manual-peer-input',
  'nickname-input',
];

// Copies a text: through the bound clipboard, else the web view's clipboard, else the document's
// copy command on a scratch text area. Answers whether it worked.
export async function copyText(text) {
  const value = String(text ?? '');
  if (!value) return false;
  if (offered('SetClipboardText')) {
    try {
      await call('SetClipboardText', value);
      return true;
    } catch (err) {
      // Fall through to the web view's own clipboard.
    }
  }
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    try {
      await navigator.clipboard.writeText(value);
      return true;
    } catch (err) {
      // Fall through to the copy command.
    }
  }
  const scratch = el('textarea', {className: 'clipboard-scratch', attrs: {readonly: '', 'aria-hidden': 'true'}});
  scratch.value = value;
  document.body.append(scratch);
  scratch.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch (err) {
    copied = false;
  }
  scratch.remove();
  return copied;
}

async function boundClipboardText() {
  const text = await call('GetClipboardText');
  return text === null || text === undefined ? '' : String(text);
}

// Puts text in place of the input's selection (at the end when it reports no caret), moves the
// caret after it and announces the change as typing would, so the page's input handlers run.
function insertText(input, text) {
  const value = input.value;
  let start = value.length;
  let end = value.length;
  try {
    if (typeof input.selectionStart === 'number') {
      start = input.selectionStart;
      end = input.selectionEnd;
    }
  } catch (err) {
    // Inputs without a caret take the text at the end.
  }
  let insert = String(text);
  if (input.maxLength > 0) {
    insert = insert.slice(0, Math.max(0, input.maxLength - (value.length - (end - start))));
  }
  input.value = value.slice(0, start) + insert + value.slice(end);
  try {
    input.setSelectionRange(start + insert.length, start + insert.length);
  } catch (err) {
    // Same as above.
  }
  input.dispatchEvent(new Event('input', {bubbles: true}));
}

// Ctrl+V (or the command key with V) in these inputs pastes from the bound clipboard.
export function installBoundPaste(input) {
  if (!input) return;
  input.addEventListener('keydown', async (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || String(event.key).toLowerCase() !== 'v') return;
    if (!offered('GetClipboardText')) return;
    event.preventDefault();
    try {
      insertText(input, await boundClipboardText());
    } catch (err) {
      showToast(`Paste failed: ${errorText(err)}`, true);
    }
  });
}

// --- Text context menu -----------------------------------------------------------------------

const CONTEXT_MENU_ACTIONS = [['cut', 'Cut'], ['copy', 'Copy'], ['paste', 'Paste'], ['select-all', 'Select all']];

// The menu (built on first use) and the input it was opened on.
let contextMenu = null;
let contextInput = null;

function textContextMenu() {
  if (!contextMenu) {
    const menu = el('div', {className: 'popup-menu context-menu', attrs: {role: 'menu'}});
    for (const [action, label] of CONTEXT_MENU_ACTIONS) {
      const item = el('button', {type: 'button', text: label, attrs: {role: 'menuitem', 'data-action': action}});
      // Keep the input's selection: the press must not move the focus before the click runs.
      item.addEventListener('mousedown', (event) => event.preventDefault());
      item.addEventListener('click', () => runContextMenuAction(action));
      menu.append(item);
    }
    menu.hidden = true;
    document.body.append(menu);
    contextMenu = menu;
  }
  return contextMenu;
}

export function installTextContextMenu(input) {
  input.addEventListener('contextmenu', (event) => openTextContextMenu(event, input));
}

function openTextContextMenu(event, input) {
  event.preventDefault();
  contextInput = input;
  const menu = textContextMenu();
  const selection = inputSelection(input);
  const locked = input.readOnly || input.disabled;
  for (const item of menu.querySelectorAll('button[data-action]')) {
    const action = item.dataset.action;
    item.disabled = (action === 'cut' && (!selection.text || locked)) ||
      (action === 'copy' && !selection.text) || (action === 'paste' && locked);
  }
  menu.hidden = false;
  const width = menu.offsetWidth || 150;
  const height = menu.offsetHeight || 160;
  menu.style.left = `${Math.round(clamp(event.clientX, 8, Math.max(8, window.innerWidth - width - 8)))}px`;
  menu.style.top = `${Math.round(clamp(event.clientY, 8, Math.max(8, window.innerHeight - height - 8)))}px`;
}

function inputSelection(input) {
  try {
    const start = input.selectionStart ?? 0;
    const end = input.selectionEnd ?? 0;
    return {start, end, text: input.value.slice(start, end)};
  } catch (err) {
    return {start: 0, end: 0, text: ''};
  }
}

// The open text menu, when a press at `target` falls outside it.
export function textContextMenuMissed(target) {
  return !!contextMenu && !contextMenu.hidden && !contextMenu.contains(target);
}

export function closeTextContextMenu() {
  if (contextMenu) contextMenu.hidden = true;
}

async function runContextMenuAction(action) {
  const input = contextInput;
  closeTextContextMenu();
  if (!input) return;
  const selection = inputSelection(input);
  const editable = !input.readOnly && !input.disabled;
  try {
    if (action === 'paste') {
      if (offered('GetClipboardText')) insertText(input, await boundClipboardText());
    } else if (action === 'copy') {
      await copyText(selection.text);
    } else if (action === 'cut') {
      if (await copyText(selection.text) && editable) {
        input.value = input.value.slice(0, selection.start) + input.value.slice(selection.end);
        input.setSelectionRange(selection.start, selection.start);
        input.dispatchEvent(new Event('input', {bubbles: true}));
      }
    } else if (action === 'select-all') {
      input.select();
    }
  } catch (err) {
    showToast(`Clipboard action failed: ${errorText(err)}`, true);
  }
  input.focus();
}
