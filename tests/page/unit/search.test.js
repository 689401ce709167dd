// The Search view's pure parts without a browser: reading the search box, merging polled
// results into a tab, compaction, the result window, sorting, progress and the workspace form.
'use strict';

const assert = require('node:assert/strict');
const {beforeEach, describe, test} = require('node:test');
const {loadPage} = require('./load-page.js');
const {searchResult, searchResults, sha1Of} = require('../fixtures.js');

const page = loadPage();
const SHA = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

function newTab(extra = {}) {
  return Object.assign(page.createSearchTab({id: 'tab-1', label: 'x', query: 'x', now: 1000}), extra);
}

beforeEach(() => {
  page.state.hiddenExtensions = new Set(['.torrent', '.exe']);
  page.state.searchBatchSize = 1000;
});

describe('reading the search box', () => {
  test('normalizeSHA1 finds a SHA-1 in its written forms', () => {
    const cases = [
      [SHA, SHA],
      [SHA.toLowerCase(), SHA],
      [`  urn:sha1:${SHA}  `, SHA],
      [`URN:SHA1:${SHA.toLowerCase()}`, SHA],
      [`${SHA}:1048576`, SHA],
      [`urn:sha1:${SHA}:42`, SHA],
      [`${SHA}:size`, ''],
      [SHA.slice(1), ''],
      [`${SHA}A`, ''],
      [`${SHA.slice(0, 31)}1`, ''],
      ['velanto mp3', ''],
      ['', ''],
      [null, ''],
    ];
    for (const [input, expected] of cases) assert.equal(page.normalizeSHA1(input), expected, String(input));
    assert.equal(page.normalizeNetworkQuery(`${SHA.toLowerCase()}:99`), `urn:sha1:${SHA}`);
    assert.equal(page.normalizeNetworkQuery('velanto mp3'), 'velanto mp3');
  });

  test('a text naming only an extension is too broad', () => {
    const hidden = new Set(['.torrent', '.exe']);
    const cases = [
      ['mp3', true], ['MP3', true], ['.mp3', true], ['*.mp3', true], ['*mp3', true], ['mp3*', true],
      ['"mp3"', true], ["'iso'", true], ['exe', true], ['.torrent', true], ['  flac ', true],
      ['velanto mp3', false], ['velanto.mp3', false], ['mp4 video', false], ['xyz', false], ['*', false],
      ['.', false], ['""', false], ['', false],
    ];
    for (const [input, expected] of cases) {
      assert.equal(page.isExtensionOnlySearch(input, hidden), expected, JSON.stringify(input));
    }
    assert.equal(page.isExtensionOnlySearch('nfo', new Set(['.nfo'])), true, 'a hidden extension of no file type');
  });

  test('resultKey is the content ID, else SHA-1, size and name', () => {
    assert.equal(page.resultKey({content_id: 'X:1', sha1: 'y', name: 'Z'}), 'X:1');
    assert.equal(page.resultKey({sha1: 'abc', size: 5, name: 'Song.MP3'}), 'ABC:5:song.mp3');
    assert.equal(page.resultKey({sha1: 'abc', name: 'a'}), 'ABC:0:a');
  });
});

