// The Network view's Overview tab: the health figures, the connection target, the role and
// reachability settings, the incoming service and active role, and the connected peers and
// leaves. The tab strip and the Diagnostics tab are in diagnostics.js.

import {withControlDisabled, withListAction} from '../lib/actions.js';
import {call, offered} from '../lib/desktop.js';
import {byId, el, fieldInteger, focused, placeholderRow, renderFacts, setText} from '../lib/dom.js';
import {formatInteger, formatPeerDuration, formatUptime} from '../lib/format.js';
import {paced} from '../lib/poller.js';
import {
  boundField, checkFields, clearFieldError, fieldHasError, settingRule, settingValues, showSaveError,
} from '../lib/setting-rules.js';
import {renderActiveStatusView} from '../lib/shell.js';
import {pollStatus, statusSettingsCurrent} from '../lib/status.js';
import {configureResizableTable, markStickyColumn} from '../lib/table.js';
import {showToast} from '../lib/toast.js';
import {compareNatural, finiteNumber, hasKey, isRecord, listOrEmpty, plural, recordOrEmpty, trimmedText} from '../lib/util.js';
import {networkTab} from './diagnostics.js';

const NETWORK_PEER_COLUMNS = [
  {key: 'address', label: 'IP'}, {key: 'role', label: 'Role'}, {key: 'client', label: 'Client'},
  {key: 'status', label: 'Status'}, {key: 'ping', label: 'Ping'},
  {key: 'connected', label: 'Connected for'}, {key: 'routing', label: 'Routing'},
  {key: 'action', label: 'Action'},
];
const PEER_SORT_KEYS = ['address', 'role', 'client', 'status', 'ping', 'connected', 'routing'];
// The targets and modes offered, and the port's range, are the settings' rules
// (lib/setting-rules.js).
const NETWORK_VIEW_RENDER_INTERVAL_MS = 5000;

const state = {
  peerSort: {key: 'connected', direction: 'desc'},
  // The role settings hold an edit not yet saved: the polls leave them alone.
  networkSettingsDirty: false,
  // A peer target chosen and not yet applied.
  peerTargetDirty: false,
};
// The peers table is rebuilt at most once per interval unless forced.
const peersRender = paced(NETWORK_VIEW_RENDER_INTERVAL_MS);

// =============================================================================================
// Peer rows
// =============================================================================================

// The connected ultrapeers followed by the hosted leaves.
function connectedPeersFromStatus(status) {
  const record = recordOrEmpty(status);
  const peers = listOrEmpty(recordOrEmpty(record.network).peers).filter(isRecord)
    .map((peer) => ({...peer, role: peer.role || 'Ultrapeer'}));
  const leaves = listOrEmpty(recordOrEmpty(record.ultrapeer).leaves).filter(isRecord)
    .map((leaf) => ({...leaf, hostname: '', role: leaf.role || 'Leaf', proven: false}));
  return [...peers, ...leaves];
}

function isLeafRow(row) {
  return String(row.role ?? '').toLowerCase() === 'leaf';
}

// The IP of an address: inside square brackets, or before the one colon of "IP:port".
export function endpointIP(address) {
  const text = trimmedText(address);
  const bracketed = /^\[([^\]]+)\]/.exec(text);
  if (bracketed) return bracketed[1];
  const colon = text.indexOf(':');
  if (colon > 0 && colon === text.lastIndexOf(':')) return text.slice(0, colon);
  return text;
}

export function peerStatusText(row) {
  if (isLeafRow(row)) return row.qrp_ready === true ? 'QRP ready' : 'Connected';
  if (row.proven === true && row.last_hop_qrp === true && row.qrp_ready === true) return 'Proven · QRP ready';
  if (row.proven === true && row.last_hop_qrp === true) return 'Proven · QRP waiting';
  if (row.proven === true) return 'Proven';
  return 'Connecting';
}

