// The table engine and the page widgets in chromium: fitted and resized columns saved in the
// GUI settings, the priority menu, client labels, copying and pasting.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const page = require('../unit/load-page.js').loadPage();
const {ScriptedBackend} = require('../backend.js');
const {browserSession, nextPoll, openView, screenshot, until} = require('./harness.js');

const onPage = browserSession();

const NETWORK_KEYS = page.TABLE_LAYOUTS.network.columns.map(([key]) => key);

async function waitForStatus(p) {
  await p.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
}

// The rendered widths of the peer table's header cells, by column key.
function peerHeaderWidths(p) {
  return p.evaluate(() => Object.fromEntries([...document.querySelectorAll('#peers-table thead th')]
    .map((cell) => [cell.dataset.columnKey, Math.round(cell.getBoundingClientRect().width)])));
}

function peerWrapperWidth(p) {
  return p.evaluate(() => Math.floor(document.querySelector('#peers-table').parentElement.clientWidth));
}

// The widths the page must show for the layout's defaults in the current wrapper.
async function fittedDefaults(p) {
  const available = await peerWrapperWidth(p);
  const fitted = page.fitColumnWidths('network', NETWORK_KEYS,
    page.currentTableWidths('network', NETWORK_KEYS, {}), available);
  return Object.fromEntries(NETWORK_KEYS.map((key, i) => [key, fitted[i]]));
}

async function waitForPeerWidths(p, widths) {
  await p.waitForFunction((want) => {
    const cells = [...document.querySelectorAll('#peers-table thead th')];
    return cells.every((cell) => Math.round(cell.getBoundingClientRect().width) === want[cell.dataset.columnKey]);
  }, widths);
}

// Drags the divider at the right edge of a column by dx pixels.
async function dragDivider(p, column, dx) {
  const handle = p.locator(`#peers-table th[data-column-key="${column}"] .column-resize-handle`);
  // The peer table sits below the Network view's panels: bring it into the window first.
  await handle.scrollIntoViewIfNeeded();
  const box = await handle.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await p.mouse.move(x, y);
  await p.mouse.down();
  for (let step = 1; step <= 4; step++) await p.mouse.move(x + (dx * step) / 4, y);
  await p.mouse.up();
}