describe('merging polled results into a tab', () => {
  test('new results need the type filter and room under the ceiling; held ones keep updating', () => {
    const tab = newTab({resultLimit: 100, types: new Set(['audio'])});
    const audio = searchResults(120);
    const video = searchResult('clip.mkv', {sha1: sha1Of(999)});
    assert.equal(page.mergeResultItems(tab, [video, ...audio]), true);
    assert.equal(tab.results.length, 100, 'the ceiling of 100');
    assert.ok(!tab.results.some((result) => result.name === 'clip.mkv'), 'refused by the type filter');
    const revision = tab.resultsRevision;

    // A later round's sighting of a held file.
    page.beginResultRound(tab);
    const update = {...audio[0], sources: 9, endpoints: ['203.0.113.9:6346']};
    page.mergeResultItems(tab, [update, audio[110]]);
    assert.equal(tab.results.length, 100, 'still no room for a new result');
    assert.equal(tab.results[0].sources, 9);
    assert.deepEqual(tab.results[0].endpoints, [...audio[0].endpoints, '203.0.113.9:6346']);
    assert.equal(tab.resultsRevision, revision + 1);

    assert.equal(page.mergeResultItems(tab, null), false, 'a missing list merges nothing');
    assert.equal(page.mergeResultItems(tab, [update]), false, 'the same result again changes nothing');
    assert.equal(tab.resultsRevision, revision + 1);
  });

  test('a held result takes the later fields and the union of both sightings', () => {
    const tab = newTab({types: new Set(['audio'])});
    const endpoints = Array.from({length: 12}, (_, i) => `198.51.100.${i + 1}:6346`);
    const first = searchResult('song.mp3', {endpoints, downloadable: true, clients: ['LimeWire', 'Shareaza']});
    page.mergeResultItems(tab, [first]);
    page.beginResultRound(tab);
    const later = {
      ...first, name: 'renamed.avi', downloadable: false, sources: 3, clients: ['Shareaza', 'Phex'],
      endpoints: [...endpoints.slice(0, 2), ...Array.from({length: 8}, (_, i) => `203.0.113.${i + 1}:6346`)],
      source_details: [],
    };
    page.mergeResultItems(tab, [later]);
    const [merged] = tab.results;
    assert.equal(merged.name, 'song.mp3', 'a name the type filter refuses is not taken');
    assert.equal(merged.endpoints.length, 16);
    assert.deepEqual(merged.endpoints.slice(0, 12), endpoints);
    assert.deepEqual(merged.clients, ['LimeWire', 'Shareaza', 'Phex']);
    assert.equal(merged.sources, 16, 'at least the endpoint count');
    assert.equal(merged.downloadable, true, 'downloadable when either was');

    page.mergeResultItems(tab, [{...later, name: 'better name.mp3'}]);
    assert.equal(tab.results[0].name, 'better name.mp3');
  });

  test("within a round the bridge's record replaces the held one; rounds are joined", () => {
    const tab = newTab();
    const endpoints = ['198.51.100.1:6346', '198.51.100.2:6346'];
    const first = searchResult('song.mp3', {endpoints, sources: 2, downloadable: true});
    page.mergeResultItems(tab, [first]);
    // The bridge merged the round's sightings already: what it sends now is the whole record.
    const owned = {...first, owned: true, downloadable: false, endpoints: [endpoints[1]], sources: 1};
    assert.equal(page.mergeResultItems(tab, [owned]), true);
    const [held] = tab.results;
    assert.deepEqual([held.owned, held.downloadable, held.endpoints, held.sources], [true, false, [endpoints[1]], 1],
      'taken as sent, not put together with itself');
    assert.notEqual(held, owned, 'a copy of its own');

    page.beginResultRound(tab);
    const second = {...first, owned: false, endpoints: ['203.0.113.1:6346'], sources: 1};
    page.mergeResultItems(tab, [second]);
    assert.deepEqual(tab.results[0].endpoints, [endpoints[1], '203.0.113.1:6346'], 'joined with the earlier round');
    const grown = {...second, endpoints: ['203.0.113.1:6346', '203.0.113.2:6346'], sources: 2};
    page.mergeResultItems(tab, [grown]);
    assert.deepEqual(tab.results[0].endpoints, [endpoints[1], '203.0.113.1:6346', '203.0.113.2:6346'],
      "each answer of the round joined with the earlier round, not with the round's own earlier answer");
    assert.equal(tab.results[0].sources, 3);
  });

  test('hidden extensions are kept out of text searches but not out of SHA-1 searches', () => {
    const exe = searchResult('setup.exe');
    const text = newTab();
    page.mergeResultItems(text, [exe]);
    assert.equal(text.results.length, 0);
    const exact = newTab({exactSHA: true});
    page.mergeResultItems(exact, [exe]);
    assert.equal(exact.results.length, 1);
    assert.equal(page.filteredResults(exact).length, 1);
  });

  test('source details merge by endpoint, index and ID; anonymous sources never merge', () => {
    const earlier = [
      {endpoint: '198.51.100.1:6346', index: 4, id: 'ab', client: '', metadata: [{name: 'Artist', value: 'A'}]},
      {endpoint: '', index: 0, id: '', client: 'Phex'},
    ];
    const later = [
      {endpoint: '198.51.100.1:6346', index: 4, id: 'AB', client: 'LimeWire',
        metadata: [{name: 'artist', value: 'B'}, {name: 'Album', value: ' X '}, {name: 'Year', value: ' '}]},
      {endpoint: '', index: 0, id: '', client: 'Phex'},
    ];
    const merged = page.mergeSourceDetails(earlier, later);
    assert.equal(merged.length, 3);
    assert.equal(merged[0].client, 'LimeWire', 'an empty field is filled from the later sighting');
    assert.deepEqual(merged[0].metadata, [{name: 'Artist', value: 'A'}, {name: 'Album', value: 'X'}]);

    const many = Array.from({length: 70}, (_, i) => ({endpoint: `198.51.100.${i}:1`, index: 1, id: ''}));
    assert.equal(page.mergeSourceDetails(many, []).length, 64);
    const pairs = Array.from({length: 40}, (_, i) => ({name: `n${i}`, value: 'v'}));
    assert.equal(page.mergeMetadata(pairs, []).length, 32);
  });

  test('a finished tab keeps the results with the most sources, ties by natural name order', () => {
    const tab = newTab({resultLimit: 100});
    tab.results = [
      ...Array.from({length: 99}, (_, i) => searchResult(`many ${i}.mp3`, {sha1: sha1Of(i), sources: 10})),
      searchResult('track 10.mp3', {sha1: sha1Of(200), sources: 1}),
      searchResult('track 9.mp3', {sha1: sha1Of(201), sources: 1}),
      searchResult('few.mp3', {sha1: sha1Of(202), sources: 0}),
    ];
    page.compactCompletedSearchResults(tab);
    assert.equal(tab.results.length, 100);
    assert.equal(tab.results.at(-1).name, 'track 9.mp3');
    assert.equal(tab.report.result_groups, 100);
    assert.equal(page.ensureResultIndex(tab).get(tab.results[5].content_id), 5);
  });
});