export function peerRoutingText(row) {
  const leaf = isLeafRow(row);
  const direction = trimmedText(row.direction).toUpperCase() || (leaf ? 'IN' : 'OUT');
  let text = `[${direction === 'IN' ? 'IN' : 'OUT'}]`;
  const family = trimmedText(row.address_family).toLowerCase();
  if (family) text += ` [${family === 'ipv6' ? 'IPv6' : family === 'ipv4' ? 'IPv4' : family.toUpperCase()}]`;
  if (leaf) {
    if (row.qrp_ready !== true) return `${text} · Waiting for QRP`;
    const pass = hasKey(row, 'qrp_pass_percent') ? finiteNumber(row.qrp_pass_percent) : 100;
    const flow = !hasKey(row, 'hops_flow') || finiteNumber(row.hops_flow) === 255 ? 'open' : String(finiteNumber(row.hops_flow));
    return `${text} · QRP ${finiteNumber(row.qrp_fill_percent).toFixed(1)}% · pass ${pass}% · flow ${flow} · QUERY TX ${finiteNumber(row.query_tx)}`;
  }
  if (row.last_hop_qrp === true) return `${text} · ${row.qrp_ready === true ? 'Last-hop QRP ready' : 'Last-hop QRP waiting'}`;
  return `${text} · —`;
}

function peerSortValue(row, key) {
  switch (key) {
    case 'ping': {
      const rtt = finiteNumber(row.rtt_millis);
      return rtt > 0 ? rtt : null;
    }
    case 'connected':
      return finiteNumber(row.connected_seconds);
    case 'status':
      return peerStatusText(row).toLowerCase();
    case 'routing':
      return peerRoutingText(row).toLowerCase();
    default:
      return String(row[key] ?? '').toLowerCase();
  }
}

// The peer order: by the key (rows with a measured ping before the others when sorting by
// ping, in either direction), ties by address, the direction over the whole.
export function comparePeerRows(a, b, key, direction) {
  const left = peerSortValue(a, key);
  const right = peerSortValue(b, key);
  if (key === 'ping' && (left === null) !== (right === null)) return left === null ? 1 : -1;
  const sign = direction === 'asc' ? 1 : -1;
  let order = 0;
  if (typeof left === 'number' && typeof right === 'number') order = left - right;
  else if (left !== null && right !== null) order = compareNatural(left, right);
  return (order || compareNatural(a.address, b.address)) * sign;
}

// =============================================================================================
// Peer table
// =============================================================================================

function peersTable() {
  return byId('peers-table');
}

function renderPeerHeader() {
  const table = peersTable();
  if (!table) return;
  const row = el('tr', {}, NETWORK_PEER_COLUMNS.map((column) => {
    if (!PEER_SORT_KEYS.includes(column.key)) return el('th', {text: column.label});
    const button = el('button', {type: 'button', className: 'sort-button', attrs: {'data-sort-key': column.key}},
      [`${column.label} `, el('span', {className: 'sort-indicator'})]);
    button.addEventListener('click', () => setPeerSort(column.key));
    return el('th', {}, [button]);
  }));
  table.tHead.replaceChildren(row);
  updatePeerSortHeaders();
  configureResizableTable(table, 'network', NETWORK_PEER_COLUMNS);
}

function updatePeerSortHeaders() {
  for (const button of document.querySelectorAll('#peers-table thead .sort-button')) {
    const active = button.dataset.sortKey === state.peerSort.key;
    button.classList.toggle('active', active);
    button.querySelector('.sort-indicator').textContent = active ? (state.peerSort.direction === 'asc' ? '▲' : '▼') : '';
  }
}

function setPeerSort(key) {
  if (state.peerSort.key === key) {
    state.peerSort.direction = state.peerSort.direction === 'asc' ? 'desc' : 'asc';
  } else {
    state.peerSort.key = key;
    state.peerSort.direction = key === 'connected' ? 'desc' : 'asc';
  }
  updatePeerSortHeaders();
  renderActiveStatusView('network', true);
}

