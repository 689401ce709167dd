// The appearance theme in chromium: on the very first paint, from the saved setting, and
// following the system's light or dark preference.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {browserSession, screenshot} = require('./harness.js');

const onPage = browserSession();

const DARK_BACKGROUND = 'rgb(10, 15, 24)';
const LIGHT_BACKGROUND = 'rgb(244, 247, 251)';

// Puts a value under the theme key before any script of the page runs (null removes it).
function storeTheme(page, value) {
  return page.addInitScript((stored) => {
    if (stored === null) window.localStorage.removeItem('marlix-appearance-theme');
    else window.localStorage.setItem('marlix-appearance-theme', stored);
  }, value);
}

function themeOf(page) {
  return page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    preference: document.documentElement.dataset.themePreference,
    background: getComputedStyle(document.body).backgroundColor,
    stored: window.localStorage.getItem('marlix-appearance-theme'),
  }));
}

// Holds the page script back until the answered function is called, so that what the head
// script did can be seen alone.
async function holdPageScript(page) {
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/main.js', async (route) => {
    await held;
    await route.continue().catch(() => {
      // The page was closed while the script was held back.
    });
  });
  return release;
}

async function waitForFirstPoll(page) {
  await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
}

test('the stored theme is on the first paint, before the page script has run', async () => {
  let release = () => {};
  await onPage({
    load: false,
    settings: {appearance_theme: 'light'},
    beforeLoad: async (page) => {
      await storeTheme(page, 'light');
      release = await holdPageScript(page);
    },
  }, async (run) => {
    const {page} = run;
    await page.goto(run.server.url, {waitUntil: 'commit'});
    await page.waitForFunction(() =>
      performance.getEntriesByType('paint').some((entry) => entry.name === 'first-paint'));
    assert.equal(await page.evaluate(() => typeof marlixPage), 'undefined', 'the page script is still held back');
    const first = await themeOf(page);
    assert.equal(first.theme, 'light');
    assert.equal(first.preference, 'light');
    assert.equal(first.background, LIGHT_BACKGROUND);
    await screenshot(page, 'theme-light-first-paint');

    release();
    await waitForFirstPoll(page);
    assert.equal((await themeOf(page)).theme, 'light');
    await screenshot(page, 'theme-light');
    run.assertNoProblems();
  });
});

describe('the head script reads the stored preference', () => {
  // stored value, system scheme, effective theme, preference
  const cases = [
    [null, 'dark', 'dark', 'dark'],
    [null, 'light', 'dark', 'dark'],
    ['dark', 'light', 'dark', 'dark'],
    ['light', 'dark', 'light', 'light'],
    ['system', 'light', 'light', 'system'],
    ['system', 'dark', 'dark', 'system'],
    // Only the exact words are known before the page script runs.
    ['Light', 'light', 'dark', 'dark'],
    ['sepia', 'light', 'dark', 'dark'],
  ];
  for (const [stored, scheme, theme, preference] of cases) {
    test(`${JSON.stringify(stored)} with a ${scheme} system shows ${theme}`, async () => {
      await onPage({
        colorScheme: scheme,
        beforeLoad: async (page) => {
          await storeTheme(page, stored);
          // Only the head script: the page script would apply the saved setting.
          await page.route('**/main.js', (route) => route.fulfill({contentType: 'text/javascript', body: ''}));
        },
      }, async (run) => {
        const shown = await themeOf(run.page);
        assert.equal(shown.theme, theme);
        assert.equal(shown.preference, preference);
        assert.equal(shown.background, theme === 'light' ? LIGHT_BACKGROUND : DARK_BACKGROUND);
      });
    });
  }
});

test('an unknown stored value shows dark until the first poll applies the saved setting', async () => {
  let release = () => {};
  await onPage({
    load: false,
    settings: {appearance_theme: 'light'},
    beforeLoad: async (page) => {
      await storeTheme(page, 'Light');
      release = await holdPageScript(page);
    },
  }, async (run) => {
    const {page} = run;
    await page.goto(run.server.url, {waitUntil: 'commit'});
    await page.waitForSelector('.sidebar', {state: 'attached'});
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    release();
    await waitForFirstPoll(page);
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    const shown = await themeOf(page);
    assert.equal(shown.preference, 'light');
    assert.equal(shown.stored, 'light', 'the saved setting is stored for the next start');
    assert.equal(await page.evaluate(() => marlixPage.theme.appearanceTheme()), 'light');
  });
});

test('a changed setting is applied on the next poll', async () => {
  await onPage({}, async (run) => {
    const {page, backend} = run;
    await waitForFirstPoll(page);
    assert.equal((await themeOf(page)).theme, 'dark');
    backend.SetAppearanceTheme('light');
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    assert.equal((await themeOf(page)).stored, 'light');
  });
});

test('following the system changes the page at once and stores nothing', async () => {
  await onPage({
    colorScheme: 'dark',
    settings: {appearance_theme: 'system'},
    beforeLoad: (page) => storeTheme(page, 'system'),
  }, async (run) => {
    const {page} = run;
    await waitForFirstPoll(page);
    assert.equal((await themeOf(page)).theme, 'dark');
    await page.emulateMedia({colorScheme: 'light'});
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    let shown = await themeOf(page);
    assert.equal(shown.preference, 'system');
    assert.equal(shown.stored, 'system');
    assert.equal(shown.background, LIGHT_BACKGROUND);
    await page.emulateMedia({colorScheme: 'dark'});
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    shown = await themeOf(page);
    assert.equal(shown.stored, 'system');
    run.assertNoProblems();
  });
});
