// The Stats view and the Network view's Diagnostics tab, which share one renderer of the
// network activity: traffic, census, GUESS and routing figures; and, on the Diagnostics tab
// only, the inbound connection events, the search monitor and the network protection tables.
'use strict';

const CENSUS_STATUS_TEXTS = {
  complete: 'Complete', partial: 'Partial', running: 'Running…', cancelled: 'Cancelled', unavailable: 'Unavailable',
};
const PROTECTION_ROW_LIMIT = 100;
const MONITOR_ROW_LIMIT = 100;
const OBSERVED_SHOW_PERCENT = 60;
const OBSERVED_KEEP_PERCENT = 40;
const INBOUND_EVENT_FIELDS = ['at_unix', 'address', 'client', 'role', 'outcome', 'reason', 'address_family'];

// =============================================================================================
// Activity
// =============================================================================================

// Calls `operation` and renders its answer, at most once per `intervalMs` unless forced and
// never twice at once; `atField` and `inFlightField` name the page-state fields that keep the
// pace.
async function pacedFetch(operation, atField, inFlightField, intervalMs, render, force) {
  if (!offered(operation) || state[inFlightField]) return;
  const now = Date.now();
  if (!force && now - state[atField] < intervalMs) return;
  state[atField] = now;
  state[inFlightField] = true;
  try {
    render(await state.backend[operation]());
  } catch (err) {
    // The last rendering stays until a fetch succeeds.
  } finally {
    state[inFlightField] = false;
  }
}

function fetchNetworkActivity(force) {
  return pacedFetch('GetNetworkActivity', 'networkActivityPollAt', 'networkActivityPollInFlight',
    STATS_ACTIVITY_INTERVAL_MS, (answer) => renderNetworkActivity(recordOrEmpty(answer)), force);
}

function pollNetworkActivity(force) {
  if (state.activeView !== 'stats') return undefined;
  return fetchNetworkActivity(force);
}

function pollNetworkDiagnosticsActivity(force) {
  if (!networkDiagnosticsVisible()) return undefined;
  return fetchNetworkActivity(force);
}

function censusFacts(census) {
  const ran = finiteNumber(census.started_unix) > 0;
  const count = (...values) => (ran ? values.map(formatInteger).join(' / ') : '—');
  const status = trimmedText(census.status).toLowerCase() || 'idle';
  const completed = finiteNumber(census.completed_unix);
  const started = finiteNumber(census.started_unix);
  let last = 'Never';
  if (completed > 0) last = formatLocalDateTime(completed);
  else if (started > 0) last = `Started ${new Date(started * 1000).toLocaleTimeString()}`;
  return [
    ['Status', CENSUS_STATUS_TEXTS[status] || 'Idle'],
    ['≈ Reachable Gnutella clients', count(census.nodes_observed)],
    ['Ultrapeer / leaf clients', count(census.ultrapeers_observed, census.leaves_observed)],
    ['IPv4 / IPv6 endpoints', count(census.ipv4_observed, census.ipv6_observed)],
    ['Crawler-capable hosts', ran ? `${formatInteger(census.crawler_responses)} / ${formatInteger(census.hosts_responded)} responded` : '—'],
    ['Probes attempted', ran ? `${formatInteger(census.probes_attempted)} · ${formatInteger(census.seeds)} seeds` : '—'],
    ['Crawler PINGs / unique PONG reports', count(census.crawler_pings_sent, census.pong_reports)],
    ['Last census', last],
  ];
}

function censusNote(census, ultrapeer) {
  const status = trimmedText(census.status).toLowerCase() || 'idle';
  if (status === 'running') {
    return 'Crawler PING sample and bounded topology crawl are running. The visible count grows as live Ultrapeers report their peers and leaves.';
  }
  if (census.limited === true) {
    return `Partial census: ${trimmedText(census.limit_reason) || 'safety limit reached'}. No extrapolation was added.`;
  }
  if (trimmedText(census.last_error) && finiteNumber(census.started_unix) > 0) return `Last note: ${census.last_error}`;
  if (status === 'complete') {
    return 'Reachable crawler horizon exhausted. The total is an approximate count of reachable Gnutella clients derived from unique endpoints, not an HSEP user estimate; a dual-stack client can appear once on IPv4 and once on IPv6.';
  }
  return ultrapeer ?
    'Waiting for the first automatic census. No HSEP extrapolation is used. One dual-stack client can appear as separate IPv4 and IPv6 endpoints.' :
    'Automatic census is inactive in Leaf mode and starts after Marlix becomes an Ultrapeer.';
}

