// The Network view, the Stats view and the Diagnostics tab in chromium against the scripted
// bridge: peer rows and their actions, the target and role settings, the stats ticking while
// shown, and the diagnostics thresholds and monitor controls.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {peer} = require('../fixtures.js');
const {browserSession, nextPoll, openView, pauseClock, pollIdle, tick, until, waitForToast} = require('./harness.js');

const onPage = browserSession();

function peerCells(page, column) {
  return page.evaluate((index) => [...document.querySelectorAll('#peers-table tbody tr')]
    .map((row) => row.cells[index]?.textContent), column);
}

// The message beside a field, and the field marked invalid.
async function fieldError(page, id, text) {
  await page.locator(`#${id}-error`).waitFor();
  assert.equal(await page.textContent(`#${id}-error`), text);
  assert.equal(await page.getAttribute(`#${id}`, 'aria-invalid'), 'true');
}

describe('network overview', () => {
  test('peer rows sort and disconnect; the target, role settings and manual peers are saved', async () => {
    await onPage({}, async (run) => {
      const {page, backend} = run;
      backend.status.network.peers = [
        peer('203.0.113.5:6346', {rtt_millis: 120, connected_seconds: 30}),
        peer('[2001:db8::1]:6346', {address_family: 'ipv6', rtt_millis: 0, connected_seconds: 400}),
        peer('198.51.100.8:6346', {rtt_millis: 40, connected_seconds: 90, hostname: 'up.example', client: '<img src=x>'}),
      ];
      backend.status.ultrapeer.leaves = [{
        address: '192.0.2.9:5000', client: 'Shareaza', vendor: 'RAZA', connected_seconds: 5, qrp_ready: true,
        qrp_table_size: 65536, qrp_fill_percent: 3.21, qrp_pass_percent: 80, hops_flow: 255, query_tx: 4,
        query_filtered: 2, dense_qrp_filtered: 1, rtt_millis: 0, role: 'Leaf', direction: 'in', address_family: 'ipv4',
      }];
      backend.status.network.last_bootstrap_error = 'all host caches failed';
      await openView(page, backend, 'network');
      await page.waitForFunction(() => document.querySelectorAll('#peers-table tbody tr').length === 4);
      assert.deepEqual(await peerCells(page, 0), ['2001:db8::1', '198.51.100.8', '203.0.113.5', '192.0.2.9'],
        'connected for, longest first');
      assert.equal(await page.getAttribute('#peers-table tbody tr >> nth=1 >> td >> nth=0', 'title'),
        '198.51.100.8:6346\nHost: up.example');
      assert.equal(await page.textContent('#peers-table tbody tr >> nth=1 >> td >> nth=2'), '<img src=x>');
      assert.match(await page.textContent('#peers-table tbody tr >> nth=3'), /Leaf.*QRP ready.*\[IN\] \[IPv4\] · QRP 3\.2% · pass 80% · flow open/);
      assert.equal(await page.isVisible('#bootstrap-error'), true);

      await page.click('#peers-table th button[data-sort-key="ping"]');
      assert.deepEqual(await peerCells(page, 4), ['40 ms', '120 ms', '—', '—']);
      await page.click('#peers-table th button[data-sort-key="ping"]');
      assert.deepEqual(await peerCells(page, 4), ['120 ms', '40 ms', '—', '—'], 'unmeasured rows stay last');
      const headers = await page.evaluate(() => [...document.querySelectorAll('#peers-table thead th')]
        .map((cell) => cell.dataset.columnKey));
      assert.deepEqual(headers, ['address', 'role', 'client', 'status', 'ping', 'connected', 'routing', 'action']);
      assert.ok(await page.locator('#peers-table .column-resize-handle').count() > 0, 'the rebuilt header is resizable');

      await page.locator('#peers-table tbody tr', {hasText: '203.0.113.5'}).locator('button', {hasText: 'Disconnect'}).click();
      await waitForToast(page, 'Ultrapeer disconnected: 203.0.113.5:6346');
      assert.deepEqual(backend.callsOf('DisconnectPeer')[0].args, ['Ultrapeer', '203.0.113.5:6346']);
      await nextPoll(page);
      await page.click('#peers-table th button[data-sort-key="address"]');
      await page.waitForFunction(() => document.querySelectorAll('#peers-table tbody tr').length === 3);

      // The target: 1 to 8 as a leaf, 32 to 40 as an ultrapeer. A choice not yet applied stays
      // through the polls that come while the focus is elsewhere (a press on Apply takes it).
      assert.equal(await page.textContent('#peer-target-label'), 'Ultrapeer target');
      assert.deepEqual(await page.locator('#peer-target-select option').allTextContents(), ['1', '2', '3', '4', '5', '6', '7', '8']);
      await page.selectOption('#peer-target-select', '5');
      await page.focus('#manual-peer-input');
      await nextPoll(page);
      assert.equal(await page.inputValue('#peer-target-select'), '5', 'the choice survives a poll');
      await page.click('#apply-peer-target');
      await waitForToast(page, 'Network peer target set to 5.');
      assert.equal(backend.readSettingsFile().peer_target, 5);
      backend.status.ultrapeer.enabled = true;
      backend.status.network.proven_peers = 1;
      await page.waitForFunction(() => document.getElementById('peer-target-label').textContent === 'Backbone Ultrapeer target');
      assert.equal(await page.locator('#peer-target-select option').first().textContent(), '32');
      assert.equal(await page.isHidden('#bootstrap-error'), true, 'the bootstrap error hides once a peer is proven');

      // Role settings: the port is checked before any call; an edit is not overwritten by polls.
      await page.selectOption('#peer-mode-select', 'leaf');
      for (const port of ['80', '70000']) {
        await page.fill('#listen-port-input', port);
        await page.click('#save-network-settings');
        await fieldError(page, 'listen-port-input', 'Listen port must be between 1024 and 65535.');
      }
      assert.deepEqual(backend.callsOf('SetNetworkRoleSettings'), []);
      await nextPoll(page);
      assert.equal(await page.inputValue('#listen-port-input'), '70000', 'the refused port stays to be fixed');
      assert.equal(await page.inputValue('#peer-mode-select'), 'leaf', 'the edit survives a poll');
      await page.fill('#listen-port-input', '6346');
      await page.check('#upnp-enabled');
      await page.click('#save-network-settings');
      await waitForToast(page, 'Peer mode applied live. IP connectivity, listening port and UPnP changes still require restart.');
      assert.deepEqual(backend.callsOf('SetNetworkRoleSettings')[0].args, ['leaf', 6346, true, 'dual']);
      const saved = backend.readSettingsFile();
      assert.deepEqual([saved.peer_mode, saved.listen_port, saved.upnp_enabled], ['leaf', 6346, true]);

      await page.click('#add-manual-peer');
      await waitForToast(page, 'Enter an Ultrapeer as IP/hostname:port.');
      await page.fill('#manual-peer-input', ' 198.51.100.9:6346 ');
      await page.click('#add-manual-peer');
      await waitForToast(page, 'Ultrapeer added: 198.51.100.9:6346');
      assert.equal(await page.inputValue('#manual-peer-input'), '');
      run.assertNoProblems();
    });
  });
});

