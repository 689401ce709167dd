// Building blocks of the page's markup and small document helpers. Every text that comes from
// the network goes on the page as text (textContent, title), never as markup.

import {fileFormatLabel, fileTypeOf} from './format.js';
import {clamp, finiteNumber} from './util.js';

export function byId(id) {
  return document.getElementById(id);
}

// Creates an element. Texts are always set as text, never parsed as markup.
export function el(tag, options = {}, children = []) {
  const node = document.createElement(tag);
  if (options.className) node.className = options.className;
  if (options.text !== undefined && options.text !== null) node.textContent = String(options.text);
  if (options.title !== undefined && options.title !== null) node.title = String(options.title);
  if (options.type) node.type = options.type;
  for (const [name, value] of Object.entries(options.attrs || {})) {
    if (value !== undefined && value !== null && value !== false) node.setAttribute(name, String(value));
  }
  for (const child of children) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

export function setText(id, text) {
  const node = byId(id);
  if (node) node.textContent = String(text);
}

// The one scrolling area of the page.
export function workspace() {
  return byId('workspace');
}

// A file-type badge: the upper-case extension, coloured by the name's file type.
export function fileTypeBadge(name) {
  const label = fileFormatLabel(name);
  return el('span', {
    className: `type-badge type-${fileTypeOf(name)}`,
    text: label,
    title: `File type: ${label}`,
  });
}

// One of the icons of the document's sprite (#icon-<name>) as an inline SVG element: drawn
// with the text's colour, and the same on every desktop, whatever fonts it has.
const SVG_NS = 'http://www.w3.org/2000/svg';

export function icon(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#icon-${name}`);
  svg.append(use);
  return svg;
}

// One empty-state block of a list: an icon (a name of the sprite), a heading and a line of text.
export function emptyState(iconName, heading, text) {
  return el('div', {className: 'empty-state'}, [
    el('div', {className: 'empty-icon', attrs: {'aria-hidden': 'true'}}, [icon(iconName)]),
    el('strong', {text: heading}),
    el('p', {className: 'muted', text}),
  ]);
}

// Label and value pairs as a definition list.
export function factList(facts, className = 'facts') {
  return el('dl', {className}, facts.map(([label, value]) => factItem(label, value)));
}

function factItem(label, value) {
  const text = String(value ?? '');
  return el('div', {}, [el('dt', {text: label}), el('dd', {text, title: text})]);
}

// Fills a definition list with label and value pairs.
export function renderFacts(id, facts) {
  const list = byId(id);
  if (list) list.replaceChildren(...facts.map(([label, value]) => factItem(label, value)));
}

// A table row of one cell across all columns: an empty list's text.
export function placeholderRow(columnCount, text, className = 'placeholder-row') {
  return el('tr', {className}, [el('td', {text, attrs: {colspan: columnCount}})]);
}

// A transfer's progress bar, filled to `percent` (0 to 100).
export function progressBar(percent) {
  const fill = el('div', {className: 'progress-fill'});
  fill.style.width = `${clamp(finiteNumber(percent), 0, 100)}%`;
  return el('div', {className: 'progress-bar'}, [fill]);
}

// One row of the downloads' and uploads' lists.
export function transferRow(className, parts) {
  return el('div', {className: `transfer-row ${className}`}, parts);
}

// The ▸ / ▾ button of a row that shows more below it while its key is in `expandedKeys`; a
// click flips that and draws again. `titles` are the tooltips while closed and while open.
export function expandButton(expandedKeys, key, titles, redraw) {
  const expanded = expandedKeys.has(key);
  const button = el('button', {
    type: 'button', className: 'expand-button', text: expanded ? '▾' : '▸', title: titles[expanded ? 1 : 0],
    attrs: {'aria-expanded': expanded ? 'true' : 'false'},
  });
  button.addEventListener('click', () => {
    if (expandedKeys.has(key)) expandedKeys.delete(key);
    else expandedKeys.add(key);
    redraw();
  });
  return button;
}

// A sort selector and its direction button over a view's sort record ({key, direction}): a
// newly chosen key starts ascending when it is one of `ascendingKeys`, else descending; the
// button flips it.
export function wireSortControls(selectID, buttonID, sort, ascendingKeys, render) {
  const select = byId(selectID);
  select.addEventListener('change', () => {
    sort.key = select.value;
    sort.direction = ascendingKeys.includes(select.value) ? 'asc' : 'desc';
    render();
  });
  byId(buttonID).addEventListener('click', () => {
    sort.direction = sort.direction === 'asc' ? 'desc' : 'asc';
    render();
  });
}

export function updateDirectionButton(button, direction, enabled) {
  button.textContent = direction === 'asc' ? '▲' : '▼';
  button.title = direction === 'asc' ? 'Ascending display order' : 'Descending display order';
  button.disabled = !enabled;
}

// A whole number from a field, or NaN.
export function fieldInteger(input) {
  const text = String(input.value ?? '').trim();
  const value = text === '' ? NaN : Number(text);
  return Number.isFinite(value) ? Math.round(value) : NaN;
}

export function focused(element) {
  return !!element && document.activeElement === element;
}

// The page's own yes/no question in place of the web view's confirm(): the question's first
// paragraph is its heading, the rest its text, and its two buttons say what they do. Answers a
// promise of true when the user takes the action, false when they keep things as they are (the
// keep button, Escape, or a click beside the dialog). The keep button has the focus, so Enter
// alone never discards anything. A question asked while another is open keeps the earlier one.
let openQuestion = null;

export function confirmAction(question, action, keep = 'Keep') {
  const [title, ...rest] = String(question).split('\n\n');
  const text = rest.join('\n\n');
  const dialog = byId('confirm-dialog');
  if (openQuestion) openQuestion.finish(false);
  const keepButton = byId('confirm-keep');
  const actionButton = byId('confirm-action');
  byId('confirm-title').textContent = title;
  byId('confirm-text').textContent = text;
  byId('confirm-text').hidden = !text;
  keepButton.textContent = String(keep);
  actionButton.textContent = String(action);
  const returnFocus = document.activeElement;
  return new Promise((resolve) => {
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        finish(false);
      } else if (event.key === 'Tab') {
        // Focus stays on the dialog's two buttons while it is open.
        event.preventDefault();
        event.stopPropagation();
        (document.activeElement === keepButton ? actionButton : keepButton).focus();
      }
    };
    const onKeep = () => finish(false);
    const onAction = () => finish(true);
    const onBackdrop = (event) => {
      if (event.target === dialog) finish(false);
    };
    function finish(answer) {
      openQuestion = null;
      document.removeEventListener('keydown', onKey, true);
      keepButton.removeEventListener('click', onKeep);
      actionButton.removeEventListener('click', onAction);
      dialog.removeEventListener('click', onBackdrop);
      dialog.hidden = true;
      if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === 'function') returnFocus.focus();
      resolve(answer);
    }
    openQuestion = {finish};
    document.addEventListener('keydown', onKey, true);
    keepButton.addEventListener('click', onKeep);
    actionButton.addEventListener('click', onAction);
    dialog.addEventListener('click', onBackdrop);
    dialog.hidden = false;
    keepButton.focus();
  });
}

// Reads and writes of local storage; a failing one is ignored and the default used.
export function readStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (err) {
    return null;
  }
}

export function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    // Storage may be unavailable; the page keeps working on its defaults.
  }
}