describe('the results table', () => {
  test('the window holds 200 rows from 40 above the first visible one, in steps of 40', () => {
    const cases = [
      [[150, 5000, 0, 38], {start: 0, end: 150}],
      [[200, 5000, 0, 38], {start: 0, end: 200}],
      [[1000, 500 * 38, 0, 38], {start: 440, end: 640}],
      [[1000, 990 * 38 + 300, 300, 38], {start: 800, end: 1000}],
      [[1000, 100, 400, 38], {start: 0, end: 200}],
      [[1000, 500 * 24, 0, 10], {start: 440, end: 640}],
      [[1000, 500 * 38, 0, 0], {start: 440, end: 640}],
    ];
    for (const [args, expected] of cases) {
      assert.deepEqual({...page.searchResultVirtualWindow(...args)}, expected, JSON.stringify(args));
    }
  });

  test('metadata columns sort results without the value last in both directions', () => {
    const withMeta = (name, pairs) => searchResult(name, {
      sha1: sha1Of(name.length),
      source_details: [{endpoint: '198.51.100.1:1', index: 1, id: '', client: '', metadata: pairs}],
    });
    const results = [
      withMeta('a.mp3', [{name: 'Bitrate', value: '128 kbps'}, {name: 'Duration', value: '3:05'}]),
      withMeta('bb.mp3', []),
      withMeta('ccc.mp3', [{name: 'bitrate', value: '320'}, {name: 'Duration', value: '1:00:00'}]),
      withMeta('dddd.mp3', [{name: 'Bitrate', value: 'VBR'}, {name: 'Duration', value: '42'}]),
    ];
    const order = (key, direction) => results.slice()
      .sort((a, b) => page.compareResults(a, b, key, direction)).map((result) => result.name);
    // "VBR" has no number: it counts as missing, like no bitrate at all.
    assert.deepEqual(order('bitrate', -1), ['ccc.mp3', 'a.mp3', 'dddd.mp3', 'bb.mp3']);
    assert.deepEqual(order('bitrate', 1), ['a.mp3', 'ccc.mp3', 'bb.mp3', 'dddd.mp3']);
    assert.deepEqual(order('duration', 1), ['dddd.mp3', 'a.mp3', 'ccc.mp3', 'bb.mp3']);
    assert.deepEqual(order('duration', -1), ['ccc.mp3', 'a.mp3', 'dddd.mp3', 'bb.mp3']);
    const durations = [['42', 42], ['3:05', 185], ['1:00:00', 3600], ['1:2:3:4', null], ['ten', null], ['', null]];
    for (const [text, seconds] of durations) assert.equal(page.parseDurationSeconds(text), seconds, text);
  });

  test('the other columns: sources and size as numbers, names ignoring case and accents', () => {
    const results = [
      searchResult('Émile.mp3', {sha1: sha1Of(1), sources: 2, size: 10, owned: true}),
      searchResult('adam.mp3', {sha1: sha1Of(2), sources: 7, size: 30}),
      searchResult('zoe.mp3', {sha1: sha1Of(3), sources: 2, size: 20}),
    ];
    const order = (key, direction) => results.slice()
      .sort((a, b) => page.compareResults(a, b, key, direction)).map((result) => result.name);
    assert.deepEqual(order('name', 1), ['adam.mp3', 'Émile.mp3', 'zoe.mp3']);
    assert.deepEqual(order('sources', -1), ['adam.mp3', 'zoe.mp3', 'Émile.mp3'], 'ties by name, same direction');
    assert.deepEqual(order('size', 1), ['Émile.mp3', 'zoe.mp3', 'adam.mp3']);
    assert.deepEqual(order('owned', 1), ['adam.mp3', 'zoe.mp3', 'Émile.mp3']);
  });

  test('the table mode follows a tab of exactly one of audio or video', () => {
    assert.equal(page.tableMode(new Set(['audio'])), 'audio');
    assert.equal(page.tableMode(new Set(['video'])), 'video');
    assert.equal(page.tableMode(new Set(['audio', 'video'])), 'all');
    assert.equal(page.tableMode(new Set(['all'])), 'all');
    assert.equal(page.tableMode(null), 'all');
  });

  test('metadata summaries follow the usual field order and write some fields bare', () => {
    const summary = page.metadataSummary([
      {name: 'Bitrate', value: '192'}, {name: 'Genre', value: 'Jazz'}, {name: 'Artist', value: 'Nina'},
      {name: 'Comment', value: 'hi'}, {name: 'Album', value: ' '}, {name: 'Duration', value: '3:00'},
    ], 4);
    assert.equal(summary.text, 'Artist: Nina · Genre: Jazz · 192 · 3:00');
    assert.equal(summary.title, 'Artist: Nina\nGenre: Jazz\nBitrate: 192\nDuration: 3:00\nComment: hi');
  });
});

