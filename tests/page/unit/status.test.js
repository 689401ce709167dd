// Merging status deltas and the shell's texts drawn from the merged status.
'use strict';

const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {loadPage} = require('./load-page.js');

const page = loadPage();

const NOW = 1700000000;

function fullAnswer(revision = 1) {
  return {
    revision,
    full: true,
    core: {app_version: '1.0.2', core_state: 'running', core_error: '', uptime_seconds: 10},
    endpoint_estimate: {available: true, nodes: 5000, observed_unix: NOW - 90, age_seconds: 3},
    network: {target: 8, proven_peers: 1, known_peers: 40},
    network_peers: [{address: '203.0.113.5:6346', connected_seconds: 100}],
    ultrapeer: {enabled: false, leaves_connected: 0},
    inbound_diagnostics: [{address: '198.51.100.7:6346', outcome: 'declined'}],
    ultrapeer_leaves: [{address: '192.0.2.1:6346', connected_seconds: 7}],
    nat: {enabled: true, state: 'mapped'},
    downloads: {queued: 1, active: true},
    download_items: [{content_id: 'A:1', name: 'a.mp3'}],
    wanted: [{sha1: 'W', next_attempt_unix: NOW + 300, retry_in_seconds: 1}],
    completed: [{id: 'c1', name: 'done.iso'}],
    settings: {appearance_theme: 'light', hidden_extensions: ['.exe']},
    shared: {files: 3, status: 'ready'},
    shared_folders: ['/d'],
    shared_folder_summaries: [{path: '/d', files: 3}],
    shared_sessions: [{id: 1, name: 'up.mp3'}],
  };
}

function merge(held, answer, now = NOW) {
  return page.mergeStatusDelta(held, answer, now);
}

describe('a full answer', () => {
  test('rebuilds the status: core fields on top, lists inside their sections', () => {
    const {status, revision} = merge(null, fullAnswer(1));
    assert.equal(revision, 1);
    assert.equal(status.core_state, 'running');
    assert.equal(status.uptime_seconds, 10);
    assert.equal(status.network.target, 8);
    assert.deepEqual(status.network.peers.map((p) => p.address), ['203.0.113.5:6346']);
    assert.deepEqual(status.ultrapeer.inbound_diagnostics.map((d) => d.outcome), ['declined']);
    assert.deepEqual(status.ultrapeer.leaves.map((l) => l.address), ['192.0.2.1:6346']);
    assert.deepEqual(status.downloads.items.map((i) => i.name), ['a.mp3']);
    assert.deepEqual(status.downloads.wanted.map((w) => w.sha1), ['W']);
    assert.deepEqual(status.downloads.completed.map((c) => c.id), ['c1']);
    assert.deepEqual(status.shared.folders, ['/d']);
    assert.equal(status.shared.folder_summaries[0].files, 3);
    assert.equal(status.shared.sessions[0].name, 'up.mp3');
    assert.equal(status.nat.state, 'mapped');
    assert.equal(status.settings.appearance_theme, 'light');
    assert.ok(!('core' in status) && !('download_items' in status));
  });

  test('replaces everything held, even when an incremental merge would have kept it', () => {
    const held = merge(null, fullAnswer(1)).status;
    held.stale_field = 'from before';
    const answer = fullAnswer(9);
    delete answer.download_items;
    answer.network = {target: 3};
    const {status, revision} = merge(held, answer);
    assert.equal(revision, 9);
    assert.deepEqual(status.downloads.items, []);
    assert.equal(status.network.known_peers, undefined);
    assert.equal(status.stale_field, undefined);
  });

  test('turns absent or malformed sections into empty records and lists', () => {
    const {status} = merge(null, {revision: 1, full: true, core: {core_state: 'starting'},
      network_peers: null, download_items: 'nope', shared_folders: null, nat: [1, 2]});
    for (const key of ['endpoint_estimate', 'nat', 'settings']) assert.deepEqual(status[key], {}, key);
    assert.deepEqual(status.network.peers, []);
    assert.deepEqual(status.downloads.items, []);
    assert.deepEqual(status.shared.folders, []);
    assert.deepEqual(status.ultrapeer.leaves, []);
  });

  test('rebuilds when nothing is held even without the full flag', () => {
    const answer = fullAnswer(4);
    answer.full = false;
    const {status} = merge(null, answer);
    assert.equal(status.downloads.items.length, 1);
  });
});

