// The appearance theme: dark, light, or the system's choice. The head script of index.html
// sets it before the first paint from local storage; the page follows the saved setting from
// then on and keeps local storage in step for the next start.

import {byId, writeStorage} from './dom.js';
import {hasKey} from './util.js';

export const THEME_STORAGE_KEY = 'marlix-appearance-theme';

export function normalizedAppearanceTheme(value) {
  const theme = String(value ?? '').trim().toLowerCase();
  return theme === 'system' || theme === 'light' ? theme : 'dark';
}

export function effectiveAppearanceTheme(preference, systemPrefersLight) {
  if (preference === 'system') return systemPrefersLight ? 'light' : 'dark';
  return preference === 'light' ? 'light' : 'dark';
}

// The preference the head script found in local storage, so the page starts where the first
// paint already was.
function initialThemePreference() {
  if (typeof document === 'undefined') return 'dark';
  return normalizedAppearanceTheme(document.documentElement.dataset.themePreference);
}

let preference = initialThemePreference();
// While the Settings view saves a choice, the polls' settings do not move the theme.
let saving = false;

export function appearanceTheme() {
  return preference;
}

export function holdAppearanceTheme(held) {
  saving = held;
}

function systemPrefersLight() {
  return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches);
}

export function applyAppearanceTheme(value, store = true) {
  preference = normalizedAppearanceTheme(value);
  const root = document.documentElement;
  root.dataset.theme = effectiveAppearanceTheme(preference, systemPrefersLight());
  root.dataset.themePreference = preference;
  syncAppearanceThemeSelector();
  if (store) writeStorage(THEME_STORAGE_KEY, preference);
}

function syncAppearanceThemeSelector() {
  const selector = byId('appearance-theme');
  if (selector && selector.value !== preference) selector.value = preference;
}

export function followSystemColorScheme() {
  if (!window.matchMedia) return;
  const query = window.matchMedia('(prefers-color-scheme: light)');
  query.addEventListener('change', () => {
    if (preference === 'system') applyAppearanceTheme('system', false);
  });
}

// The theme of a merged status's settings, unless a save of the Settings view is under way.
export function followThemeSetting(settings) {
  if (saving || !hasKey(settings, 'appearance_theme')) return;
  const saved = normalizedAppearanceTheme(settings.appearance_theme || 'dark');
  if (saved !== preference) applyAppearanceTheme(saved, true);
  else syncAppearanceThemeSelector();
}
