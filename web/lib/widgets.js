// Widgets several views share: the transfer priority control and its menu, the SHA-1 and magnet
// copy buttons, client labels, the closing of popup menus, and the pointer guards that keep
// live lists still while the user presses inside them.

import {copyText, closeTextContextMenu, textContextMenuMissed} from './clipboard.js';
import {call, offered} from './desktop.js';
import {el, icon} from './dom.js';
import {PRIORITIES, PRIORITY_LABELS, normalizedPriority, sourceClientLabel} from './format.js';
import {pollStatus} from './status.js';
import {errorText, showToast} from './toast.js';
import {finiteNumber, recordOrEmpty, trimmedText} from './util.js';

const PRIORITY_TOOLTIP = 'Relative share of the global speed limit. High gets more bandwidth under contention; the total limit never changes.';

// --- Transfer priority -----------------------------------------------------------------------

// Keys of the transfers whose priority change runs, the menu (built on first use) and the
// control it was opened for.
const priorityInFlight = new Set();
let priorityMenu = null;
let priorityMenuTarget = null;

// The priority caption and button of a download or upload. The handler gets the chosen
// priority and the button, which stays disabled while a change for the key runs.
export function createTransferPriorityControl(current, key, handler) {
  const priority = normalizedPriority(current);
  const label = PRIORITY_LABELS[priority];
  const button = el('button', {
    type: 'button',
    className: 'button priority-button',
    text: `${label} ▾`,
    title: PRIORITY_TOOLTIP,
    attrs: {'aria-label': `Transfer priority: ${label}`, 'aria-haspopup': 'menu', 'aria-expanded': 'false'},
  });
  button.disabled = priorityInFlight.has(key);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    toggleTransferPriorityMenu(button, key, priority, handler);
  });
  return el('span', {className: 'priority-control'}, [
    el('span', {className: 'priority-caption', text: 'Priority'}),
    button,
  ]);
}

// Where a popup menu opens below its button, right-aligned with it, kept 8 px inside the window.
export function priorityMenuPosition(button, menu, viewport) {
  const left = Math.max(8, Math.min(button.right - menu.width, viewport.width - menu.width - 8));
  let top = button.bottom + 4;
  if (top + menu.height > viewport.height - 8) {
    top = Math.max(8, button.top - menu.height - 4);
  }
  return {left: Math.round(left), top: Math.round(top)};
}

function transferPriorityMenu() {
  if (!priorityMenu) {
    const menu = el('div', {className: 'popup-menu priority-menu', attrs: {role: 'menu'}});
    menu.hidden = true;
    document.body.append(menu);
    priorityMenu = menu;
  }
  return priorityMenu;
}

function toggleTransferPriorityMenu(button, key, current, handler) {
  const target = priorityMenuTarget;
  const open = priorityMenu && !priorityMenu.hidden;
  if (open && target && target.key === key) {
    closeTransferPriorityMenu();
    return;
  }
  closeTransferPriorityMenu();
  const menu = transferPriorityMenu();
  menu.replaceChildren(...PRIORITIES.map((priority) => {
    const checked = priority === current;
    const item = el('button', {
      type: 'button',
      text: `${checked ? '✓ ' : ''}${PRIORITY_LABELS[priority]}`,
      attrs: {role: 'menuitemradio', 'aria-checked': checked ? 'true' : 'false'},
    });
    item.addEventListener('click', () => {
      closeTransferPriorityMenu();
      if (priority !== current) handler(priority, button);
    });
    return item;
  }));
  menu.hidden = false;
  priorityMenuTarget = {key, button};
  button.setAttribute('aria-expanded', 'true');
  const place = priorityMenuPosition(
    button.getBoundingClientRect(),
    {width: menu.offsetWidth, height: menu.offsetHeight},
    {width: window.innerWidth, height: window.innerHeight});
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
}

function closeTransferPriorityMenu() {
  const menu = priorityMenu;
  const target = priorityMenuTarget;
  if (menu) menu.hidden = true;
  if (target && target.button) target.button.setAttribute('aria-expanded', 'false');
  priorityMenuTarget = null;
}

// Asks for a new priority of a transfer (`target`, whose priority field takes the answer)
// through `request(priority)`; one change per key at a time, then a poll.
export async function changeTransferPriority(key, target, priority, control, request) {
  const requested = normalizedPriority(priority);
  if (priorityInFlight.has(key)) return;
  if (requested === normalizedPriority(target.priority)) return;
  priorityInFlight.add(key);
  if (control) control.disabled = true;
  try {
    const stored = await request(requested);
    target.priority = normalizedPriority(typeof stored === 'string' ? stored : requested);
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    priorityInFlight.delete(key);
    if (control && control.isConnected) control.disabled = false;
    pollStatus();
  }
}

