// Settings operations, shared folders, peers, network activity and protection lists of the
// scripted back end, with the checks and messages of the desktop bridge. Settings are saved
// in the back end's gui-settings.json, so a reload of the page reads them back.
'use strict';

const {OperationError, clone} = require('./backend-util.js');
const fs = require('fs');
const nodePath = require('path');
// The program's settings table as its GetSettingRules answers it (a C++ test keeps this copy
// equal to the answer).
const SETTING_RULES = require('./setting-rules.json');

const DEFAULT_HIDDEN_EXTENSIONS = ['.exe', '.torrent'];

function ruleOf(key) {
  const rule = SETTING_RULES.find((row) => row.key === key);
  if (!rule) throw new Error(`no setting rule ${key}`);
  return rule;
}

// The bridge's check of a setting with its rule and its one text.
function requireSetting(key, value) {
  const rule = ruleOf(key);
  if (rule.choices.length > 0) {
    if (!rule.choices.includes(String(value ?? '').trim().toLowerCase())) throw new OperationError(rule.error);
    return;
  }
  const ok = Number.isInteger(value) && ((rule.zero_allowed && value === 0) || (value >= rule.min && value <= rule.max));
  if (!ok) throw new OperationError(rule.error);
}

// The bridge's cleaning of hidden extensions: lower case, a leading dot, short plain words,
// no repeats, sorted.
function normalizeHiddenExtensions(list) {
  const taken = new Set();
  for (const entry of list || []) {
    let value = String(entry ?? '').trim().toLowerCase();
    if (!value) continue;
    if (!value.startsWith('.')) value = `.${value}`;
    if (value.length > 20 || value === '.' || !/^\.[a-z0-9_-]+$/.test(value)) continue;
    taken.add(value);
  }
  return [...taken].sort();
}

