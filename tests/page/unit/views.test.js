// The pure parts of the downloads, uploads, shared, settings, network and diagnostics views,
// without a browser: speed limits, list order, piece maps, upload grouping, folder pages,
// peer texts and the diagnostics thresholds.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {loadPage} = require('./load-page.js');

const page = loadPage();

describe('speed limits', () => {
  test('limits read as KiB/s below 1024 and MiB/s with trimmed decimals above', () => {
    const cases = [
      [0, 'Unlimited'], [-4, 'Unlimited'], [10, '10 KiB/s'], [1000, '1000 KiB/s'], [1024, '1 MiB/s'],
      [1536, '1.5 MiB/s'], [7680, '7.5 MiB/s'], [1234, '1.205 MiB/s'], [15500, '15.14 MiB/s'],
      [150000, '146.5 MiB/s'], [1048576, '1024 MiB/s'],
    ];
    for (const [kib, text] of cases) assert.equal(page.speedLimitText(kib), text, String(kib));
  });

  test('the slider takes the nearest step on a logarithmic scale; unlimited is the last', () => {
    const steps = page.SPEED_LIMIT_STEPS_KIB;
    const cases = [[0, 0], [1000, 1024], [12, 10], [13, 15], [1, 10], [2000000, 1048576], [1536, 1536]];
    for (const [limit, step] of cases) assert.equal(steps[page.speedLimitPosition(limit)], step, String(limit));
    assert.equal(page.speedLimitPosition(0), 33);
  });

  test('a limit is 0 or a whole 10..1048576 KiB/s after rounding, by the program\'s rule, typed in KiB/s', () => {
    page.takeSettingRules(require('../setting-rules.json'));
    const valid = [[0, true], [0.4, true], [9.6, true], [9.4, false], [5, false], [1048576, true], [1048577, false],
      [NaN, false], ['10', false]];
    for (const direction of ['download', 'upload']) {
      for (const [value, expected] of valid) {
        assert.equal(page.speedLimitValid(value, direction), expected, `${direction} ${value}`);
      }
    }
    // The exact field is KiB/s whatever the size: 2048 stays 2048, and a number typed later is
    // KiB/s too, never MiB/s.
    const limits = [[0, '0'], [10, '10'], [1000, '1000'], [1536, '1536'], [2048, '2048'], [1048576, '1048576']];
    for (const [kib, shown] of limits) {
      assert.equal(page.speedLimitExactValue(kib), shown, String(kib));
      assert.equal(page.readSpeedLimitInput(shown), kib, shown);
    }
    assert.equal(page.readSpeedLimitInput(' 750 '), 750);
    assert.equal(page.readSpeedLimitInput('50'), 50);
    assert.ok(Number.isNaN(page.readSpeedLimitInput('fast')));
    assert.ok(Number.isNaN(page.readSpeedLimitInput('')));
  });

  test('a refused value is told with the rule\'s own text as a sentence', () => {
    page.takeSettingRules(require('../setting-rules.json'));
    const cases = [
      ['download_speed_limit_kib', 5, 'Download speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s.'],
      ['download_speed_limit_kib', 0, ''],
      ['search_batch_size', 50, 'Search batch size must be between 100 and 5000.'],
      ['listen_port', 70000, 'Listen port must be between 1024 and 65535.'],
      ['listen_port', NaN, 'Listen port must be between 1024 and 65535.'],
      ['max_concurrent_downloads', 0, ''],
      ['peer_target', 9, 'Leaf ultrapeer target must be between 1 and 8.'],
    ];
    for (const [key, value, text] of cases) assert.equal(page.settingProblem(key, value), text, `${key} ${value}`);
    assert.deepEqual(page.settingValues('peer_target'), [1, 2, 3, 4, 5, 6, 7, 8]);
    assert.deepEqual(page.settingValues('ultrapeer_target'), [32, 33, 34, 35, 36, 37, 38, 39, 40]);
  });
});