function joined(...values) {
  return values.map(formatInteger).join(' / ');
}

function routingFacts(ultrapeer, network, nat) {
  const enabled = ultrapeer.enabled === true;
  const externalIP = trimmedText(nat.external_ip);
  return [
    ['Mode / listener', enabled ? `Ultrapeer · ${ultrapeer.listening === true ? 'listening' : 'starting'}` : 'Leaf'],
    ['Listening TCP port', enabled ? String(finiteNumber(ultrapeer.listen_port)) : '—'],
    ['Leaves seen', formatInteger(ultrapeer.leaves_seen)],
    ['QRP tables ready', joined(ultrapeer.qrp_ready, ultrapeer.leaves_connected)],
    ['QRP updates', formatInteger(ultrapeer.qrp_updates)],
    ['Backbone QRP ready', joined(network.backbone_qrp_ready, network.proven_peers)],
    ['Inter-UP QRP received', formatInteger(network.inter_qrp_received)],
    ['Inter-UP QRP published', formatInteger(network.inter_qrp_published)],
    ['Merged QRP rebuilds', formatInteger(ultrapeer.inter_qrp_rebuilds)],
    ['Last-hop UP queries filtered', formatInteger(ultrapeer.last_hop_queries_filtered)],
    ['Leaf queries sent / filtered', joined(ultrapeer.leaf_queries_sent, ultrapeer.leaf_queries_filtered)],
    ['Leaf TX messages', formatInteger(ultrapeer.leaf_tx_messages)],
    ['Leaf TX QUERY / QUERY HIT', joined(ultrapeer.leaf_tx_queries, ultrapeer.leaf_tx_query_hits)],
    ['Leaf TX PING / PONG', joined(ultrapeer.leaf_tx_pings, ultrapeer.leaf_tx_pongs)],
    ['Leaf TX QRP / PUSH / other', joined(ultrapeer.leaf_tx_qrp, ultrapeer.leaf_tx_push, ultrapeer.leaf_tx_other)],
    ['Hops-Flow messages / filtered', joined(ultrapeer.hops_flow_messages, ultrapeer.hops_flow_filtered)],
    ['Dense-QRP queries filtered', formatInteger(ultrapeer.dense_qrp_filtered)],
    ['Routing QUERY types · keyword / URN / Unicode / Newest', joined(ultrapeer.routing_keyword_queries,
      ultrapeer.routing_urn_queries, ultrapeer.routing_unicode_queries, ultrapeer.routing_whats_new_queries)],
    ['Invalid/unrouteable QUERYs dropped', formatInteger(ultrapeer.routing_invalid_queries)],
    ['Leaf QRP keyword passed / filtered', joined(ultrapeer.leaf_keyword_passed, ultrapeer.leaf_keyword_filtered)],
    ['Leaf QRP URN passed / filtered', joined(ultrapeer.leaf_urn_passed, ultrapeer.leaf_urn_filtered)],
    ['QUERY HITs routed', formatInteger(ultrapeer.query_hits_routed)],
    ['Duplicate queries dropped', formatInteger(ultrapeer.duplicate_queries)],
    ['Dynamic leaf queries', formatInteger(ultrapeer.dynamic_queries_started)],
    ['DQ stopped early', formatInteger(ultrapeer.dynamic_queries_stopped)],
    ['DQ backbone sends', formatInteger(ultrapeer.dynamic_backbone_sends)],
    ['UPnP', natText(nat, externalIP)],
  ];
}