function renderPeers(rows, status) {
  const table = peersTable();
  if (!table) return;
  const body = table.tBodies[0];
  const columnCount = NETWORK_PEER_COLUMNS.length;
  if (rows.length === 0) {
    const network = recordOrEmpty(recordOrEmpty(status).network);
    const any = finiteNumber(network.connected_peers) > 0 ||
      finiteNumber(recordOrEmpty(recordOrEmpty(status).ultrapeer).leaves_connected) > 0;
    body.replaceChildren(placeholderRow(columnCount, any ? 'Loading connected peers…' : 'Waiting for peer connections…'));
    return;
  }
  const sorted = rows.slice().sort((a, b) => comparePeerRows(a, b, state.peerSort.key, state.peerSort.direction));
  body.replaceChildren(...sorted.map(peerRow));
  markStickyColumn(table, NETWORK_PEER_COLUMNS.findIndex((column) => column.key === 'action'), columnCount);
}

function peerRow(row) {
  const address = trimmedText(row.address);
  const hostname = trimmedText(row.hostname);
  const ip = endpointIP(address);
  let ipTitle = 'No IP endpoint available';
  if (address) ipTitle = hostname ? `${address}\nHost: ${hostname}` : address;
  else if (hostname) ipTitle = hostname;
  const leaf = isLeafRow(row);
  const rtt = finiteNumber(row.rtt_millis);
  const connected = Math.max(0, Math.floor(finiteNumber(row.connected_seconds)));
  const good = leaf ? row.qrp_ready === true : row.proven === true;
  const client = trimmedText(row.client);
  const routing = peerRoutingText(row);
  const disconnect = el('button', {
    type: 'button', className: 'button small', text: 'Disconnect',
    title: 'Disconnect this session only; this does not ban the peer.',
  });
  disconnect.addEventListener('click', () => disconnectPeer(row, disconnect));
  return el('tr', {}, [
    el('td', {className: 'mono', text: ip || '—', title: ipTitle}),
    el('td', {}, [el('span', {className: 'badge', text: trimmedText(row.role) || 'Unknown'})]),
    el('td', {text: client || 'Unknown client', title: client || 'Unknown client'}),
    el('td', {title: peerStatusText(row)}, [el('span', {className: `badge ${good ? 'proven' : 'warming'}`, text: peerStatusText(row)})]),
    el('td', {
      text: rtt > 0 ? `${rtt} ms` : '—',
      title: rtt > 0 ? "Measured from Marlix's normal Gnutella keepalive PING/PONG" : 'Waiting for a keepalive PONG measurement',
    }),
    el('td', {text: formatPeerDuration(connected), title: plural(connected, 'second')}),
    el('td', {
      text: routing,
      title: leaf ? `Filtered ${finiteNumber(row.query_filtered)} · dense-QRP ${finiteNumber(row.dense_qrp_filtered)}` : routing,
    }),
    el('td', {className: 'action-cell'}, [disconnect]),
  ]);
}

// =============================================================================================
// Figures, role and reachability
// =============================================================================================

function activeRole(ultrapeer) {
  return ultrapeer.enabled === true ? 'Ultrapeer' : 'Leaf';
}

function ipConnectivityText(mode) {
  if (mode === 'dual') return 'IPv4 + IPv6';
  if (mode === 'ipv6') return 'IPv6 only';
  return 'IPv4 only';
}

export function natText(nat, port) {
  if (nat.enabled !== true) return 'Off';
  if (nat.state === 'mapped') return port ? `Mapped · ${port}` : 'Mapped';
  if (nat.state === 'error') return 'Unavailable';
  return trimmedText(nat.state) || 'Starting';
}

function advertisedText(endpoint, source, learning, off, family) {
  if (trimmedText(endpoint)) return trimmedText(source) ? `${endpoint} · ${source}` : String(endpoint);
  return learning ? `Learning public ${family}…` : off;
}