describe('the downloads list', () => {
  const item = (sha1, name, extra = {}) => ({
    content_id: `${sha1}:100`, name, position: 1, active: false, paused: false, size: 100, percent: 0, sources: 1,
    live_bps: 0, priority: 'normal', ...extra,
  });
  const wish = (sha1, name = '') => ({sha1, name, size: 0});
  const A = 'A'.repeat(32);
  const B = 'B'.repeat(32);
  const C = 'C'.repeat(32);

  test('a wish already downloading is shown once; hidden wishes are counted', () => {
    const items = [item(A, 'a.mp3')];
    const wanted = [wish(A.toLowerCase()), wish(B, 'b.flac'), wish(C)];
    const shown = page.downloadListRows(items, wanted, false);
    assert.deepEqual(shown.rows.map((row) => [row.kind, row.key]), [['wanted', B], ['wanted', C], ['item', `${A}:100`]]);
    const hidden = page.downloadListRows(items, wanted, true);
    assert.deepEqual(hidden.rows.map((row) => row.kind), ['item']);
    assert.equal(hidden.hidden, 2);
  });

  test('rows sort by the chosen key, ties by name then identity, the direction over the whole', () => {
    const rows = page.downloadListRows([
      item(A, 'file10.mp3', {active: true, live_bps: 5, percent: 40, priority: 'high'}),
      item(B, 'file2.mp3', {paused: true, percent: 40, priority: 'low'}),
    ], [wish(C, 'file1.mp3')], false).rows;
    const order = (key, direction) => page.sortDownloadRows(rows, key, direction).map((row) => row.record.name);
    assert.deepEqual(order('name', 'asc'), ['file1.mp3', 'file2.mp3', 'file10.mp3']);
    assert.deepEqual(order('progress', 'desc'), ['file10.mp3', 'file2.mp3', 'file1.mp3']);
    assert.deepEqual(order('priority', 'desc'), ['file10.mp3', 'file1.mp3', 'file2.mp3']);
    assert.deepEqual(order('status', 'asc'), ['file10.mp3', 'file1.mp3', 'file2.mp3']);
    assert.deepEqual(order('speed', 'asc'), ['file1.mp3', 'file2.mp3', 'file10.mp3']);
  });

  test('only a download that is receiving shows its time left; the others read unknown', () => {
    const cases = [
      [{active: true, seconds_left: 164}, '2m 44s'],
      [{active: true, seconds_left: null}, '—'],  // no speed or no size
      [{active: true}, '—'],
      [{active: true, paused: true, seconds_left: 164}, '—'],
      [{active: false, seconds_left: 164}, '—'],  // queued
      [null, '—'],
    ];
    for (const [record, text] of cases) {
      assert.equal(page.downloadTimeLeft(record && item(A, 'a.mp3', record)), text, JSON.stringify(record));
    }
  });

  test('the piece map has at most 240 blocks; a group is mixed or downloading when its pieces differ', () => {
    const pieces = (count, status = () => 'complete') => Array.from({length: count}, (_, i) => ({
      index: i, start: i * 10, end: i * 10 + 9, status: status(i), source_key: i % 2 ? 'k1' : 'k2',
    }));
    const thousand = page.pieceGroups(pieces(1000));
    assert.equal(thousand.length, 200);
    assert.deepEqual({...thousand[1], sourceKey: undefined}, {
      status: 'complete', sourceKey: undefined, firstIndex: 5, lastIndex: 9, start: 50, end: 99, pieces: 5,
    });
    assert.equal(thousand[1].sourceKey, '', 'two sources in the group');
    const odd = page.pieceGroups(pieces(241));
    assert.equal(odd.length, 121);
    assert.equal(odd.at(-1).pieces, 1);
    assert.equal(odd.at(-1).sourceKey, 'k2');
    assert.equal(page.pieceGroups(pieces(240)).length, 240);
    const mixed = page.pieceGroups(pieces(480, (i) => ['complete', 'missing', 'downloading', ''][i % 4]));
    assert.equal(mixed[0].status, 'partial');
    assert.equal(mixed[1].status, 'downloading');
    assert.equal(page.pieceGroups([{index: 0, start: 0, end: 1}])[0].status, 'missing');
    assert.deepEqual(page.pieceGroups(null), []);
  });
});