describe('an incremental answer', () => {
  const held = merge(null, fullAnswer(1)).status;

  // Each case: the sections of the answer beside core, and what the merged status must show.
  const cases = [
    {
      name: 'without list keys keeps every held list',
      answer: {},
      check: (s) => {
        assert.equal(s.downloads.items.length, 1);
        assert.equal(s.shared.folders.length, 1);
        assert.equal(s.ultrapeer.inbound_diagnostics.length, 1);
      },
    },
    {
      name: 'with an empty download_items empties the held list',
      answer: {download_items: []},
      check: (s) => assert.deepEqual(s.downloads.items, []),
    },
    {
      name: 'with a null list empties it',
      answer: {shared_folders: null, shared_folder_summaries: null},
      check: (s) => {
        assert.deepEqual(s.shared.folders, []);
        assert.deepEqual(s.shared.folder_summaries, []);
        assert.equal(s.shared.sessions.length, 1);
      },
    },
    {
      name: 'with a new list replaces it whole',
      answer: {download_items: [{content_id: 'B:2', name: 'b.flac'}, {content_id: 'C:3', name: 'c.ogg'}]},
      check: (s) => assert.deepEqual(s.downloads.items.map((i) => i.name), ['b.flac', 'c.ogg']),
    },
    {
      name: 'merges summaries field by field and keeps their lists',
      answer: {network: {proven_peers: 3}, downloads: {queued: 0}},
      check: (s) => {
        assert.equal(s.network.proven_peers, 3);
        assert.equal(s.network.known_peers, 40);
        assert.equal(s.network.peers.length, 1);
        assert.equal(s.downloads.queued, 0);
        assert.equal(s.downloads.active, true);
        assert.equal(s.downloads.items.length, 1);
      },
    },
    {
      name: 'replaces whole records',
      answer: {nat: {enabled: false}, settings: {appearance_theme: 'system'}},
      check: (s) => {
        assert.deepEqual(s.nat, {enabled: false});
        assert.deepEqual(s.settings, {appearance_theme: 'system'});
      },
    },
    {
      name: 'leaves absent records as held',
      answer: {},
      check: (s) => {
        assert.equal(s.nat.state, 'mapped');
        assert.equal(s.settings.hidden_extensions[0], '.exe');
      },
    },
  ];
  for (const {name, answer, check} of cases) {
    test(name, () => {
      const {status, revision} = merge(held, {revision: 2, full: false, core: {uptime_seconds: 11}, ...answer});
      assert.equal(revision, 2);
      assert.equal(status.uptime_seconds, 11);
      assert.equal(status.core_state, 'running');
      check(status);
    });
  }

  test('leaves the held status and the answer unchanged', () => {
    const before = JSON.stringify(held);
    const answer = {revision: 2, full: false, core: {}, network: {proven_peers: 9}, download_items: []};
    const answerText = JSON.stringify(answer);
    merge(held, answer, NOW + 50);
    assert.equal(JSON.stringify(held), before);
    assert.equal(JSON.stringify(answer), answerText);
  });
});

describe('revisions', () => {
  const cases = [[7, 7], [0, 0], [-3, 0], [undefined, 0], ['12', 12], ['x', 0]];
  for (const [given, held] of cases) {
    test(`an answer's revision ${JSON.stringify(given)} is held as ${held}`, () => {
      const answer = fullAnswer();
      answer.revision = given;
      assert.equal(merge(null, answer).revision, held);
    });
  }

  test('an answer that is not a record changes nothing', () => {
    for (const answer of [null, undefined, 'text', 5, [fullAnswer()]]) {
      assert.equal(merge({core_state: 'running'}, answer), null);
    }
  });
});