describe('resizable tables', () => {
  test('a table fills its container, and only the flexible column takes the spare width', async () => {
    for (const width of [1280, 1700]) {
      await onPage({viewport: {width, height: 820}}, async (run) => {
        await waitForStatus(run.page);
        await openView(run.page, run.backend, 'network');
        await waitForPeerWidths(run.page, await fittedDefaults(run.page));
        const shown = await peerHeaderWidths(run.page);
        const total = Object.values(shown).reduce((a, b) => a + b, 0);
        assert.equal(total, await peerWrapperWidth(run.page), `at ${width} px`);
        if (width === 1700) {
          assert.equal(shown.address, 190);
          assert.ok(shown.routing > 270);
        }
        const handles = await run.page.evaluate(() => [...document.querySelectorAll('#peers-table .column-resize-handle')]
          .map((handle) => handle.title));
        assert.deepEqual(handles, ['IP', 'Role', 'Client', 'Status', 'Ping', 'Connected for', 'Routing']
          .map((label) => `Drag to resize ${label}`), 'no handle on the last column');
        assert.match(await run.page.getAttribute('#peers-table th[data-column-key="action"]', 'class'), /sticky-column/);
        run.assertNoProblems();
      });
    }
  });

  test('a dragged divider is saved in the settings, kept across a reload and undone by the reset', async () => {
    await onPage({}, async (run) => {
      const {page: p, backend} = run;
      await waitForStatus(p);
      await openView(p, backend, 'network');
      const defaults = await fittedDefaults(p);
      await waitForPeerWidths(p, defaults);

      await dragDivider(p, 'address', -40);
      await until(() => backend.callsOf('SetTableColumnWidths').length === 1, {message: 'the width save'});
      const [layout, saved] = backend.callsOf('SetTableColumnWidths')[0].args;
      assert.equal(layout, 'network');
      const expected = {...defaults, address: defaults.address - 40, role: defaults.role + 40};
      assert.deepEqual(saved, expected, 'only the two columns at the divider changed');
      assert.deepEqual(backend.readSettingsFile().table_column_widths, {network: expected});
      await waitForPeerWidths(p, expected);
      await screenshot(p, 'table-dragged');

      await p.reload();
      await waitForStatus(p);
      await openView(p, backend, 'network');
      await waitForPeerWidths(p, expected);

      await openView(p, backend, 'settings');
      await p.click('#reset-column-widths');
      await p.waitForFunction(() => document.getElementById('toast').textContent ===
        'Table column widths reset to auto-fill defaults.');
      assert.equal(backend.callsOf('ResetTableColumnWidths').length, 1);
      assert.ok(!('table_column_widths' in backend.readSettingsFile()));
      await openView(p, backend, 'network');
      await waitForPeerWidths(p, defaults);

      await p.reload();
      await waitForStatus(p);
      await openView(p, backend, 'network');
      await nextPoll(p);
      await waitForPeerWidths(p, defaults);
      run.assertNoProblems();
    });
  });

  test('a drag cannot push a column below its minimum, and the neighbour gives no more than it has', async () => {
    await onPage({viewport: {width: 1700, height: 820}}, async (run) => {
      const {page: p, backend} = run;
      await waitForStatus(p);
      await openView(p, backend, 'network');
      await waitForPeerWidths(p, await fittedDefaults(p));
      const before = await peerHeaderWidths(p);
      await dragDivider(p, 'role', 300);
      await until(() => backend.callsOf('SetTableColumnWidths').length === 1, {message: 'the width save'});
      const saved = backend.callsOf('SetTableColumnWidths')[0].args[1];
      assert.equal(saved.client, 100, 'client stops at its minimum');
      assert.equal(saved.role, before.role + before.client - 100);
      assert.equal(saved.address, before.address);
    });
  });

  test('a failed save is reported, and the next poll brings the stored widths back', async () => {
    await onPage({}, async (run) => {
      const {page: p, backend} = run;
      await waitForStatus(p);
      await openView(p, backend, 'network');
      const defaults = await fittedDefaults(p);
      await waitForPeerWidths(p, defaults);
      backend.failWith('SetTableColumnWidths', 'write GUI settings: disk full');
      await dragDivider(p, 'client', 30);
      await p.waitForFunction(() => document.getElementById('toast').textContent ===
        'Could not save column widths: write GUI settings: disk full');
      await waitForPeerWidths(p, defaults);
      assert.deepEqual(await p.evaluate(() => marlixPage.table.savedTableWidths()), {});
    });
  });
});