// The rows of the "Incoming service & active role" panel.
export function incomingServiceFacts(status) {
  const network = recordOrEmpty(status.network);
  const ultrapeer = recordOrEmpty(status.ultrapeer);
  const settings = recordOrEmpty(status.settings);
  const nat = recordOrEmpty(status.nat);
  const auto = recordOrEmpty(network.auto_role);
  const mode = trimmedText(settings.peer_mode) || 'auto';
  const role = activeRole(ultrapeer);
  const facts = [['Peer mode', mode === 'auto' ? `Auto · ${role}` : role]];
  if (mode === 'auto' && auto.enabled === true) {
    const decision = trimmedText(auto.decision);
    facts.push(['Auto decision', decision || 'Building stability history']);
    const required = Math.max(1, finiteNumber(auto.required_healthy_seconds) || 7200);
    facts.push(['Auto stability', `${formatUptime(auto.healthy_seconds)} / ${formatUptime(required)}`]);
    facts.push(['Public inbound', auto.public_inbound_proven === true ? 'Proven' : 'Waiting for inbound proof']);
    const average = finiteNumber(auto.average_rtt_millis);
    facts.push(['Connection quality', auto.connection_quality_ok === true ?
      `Good · ${finiteNumber(auto.proven_peers)} proven · ${average} ms avg RTT` :
      `Building · ${finiteNumber(auto.proven_peers)} proven · ${finiteNumber(auto.measured_rtt_peers)} RTT samples` +
      (average > 0 ? ` · ${average} ms avg` : '')]);
    let capacity = 'Waiting for network capacity signal';
    if (auto.network_need_known === true) {
      capacity = auto.network_needs_ultrapeer === true ? 'Extra Ultrapeer useful' : 'Capacity sufficient';
      const source = trimmedText(auto.network_need_source);
      capacity += finiteNumber(auto.ultrapeers) > 0 ?
        ` · ${finiteNumber(auto.leaves_per_ultrapeer).toFixed(1)} leaves/UP · ${source || 'census'}` :
        ` · ${source || 'network signal'}`;
    }
    facts.push(['Network capacity', capacity]);
    let promotion = 'Waiting for eligibility checks';
    if (ultrapeer.enabled === true && auto.automatic_ultrapeer === true) promotion = 'Active · automatically promoted';
    else if (auto.promotion_eligible === true) promotion = 'Eligible now';
    else if (decision.includes('promotion jitter') && finiteNumber(auto.promotion_in_seconds) > 0) {
      promotion = `Possible in ${formatUptime(auto.promotion_in_seconds)}`;
    }
    facts.push(['Promotion', promotion]);
  } else {
    const manual = mode === 'ultrapeer' ? 'Ultrapeer' : mode === 'leaf' ? 'Leaf' : role;
    facts.push(['Automatic role evaluation', `Not used · manual ${manual} mode`]);
  }
  const networkMode = trimmedText(network.network_mode) || trimmedText(settings.network_mode) || 'ipv4';
  facts.push(['IP connectivity', ipConnectivityText(networkMode)]);
  const port = finiteNumber(ultrapeer.listen_port);
  let listener = 'Off';
  if (ultrapeer.listening === true) {
    const families = [ultrapeer.listening_ipv4 === true ? 'IPv4' : '', ultrapeer.listening_ipv6 === true ? 'IPv6' : '']
      .filter(Boolean).join(' + ');
    listener = ultrapeer.enabled === true ? `TCP ${port} · ${families || 'listening'}` : `TCP ${port} · uploads / reachability`;
  } else if (ultrapeer.enabled === true) {
    listener = `TCP ${port} · starting`;
  }
  facts.push(['Listener', listener]);
  facts.push(['Shielded leaves', `${finiteNumber(ultrapeer.leaves_connected)} / ${finiteNumber(ultrapeer.leaf_slots)}`]);
  facts.push(['Advertised IPv4', advertisedText(network.advertised_ipv4_endpoint, network.ipv4_source,
    ultrapeer.enabled === true && networkMode !== 'ipv6', 'Off', 'IPv4')]);
  facts.push(['Advertised IPv6', advertisedText(network.advertised_ipv6_endpoint, network.ipv6_source,
    ultrapeer.enabled === true && networkMode !== 'ipv4', 'Off', 'IPv6')]);
  const externalPort = finiteNumber(nat.external_port);
  facts.push(['UPnP mapping', natText(nat, externalPort > 0 ? `TCP ${externalPort}` : '')]);
  return facts;
}