describe('values that age between answers', () => {
  const held = merge(null, fullAnswer(1)).status;

  test('the estimate age and the retry times are recomputed from their timestamps', () => {
    const {status} = merge(held, {revision: 2, full: false, core: {}}, NOW + 10);
    assert.equal(status.endpoint_estimate.age_seconds, 100);
    assert.equal(status.downloads.wanted[0].retry_in_seconds, 290);
  });

  test('a retry time in the past is 0, an estimate from the future has age 0', () => {
    const answer = fullAnswer();
    answer.wanted = [{sha1: 'W', next_attempt_unix: NOW - 20}, {sha1: 'V', next_attempt_unix: 0, retry_in_seconds: 4}];
    answer.endpoint_estimate = {available: true, nodes: 2, observed_unix: NOW + 30, age_seconds: 9};
    const {status} = merge(null, answer, NOW + 0.4);
    assert.equal(status.downloads.wanted[0].retry_in_seconds, 0);
    assert.equal(status.downloads.wanted[1].retry_in_seconds, 4, 'no next attempt: as sent');
    assert.equal(status.endpoint_estimate.age_seconds, 0);
  });

  test('whole seconds are dropped, never rounded up', () => {
    const answer = fullAnswer();
    answer.wanted = [{sha1: 'W', next_attempt_unix: NOW + 299.6}];
    answer.endpoint_estimate = {available: true, nodes: 2, observed_unix: NOW - 90.7};
    const {status} = merge(null, answer, NOW);
    assert.equal(status.downloads.wanted[0].retry_in_seconds, 299);
    assert.equal(status.endpoint_estimate.age_seconds, 90);
  });

  test('peers and leaves that were not resent gain a second per merge; resent ones are current', () => {
    let status = held;
    for (let i = 0; i < 3; i++) status = merge(status, {revision: 2 + i, full: false, core: {}}).status;
    assert.equal(status.network.peers[0].connected_seconds, 103);
    assert.equal(status.ultrapeer.leaves[0].connected_seconds, 10);

    const resent = merge(status, {revision: 9, full: false, core: {},
      network_peers: [{address: '203.0.113.5:6346', connected_seconds: 104}]}).status;
    assert.equal(resent.network.peers[0].connected_seconds, 104);
    assert.equal(resent.ultrapeer.leaves[0].connected_seconds, 11);
  });
});

describe('the census line', () => {
  const cases = [
    [{available: false, nodes: 5000}, '— Gnutella clients', 'No recent Marlix Ultrapeer Network Census estimate is available yet.'],
    [{available: true, nodes: 0}, '— Gnutella clients', 'No recent Marlix Ultrapeer Network Census estimate is available yet.'],
    [undefined, '— Gnutella clients', 'No recent Marlix Ultrapeer Network Census estimate is available yet.'],
    [{available: true, nodes: 12345, source: 'local', age_seconds: 42},
      `~${(12345).toLocaleString()} Gnutella clients`, 'Network Census · local Marlix Ultrapeer · updated 42s ago'],
    [{available: true, nodes: 800, source: 'consensus', contributors: 3, age_seconds: 125},
      '~800 Gnutella clients', 'Network Census · 3 Marlix Ultrapeers · updated 2m ago'],
    [{available: true, nodes: 800, source: 'peer', contributors: 1, age_seconds: 5},
      '~800 Gnutella clients', 'Network Census · 1 Marlix Ultrapeer · updated 5s ago'],
    [{available: true, nodes: 800, source: 'peer', contributors: 0, age_seconds: 5},
      '~800 Gnutella clients', 'Network Census · 1 Marlix Ultrapeer · updated 5s ago'],
    [{available: true, nodes: 1, source: 'local', age_seconds: 5},
      '~1 Gnutella client', 'Network Census · local Marlix Ultrapeer · updated 5s ago'],
  ];
  for (const [estimate, text, title] of cases) {
    test(`${JSON.stringify(estimate)} reads ${text}`, () => {
      const line = page.censusLine(estimate);
      assert.equal(line.text, text);
      assert.equal(line.title, title);
      assert.equal(line.available, text !== '— Gnutella clients');
    });
  }
});