// --- Copy buttons ----------------------------------------------------------------------------

// The "SHA-1" and magnet buttons of a file with a SHA-1, or "—" without one.
export function hashCopyButtons(sha1, name, size) {
  const hash = trimmedText(sha1);
  if (!hash) return [el('span', {className: 'muted', text: '—', title: 'No SHA-1'})];
  const copy = el('button', {type: 'button', className: 'button small', text: 'SHA-1', title: `Copy SHA-1: ${hash}`});
  copy.addEventListener('click', (event) => {
    event.stopPropagation();
    copySHA1(hash);
  });
  const magnet = el('button', {
    type: 'button', className: 'button small icon-button', title: 'Copy Magnet', attrs: {'aria-label': 'Copy Magnet'},
  }, [icon('magnet')]);
  magnet.addEventListener('click', (event) => {
    event.stopPropagation();
    copyMagnet(hash, name, size);
  });
  return [copy, magnet];
}

async function copySHA1(sha1) {
  if (await copyText(sha1)) showToast(`SHA-1 copied: ${sha1}`);
  else showToast('Could not copy SHA-1.', true);
}

async function copyMagnet(sha1, name, size) {
  if (!offered('BuildMagnet')) {
    showToast('Magnet formatter is unavailable.', true);
    return;
  }
  try {
    const magnet = await call('BuildMagnet', sha1, String(name ?? ''), finiteNumber(size));
    if (await copyText(magnet)) showToast('Magnet link copied.');
    else showToast('Could not copy Magnet link.', true);
  } catch (err) {
    showToast(errorText(err), true);
  }
}

// --- Client label ----------------------------------------------------------------------------

// A client's name, after the Marlix logo when it is a Marlix peer.
export function clientLabelNode(text, title, marlix) {
  const node = el('span', {className: 'client-label', title});
  if (marlix) {
    node.append(el('img', {
      attrs: {src: 'marlix-logo.png', alt: '', 'aria-hidden': 'true', width: 14, height: 14},
    }));
  }
  node.append(el('span', {text}));
  return node;
}

export function renderSourceClientLabel(source, partial) {
  const record = recordOrEmpty(source);
  const label = sourceClientLabel(record.client, record.nickname, partial);
  return clientLabelNode(label.text, label.title, label.marlix);
}

// --- Popup menus -----------------------------------------------------------------------------

// Popup menus close on a press outside them, a resize, the window losing focus and Escape; the
// priority menu also on any scroll.
export function installMenuDismissal() {
  document.addEventListener('pointerdown', (event) => {
    if (textContextMenuMissed(event.target)) closeTextContextMenu();
    const priority = priorityMenu;
    const target = priorityMenuTarget;
    if (priority && !priority.hidden && !priority.contains(event.target) &&
        !(target && target.button.contains(event.target))) {
      closeTransferPriorityMenu();
    }
  }, true);
  const closeAll = () => {
    closeTextContextMenu();
    closeTransferPriorityMenu();
  };
  window.addEventListener('resize', closeAll);
  window.addEventListener('blur', closeAll);
  document.addEventListener('scroll', closeTransferPriorityMenu, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeAll();
  });
}

// --- Pointer guards --------------------------------------------------------------------------

// Lists rebuilt on every poll hold still while the user presses inside them: a render asked for
// meanwhile is only recorded, and runs once the press ends, so buttons in live lists work.
const pointerGuards = [];

// A guard over `element`: `active` while a press that began inside it lasts; `release` runs
// just after the press ended. Answers the guard (never active when there is no element).
export function pointerGuard(element, release) {
  const guard = {active: false, release};
  if (!element) return guard;
  element.addEventListener('pointerdown', () => {
    guard.active = true;
  }, true);
  pointerGuards.push(guard);
  return guard;
}

function releasePointerGuards() {
  if (!pointerGuards.some((guard) => guard.active)) return;
  setTimeout(() => {
    for (const guard of pointerGuards) {
      if (!guard.active) continue;
      guard.active = false;
      guard.release();
    }
  }, 0);
}

export function installPointerGuardRelease() {
  window.addEventListener('pointerup', releasePointerGuards, true);
  window.addEventListener('pointercancel', releasePointerGuards, true);
  window.addEventListener('blur', releasePointerGuards);
}