describe('progress, cooldown and the workspace', () => {
  test('progress runs over the sequence, stops at 99.5 and freezes when stopped or failed', () => {
    const tab = newTab({progressStartedAtMs: 1000, progressDurationSeconds: 40});
    assert.equal(page.effectiveSearchProgressPercent(tab, 21000), 50);
    assert.equal(page.effectiveSearchProgressPercent(tab, 1000 + 3600000), 99.5);
    Object.assign(tab, {complete: true, progressFrozenPct: 42});
    assert.equal(page.effectiveSearchProgressPercent(tab, 0), 100);
    tab.stopped = true;
    assert.equal(page.effectiveSearchProgressPercent(tab, 0), 42);
    Object.assign(tab, {stopped: false, error: 'boom'});
    assert.equal(page.effectiveSearchProgressPercent(tab, 0), 42);
  });

  test('the Search more label counts the cooldown down in whole seconds', () => {
    const cases = [[300000, 'Search more (5:00)'], [299001, 'Search more (5:00)'], [65000, 'Search more (1:05)'],
      [1, 'Search more (0:01)'], [9000, 'Search more (0:09)']];
    for (const [ms, label] of cases) assert.equal(page.formatSearchMoreCooldown(ms), label);
  });

  test('a save waits 700 ms, live saves 4 s after the previous one, immediate ones not at all', () => {
    const cases = [
      [['normal', 10000, 9900], 700], [['immediate', 10000, 9900], 0], [['live', 10000, 9000], 3000],
      [['live', 10000, 6500], 700], [['live', 10000, 0], 700], [['live', 10000, 20000], 4000],
    ];
    for (const [args, delay] of cases) assert.equal(page.workspaceSaveDelay(...args), delay, JSON.stringify(args));
  });

  test('a stored tab holds its ceiling of results and its settings, and comes back complete', () => {
    const tab = newTab({
      resultLimit: 100, textFilter: 'jazz', types: new Set(['audio']), sortKey: 'name', sortDirection: 'asc',
      roundNumber: 2, searchMoreAvailableAtMs: 123, stopped: true, sentOverLinks: 4, sentOverGUESS: 6,
      linksFreeAtMs: 456,
    });
    tab.results = searchResults(150);
    tab.report = {query: 'x', elapsed_seconds: 3, raw_results: 7, results: tab.results, result_groups: 150};
    const stored = JSON.parse(JSON.stringify(page.workspaceTabSnapshot(tab)));
    assert.deepEqual(Object.keys(stored), [
      'id', 'label', 'query', 'exactSHA', 'newest', 'report', 'results', 'stopped', 'error', 'textFilter',
      'types', 'sortKey', 'sortDirection', 'resultLimit', 'roundNumber', 'searchMoreAvailableAtMs',
      'sentOverLinks', 'sentOverGUESS', 'linksFreeAtMs',
    ]);
    assert.equal(stored.results.length, 100);
    assert.ok(!('results' in stored.report), 'the report is stored without its result list');

    const back = page.restoredSearchTab(stored, 0, 5000);
    assert.equal(back.complete, true);
    assert.equal(back.backendSearchID, '');
    assert.equal(back.results.length, 100);
    assert.equal(back.report.result_groups, 100);
    assert.equal(back.statsBase.raw, 7);
    assert.deepEqual([...back.types], ['audio']);
    assert.equal(back.sortDirection, 'asc');
    assert.equal(back.searchMoreAvailableAtMs, 123);
    assert.deepEqual([back.sentOverLinks, back.sentOverGUESS, back.linksFreeAtMs], [4, 6, 456]);
    assert.equal(page.effectiveSearchProgressPercent(back, 0), 100);

    const bare = page.restoredSearchTab({sortDirection: 'up', types: []}, 3, 5000);
    assert.equal(bare.id, 'saved-5000-3');
    assert.equal(bare.label, 'Saved search');
    assert.equal(bare.sortDirection, 'desc');
    assert.deepEqual([...bare.types], ['all']);
    assert.equal(bare.resultLimit, 1000);
    assert.equal(page.restoredSearchTab({query: 'jazz'}, 0, 0).label, 'jazz');
  });
});