describe('the core badge', () => {
  const cases = [
    [{core_state: 'failed', network: {proven_peers: 4}}, 'error', 'Core error'],
    [{core_state: 'running', network: {proven_peers: 2}, uptime_seconds: 3800, connected_seconds: 3700}, 'online', 'Online · 1h 1m'],
    // The time connected, never the session's uptime.
    [{core_state: 'running', network: {proven_peers: 1}, uptime_seconds: 3700, connected_seconds: 125}, 'online', 'Online · 2m'],
    [{core_state: 'running', network: {proven_peers: 0}}, 'neutral', 'Connecting…'],
    [{core_state: 'running'}, 'neutral', 'Connecting…'],
    [{core_state: 'stopped', network: {proven_peers: 2}}, 'neutral', 'stopped'],
    [{core_state: ''}, 'neutral', 'Starting…'],
    [{}, 'neutral', 'Starting…'],
  ];
  for (const [status, dot, label] of cases) {
    test(`${JSON.stringify(status)} shows ${label}`, () => {
      assert.deepEqual(page.coreBadge(status), {dot, label});
    });
  }

  test('the version line', () => {
    assert.equal(page.versionLine({app_version: '1.0.2'}), 'Marlix 1.0.2');
    assert.equal(page.versionLine({app_version: ''}), 'Marlix');
    assert.equal(page.versionLine(null), 'Marlix');
  });
});

describe('content the results read', () => {
  test('queued content IDs: empties dropped, signature sorted', () => {
    const {set, signature} = page.queuedContentOf([
      {content_id: 'B:2'}, {content_id: ''}, {name: 'no id'}, {content_id: 'A:1'}, null,
    ]);
    assert.deepEqual([...set].sort(), ['A:1', 'B:2']);
    assert.equal(signature, 'A:1|B:2');
    // Content queued on the page joins the set and the signature.
    const withHere = page.queuedContentOf([{content_id: 'B:2'}], new Map([['C:3', 4], ['B:2', 4]]).keys());
    assert.deepEqual([...withHere.set].sort(), ['B:2', 'C:3']);
    assert.equal(withHere.signature, 'B:2|C:3');
  });

  test('SHA-1s looking for sources are trimmed and upper-cased', () => {
    const {set, signature} = page.findingSourcesOf([{sha1: ' abc '}, {sha1: 'ABC'}, {sha1: ''}, {}]);
    assert.deepEqual([...set], ['ABC']);
    assert.equal(signature, 'ABC');
    assert.equal(page.findingSourcesOf(null).signature, '');
  });
});

describe('the upload badge', () => {
  // Observed counts one second apart, and the badge shown after each.
  const cases = [
    {name: 'holds through short pauses', counts: [2, 0, 0, 2], shown: [2, 2, 2, 2]},
    {name: 'hides after the grace period', counts: [2, 0, 0, 0, 0, 0, 0], shown: [2, 2, 2, 2, 2, 0, 0]},
    {name: 'shows a new count at once', counts: [1, 3, 0], shown: [1, 3, 3]},
    {name: 'never goes negative', counts: [-2, 0], shown: [0, 0]},
    {name: 'reads a missing count as 0', counts: [undefined, 'x'], shown: [0, 0]},
  ];
  for (const {name, counts, shown} of cases) {
    test(name, () => {
      let remembered = {count: 0, lastActiveAt: 0};
      const seen = counts.map((count, second) => {
        const next = page.nextUploadBadge(remembered, count, 100000 + second * 1000);
        remembered = next;
        return next.shown;
      });
      assert.deepEqual(seen, shown);
    });
  }
});