describe('uploads', () => {
  const session = (extra) => ({
    id: 1, name: 'Song.mp3', sha1: 'S'.repeat(32), size: 1000, peer: '203.0.113.1:6346', client: 'LimeWire',
    status: 'active', started_unix: 100, updated_unix: 200, completed_unix: 0, requests: 1, sent_bytes: 100,
    speed_bps: 10, completed_bytes: 0, ranges: [], current_ranges: [], ...extra,
  });

  test('byte ranges join where they touch or overlap; junk ranges are dropped', () => {
    const merged = page.mergeUploadRanges([
      {start: 100, end: 199}, {start: 0, end: 99}, {start: 500.7, end: 600.2}, {start: 550, end: 700},
      {start: 9, end: 3}, {start: '1', end: 2}, null, {start: -5, end: -1},
    ]);
    assert.deepEqual(merged.ranges.map((range) => ({...range})), [{start: 0, end: 199}, {start: 500, end: 700}]);
    assert.equal(merged.coverage, 401);
  });

  test('sessions of one file from two hosts make one group; without a SHA-1 the name groups', () => {
    const groups = page.groupUploadSessions([
      session({id: 1, ranges: [{start: 0, end: 99}], priority: 'high'}),
      session({id: 2, peer: '203.0.113.2:6346', client: 'Shareaza', ranges: [{start: 100, end: 199}], priority: 'bogus',
        updated_unix: 300, started_unix: 50}),
      session({id: 3, sha1: '', name: 'Other.MP3', size: 5, status: 'interrupted', completed_bytes: 4}),
      session({id: 4, sha1: '', name: 'other.mp3', size: 5, status: 'completed'}),
    ]);
    assert.equal(groups.length, 2);
    const [song, other] = groups;
    assert.equal(song.endpoint_count, 2);
    assert.equal(song.client_count, 2);
    assert.equal(song.completed_bytes, 200);
    assert.equal(song.sent_bytes, 200);
    assert.equal(song.priority, 'high');
    assert.equal(song.started_unix, 50);
    assert.equal(song.updated_unix, 300);
    assert.equal(song.status, 'active');
    assert.equal(other.key, 'file:other.mp3|5');
    assert.equal(other.sessions.length, 1, 'completed sessions are history only');
    assert.equal(other.completed_bytes, 4);
    assert.equal(other.status, 'interrupted');
  });

  test('groups sort naturally by name and reverse for descending', () => {
    const groups = page.groupUploadSessions([
      session({sha1: '', name: 'file10', updated_unix: 1}), session({sha1: '', name: 'file2', updated_unix: 2}),
    ]);
    assert.deepEqual(page.sortUploadGroups(groups, 'name', 'asc').map((group) => group.name), ['file2', 'file10']);
    assert.deepEqual(page.sortUploadGroups(groups, 'activity', 'desc').map((group) => group.name), ['file2', 'file10']);
    assert.deepEqual(page.sortUploadGroups(groups, 'activity', 'asc').map((group) => group.name), ['file10', 'file2']);
  });

  test('history groups the completed sessions per file, newest first', () => {
    const history = page.completedUploadHistoryGroups([
      session({id: 7, status: 'completed', completed_unix: 0, updated_unix: 900}),
      session({id: 8, status: 'Completed', completed_unix: 500, sent_bytes: -3}),
      session({id: 0, name: 'b', sha1: '', status: 'completed', completed_unix: 1000}),
      session({id: 9, status: 'active'}),
    ]);
    assert.deepEqual(history.map((group) => group.name), ['b', 'Song.mp3']);
    assert.deepEqual(history[1].ids, [7, 8]);
    assert.equal(history[1].completed_unix, 900);
    assert.equal(history[1].sent_bytes, 100, 'negative byte counts do not count');
    assert.deepEqual(history[0].ids, [], 'an entry without an ID cannot be ticked');
  });
});