function setNotice(id, text) {
  const node = byId(id);
  if (!node) return;
  node.textContent = text;
  node.hidden = !text;
}

// The target selector: the backbone target's range as an ultrapeer, the leaf target's as a
// leaf. A choice not yet applied is kept until it is applied or the role changes the choices.
function syncPeerTarget(status) {
  const select = byId('peer-target-select');
  if (!select) return;
  const ultrapeer = recordOrEmpty(status.ultrapeer).enabled === true;
  const values = settingValues(ultrapeer ? 'ultrapeer_target' : 'peer_target');
  if (values.length === 0) return;
  setText('peer-target-label', ultrapeer ? 'Backbone Ultrapeer target' : 'Ultrapeer target');
  if (select.options.length !== values.length || Number(select.options[0]?.value) !== values[0]) {
    select.replaceChildren(...values.map((value) => el('option', {text: String(value), attrs: {value}})));
    state.peerTargetDirty = false;
  }
  if (focused(select) || state.peerTargetDirty) return;
  const settings = recordOrEmpty(status.settings);
  const target = finiteNumber(recordOrEmpty(status.network).target) ||
    (ultrapeer ? finiteNumber(settings.ultrapeer_target) || 32 : finiteNumber(settings.peer_target) || 3);
  select.value = String(target);
}

function syncRoleControls(settings) {
  boundField(byId('listen-port-input'), 'listen_port');
  if (state.networkSettingsDirty || fieldHasError(byId('listen-port-input'))) return;
  byId('peer-mode-select').value = trimmedText(settings.peer_mode) || 'auto';
  byId('network-mode-select').value = trimmedText(settings.network_mode) || 'ipv4';
  byId('listen-port-input').value = String(finiteNumber(settings.listen_port) || 6346);
  byId('upnp-enabled').checked = settings.upnp_enabled === true;
}

function updateNetworkCards(status) {
  const network = recordOrEmpty(status.network);
  const ultrapeer = recordOrEmpty(status.ultrapeer);
  setText('net-card-proven', formatInteger(network.proven_peers));
  setText('net-card-connected', formatInteger(network.connected_peers));
  setText('net-card-leaves', formatInteger(ultrapeer.leaves_connected));
  setText('net-card-known', formatInteger(network.known_peers));
  setText('net-card-known-note', `${finiteNumber(network.cached_proven_peers)} proven · ` +
    `${finiteNumber(network.cached_marlix_peers)} MRLX · ${finiteNumber(network.cached_ipv4_peers)} IPv4 · ` +
    `${finiteNumber(network.cached_ipv6_peers)} IPv6`);
  setText('net-card-reconnects', formatInteger(network.reconnects));
  renderFacts('network-health-facts', [
    ['Connecting', formatInteger(network.connecting_peers)],
    ['Connection attempts', formatInteger(network.connection_attempts)],
    ['Successful handshakes', formatInteger(network.successful_handshakes)],
    ['Bootstrap attempts', formatInteger(network.bootstrap_attempts)],
    ['Bootstrap successes', formatInteger(network.bootstrap_successes)],
    ['Bootstrap candidates', formatInteger(network.bootstrap_candidates)],
  ]);
  setNotice('bootstrap-error', finiteNumber(network.proven_peers) > 0 ? '' : trimmedText(network.last_bootstrap_error));
  setNotice('core-error', trimmedText(status.core_error));
  syncPeerTarget(status);
  if (statusSettingsCurrent()) syncRoleControls(recordOrEmpty(status.settings));
  renderFacts('incoming-service-facts', incomingServiceFacts(status));
  setNotice('nat-error', trimmedText(recordOrEmpty(status.nat).error));
}

// =============================================================================================
// Actions
// =============================================================================================

