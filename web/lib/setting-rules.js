// The settings' rules as the program states them (DesktopApp's GetSettingRules): each
// setting's label, unit, range and its one error text. The page keeps no ranges or texts of
// its own: a field is checked against its rule before a call, and a value the rule (or the
// program) refuses is shown beside its field, in place, and not saved.

import {call, offered} from './desktop.js';
import {el} from './dom.js';
import {errorText} from './toast.js';

let rules = new Map();

// Asks the program for the rules once, at start-up; without the call the page checks nothing
// itself and the program's answers alone refuse a value.
export async function loadSettingRules() {
  if (!offered('GetSettingRules')) return;
  takeSettingRules(await call('GetSettingRules'));
}

// Takes the rows of a GetSettingRules answer as the rules.
export function takeSettingRules(answer) {
  const rows = Array.isArray(answer) ? answer : [];
  rules = new Map(rows.filter((row) => row && typeof row.key === 'string').map((row) => [row.key, row]));
}

// A number field takes its setting's bounds (0 first when 0 means unlimited).
export function boundField(input, key) {
  const rule = settingRule(key);
  if (!input || !rule || !Number.isInteger(rule.min)) return;
  input.min = String(rule.zero_allowed ? 0 : rule.min);
  input.max = String(rule.max);
}

export function settingRule(key) {
  return rules.get(key) ?? null;
}

// Whether the setting's rule takes a whole number (true while the rule is unknown).
export function settingAccepts(key, value) {
  const rule = settingRule(key);
  if (!rule) return Number.isInteger(value);
  if (!Number.isInteger(value)) return false;
  return (rule.zero_allowed === true && value === 0) || (value >= rule.min && value <= rule.max);
}

// A program's error text as a sentence: first letter capital, a full stop.
export function sentence(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed) return '';
  const head = trimmed[0].toUpperCase() + trimmed.slice(1);
  return /[.!?]$/.test(head) ? head : `${head}.`;
}

// The rule's text for a value it refuses, as the field shows it; '' when it takes the value.
export function settingProblem(key, value) {
  if (settingAccepts(key, value)) return '';
  const rule = settingRule(key);
  return sentence(rule ? rule.error : 'Enter a whole number');
}

// The whole numbers a ranged setting takes, for a list to choose from; empty while unknown.
export function settingValues(key) {
  const rule = settingRule(key);
  if (!rule || !Number.isInteger(rule.min) || !Number.isInteger(rule.max) || rule.max - rule.min > 1000) return [];
  return Array.from({length: rule.max - rule.min + 1}, (_, i) => rule.min + i);
}

// The setting whose error text `err` is, among `keys`; '' for another failure.
export function settingOfError(err, keys) {
  const message = errorText(err).trim();
  return keys.find((key) => settingRule(key)?.error === message) ?? '';
}

// Where a field's message goes: after the label that wraps the field, else after the field.
function messageAnchor(input) {
  return input.closest('label') ?? input;
}

function messageElement(input) {
  return document.getElementById(`${input.id}-error`);
}

// Shows `text` beside the field and marks it invalid; the field keeps what the user typed.
export function showFieldError(input, text) {
  let message = messageElement(input);
  if (!message) {
    message = el('p', {className: 'field-error', attrs: {id: `${input.id}-error`, role: 'alert'}});
    messageAnchor(input).insertAdjacentElement('afterend', message);
  }
  message.textContent = sentence(text);
  input.setAttribute('aria-invalid', 'true');
  input.setAttribute('aria-describedby', message.id);
}

export function clearFieldError(input) {
  if (!input) return;
  messageElement(input)?.remove();
  input.removeAttribute('aria-invalid');
  if (input.getAttribute('aria-describedby') === `${input.id}-error`)
    input.removeAttribute('aria-describedby');
}

export function fieldHasError(input) {
  return !!input && input.getAttribute('aria-invalid') === 'true';
}

// Checks each [input, key, value] against its rule; the first refused one is shown at its field
// and focused. Whether all passed.
export function checkFields(entries) {
  for (const [input] of entries) clearFieldError(input);
  for (const [input, key, value] of entries) {
    const problem = settingProblem(key, value);
    if (problem) {
      showFieldError(input, problem);
      input.focus();
      return false;
    }
  }
  return true;
}

// A failed save: the program's text at the field whose rule it is; false when it is no
// rule's text of these fields (the caller shows it as any other failure).
export function showSaveError(err, fields) {
  const key = settingOfError(err, fields.map(([, k]) => k));
  const entry = fields.find(([, k]) => k === key);
  if (!entry) return false;
  showFieldError(entry[0], errorText(err));
  entry[0].focus();
  return true;
}