describe('shared folders and settings', () => {
  test('a folder page refresh asks for what is loaded, at least 250 and at most 1000', () => {
    assert.equal(page.sharedFolderFetchLimit(true, 600), 250);
    assert.equal(page.sharedFolderFetchLimit(false, 0), 250);
    assert.equal(page.sharedFolderFetchLimit(false, 600), 600);
    assert.equal(page.sharedFolderFetchLimit(false, 1500), 1000);
    const held = Array.from({length: 1500}, (_, i) => `old${i}`);
    const fresh = Array.from({length: 1000}, (_, i) => `new${i}`);
    const merged = page.mergeSharedFolderItems(held, fresh, false);
    assert.equal(merged.length, 1500);
    assert.equal(merged[999], 'new999');
    assert.equal(merged[1000], 'old1000');
    assert.deepEqual(page.mergeSharedFolderItems(['a'], ['b'], true), ['a', 'b']);
  });

  test('the folder signature changes with a file count but not with other fields', () => {
    const summary = (files) => [{path: '/a', files, bytes: 9, automatic: true, extra: Math.random()}];
    assert.equal(page.sharedStructureSignature(summary(3)), page.sharedStructureSignature(summary(3)));
    assert.notEqual(page.sharedStructureSignature(summary(3)), page.sharedStructureSignature(summary(4)));
    assert.deepEqual(page.sharedFolderSummaries({folder_summaries: [], folders: ['/x']}).map((s) => ({...s})),
      [{path: '/x', files: 0, bytes: 0, automatic: false}]);
  });

  test('shared files sort by size as numbers, ties by name, and names naturally', () => {
    const files = [{name: 'b10', size: 5}, {name: 'b2', size: 5}, {name: 'a', size: 7}];
    assert.deepEqual(page.sortSharedFiles(files, 'size', 'desc').map((file) => file.name), ['a', 'b10', 'b2']);
    assert.deepEqual(page.sortSharedFiles(files, 'name', 'asc').map((file) => file.name), ['a', 'b2', 'b10']);
  });

  test('hidden extensions are split, lower-cased, dotted and kept once', () => {
    assert.deepEqual(page.parseHiddenExtensions('mp3; .AVI,,  exe'), ['.mp3', '.avi', '.exe']);
    assert.deepEqual(page.parseHiddenExtensions(' EXE exe\t.exe '), ['.exe']);
    assert.deepEqual(page.parseHiddenExtensions(''), []);
    assert.equal(page.hiddenExtensionsText(new Set(['.torrent', '.exe'])), '.exe, .torrent');
  });
});