async function applyPeerTarget(button) {
  if (!offered('SetPeerTarget')) return;
  const target = Number(byId('peer-target-select').value);
  await withControlDisabled(button, async () => {
    await call('SetPeerTarget', target);
    state.peerTargetDirty = false;
    showToast(`Network peer target set to ${target}.`);
    pollStatus();
  });
}

async function saveNetworkRoleSettings(button) {
  const mode = byId('peer-mode-select').value;
  const portInput = byId('listen-port-input');
  const port = fieldInteger(portInput);
  const modes = settingRule('peer_mode')?.choices;
  if (Array.isArray(modes) && !modes.includes(mode)) {
    showToast('Choose Auto, Leaf only or Ultrapeer mode.', true);
    return;
  }
  const fields = [[portInput, 'listen_port', port]];
  if (!checkFields(fields)) return;
  if (!offered('SetNetworkRoleSettings')) return;
  const upnp = byId('upnp-enabled').checked;
  const networkMode = byId('network-mode-select').value;
  await withControlDisabled(button, async () => {
    let answer;
    try {
      answer = recordOrEmpty(await call('SetNetworkRoleSettings', mode, port, upnp, networkMode));
    } catch (err) {
      if (showSaveError(err, fields)) return;
      throw err;
    }
    state.networkSettingsDirty = false;
    syncRoleControls({
      peer_mode: answer.peer_mode || mode, network_mode: answer.network_mode || networkMode,
      listen_port: answer.listen_port || port, upnp_enabled: hasKey(answer, 'upnp_enabled') ? answer.upnp_enabled : upnp,
    });
    pollStatus();
    showToast(mode === 'auto' ?
      'Auto mode applied live. Marlix starts as a Leaf and will promote only after the eligibility checks pass.' :
      'Peer mode applied live. IP connectivity, listening port and UPnP changes still require restart.');
  });
}

async function addManualUltrapeer() {
  const input = byId('manual-peer-input');
  const endpoint = input.value.trim();
  if (!endpoint) {
    showToast('Enter an Ultrapeer as IP/hostname:port.', true);
    return;
  }
  if (!offered('AddManualUltrapeer')) return;
  await withControlDisabled(byId('add-manual-peer'), async () => {
    const stored = await call('AddManualUltrapeer', endpoint);
    input.value = '';
    showToast(`Ultrapeer added: ${stored ?? endpoint}`);
    pollStatus();
  });
}

async function disconnectPeer(row, button) {
  if (!offered('DisconnectPeer')) return;
  await withListAction(button, async () => {
    await call('DisconnectPeer', String(row.role ?? ''), String(row.address ?? ''));
    showToast(`${trimmedText(row.role) || 'Peer'} disconnected: ${row.address}`);
  });
}

function wireNetworkView() {
  const apply = byId('apply-peer-target');
  if (!apply) return;
  apply.addEventListener('click', () => applyPeerTarget(apply));
  byId('peer-target-select').addEventListener('change', () => {
    state.peerTargetDirty = true;
  });
  for (const id of ['peer-mode-select', 'network-mode-select', 'listen-port-input', 'upnp-enabled']) {
    byId(id).addEventListener('input', () => {
      state.networkSettingsDirty = true;
      if (id === 'listen-port-input') clearFieldError(byId(id));
    });
    byId(id).addEventListener('change', () => {
      state.networkSettingsDirty = true;
    });
  }
  const save = byId('save-network-settings');
  save.addEventListener('click', () => saveNetworkRoleSettings(save));
  byId('manual-peer-form').addEventListener('submit', (event) => {
    event.preventDefault();
    addManualUltrapeer();
  });
  renderPeerHeader();
}

// Only on the overview tab, and at most once per interval unless forced.
function renderNetworkOverview(status, force) {
  if (networkTab() !== 'overview') return;
  const now = Date.now();
  if (!peersRender.due(force, now)) return;
  peersRender.mark(now);
  renderPeers(connectedPeersFromStatus(status), status);
}

export const networkView = {
  prepare: wireNetworkView,
  updateCards: updateNetworkCards,
  render: renderNetworkOverview,
};
