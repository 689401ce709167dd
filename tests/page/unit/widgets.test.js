// The table engine's width arithmetic and the widgets' texts.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {loadPage} = require('./load-page.js');

const page = loadPage();

const keysOf = (layout) => page.TABLE_LAYOUTS[layout].columns.map(([key]) => key);
const sum = (widths) => widths.reduce((a, b) => a + b, 0);

describe('saved widths read from the settings', () => {
  const cases = [
    {
      name: 'an old SHA-1 width of a search or shared layout reads as today\'s',
      raw: {
        'search-video': {sha1: 205}, 'search-all': {sha1: 160}, 'search-audio': {sha1: 185},
        shared: {sha1: 220, name: 300},
      },
      widths: {
        'search-video': {sha1: 126}, 'search-all': {sha1: 126}, 'search-audio': {sha1: 126},
        shared: {sha1: 126, name: 300},
      },
    },
    {
      name: 'widths outside 48..1000 are clamped and fractions rounded',
      raw: {network: {address: 2000, role: 20, client: 150.6}},
      widths: {network: {address: 1000, role: 48, client: 151}},
    },
    {
      name: 'unknown layouts and columns are dropped, and so is the search action column',
      raw: {network: {address: 200, bogus: 100}, nowhere: {name: 100}, 'search-all': {action: 200, name: 400}},
      widths: {network: {address: 200}, 'search-all': {name: 400}},
    },
    {
      name: 'missing and non-numeric values are dropped, and a layout left empty with them',
      raw: {network: {address: 'wide', role: null, client: true, ping: ''}, shared: {name: '250'}},
      widths: {shared: {name: 250}},
    },
    {
      name: 'the search monitor\'s widths are kept although no table uses them',
      raw: {monitor: {query: 300, via: 10}},
      widths: {monitor: {query: 300, via: 48}},
    },
    {
      name: 'an old-design width is only replaced in the SHA-1 column of its layouts',
      raw: {network: {address: 205}, shared: {name: 160, sha1: 205}},
      widths: {network: {address: 205}, shared: {name: 160, sha1: 205}},
    },
    {name: 'nothing saved', raw: undefined, widths: {}},
    {name: 'not a record', raw: [1, 2], widths: {}},
  ];
  for (const {name, raw, widths} of cases) {
    test(name, () => assert.deepEqual(page.normalizeTableColumnWidths(raw), widths));
  }
});

describe('widths for display', () => {
  test('saved widths win over the defaults and stay within the column minimum and 1000', () => {
    const keys = keysOf('network');
    const widths = page.currentTableWidths('network', keys, {network: {address: 60, client: 300, routing: 4000}});
    assert.deepEqual(widths, [120, 82, 300, 130, 72, 110, 1000, 98]);
  });

  test('a fixed column keeps its width whatever is saved', () => {
    const keys = keysOf('search-all');
    const widths = page.currentTableWidths('search-all', keys, {'search-all': {action: 300}});
    assert.equal(widths[keys.indexOf('action')], 108);
  });
});

describe('fitting a table to its container', () => {
  const keys = keysOf('search-all');
  const defaults = page.currentTableWidths('search-all', keys, {});

  test('spare width goes to the flexible column alone', () => {
    const fitted = page.fitColumnWidths('search-all', keys, defaults, 1200);
    assert.equal(sum(fitted), 1200);
    assert.equal(fitted[0], 360 + (1200 - sum(defaults)));
    assert.deepEqual(fitted.slice(1), defaults.slice(1));
  });

  test('a narrow container takes from the flexible column first, then the others in order', () => {
    // Defaults total 916; the flexible name column can give 220.
    assert.deepEqual(page.fitColumnWidths('search-all', keys, defaults, 800), [244, 72, 96, 90, 126, 64, 108]);
    assert.deepEqual(page.fitColumnWidths('search-all', keys, defaults, 690), [140, 66, 96, 90, 126, 64, 108]);
  });

  test('what cannot be taken stays, and the fixed column never gives', () => {
    const fitted = page.fitColumnWidths('search-all', keys, defaults, 300);
    assert.deepEqual(fitted, [140, 58, 84, 90, 126, 56, 108]);
    assert.ok(sum(fitted) > 300);
  });

  test('a container without width leaves the widths as they are', () => {
    assert.deepEqual(page.fitColumnWidths('search-all', keys, defaults, 0), defaults);
  });

  test('the network layout grows its routing column', () => {
    const networkKeys = keysOf('network');
    const fitted = page.fitColumnWidths('network', networkKeys, page.currentTableWidths('network', networkKeys, {}), 1500);
    assert.equal(fitted[networkKeys.indexOf('routing')], 270 + 1500 - 1127);
  });
});