describe('network', () => {
  test('the IP of an address', () => {
    const cases = [
      ['[2001:db8::1]:6346', '2001:db8::1'], ['203.0.113.5:6346', '203.0.113.5'], ['peer.example', 'peer.example'],
      ['2001:db8::1', '2001:db8::1'], [' host.example:80 ', 'host.example'], [':6346', ':6346'], ['', ''],
    ];
    for (const [address, ip] of cases) assert.equal(page.endpointIP(address), ip, address);
  });

  test('status and routing texts of ultrapeers and leaves', () => {
    const up = {role: 'Ultrapeer', proven: true, last_hop_qrp: true, qrp_ready: false, direction: 'in', address_family: 'ipv6'};
    assert.equal(page.peerStatusText(up), 'Proven · QRP waiting');
    assert.equal(page.peerRoutingText(up), '[IN] [IPv6] · Last-hop QRP waiting');
    assert.equal(page.peerStatusText({role: 'Ultrapeer'}), 'Connecting');
    assert.equal(page.peerRoutingText({role: 'Ultrapeer', direction: 'sideways'}), '[OUT] · —');
    const leaf = {role: 'Leaf', qrp_ready: true, qrp_fill_percent: 12.345, hops_flow: 255, query_tx: 7};
    assert.equal(page.peerStatusText(leaf), 'QRP ready');
    assert.equal(page.peerRoutingText(leaf), '[IN] · QRP 12.3% · pass 100% · flow open · QUERY TX 7');
    assert.equal(page.peerRoutingText({...leaf, hops_flow: 0, qrp_pass_percent: 40, address_family: 'ipx'}),
      '[IN] [IPX] · QRP 12.3% · pass 40% · flow 0 · QUERY TX 7');
    assert.equal(page.peerRoutingText({role: 'Leaf'}), '[IN] · Waiting for QRP');
  });

  test('peers without a ping measurement stay at the bottom in both directions', () => {
    const rows = [
      {address: 'b:1', rtt_millis: 0}, {address: 'a:1', rtt_millis: 80}, {address: 'c:1', rtt_millis: 20},
      {address: 'd:1'},
    ];
    const order = (direction) => rows.slice().sort((a, b) => page.comparePeerRows(a, b, 'ping', direction))
      .map((row) => row.address);
    assert.deepEqual(order('asc'), ['c:1', 'a:1', 'b:1', 'd:1']);
    assert.deepEqual(order('desc'), ['a:1', 'c:1', 'd:1', 'b:1']);
  });

  test('the incoming service panel: automatic role rows, listener and reachability', () => {
    const status = (extra = {}) => ({
      network: {auto_role: {enabled: true, decision: 'waiting for promotion jitter', promotion_in_seconds: 125,
        healthy_seconds: 3700, proven_peers: 3, measured_rtt_peers: 2, average_rtt_millis: 0, network_need_known: true,
        network_needs_ultrapeer: true, ultrapeers: 4, leaves_per_ultrapeer: 31.25, network_need_source: ''},
      network_mode: 'dual', advertised_ipv4_endpoint: '', advertised_ipv6_endpoint: '[2001:db8::2]:6346', ipv6_source: 'upnp'},
      ultrapeer: {enabled: false, listening: true, listen_port: 6346, leaves_connected: 0, leaf_slots: 100},
      settings: {peer_mode: 'auto'},
      nat: {enabled: true, state: 'mapped', external_port: 6346},
      ...extra,
    });
    const facts = Object.fromEntries(page.incomingServiceFacts(status()));
    assert.equal(facts['Peer mode'], 'Auto · Leaf');
    assert.equal(facts['Auto stability'], '1h 1m / 2h 0m');
    assert.equal(facts['Connection quality'], 'Building · 3 proven · 2 RTT samples');
    assert.equal(facts['Network capacity'], 'Extra Ultrapeer useful · 31.3 leaves/UP · census');
    assert.equal(facts.Promotion, 'Possible in 2m');
    assert.equal(facts.Listener, 'TCP 6346 · uploads / reachability');
    assert.equal(facts['Advertised IPv4'], 'Off');
    assert.equal(facts['Advertised IPv6'], '[2001:db8::2]:6346 · upnp');
    assert.equal(facts['UPnP mapping'], 'Mapped · TCP 6346');

    const manual = Object.fromEntries(page.incomingServiceFacts(status({
      settings: {peer_mode: 'ultrapeer'},
      ultrapeer: {enabled: true, listening: false, listen_port: 6346},
      nat: {enabled: true, state: 'error'},
    })));
    assert.equal(manual['Automatic role evaluation'], 'Not used · manual Ultrapeer mode');
    assert.ok(!('Auto decision' in manual));
    assert.equal(manual.Listener, 'TCP 6346 · starting');
    assert.equal(manual['Advertised IPv4'], 'Learning public IPv4…');
    assert.equal(manual['UPnP mapping'], 'Unavailable');
  });
});

