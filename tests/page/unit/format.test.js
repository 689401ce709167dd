// The page's formatting operations, file types and theme names, loaded without a DOM.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {loadPage} = require('./load-page.js');

const page = loadPage();

function table(fn, cases) {
  for (const [input, expected] of cases) {
    test(`${fn.name}(${JSON.stringify(input)}) is ${JSON.stringify(expected)}`, () => {
      assert.equal(fn(input), expected);
    });
  }
}

describe('formatBytes', () => {
  table(page.formatBytes, [
    [0, '0 B'],
    [-5, '0 B'],
    [undefined, '0 B'],
    [null, '0 B'],
    ['', '0 B'],
    ['many', '0 B'],
    [NaN, '0 B'],
    [Infinity, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.00 KiB'],
    [1536, '1.50 KiB'],
    [10 * 1024, '10.0 KiB'],
    [150 * 1024, '150 KiB'],
    [1048576, '1.00 MiB'],
    [10 * 1048576, '10.0 MiB'],
    [1024 ** 3, '1.00 GiB'],
    [1024 ** 4, '1.00 TiB'],
    // TiB is the largest unit: larger amounts stay in it.
    [2048 * 1024 ** 4, '2048 TiB'],
    ['2048', '2.00 KiB'],
  ]);
});

describe('formatSpeed', () => {
  table(page.formatSpeed, [
    [0, '0 B/s'],
    [-1, '0 B/s'],
    ['fast', '0 B/s'],
    [512, '512 B/s'],
    [65536, '64.0 KiB/s'],
  ]);
});

describe('counts with their nouns', () => {
  // [count, noun, plural noun or undefined, text]
  const cases = [
    [0, 'file', undefined, '0 files'],
    [1, 'file', undefined, '1 file'],
    ['1', 'result', undefined, '1 result'],
    [2, 'result', undefined, '2 results'],
    // A fraction is counted whole, as every count of the page is.
    [1.7, 'seed', undefined, '1 seed'],
    [1234, 'Gnutella client', undefined, `${(1234).toLocaleString()} Gnutella clients`],
    [1, 'match', 'matches', '1 match'],
    [3, 'match', 'matches', '3 matches'],
    [undefined, 'file', undefined, '0 files'],
    [-4, 'file', undefined, '0 files'],
  ];
  for (const [count, noun, pluralNoun, want] of cases) {
    test(`${JSON.stringify(count)} ${noun} reads "${want}"`, () => {
      assert.equal(page.countOf(count, noun, pluralNoun), want);
    });
  }
  test('plural() of the plain helpers agrees on one and many', () => {
    assert.deepEqual([0, 1, 2].map((n) => page.plural(n, 'search', 'searches')), ['0 searches', '1 search', '2 searches']);
  });
});

describe('formatUptime', () => {
  table(page.formatUptime, [
    [undefined, '0s'],
    [-30, '0s'],
    [0, '0s'],
    [42, '42s'],
    [59.9, '59s'],
    [60, '1m'],
    [7 * 60 + 59, '7m'],
    [3600, '1h 0m'],
    [3 * 3600 + 7 * 60 + 30, '3h 7m'],
    [50 * 3600, '50h 0m'],
  ]);
});

describe('formatInteger', () => {
  // Grouping follows the display language; compare against the runtime's own grouping.
  table(page.formatInteger, [
    ['x', '0'],
    [undefined, '0'],
    [null, '0'],
    [-4, '0'],
    [0, '0'],
    [7.9, '7'],
    [1234567, (1234567).toLocaleString()],
    ['2500', (2500).toLocaleString()],
  ]);
});

describe('formatPeerDuration', () => {
  table(page.formatPeerDuration, [
    [0, '0s'],
    [-3, '0s'],
    [9, '9s'],
    [9.8, '9s'],
    [12 * 60 + 9, '12m 9s'],
    [5 * 3600 + 12 * 60 + 9, '5h 12m'],
    [2 * 86400 + 5 * 3600 + 59, '2d 5h'],
  ]);
});

describe('formatTimeLeft', () => {
  // The core answers whole seconds, or null when the time left is unknown.
  table(page.formatTimeLeft, [
    [null, '—'],
    [undefined, '—'],
    ['', '—'],
    [-1, '—'],
    [NaN, '—'],
    [Infinity, '—'],
    ['soon', '—'],
    [true, '—'],
    [0, '0s'],
    [1, '1s'],
    [0.2, '1s'],
    [59, '59s'],
    [60, '1m 0s'],
    [164, '2m 44s'],
    [3600, '1h 0m'],
    [2 * 3600 + 5 * 60 + 59, '2h 5m'],
    [86400, '1d 0h'],
    [400 * 86400 + 3 * 3600, '400d 3h'],
    ['90', '1m 30s'],
  ]);
});

describe('formatPercent', () => {
  table(page.formatPercent, [
    [0, '0.0%'],
    [undefined, '0.0%'],
    [null, '0.0%'],
    [NaN, '0.0%'],
    ['half', '0.0%'],
    [-3, '0.0%'],
    // 10 KiB of a 1.61 MiB file: below the first piece, and not rounded to it.
    [10240 * 100 / 1688207, '0.6%'],
    [0.04, '0.0%'],
    [57.3, '57.3%'],
    [99.96, '99.9%'],
    [100, '100.0%'],
    [250, '100.0%'],
  ]);
});

describe('shortHash', () => {
  table(page.shortHash, [
    [undefined, '—'],
    [null, '—'],
    ['', '—'],
    ['ABCDEF', 'ABCDEF'],
    ['ABCDEFGHIJKLMNOPQR', 'ABCDEFGHIJKLMNOPQR'],
    ['ABCDEFGHIJKLMNOPQRS', 'ABCDEFGH…MNOPQRS'],
    ['AAAAAAAABBBBBBBBBBBBBBBBCCCCCCC', 'AAAAAAAA…CCCCCCC'],
  ]);
});

describe('file names', () => {
  const cases = [
    // name, extension, type, label
    ['song.mp3', '.mp3', 'audio', 'MP3'],
    ['  Live Set.MP3  ', '.mp3', 'audio', 'MP3'],
    ['movie.final.MKV', '.mkv', 'video', 'MKV'],
    ['scan.TIFF', '.tiff', 'images', 'TIFF'],
    ['paper.pdf', '.pdf', 'documents', 'PDF'],
    ['backup.tar.gz', '.gz', 'archives', 'GZ'],
    ['setup.exe', '.exe', 'other', 'EXE'],
    ['README', '', 'other', '—'],
    ['trailing.', '', 'other', '—'],
    ['.bashrc', '.bashrc', 'other', 'BASHRC'],
    ['', '', 'other', '—'],
    [undefined, '', 'other', '—'],
  ];
  for (const [name, extension, type, label] of cases) {
    test(`${JSON.stringify(name)}: ${JSON.stringify(extension)}, ${type}, ${label}`, () => {
      assert.equal(page.extensionOf(name), extension);
      assert.equal(page.fileTypeOf(name), type);
      assert.equal(page.fileFormatLabel(name), label);
    });
  }

  test('every category extension is lower case with its dot and in one category only', () => {
    const seen = new Set();
    for (const extensions of Object.values(page.FILE_TYPES)) {
      for (const extension of extensions) {
        assert.match(extension, /^\.[a-z0-9]+$/);
        assert.ok(!seen.has(extension), extension);
        seen.add(extension);
      }
    }
  });
});

describe('theme names', () => {
  table(page.normalizedAppearanceTheme, [
    ['dark', 'dark'],
    ['light', 'light'],
    ['system', 'system'],
    [' Light ', 'light'],
    ['SYSTEM', 'system'],
    ['sepia', 'dark'],
    ['', 'dark'],
    [undefined, 'dark'],
  ]);

  test('the effective theme follows the system only for the system preference', () => {
    const cases = [
      ['dark', true, 'dark'], ['dark', false, 'dark'],
      ['light', true, 'light'], ['light', false, 'light'],
      ['system', true, 'light'], ['system', false, 'dark'],
    ];
    for (const [preference, systemLight, effective] of cases) {
      assert.equal(page.effectiveAppearanceTheme(preference, systemLight), effective, `${preference}/${systemLight}`);
    }
  });
});

describe('transfer priorities', () => {
  table(page.normalizedPriority, [
    ['low', 'low'],
    ['HIGH', 'high'],
    [' normal ', 'normal'],
    ['urgent', 'normal'],
    [undefined, 'normal'],
  ]);
});

describe('diagnostics row limits', () => {
  table(page.normalizedDiagnosticsVisibleLimit, [
    ['25', 25], ['50', 50], ['75', 75], ['100', 100], [100, 100],
    ['60', 25], ['abc', 25], [null, 25], ['100 rows', 100], ['-50', 25],
  ]);
});

test('the speed-limit slider has 34 positions, limited ones rising from 10 KiB/s, Unlimited last', () => {
  const steps = page.SPEED_LIMIT_STEPS_KIB;
  assert.equal(steps.length, 34);
  assert.equal(steps[0], 10);
  assert.equal(steps[32], 1048576);
  assert.equal(steps[33], 0);
  for (let i = 1; i < 33; i++) assert.ok(steps[i] > steps[i - 1], `step ${i}`);
});