describe('transfer priority', () => {
  async function withControl(run, priority = 'normal') {
    await waitForStatus(run.page);
    await run.page.evaluate((current) => {
      window.item = {content_id: 'AAAA:1', priority: current};
      const control = marlixPage.widgets.createTransferPriorityControl(current, 'download:AAAA:1',
        (chosen, button) => marlixPage.downloads.setDownloadPriority(window.item, chosen, button));
      control.id = 'priority-under-test';
      document.getElementById('view-search').prepend(control);
    }, priority);
    return run.page.locator('#priority-under-test button');
  }

  test('the menu lists the priorities, sends a new one and keeps the answer', async () => {
    await onPage({}, async (run) => {
      const {page: p, backend} = run;
      const button = await withControl(run);
      assert.equal(await button.textContent(), 'Normal ▾');
      assert.equal(await button.getAttribute('aria-label'), 'Transfer priority: Normal');
      await button.click();
      const items = p.locator('.priority-menu button');
      assert.deepEqual(await items.allTextContents(), ['Low', '✓ Normal', 'High']);
      assert.equal(await button.getAttribute('aria-expanded'), 'true');

      await button.click();
      assert.equal(await p.isHidden('.priority-menu'), true, 'a second click closes it');
      await button.click();
      await p.keyboard.press('Escape');
      assert.equal(await p.isHidden('.priority-menu'), true, 'Escape closes it');

      await button.click();
      await items.nth(1).click();
      assert.ok(!(await run.pageCalls()).includes('SetDownloadPriority'), 'the current priority sends nothing');

      const polls = backend.deltas.length;
      await button.click();
      await items.nth(2).click();
      await until(() => backend.callsOf('SetDownloadPriority').length === 1, {message: 'the change'});
      assert.deepEqual(backend.callsOf('SetDownloadPriority')[0].args, ['AAAA:1', 'high']);
      assert.equal((await run.pageCalls()).filter((method) => method === 'SetDownloadPriority').length, 1);
      await p.waitForFunction(() => window.item.priority === 'high');
      await until(() => backend.deltas.length > polls, {message: 'a poll after the change'});
      await p.waitForFunction(() => !document.querySelector('#priority-under-test button').disabled);
    });
  });

  test('a refused change keeps the old priority and shows why', async () => {
    await onPage({}, async (run) => {
      const {page: p, backend} = run;
      backend.failWith('SetDownloadPriority', 'download is not queued');
      const button = await withControl(run, 'low');
      await button.click();
      await p.locator('.priority-menu button').nth(2).click();
      await p.waitForFunction(() => document.getElementById('toast').textContent === 'download is not queued');
      assert.equal(await p.evaluate(() => window.item.priority), 'low');
      await p.waitForFunction(() => !document.querySelector('#priority-under-test button').disabled);
    });
  });
});

describe('client labels', () => {
  test('names from the network are shown as text, a Marlix peer with its logo', async () => {
    await onPage({}, async (run) => {
      await waitForStatus(run.page);
      const label = await run.page.evaluate(() => {
        const node = marlixPage.widgets.renderSourceClientLabel({client: 'Marlix', nickname: 'marlix-<b>Eve</b><img src=x>'}, true);
        document.getElementById('view-search').prepend(node);
        return {
          text: node.textContent,
          title: node.title,
          images: [...node.querySelectorAll('img')].map((img) => img.getAttribute('src')),
          bold: node.querySelectorAll('b').length,
        };
      });
      assert.equal(label.text, 'Marlix (<b>Eve</b><img src=x>) · Partial');
      assert.equal(label.title,
        'Marlix (<b>Eve</b><img src=x>)\nPFSP partial source; Marlix requests only advertised available ranges.');
      assert.deepEqual(label.images, ['marlix-logo.png']);
      assert.equal(label.bold, 0);
      run.assertNoProblems();
    });
  });
});