describe('stats and diagnostics', () => {
  test('observed IPs show from 60 % and stay shown down to 40 %, riskiest and newest first', () => {
    const shown = (records, before = []) => page.observedDirectOriginsToShow(records,
      new Map(before.map((ip) => [ip, {}]))).map((record) => record.ip);
    assert.deepEqual(shown([{ip: 'a', riskPercent: 65}, {ip: 'b', riskPercent: 45}]), ['a']);
    assert.deepEqual(shown([{ip: 'a', riskPercent: 45}], ['a']), ['a']);
    assert.deepEqual(shown([{ip: 'a', riskPercent: 35}], ['a']), []);
    assert.deepEqual(shown([
      {ip: 'old', riskPercent: 80, lastSeenUnix: 1}, {ip: 'new', riskPercent: 80, lastSeenUnix: 2},
      {ip: ' ', riskPercent: 99}, {ip: 'top', riskPercent: 130},
    ]), ['top', 'new', 'old']);
    assert.equal(page.riskClass(90), 'High');
    assert.equal(page.riskClass(75), 'Elevated');
    assert.equal(page.riskClass(74.9), 'Watch');
  });

  test('the time left of a quarantine', () => {
    const now = Date.UTC(2024, 0, 1);
    const at = (seconds) => new Date(now + seconds * 1000).toISOString();
    const cases = [
      [at(30), '1m'], [at(0), 'Expired'], [at(-90), 'Expired'], [at(59 * 60 + 1), '59m'],
      [at(4 * 3600 + 5 * 60), '4h 5m'], [at(2 * 86400 + 3 * 3600 + 1), '2d 3h'], ['tomorrow', '—'], [null, '—'],
    ];
    for (const [until, text] of cases) assert.equal(page.formatQuarantineRemaining(until, now), text, String(until));
  });

  test('the monitor shows a limited number of matches and says how many there are', () => {
    const entries = Array.from({length: 500}, (_, i) => ({query: i < 300 ? `match ${i}` : 'other', peer: 'p'}));
    const {matches, shown} = page.monitorMatches(entries, 'MATCH', 25);
    assert.equal(matches.length, 300);
    assert.equal(shown.length, 25);
    assert.equal(page.monitorCountText(500, 300, 25, true), 'Showing 25 of 300 matches');
    assert.equal(page.monitorCountText(500, 500, 100, false), 'Showing 100 of 500 matches');
    assert.equal(page.monitorCountText(40, 3, 3, true), '3 of 40 searches');
    assert.equal(page.monitorCountText(1, 1, 1, false), '1 search');
    assert.equal(page.monitorMatches(entries, '', 500).shown.length, 100, 'never more than 100 rows');
  });

  test('the census: no figures before it ran, and the note follows its state and the role', () => {
    const running = Object.fromEntries(page.censusFacts({status: 'running'}));
    assert.equal(running.Status, 'Running…');
    assert.equal(running['≈ Reachable Gnutella clients'], '—');
    assert.equal(running['Last census'], 'Never');
    const done = Object.fromEntries(page.censusFacts({status: 'complete', started_unix: 10, nodes_observed: 12345,
      ultrapeers_observed: 2, leaves_observed: 3}));
    assert.equal(done['≈ Reachable Gnutella clients'], (12345).toLocaleString());
    assert.equal(done['Ultrapeer / leaf clients'], '2 / 3');
    assert.equal(Object.fromEntries(page.censusFacts({status: 'weird'})).Status, 'Idle');
    assert.match(page.censusNote({status: 'idle'}, false), /^Automatic census is inactive in Leaf mode/);
    assert.match(page.censusNote({status: 'idle'}, true), /^Waiting for the first automatic census/);
    assert.equal(page.censusNote({status: 'partial', limited: true}, true),
      'Partial census: safety limit reached. No extrapolation was added.');
    assert.equal(page.censusNote({status: 'complete', started_unix: 5, last_error: 'timeout'}, true), 'Last note: timeout');
  });
});