function renderNetworkActivity(activity) {
  state.networkActivity = activity;
  const status = recordOrEmpty(state.status);
  const stats = recordOrEmpty(activity.stats);
  const guess = recordOrEmpty(activity.guess);
  const census = recordOrEmpty(activity.census);
  const ultrapeer = recordOrEmpty(status.ultrapeer);
  const network = recordOrEmpty(status.network);

  const started = finiteNumber(stats.started_unix);
  setText('stats-uptime', formatUptime(started > 0 ? nowUnixSeconds() - started : status.uptime_seconds));
  setText('stats-ultrapeers', formatInteger(stats.unique_ultrapeers));
  setText('stats-searches', formatInteger(stats.unique_searches_observed));
  setText('stats-queries', formatInteger(stats.queries_observed));
  renderFacts('stats-traffic', [
    ['Messages received', formatInteger(stats.messages_in)],
    ['Messages sent', formatInteger(stats.messages_out)],
    ['Protocol data received', formatBytes(stats.protocol_bytes_in)],
    ['Protocol data sent', formatBytes(stats.protocol_bytes_out)],
    ['QUERY HIT packets', formatInteger(stats.query_hits_observed)],
    ['PING / PONG seen', joined(stats.pings_observed, stats.pongs_observed)],
  ]);
  renderFacts('stats-census', censusFacts(census));
  setText('stats-census-note', censusNote(census, ultrapeer.enabled === true));
  renderFacts('stats-guess', [
    ['Hosts attempted', formatInteger(guess.hosts_attempted)],
    ['GUESS queries sent', formatInteger(guess.queries_sent)],
    ['Query Keys requested', formatInteger(guess.query_keys_requested)],
    ['Query Key cache hits', formatInteger(guess.query_key_cache_hits)],
    ['Query Keys received', formatInteger(guess.query_keys_received)],
    ['UDP QUERY HIT packets', formatInteger(guess.query_hits)],
    ['Acknowledgements', formatInteger(guess.acknowledgements)],
    ['Unique hosts discovered', formatInteger(guess.discovered_hosts)],
    ['UDP datagrams in / out', joined(guess.datagrams_in, guess.datagrams_out)],
    ['UDP data in / out', `${formatBytes(guess.bytes_in)} / ${formatBytes(guess.bytes_out)}`],
  ]);
  const diagnostics = networkDiagnosticsVisible();
  if (diagnostics) renderInboundDiagnostics(ultrapeer);
  setText('stats-shielded', `${formatInteger(ultrapeer.leaves_connected)} / ${formatInteger(ultrapeer.leaf_slots)}`);
  setText('stats-routed', formatInteger(ultrapeer.queries_routed));
  renderFacts('stats-routing', routingFacts(ultrapeer, network, recordOrEmpty(status.nat)));
  if (diagnostics) {
    if (!searchMonitorOn()) state.monitorSearches = [];
    else if (!state.monitorPaused) state.monitorSearches = listOrEmpty(activity.searches).filter(isRecord);
    renderSearchMonitor();
  }
}

// =============================================================================================
// Inbound connections
// =============================================================================================

function renderInboundDiagnostics(ultrapeer) {
  renderFacts('inbound-counters', [
    ['TCP accepts', formatInteger(ultrapeer.incoming_connections)],
    ['Gnutella handshakes', formatInteger(ultrapeer.inbound_gnutella_attempts)],
    ['Ultrapeer attempts', formatInteger(ultrapeer.inbound_ultrapeer_attempts)],
    ['Ultrapeers accepted', formatInteger(ultrapeer.inbound_ultrapeer_accepted)],
    ['Inbound Ultrapeers declined', formatInteger(ultrapeer.inbound_ultrapeer_declined)],
    ['Leaves accepted', formatInteger(ultrapeer.inbound_leaf_accepted)],
    ['Unknown rejected', formatInteger(ultrapeer.inbound_unknown_rejected)],
    ['Handshake failures', formatInteger(ultrapeer.handshake_failures)],
  ]);
  const events = listOrEmpty(ultrapeer.inbound_diagnostics).filter(isRecord).slice().reverse();
  const limit = state.inboundVisibleLimit;
  const shown = events.slice(0, limit);
  setText('inbound-count', shown.length < events.length ? `Showing ${shown.length} of ${events.length}` :
    plural(events.length, 'event'));
  const signature = JSON.stringify([limit, shown.map((event) => INBOUND_EVENT_FIELDS.map((field) => event[field]))]);
  if (signature === state.inboundDiagnosticsSignature) return;
  state.inboundDiagnosticsSignature = signature;
  const body = byId('inbound-table').tBodies[0];
  if (shown.length === 0) {
    body.replaceChildren(placeholderRow(5, 'Waiting for inbound Gnutella handshakes…'));
    return;
  }
  body.replaceChildren(...shown.map((event) => {
    const family = trimmedText(event.address_family).toUpperCase();
    const address = trimmedText(event.address) || '—';
    return el('tr', {}, [
      el('td', {text: finiteNumber(event.at_unix) > 0 ? new Date(finiteNumber(event.at_unix) * 1000).toLocaleTimeString() : '—'}),
      el('td', {className: 'mono', text: family ? `${address} · ${family}` : address}),
      el('td', {text: trimmedText(event.client) || 'Unknown client'}),
      el('td', {text: `${trimmedText(event.role) || 'Unknown'} · ${trimmedText(event.outcome) || '—'}`}),
      el('td', {text: trimmedText(event.reason) || '—', title: trimmedText(event.reason)}),
    ]);
  }));
}