describe('clipboard', () => {
  test('copying goes through the bound clipboard', async () => {
    await onPage({}, async (run) => {
      await waitForStatus(run.page);
      assert.equal(await run.page.evaluate(() => marlixPage.clipboard.copyText('urn:sha1:AAAA')), true);
      assert.equal(run.backend.clipboard, 'urn:sha1:AAAA');
      assert.equal(await run.page.evaluate(() => marlixPage.clipboard.copyText('')), false);
    });
  });

  test('without a bound clipboard copying still works through the web view', async () => {
    const offered = ScriptedBackend.allOperations().filter((name) => name !== 'SetClipboardText');
    await onPage({offered}, async (run) => {
      const {page: p} = run;
      await p.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await waitForStatus(p);
      assert.equal(await p.evaluate(() => marlixPage.clipboard.copyText('magnet:?xt=urn:sha1:BBBB')), true);
      assert.equal(await p.evaluate(() => navigator.clipboard.readText()), 'magnet:?xt=urn:sha1:BBBB');
    });
  });

  test('the text menu cuts, copies, pastes and selects through the bound clipboard', async () => {
    await onPage({}, async (run) => {
      const {page: p, backend} = run;
      await waitForStatus(p);
      const input = p.locator('#search-input');
      const menu = p.locator('.context-menu');
      // Opens the menu over the input with the given selection (a real right-click would move
      // the caret to where it was pressed).
      const openMenu = async (start, end) => {
        await p.evaluate(([from, to]) => {
          const field = document.getElementById('search-input');
          field.focus();
          field.setSelectionRange(from, to);
          const box = field.getBoundingClientRect();
          field.dispatchEvent(new MouseEvent('contextmenu',
            {bubbles: true, cancelable: true, clientX: box.left + 20, clientY: box.top + 10}));
        }, [start, end]);
        await menu.waitFor({state: 'visible'});
      };
      const waitForValue = (value) => p.waitForFunction(
        (want) => document.getElementById('search-input').value === want, value);
      await input.fill('hello world');
      await p.evaluate(() => {
        window.inputs = 0;
        document.getElementById('search-input').addEventListener('input', () => window.inputs++);
      });

      await openMenu(6, 11);
      assert.deepEqual(await menu.locator('button').allTextContents(), ['Cut', 'Copy', 'Paste', 'Select all']);
      await screenshot(p, 'text-context-menu');
      await menu.locator('[data-action="cut"]').click();
      await until(() => backend.clipboard === 'world', {message: 'the cut text on the clipboard'});
      await waitForValue('hello ');
      assert.equal(await p.evaluate(() => document.activeElement.id), 'search-input');

      backend.clipboard = 'there';
      await openMenu(6, 6);
      assert.equal(await menu.locator('[data-action="copy"]').isDisabled(), true, 'nothing selected');
      assert.equal(await menu.locator('[data-action="cut"]').isDisabled(), true, 'nothing selected');
      await menu.locator('[data-action="paste"]').click();
      await waitForValue('hello there');
      assert.equal(await p.evaluate(() => window.inputs), 2, 'cut and paste announce their change');

      await openMenu(0, 0);
      await menu.locator('[data-action="select-all"]').click();
      assert.deepEqual(await p.evaluate(() => {
        const field = document.getElementById('search-input');
        return [field.selectionStart, field.selectionEnd];
      }), [0, 11]);
      await openMenu(0, 11);
      await menu.locator('[data-action="copy"]').click();
      await until(() => backend.clipboard === 'hello there', {message: 'the copied text'});

      await p.evaluate(() => {
        document.getElementById('search-input').readOnly = true;
      });
      await openMenu(0, 5);
      assert.equal(await menu.locator('[data-action="cut"]').isDisabled(), true, 'read-only');
      assert.equal(await menu.locator('[data-action="paste"]').isDisabled(), true, 'read-only');
      assert.equal(await menu.locator('[data-action="copy"]').isDisabled(), false);
      await p.mouse.click(900, 600);
      assert.equal(await menu.isHidden(), true, 'a press outside closes it');
      run.assertNoProblems();
    });
  });

  test('Ctrl+V pastes the bound clipboard, within the input\'s length limit', async () => {
    await onPage({}, async (run) => {
      const {page: p, backend} = run;
      await waitForStatus(p);
      const input = p.locator('#search-input');
      await input.fill('song ');
      backend.clipboard = 'urn:sha1:AAAA';
      await input.press('Control+V');
      await p.waitForFunction(() => document.getElementById('search-input').value === 'song urn:sha1:AAAA');

      backend.clipboard = 'x'.repeat(5000);
      await input.fill('');
      await input.press('Control+V');
      await p.waitForFunction(() => document.getElementById('search-input').value.length === 2048);

      backend.failWith('GetClipboardText', 'GUI clipboard context is unavailable');
      await input.press('Control+V');
      await p.waitForFunction(() => document.getElementById('toast').textContent ===
        'Paste failed: GUI clipboard context is unavailable');
    });
  });
});