describe('resize handles', () => {
  const cases = [
    // The last column and the column left of the fixed action column have none.
    ['search-all', ['name', 'type', 'size', 'sources', 'sha1']],
    ['search-video', ['name', 'resolution', 'bitrate', 'duration', 'type', 'size', 'sources', 'sha1']],
    ['shared', ['name', 'type', 'size', 'metadata', 'search_hits', 'uploads']],
    ['network', ['address', 'role', 'client', 'status', 'ping', 'connected', 'routing']],
  ];
  for (const [layout, handles] of cases) {
    test(layout, () => {
      const keys = keysOf(layout);
      assert.deepEqual(page.resizableColumnIndexes(layout, keys).map((i) => keys[i]), handles);
    });
  }
});

describe('dragging a divider', () => {
  const name = {start: 360, min: 140, max: 1000};
  const type = {start: 72, min: 58, max: 1000};
  const cases = [
    {name: 'moves width between the two columns', offset: -30, widths: {column: 330, neighbour: 102}},
    {name: 'stops at the neighbour\'s minimum', offset: 100, widths: {column: 374, neighbour: 58}},
    {name: 'stops at the column\'s minimum', offset: -500, widths: {column: 140, neighbour: 292}},
  ];
  for (const {name: caseName, offset, widths} of cases) {
    test(caseName, () => {
      const next = page.columnDragWidths(name, type, offset);
      assert.deepEqual(next, widths);
      assert.equal(next.column + next.neighbour, name.start + type.start, 'the total stays');
    });
  }

  test('a flexible column wider than 1000 can shrink and grow back within what it showed', () => {
    // Its maximum is the container's width (1480 here), above both 1000 and its start width.
    const wide = {start: 1400, min: 140, max: 1480};
    const next = {start: 72, min: 58, max: 1000};
    assert.deepEqual(page.columnDragWidths(wide, next, -300), {column: 1100, neighbour: 372});
    assert.deepEqual(page.columnDragWidths(wide, next, 200), {column: 1414, neighbour: 58});
    assert.deepEqual(page.columnDragRange(wide, next), {low: -928, high: 14});
  });
});

describe('client labels', () => {
  const cases = [
    ['Marlix', 'marlix-Bob', false, 'Marlix (Bob)', 'Marlix (Bob)', true],
    ['MARLIX', 'Marlix-', false, 'Marlix', 'Marlix', true],
    ['marlix', '', true, 'Marlix · Partial',
      'Marlix\nPFSP partial source; Marlix requests only advertised available ranges.', true],
    ['LimeWire/5.5', 'alice', false, 'alice · LimeWire/5.5', 'alice · LimeWire/5.5', false],
    ['  ', '', false, 'Unknown', 'Unknown', false],
    [undefined, undefined, false, 'Unknown', 'Unknown', false],
    ['Shareaza', '<img src=x onerror=alert(1)>', false,
      '<img src=x onerror=alert(1)> · Shareaza', '<img src=x onerror=alert(1)> · Shareaza', false],
  ];
  for (const [client, nickname, partial, text, title, marlix] of cases) {
    test(`${JSON.stringify(client)} / ${JSON.stringify(nickname)}${partial ? ' (partial)' : ''}`, () => {
      assert.deepEqual(page.sourceClientLabel(client, nickname, partial), {text, title, marlix});
    });
  }
});

describe('the priority menu position', () => {
  const viewport = {width: 1000, height: 700};
  const menu = {width: 120, height: 100};
  const cases = [
    {name: 'under the button, right-aligned', button: {left: 500, right: 580, top: 200, bottom: 230}, at: {left: 460, top: 234}},
    {name: 'kept 8 px from the left edge', button: {left: 0, right: 60, top: 200, bottom: 230}, at: {left: 8, top: 234}},
    {name: 'kept 8 px from the right edge', button: {left: 960, right: 1100, top: 200, bottom: 230}, at: {left: 872, top: 234}},
    {name: 'above the button near the bottom', button: {left: 500, right: 580, top: 600, bottom: 630}, at: {left: 460, top: 496}},
    {name: 'never above the top', button: {left: 500, right: 580, top: 50, bottom: 640}, at: {left: 460, top: 8}},
  ];
  for (const {name, button, at} of cases) {
    test(name, () => assert.deepEqual(page.priorityMenuPosition(button, menu, viewport), at));
  }
});
