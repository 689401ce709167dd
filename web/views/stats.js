// The Stats view: traffic, census, GUESS and routing figures from the network activity
// (activity.js), fetched while the view is shown.

import {renderFacts, setText} from '../lib/dom.js';
import {countOf, formatBytes, formatInteger, formatLocalDateTime, formatUptime} from '../lib/format.js';
import {activeView} from '../lib/shell.js';
import {currentStatus} from '../lib/status.js';
import {finiteNumber, nowUnixSeconds, recordOrEmpty, trimmedText} from '../lib/util.js';
import {fetchNetworkActivity, onNetworkActivity} from './activity.js';
import {natText} from './network.js';

const CENSUS_STATUS_TEXTS = {
  complete: 'Complete', partial: 'Partial', running: 'Running…', cancelled: 'Cancelled', unavailable: 'Unavailable',
};

function pollNetworkActivity(force) {
  if (activeView() !== 'stats') return undefined;
  return fetchNetworkActivity(force);
}

export function censusFacts(census) {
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
    ['Probes attempted', ran ? `${formatInteger(census.probes_attempted)} · ${countOf(census.seeds, 'seed')}` : '—'],
    ['Crawler PINGs / unique PONG reports', count(census.crawler_pings_sent, census.pong_reports)],
    ['Last census', last],
  ];
}

export function censusNote(census, ultrapeer) {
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

function renderStatsActivity(activity) {
  const status = recordOrEmpty(currentStatus());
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
  setText('stats-shielded', `${formatInteger(ultrapeer.leaves_connected)} / ${formatInteger(ultrapeer.leaf_slots)}`);
  setText('stats-routed', formatInteger(ultrapeer.queries_routed));
  renderFacts('stats-routing', routingFacts(ultrapeer, network, recordOrEmpty(status.nat)));
}

export const statsView = {
  prepare: () => onNetworkActivity(renderStatsActivity),
  entered: () => pollNetworkActivity(true),
  poll: () => pollNetworkActivity(false),
};