describe('stats and diagnostics', () => {
  // On the paused clock the status poll comes once a second of it, and the stats view fetches
  // the activity on entry and then on the first poll 3 s or more after its last request.
  test('the stats tick every 3 s while shown and stop when the view is left', async () => {
    await onPage({beforeLoad: (page) => page.clock.install()}, async (run) => {
      const {page, backend} = run;
      await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
      const nowUnix = Math.floor(await pauseClock(page) / 1000);
      backend.activity.stats = {started_unix: nowUnix - 125, queries_observed: 7, messages_in: 1000};
      backend.activity.census = {status: 'running'};
      await pollIdle(page);
      await openView(page, backend, 'stats');
      await page.waitForFunction(() => document.getElementById('stats-queries').textContent === '7');
      const calls = () => backend.callsOf('GetNetworkActivity').length;
      const first = calls();
      assert.match(await page.textContent('#stats-uptime'), /^2m$/);
      assert.match(await page.textContent('#stats-census'), /Running….*—/);

      backend.activity.stats.queries_observed = 9;
      backend.activity.census = {status: 'complete', started_unix: nowUnix - 100, completed_unix: nowUnix - 50, nodes_observed: 321};
      await tick(page, 2);
      assert.equal(calls(), first, 'no request within 3 s of the last one');
      assert.equal(await page.textContent('#stats-queries'), '7', 'not within 3 s of the last request');
      await tick(page);
      assert.equal(calls(), first + 1, 'a request 3 s after the last one');
      assert.equal(await page.textContent('#stats-queries'), '9');
      assert.match(await page.textContent('#stats-census'), /Complete.*321/);
      assert.match(await page.textContent('#stats-census-note'), /^Reachable crawler horizon exhausted/);
      await tick(page, 2);
      assert.equal(calls(), first + 1);
      await tick(page);
      assert.equal(calls(), first + 2, 'and every 3 s after it');

      await openView(page, backend, 'search');
      const left = calls();
      await tick(page, 6);
      assert.equal(calls(), left, 'no activity requests outside the view');
      run.assertNoProblems();
    });
  });

  test('diagnostics: observed IPs between 60 % and 40 %, quarantine times, inbound events and the monitor', async () => {
    await onPage({
      settings: {expert_mode: true, search_monitor_enabled: true},
      beforeLoad: (page) => page.clock.install(),
    }, async (run) => {
      const {page, backend} = run;
      await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
      const nowMs = await pauseClock(page);
      const now = Math.floor(nowMs / 1000);
      backend.observedOrigins = [
        {ip: '203.0.113.10', riskPercent: 65, lastSeenUnix: now}, {ip: '203.0.113.11', riskPercent: 45, lastSeenUnix: now},
      ];
      backend.quarantines = [
        {ip: '203.0.113.20', strike: 2, banUntil: new Date(nowMs + 30000).toISOString(), reason: 'HIGH RATE',
          disconnectedStreams: 1, blockedAttempts: 1234},
        {ip: '203.0.113.21', strike: 1, banUntil: new Date(nowMs - 5000).toISOString(), reason: 'SUSTAINED BAD',
          disconnectedStreams: 0, blockedAttempts: 0},
      ];
      backend.status.ultrapeer.inbound_diagnostics = [
        {at_unix: now - 20, address: '198.51.100.1:5000', client: 'Old', role: 'leaf', outcome: 'accepted', reason: '', address_family: 'ipv4'},
        {at_unix: now - 10, address: '198.51.100.2:5000', client: '', role: 'ultrapeer', outcome: 'declined', reason: 'over capacity', address_family: ''},
      ];
      backend.activity.searches = Array.from({length: 500}, (_, i) => ({
        id: `q${i}`, query: i < 300 ? `match ${i} <b>` : `other ${i}`, first_seen_unix: now, last_seen_unix: now - i,
        peer: '203.0.113.4:6346', ttl: 3, hops: 1, seen: 2, distinct_peers: 1,
      }));
      await pollIdle(page);
      await openView(page, backend, 'network');
      await page.click('[data-network-tab="diagnostics"]');
      await until(() => backend.callsOf('SetActiveView').at(-1)?.args[0] === 'network-diagnostics', {message: 'diagnostics'});
      await page.waitForFunction(() => document.getElementById('observed-ip-count').textContent === '1');
      assert.deepEqual(await page.locator('#observed-ip-table tbody tr >> nth=0 >> td').allTextContents().then((cells) => cells.slice(0, 3)),
        ['203.0.113.10', '65%', 'Watch']);
      await page.waitForFunction(() => document.getElementById('quarantine-count').textContent === '2');
      assert.deepEqual(await page.locator('#quarantine-table tbody tr').evaluateAll((rows) =>
        rows.map((row) => [row.cells[1].textContent, row.cells[3].textContent, row.cells[4].textContent])),
      [['1m', '2×', (1234).toLocaleString()], ['Expired', '1×', '0']]);
      assert.deepEqual(await page.locator('#inbound-table tbody tr').evaluateAll((rows) => rows.map((row) => row.cells[1].textContent)),
        ['198.51.100.2:5000', '198.51.100.1:5000 · IPV4'], 'newest first');
      assert.equal(await page.textContent('#inbound-count'), '2 events');
      await page.waitForFunction(() => document.getElementById('monitor-count').textContent === 'Showing 25 of 500 matches');
      await pollIdle(page);

      // The observed IP falls to 45 %: still shown; to 35 %: gone; a new one at 45 % is not shown.
      // The list is fetched again 5 s after the last fetch.
      const fetches = () => backend.callsOf('ListObservedDirectOriginIPs').length;
      const refresh = async () => {
        const before = fetches();
        await tick(page, 5);
        assert.ok(fetches() > before, 'observed IPs fetched again');
      };
      backend.observedOrigins = [{ip: '203.0.113.10', riskPercent: 45, lastSeenUnix: now}];
      await refresh();
      assert.equal(await page.textContent('#observed-ip-count'), '1');
      backend.observedOrigins = [{ip: '203.0.113.10', riskPercent: 35, lastSeenUnix: now}, {ip: '203.0.113.12', riskPercent: 45}];
      await refresh();
      assert.equal(await page.textContent('#observed-ip-count'), '0');
      assert.equal(await page.textContent('#observed-ip-table tbody'), 'No observed IPs above the watch threshold.');

      // The monitor: a filter matching 300 of 500 entries with 25 rows, then 50 rows kept in storage.
      assert.equal(await page.textContent('#monitor-count'), 'Showing 25 of 500 matches');
      await page.fill('#monitor-filter', 'MATCH');
      await page.waitForFunction(() => document.getElementById('monitor-count').textContent === 'Showing 25 of 300 matches');
      assert.equal(await page.locator('#monitor-table tbody tr').count(), 25);
      assert.equal(await page.textContent('#monitor-table tbody tr >> nth=0 >> td >> nth=1'), 'match 0 <b>');
      await page.selectOption('#monitor-limit', '50');
      assert.equal(await page.locator('#monitor-table tbody tr').count(), 50);
      assert.equal(await page.evaluate(() => localStorage.getItem('marlix-diagnostics-monitor-limit')), '50');

      // Paused, the monitor keeps its rows while the activity is still fetched every 3 s.
      await page.click('#monitor-pause');
      assert.equal(await page.textContent('#monitor-state'), 'Paused');
      backend.activity.searches = [{id: 'new', query: 'match fresh', last_seen_unix: now, peer: 'p', ttl: 1, hops: 0, seen: 1, distinct_peers: 1}];
      const activity = backend.callsOf('GetNetworkActivity').length;
      await tick(page, 3);
      assert.ok(backend.callsOf('GetNetworkActivity').length > activity, 'activity polled while paused');
      assert.equal(await page.textContent('#monitor-count'), 'Showing 50 of 300 matches', 'paused: unchanged');
      await page.click('#monitor-pause');
      await page.waitForFunction(() => document.getElementById('monitor-count').textContent === '1 of 1 search');
      await page.click('#monitor-clear');
      await waitForToast(page, 'Search Monitor cleared. Session counters were kept.');
      assert.equal(await page.textContent('#monitor-table tbody'), 'No monitored searches match this filter.');

      // The page loads again on a running clock.
      await page.clock.resume();
      await page.reload();
      await openView(page, backend, 'network');
      await page.click('[data-network-tab="diagnostics"]');
      await page.waitForFunction(() => document.getElementById('monitor-limit').value === '50');
      run.assertNoProblems();
    });
  });
});
