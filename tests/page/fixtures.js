// Status records for the page tests, shaped as the desktop bridge sends them.
'use strict';

const SHA1_A = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';
const SHA1_B = 'BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB';
const SHA1_W = 'WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW';

function autoRole() {
  return {
    enabled: true, active_role: 'leaf', healthy_seconds: 30, required_healthy_seconds: 7200,
    public_inbound_proven: false, last_public_inbound_unix: 0, proven_peers: 0,
    measured_rtt_peers: 0, average_rtt_millis: 0, connection_quality_ok: false,
    network_need_known: false, network_needs_ultrapeer: false, network_need_source: '',
    ultrapeers: 0, leaves: 0, leaves_per_ultrapeer: 0, ultrapeer_needed_peers: 0,
    promotion_unix: 0, promotion_in_seconds: 0, promotion_eligible: false,
    automatic_ultrapeer: false, decision: 'Building stability history',
  };
}

function peer(address, extra = {}) {
  return {
    address, hostname: '', client: 'LimeWire/5.5.16', vendor: 'LIME', connected_seconds: 120,
    proven: true, role: 'Ultrapeer', last_hop_qrp: true, qrp_ready: true, qrp_table_size: 65536,
    rtt_millis: 48, direction: 'out', address_family: 'ipv4', ...extra,
  };
}

function downloadItem(sha1, name, extra = {}) {
  return {
    content_id: `${sha1}:1048576`, name, position: 1, active: true, paused: false,
    completed: 524288, size: 1048576, percent: 50, sources: 3, active_sources: 2,
    live_bps: 65536, priority: 'normal', ...extra,
  };
}

function wish(sha1, nextAttemptUnix, extra = {}) {
  return {
    sha1, name: 'wanted.flac', size: 2048, added_unix: 1700000000, last_attempt_unix: 0,
    next_attempt_unix: nextAttemptUnix, attempts: 1, last_error: '', retry_in_seconds: 0, ...extra,
  };
}

// A running core with no proven peer yet, one download and one wish.
function sampleStatus(nowUnix = Math.floor(Date.now() / 1000)) {
  return {
    app_version: '1.0.2',
    core_state: 'running',
    core_error: '',
    root: '/srv/marlix',
    downloads_dir: '/srv/marlix/downloads',
    uptime_seconds: 75,
    connected_seconds: 0,
    catalog_entries: 12,
    search_busy: false,
    endpoint_estimate: {
      available: false, nodes: 0, observed_unix: 0, age_seconds: 0, source: '', contributors: 0,
    },
    network: {
      target: 8, auto_role: autoRole(), known_peers: 120, cached_proven_peers: 30,
      cached_marlix_peers: 2, cached_ipv4_peers: 100, cached_ipv6_peers: 20,
      connecting_peers: 2, connected_peers: 0, proven_peers: 0, connection_attempts: 5,
      successful_handshakes: 1, reconnects: 0, bootstrap_in_flight: false,
      bootstrap_attempts: 1, bootstrap_successes: 1, bootstrap_candidates: 40,
      last_bootstrap_error: '', advertised_endpoint: '', public_ip_source: '',
      advertised_ipv4_endpoint: '', ipv4_source: '', advertised_ipv6_endpoint: '',
      ipv6_source: '', network_mode: 'dual', backbone_qrp_ready: 0, inter_qrp_received: 0,
      inter_qrp_published: 0,
      peers: [peer('203.0.113.5:6346'), peer('[2001:db8::1]:6346', {address_family: 'ipv6'})],
    },
    ultrapeer: {
      enabled: false, listen_port: 55555, listening: true, listening_ipv4: true,
      listening_ipv6: true, network_mode: 'dual', leaf_slots: 100, leaves_connected: 0,
      leaves_seen: 0, incoming_connections: 0, inbound_gnutella_attempts: 0,
      inbound_ultrapeer_attempts: 0, inbound_ultrapeer_declined: 0,
      inbound_ultrapeer_accepted: 0, inbound_leaf_accepted: 0, inbound_unknown_rejected: 0,
      inbound_diagnostics: [], handshake_failures: 0, qrp_ready: 0, qrp_updates: 0,
      queries_routed: 0, query_hits_routed: 0, duplicate_queries: 0, leaves: [],
    },
    nat: {enabled: false, state: 'disabled', external_ip: '', external_port: 0, error: ''},
    downloads: {
      queued: 1, paused: 0, active: true, active_downloads: 1,
      items: [downloadItem(SHA1_A, 'song.mp3')],
      wanted: [wish(SHA1_W, nowUnix + 120)],
      completed: [],
      completed_jobs: 0, failed_jobs: 0, downloaded_bytes: 524288,
    },
    settings: {identity: {node_id: '0123456789ABCDEF0123456789ABCDEF', short_id: '0123456789AB', nickname: 'marlix-tester'}},
    shared: {
      enabled: true, files: 3, bytes: 3145728, status: 'ready', description: 'Sharing 3 files.',
      folders: ['/srv/marlix/downloads'],
      folder_summaries: [{path: '/srv/marlix/downloads', files: 3, bytes: 3145728, automatic: true}],
      active_uploads: 0, active_requests: 0, uploads: 0, uploaded_bytes: 0, total_speed_bps: 0,
      requests: 0, sessions: [],
    },
  };
}

// A SHA-1 made from a number, distinct for each number below 32^4.
function sha1Of(number) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let text = '';
  for (let value = number, i = 0; i < 4; i++, value = Math.floor(value / 32)) text = alphabet[value % 32] + text;
  return `SHA${text}`.padEnd(32, 'Q');
}

// A search result as the bridge sends it, with one source per endpoint.
function searchResult(name, {sha1 = sha1Of(0), size = 1048576, endpoints = ['198.51.100.7:6346'], ...extra} = {}) {
  return {
    rank: 1, content_id: `${sha1}:${size}`, name, size, sha1, sources: endpoints.length, endpoints,
    clients: ['LimeWire'],
    source_details: endpoints.map((endpoint, index) => ({
      endpoint, index: index + 1, id: '0123456789ABCDEF0123456789ABCDEF', client: 'LimeWire',
    })),
    owned: false, downloadable: true, ...extra,
  };
}

// `count` distinct results named "<prefix> <n>.mp3", the first with the most sources.
function searchResults(count, prefix = 'track', start = 0) {
  return Array.from({length: count}, (_, i) => {
    const n = start + i;
    const endpoints = Array.from({length: 1 + ((count - i) % 5)}, (_, j) => `198.51.100.${(n % 200) + 1}:${6346 + j}`);
    return searchResult(`${prefix} ${String(n).padStart(4, '0')}.mp3`, {sha1: sha1Of(n), endpoints});
  });
}

module.exports = {
  SHA1_A, SHA1_B, SHA1_W, downloadItem, peer, sampleStatus, searchResult, searchResults, sha1Of, wish,
};