// =============================================================================================
// Search monitor
// =============================================================================================

function searchMonitorOn() {
  return state.expertMode && state.searchMonitorEnabled;
}

function resetSearchMonitor() {
  state.monitorSearches = [];
  state.monitorPaused = false;
  state.monitorRenderSignature = '';
}

function pad2(value) {
  return String(value).padStart(2, '0');
}

// The local time of a Unix time as hh:mm:ss, or "—".
function formatMonitorTime(unix) {
  const seconds = finiteNumber(unix);
  if (seconds <= 0) return '—';
  const date = new Date(seconds * 1000);
  return `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;
}

function updateSearchMonitorRoleNote(ultrapeer) {
  const note = byId('monitor-role-note');
  if (!note) return;
  const text = ultrapeer ?
    ' this monitor now includes QUERY traffic Marlix receives and routes between the backbone and connected shielded leaves.' :
    ' other users’ queries are normally filtered by ultrapeers using QRP and therefore do not pass through this client.';
  const lead = ultrapeer ? 'Ultrapeer mode:' : 'Leaf mode:';
  if (note.textContent === lead + text) return;
  note.replaceChildren(el('strong', {text: lead}), text);
}

// The monitor's rows for a filter and a limit: the matching entries and those shown.
function monitorMatches(entries, filter, limit) {
  const needle = String(filter ?? '').trim().toLowerCase();
  const matches = listOrEmpty(entries).filter((entry) => !needle ||
    String(entry.query ?? '').toLowerCase().includes(needle) || String(entry.peer ?? '').toLowerCase().includes(needle));
  return {matches, shown: matches.slice(0, Math.min(limit, MONITOR_ROW_LIMIT))};
}

function monitorCountText(total, matching, shown, filtered) {
  if (shown < matching) return `Showing ${shown} of ${matching} matches`;
  if (filtered) return `${shown} of ${total} searches`;
  return `${total} ${total === 1 ? 'search' : 'searches'}`;
}

function renderSearchMonitor() {
  const table = byId('monitor-table');
  if (!table) return;
  const on = searchMonitorOn();
  const filterInput = byId('monitor-filter');
  const pause = byId('monitor-pause');
  const clear = byId('monitor-clear');
  const filter = filterInput.value.trim().toLowerCase();
  byId('monitor-limit').value = String(state.monitorVisibleLimit);
  const signature = on ? JSON.stringify([filter, state.monitorPaused, state.monitorVisibleLimit,
    state.monitorSearches.map((entry) => [entry.id, entry.last_seen_unix, entry.seen, entry.distinct_peers, entry.peer,
      entry.ttl, entry.hops])]) : 'off';
  for (const control of [filterInput, pause, clear]) control.disabled = !on;
  setText('monitor-state', on ? (state.monitorPaused ? 'Paused' : 'Live') : 'Off');
  if (signature !== state.monitorRenderSignature) {
    state.monitorRenderSignature = signature;
    const body = table.tBodies[0];
    if (!on) {
      state.monitorSearches = [];
      pause.textContent = 'Pause';
      body.replaceChildren(placeholderRow(5,
        'Search Monitor diagnostics are off. Raw queries are not retained. Network protection remains active.'));
      setText('monitor-count', '0 searches retained');
    } else {
      const {matches, shown} = monitorMatches(state.monitorSearches, filter, state.monitorVisibleLimit);
      if (shown.length === 0) {
        body.replaceChildren(placeholderRow(5, filter ? 'No monitored searches match this filter.' :
          'Waiting for Gnutella searches to pass by…'));
      } else {
        body.replaceChildren(...shown.map((entry) => {
          const query = trimmedText(entry.query) || '—';
          const peers = finiteNumber(entry.distinct_peers);
          return el('tr', {}, [
            el('td', {text: formatMonitorTime(entry.last_seen_unix)}),
            el('td', {text: query, title: query}),
            el('td', {text: `${finiteNumber(entry.ttl)} / ${finiteNumber(entry.hops)}`}),
            el('td', {text: `${finiteNumber(entry.seen)}× · ${plural(peers, 'peer')}`}),
            el('td', {className: 'mono', text: trimmedText(entry.peer) || '—'}),
          ]);
        }));
      }
      setText('monitor-count', monitorCountText(state.monitorSearches.length, matches.length, shown.length, !!filter));
    }
  }
  syncSearchMonitorSafety();
  syncNetworkTabs();
}

function toggleSearchMonitorPause() {
  if (!searchMonitorOn()) return;
  state.monitorPaused = !state.monitorPaused;
  byId('monitor-pause').textContent = state.monitorPaused ? 'Resume' : 'Pause';
  renderSearchMonitor();
  if (!state.monitorPaused && networkDiagnosticsVisible()) pollNetworkDiagnosticsActivity(true);
}

async function clearSearchMonitor() {
  if (!state.backend || !searchMonitorOn() || !offered('ClearSearchMonitor')) return;
  try {
    await state.backend.ClearSearchMonitor();
    state.monitorSearches = [];
    renderSearchMonitor();
    showToast('Search Monitor cleared. Session counters were kept.');
  } catch (err) {
    showToast(errorText(err), true);
  }
}

function setInboundVisibleLimit(value) {
  state.inboundVisibleLimit = normalizedDiagnosticsVisibleLimit(value);
  writeStorage(STORAGE_KEYS.inboundLimit, String(state.inboundVisibleLimit));
  state.inboundDiagnosticsSignature = '';
  if (networkDiagnosticsVisible() && state.networkActivity) renderInboundDiagnostics(recordOrEmpty(recordOrEmpty(state.status).ultrapeer));
}

function setMonitorVisibleLimit(value) {
  state.monitorVisibleLimit = normalizedDiagnosticsVisibleLimit(value);
  writeStorage(STORAGE_KEYS.monitorLimit, String(state.monitorVisibleLimit));
  state.monitorRenderSignature = '';
  renderSearchMonitor();
}

// =============================================================================================
// Network protection
// =============================================================================================

function pollProtectionList(operation, atField, inFlightField, render, force) {
  if (!networkDiagnosticsVisible()) return undefined;
  return pacedFetch(operation, atField, inFlightField, DIRECT_ORIGIN_QUARANTINE_INTERVAL_MS,
    (answer) => render(listOrEmpty(answer)), force);
}

function pollObservedDirectOriginIPs(force) {
  return pollProtectionList('ListObservedDirectOriginIPs', 'observedDirectOriginPollAt',
    'observedDirectOriginPollInFlight', renderObservedDirectOrigins, force);
}

function pollDirectOriginQuarantines(force) {
  return pollProtectionList('ListActiveDirectOriginQuarantines', 'directOriginQuarantinePollAt',
    'directOriginQuarantinePollInFlight', renderDirectOriginQuarantines, force);
}

function riskClass(risk) {
  if (risk >= 90) return 'High';
  if (risk >= 75) return 'Elevated';
  return 'Watch';
}

// The observed IPs to show: from 60 % risk, and down to 40 % for those already shown; the
// riskiest first, then the latest seen, at most 100.
function observedDirectOriginsToShow(records, shownNow) {
  return listOrEmpty(records).filter(isRecord).map((record) => ({
    ip: trimmedText(record.ip), risk: clamp(finiteNumber(record.riskPercent), 0, 100), lastSeen: finiteNumber(record.lastSeenUnix),
  })).filter((record) => record.ip && (record.risk >= OBSERVED_SHOW_PERCENT ||
    (record.risk >= OBSERVED_KEEP_PERCENT && shownNow.has(record.ip))))
    .sort((a, b) => b.risk - a.risk || b.lastSeen - a.lastSeen || (a.ip < b.ip ? -1 : a.ip > b.ip ? 1 : 0))
    .slice(0, PROTECTION_ROW_LIMIT);
}

function renderObservedDirectOrigins(records) {
  const shown = observedDirectOriginsToShow(records, state.observedDirectOriginVisible);
  state.observedDirectOriginVisible = new Map(shown.map((record) => [record.ip, record]));
  setText('observed-ip-count', String(shown.length));
  const signature = JSON.stringify(shown.map((record) => [record.ip, Math.round(record.risk * 10) / 10, record.lastSeen]));
  if (signature === state.observedDirectOriginSignature) return;
  state.observedDirectOriginSignature = signature;
  const body = byId('observed-ip-table').tBodies[0];
  if (shown.length === 0) {
    body.replaceChildren(placeholderRow(4, 'No observed IPs above the watch threshold.'));
    return;
  }
  const cell = (text) => el('td', {text, title: text});
  body.replaceChildren(...shown.map((record) => el('tr', {}, [
    cell(record.ip), cell(`${Math.round(record.risk)}%`), cell(riskClass(record.risk)),
    cell(record.lastSeen > 0 ? new Date(record.lastSeen * 1000).toLocaleTimeString() : '—'),
  ])));
}

// The time left of a quarantine: "Expired", "2d 3h", "4h 5m" or "12m" (at least 1m).
function formatQuarantineRemaining(banUntil, nowMs) {
  const end = typeof banUntil === 'string' && banUntil ? Date.parse(banUntil) : NaN;
  if (!Number.isFinite(end)) return '—';
  const seconds = Math.ceil((end - nowMs) / 1000);
  if (seconds <= 0) return 'Expired';
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  return `${Math.max(1, minutes)}m`;
}

function renderDirectOriginQuarantines(records) {
  const shown = listOrEmpty(records).filter(isRecord).slice(0, PROTECTION_ROW_LIMIT);
  setText('quarantine-count', String(shown.length));
  const now = Date.now();
  const minute = shown.length > 0 ? Math.floor(now / 60000) : 0;
  const signature = JSON.stringify([minute, shown.map((record) => [record.ip, record.strike, record.banUntil, record.reason,
    record.disconnectedStreams, record.blockedAttempts])]);
  if (signature === state.directOriginQuarantineSignature) return;
  state.directOriginQuarantineSignature = signature;
  const body = byId('quarantine-table').tBodies[0];
  if (shown.length === 0) {
    body.replaceChildren(placeholderRow(5, 'No active direct-origin quarantines.'));
    return;
  }
  body.replaceChildren(...shown.map((record) => {
    const until = Date.parse(String(record.banUntil ?? ''));
    const strike = finiteNumber(record.strike);
    return el('tr', {}, [
      el('td', {className: 'mono', text: trimmedText(record.ip) || '—'}),
      el('td', {text: formatQuarantineRemaining(record.banUntil, now)}),
      el('td', {text: Number.isFinite(until) ? new Date(until).toLocaleString() : '—'}),
      el('td', {text: strike > 0 ? `${strike}×` : '—'}),
      el('td', {text: formatInteger(record.blockedAttempts)}),
    ]);
  }));
}

// =============================================================================================
// Wiring
// =============================================================================================

async function pollNetworkDiagnostics() {
  if (!networkDiagnosticsVisible()) return;
  await pollNetworkDiagnosticsActivity(false);
  await pollObservedDirectOriginIPs(false);
  await pollDirectOriginQuarantines(false);
}

function wireDiagnostics() {
  const inbound = byId('inbound-limit');
  if (!inbound) return;
  inbound.addEventListener('change', () => setInboundVisibleLimit(inbound.value));
  const monitor = byId('monitor-limit');
  monitor.addEventListener('change', () => setMonitorVisibleLimit(monitor.value));
  byId('monitor-filter').addEventListener('input', renderSearchMonitor);
  byId('monitor-pause').addEventListener('click', toggleSearchMonitorPause);
  byId('monitor-clear').addEventListener('click', clearSearchMonitor);
}

function syncDiagnosticsLimitSelectors() {
  const inbound = byId('inbound-limit');
  if (inbound && !focused(inbound)) inbound.value = String(state.inboundVisibleLimit);
  const monitor = byId('monitor-limit');
  if (monitor && !focused(monitor)) monitor.value = String(state.monitorVisibleLimit);
}

registerViewHandler('stats', {
  prepare: wireDiagnostics,
  entered: () => pollNetworkActivity(true),
  poll: () => pollNetworkActivity(false),
});

registerViewHandler('network', {
  poll: pollNetworkDiagnostics,
  networkTabEntered: async (tab) => {
    if (tab !== 'diagnostics') return;
    await pollNetworkDiagnosticsActivity(true);
    renderSearchMonitor();
  },
  monitorChanged: renderSearchMonitor,
});