const settingsMethods = {
  initSettings() {
    // Folder path -> the GUISharedFile records of its indexed files.
    this.sharedFiles = new Map();
    // What the folder picker answers next ("" for a cancelled picker).
    this.pickFolder = '';
    this.manualPeers = [];
    this.activity = {stats: {started_unix: 0}, guess: {}, census: {status: 'idle'}, searches: []};
    this.observedOrigins = [];
    this.quarantines = [];
  },

  // --- Settings ------------------------------------------------------------------------------

  GetSettingRules() {
    return clone(SETTING_RULES);
  },

  SetSearchBatchSize(size) {
    requireSetting('search_batch_size', size);
    return this.updateSettings((settings) => {
      settings.search_batch_size = size;
    });
  },

  SetSearchMonitorEnabled(on) {
    return this.updateSettings((settings) => {
      settings.search_monitor_enabled = on === true;
    });
  },

  SetDownloadCompleteSoundEnabled(on) {
    return this.updateSettings((settings) => {
      settings.download_complete_sound_enabled = on === true;
    });
  },

  SetTransferLimits(downloads, uploads) {
    requireSetting('max_concurrent_downloads', downloads);
    requireSetting('max_concurrent_uploads', uploads);
    return this.updateSettings((settings) => {
      settings.max_concurrent_downloads = downloads;
      settings.max_concurrent_uploads = uploads;
    });
  },

  SetBandwidthLimits(download, upload) {
    requireSetting('download_speed_limit_kib', download);
    requireSetting('upload_speed_limit_kib', upload);
    return this.updateSettings((settings) => {
      settings.download_speed_limit_kib = download;
      settings.upload_speed_limit_kib = upload;
    });
  },

  SetHiddenExtensions(list) {
    return this.updateSettings((settings) => {
      settings.hidden_extensions = normalizeHiddenExtensions(list);
    });
  },

  ResetHiddenExtensions() {
    return this.SetHiddenExtensions(DEFAULT_HIDDEN_EXTENSIONS);
  },

  SetNetworkRoleSettings(mode, port, upnp, networkMode) {
    requireSetting('peer_mode', mode);
    requireSetting('listen_port', port);
    requireSetting('network_mode', networkMode);
    const peerMode = String(mode ?? '').trim().toLowerCase();
    const family = String(networkMode ?? '').trim().toLowerCase();
    return this.updateSettings((settings) => {
      Object.assign(settings, {peer_mode: peerMode, listen_port: port, upnp_enabled: upnp === true, network_mode: family});
    });
  },

  SetPeerTarget(target) {
    const ultrapeer = this.status.ultrapeer.enabled === true;
    requireSetting(ultrapeer ? 'ultrapeer_target' : 'peer_target', target);
    this.updateSettings((settings) => {
      settings[ultrapeer ? 'ultrapeer_target' : 'peer_target'] = target;
    });
    this.status.network.target = target;
  },

  SetMarlixNickname(nickname) {
    const name = String(nickname ?? '').trim();
    if (!name) throw new OperationError('nickname is empty');
    const identity = this.status.settings.identity;
    identity.nickname = name;
    return {node_id: identity.node_id, short_id: identity.short_id, nickname: name};
  },

  // --- Shared folders ------------------------------------------------------------------------

  // The shared section's folder figures from the folders and their files.
  syncSharedFolders() {
    const settings = this.loadSettings();
    const folders = [this.status.downloads_dir, ...settings.shared_folders];
    this.status.shared.folders = folders;
    this.status.shared.folder_summaries = folders.map((path, index) => {
      const files = this.sharedFiles.get(path) || [];
      const summary = {path, files: files.length, bytes: files.reduce((sum, file) => sum + file.size, 0)};
      if (index === 0) summary.automatic = true;
      return summary;
    });
    this.status.shared.files = this.status.shared.folder_summaries.reduce((sum, summary) => sum + summary.files, 0);
    this.status.shared.bytes = this.status.shared.folder_summaries.reduce((sum, summary) => sum + summary.bytes, 0);
  },

  ChooseSharedFolder() {
    // An error stands for a picker that fails (no window, a closed window).
    if (this.pickFolder instanceof Error) throw new OperationError(this.pickFolder.message);
    const chosen = String(this.pickFolder ?? '').trim();
    if (!chosen) return this.settingsStatus();
    const answer = this.updateSettings((settings) => {
      if (!settings.shared_folders.includes(chosen)) settings.shared_folders = [...settings.shared_folders, chosen].sort();
    });
    this.syncSharedFolders();
    return answer;
  },

  // The program's rules for a typed folder, as it words its refusals: absolute, an existing
  // folder of this machine, kept without a trailing separator.
  AddSharedFolder(path) {
    const given = String(path ?? '').trim();
    if (!given) throw new OperationError('folder path is empty');
    if (given.includes('\0')) throw new OperationError('folder path must not contain a NUL character');
    if (!nodePath.isAbsolute(given)) throw new OperationError(`folder path must be absolute: ${JSON.stringify(given)}`);
    const folder = nodePath.normalize(given).replace(/(.)\/+$/, '$1');
    let stat = null;
    try {
      stat = fs.statSync(folder);
    } catch (err) {
      throw new OperationError(`no such folder: ${JSON.stringify(folder)}`);
    }
    if (!stat.isDirectory()) throw new OperationError(`not a folder: ${JSON.stringify(folder)}`);
    const answer = this.updateSettings((settings) => {
      if (!settings.shared_folders.includes(folder)) settings.shared_folders = [...settings.shared_folders, folder].sort();
    });
    this.syncSharedFolders();
    return answer;
  },

  RemoveSharedFolder(path) {
    const folder = String(path ?? '').trim();
    if (folder && folder.toLowerCase() === String(this.status.downloads_dir).toLowerCase()) {
      throw new OperationError('the Downloads folder is shared automatically and cannot be removed');
    }
    const answer = this.updateSettings((settings) => {
      settings.shared_folders = settings.shared_folders.filter((entry) => entry.toLowerCase() !== folder.toLowerCase());
    });
    this.syncSharedFolders();
    return answer;
  },

  GetSharedFolderFiles(folder, offset, limit) {
    const files = this.sharedFiles.get(folder) || [];
    const start = Math.max(0, Math.min(Number(offset) || 0, files.length));
    const count = Math.max(0, Number(limit) || 0);
    return {
      folder, offset: start, limit: count, total: files.length,
      bytes: files.reduce((sum, file) => sum + file.size, 0), items: clone(files.slice(start, start + count)),
    };
  },

  RescanSharedFiles() {
    this.rescans = (this.rescans || 0) + 1;
    this.syncSharedFolders();
  },

  // --- Peers ---------------------------------------------------------------------------------

  AddManualUltrapeer(endpoint) {
    const value = String(endpoint ?? '').trim();
    if (!value) throw new OperationError('ultrapeer endpoint is empty');
    this.manualPeers.push(value);
    return value;
  },

  DisconnectPeer(role, address) {
    const list = String(role).toLowerCase() === 'leaf' ? this.status.ultrapeer.leaves : this.status.network.peers;
    const index = list.findIndex((peer) => peer.address === address);
    if (index < 0) throw new OperationError(`peer ${address} is not connected`);
    list.splice(index, 1);
  },

  // --- Activity and protection ---------------------------------------------------------------

  GetNetworkActivity() {
    const settings = this.loadSettings();
    const monitor = this.activeView === 'network-diagnostics' && settings.expert_mode && settings.search_monitor_enabled;
    return {...clone(this.activity), searches: monitor ? clone(this.activity.searches || []) : []};
  },

  ClearSearchMonitor() {
    this.activity.searches = [];
  },

  ListObservedDirectOriginIPs() {
    return clone(this.observedOrigins);
  },

  ListActiveDirectOriginQuarantines() {
    if (!['stats', 'network-diagnostics'].includes(this.activeView)) return [];
    return clone(this.quarantines.slice(0, 100));
  },
};

module.exports = {normalizeHiddenExtensions, settingsMethods};