describe('what a search did', () => {
  const MINUTE = 60000;

  test('a round report moves the route totals, the hold and the wait into the tab', () => {
    const tab = newTab({progressStartedAtMs: 1000});
    page.applySearchReport(tab, {waiting_for_peers: true, proven_peers: 0, required_peers: 1}, 2000);
    assert.equal(tab.waitingForPeers, true);
    assert.equal(page.effectiveSearchProgressPercent(tab, 60000), 0, 'no progress while waiting');
    page.applySearchReport(tab, {sent_over: 'links', sent_peers: 3}, 61000);
    assert.equal(tab.waitingForPeers, false);
    assert.equal(tab.progressStartedAtMs, 61000, 'the round runs from the moment it went out');
    assert.deepEqual([tab.sentOverLinks, tab.sentOverGUESS, tab.linksFreeAtMs], [3, 0, 0]);
    page.beginAdditionalSearchRound(tab, 'round-2', true);
    page.applySearchReport(tab, {sent_over: 'guess', sent_peers: 2, links_free_in_seconds: 90}, 70000);
    assert.deepEqual([tab.sentOverLinks, tab.sentOverGUESS, tab.linksFreeAtMs], [3, 2, 160000]);
    assert.equal(tab.report.sent_peers, 5, 'the counter adds up over rounds');
  });

  test('the note says what was sent where, in plain words', () => {
    const at = 10 * MINUTE;
    const cases = [
      ['a search over the connections', {report: {sent_over: 'links', sent_peers: 3}}, null],
      ['an older stored tab', {complete: true, report: {sent_peers: 0}}, null],
      ['stopped', {stopped: true, waitingForPeers: true}, null],
      ['waiting', {waitingForPeers: true}, /^Waiting for a connection to an ultrapeer/, true],
      ['gave up', {complete: true, error: 'insufficient proven ultrapeers: have 0, need 1',
        report: {sent_over: '', required_peers: 1, proven_peers: 0}}, /^Nothing was sent: no connection/, true],
      ['another failure', {complete: true, error: 'GUESS client is not configured',
        report: {sent_over: 'guess'}}, null],
      ['held, asking', {linksFreeAtMs: at + 25 * MINUTE}, /; it is asked directly over UDP \(GUESS\) instead\. .*\(in 25 min\)\.$/],
      ['held, one asked', {complete: true, linksFreeAtMs: at + 1, sentOverGUESS: 1},
        /; 1 ultrapeer was asked directly over UDP \(GUESS\) instead\. .*\(in 1 min\)\.$/],
      ['held, none reachable', {complete: true, linksFreeAtMs: at + MINUTE, report: {sent_over: 'guess', sent_peers: 0}},
        /and no ultrapeer could be asked over UDP \(GUESS\) instead: nothing was sent\./],
      ['held no longer', {complete: true, linksFreeAtMs: at, sentOverGUESS: 4}, /again now: start a new search\.$/],
      ['nothing reached', {complete: true, report: {sent_over: 'guess', sent_peers: 0}}, /^Nothing was sent: no ultrapeer could be asked/, true],
    ];
    for (const [name, fields, want, network = false] of cases) {
      const tab = newTab(fields);
      const note = page.searchDispatchNote(tab, at);
      if (want === null) {
        assert.equal(note, null, name);
        continue;
      }
      assert.match(note.text, want, name);
      assert.equal(note.network, network, name);
    }
    assert.equal(page.searchMoreCooldownNote(newTab({searchMoreAvailableAtMs: at + 65000}), at),
      'Search more asks further ultrapeers directly over UDP (GUESS). It opens again in 1:05: a search may ask ' +
      'for more once every 5 minutes, so that the network is not asked the same thing over and over.');
    assert.equal(page.searchMoreCooldownNote(newTab({searchMoreAvailableAtMs: at}), at), '');
  });
});
