// The Marlix page: one page, one thread. Everything the page knows comes from calls to the
// program's DesktopApp object (lib/desktop.js) and from polling it (lib/status.js); nothing is
// pushed. lib/ holds what the views share (the shell, the status poll, the table engine, the
// widgets, formatting); views/ holds one module per view, each owning its own state. This
// module starts the page.

import * as actions from './lib/actions.js';
import * as clipboard from './lib/clipboard.js';
import * as desktop from './lib/desktop.js';
import * as dom from './lib/dom.js';
import * as firstRun from './lib/first-run.js';
import * as format from './lib/format.js';
import * as poller from './lib/poller.js';
import * as settingRules from './lib/setting-rules.js';
import * as shell from './lib/shell.js';
import * as status from './lib/status.js';
import * as table from './lib/table.js';
import * as theme from './lib/theme.js';
import * as toast from './lib/toast.js';
import * as util from './lib/util.js';
import * as widgets from './lib/widgets.js';
import * as activity from './views/activity.js';
import * as bandwidth from './views/bandwidth.js';
import * as diagnostics from './views/diagnostics.js';
import * as downloads from './views/downloads.js';
import * as network from './views/network.js';
import * as searchCatalog from './views/search/catalog.js';
import * as searchContent from './views/search/content.js';
import * as search from './views/search/index.js';
import * as searchResults from './views/search/results.js';
import * as searchState from './views/search/state.js';
import * as searchTabs from './views/search/tabs.js';
import * as searchWorkspace from './views/search/workspace.js';
import * as settings from './views/settings.js';
import * as shared from './views/shared.js';
import * as stats from './views/stats.js';
import * as uploads from './views/uploads.js';

const SEARCH_PROGRESS_TICK_MS = 100;

// What a developer's console and the page's tests reach of the page: every module by name.
window.marlixPage = Object.freeze({
  actions, clipboard, desktop, dom, firstRun, format, poller, settingRules, shell, status, table, theme, toast, util,
  widgets, activity, bandwidth, diagnostics, downloads, network, search, searchCatalog, searchContent, searchResults,
  searchState, searchTabs, searchWorkspace, settings, shared, stats, uploads,
});

shell.registerView('search', search.searchView);
shell.registerView('downloads', downloads.downloadsView);
shell.registerView('downloads', bandwidth.bandwidthWidgets);
shell.registerView('uploads', uploads.uploadsView);
shell.registerView('shared', shared.sharedView);
shell.registerView('stats', stats.statsView);
shell.registerView('network', network.networkView);
shell.registerView('network', diagnostics.diagnosticsView);
shell.registerView('settings', settings.settingsView);
status.feedStatus(shell.takeStatus, () => shell.setCoreBadge('error', 'Status unavailable'));

// Wires the shell, the shared widgets and every view, and shows the theme the head script
// chose.
function prepare() {
  shell.wireShell();
  firstRun.wireFirstRunDialog();
  for (const id of clipboard.BOUND_PASTE_INPUT_IDS) clipboard.installBoundPaste(dom.byId(id));
  widgets.installPointerGuardRelease();
  for (const input of document.querySelectorAll('input[type="text"], input[type="search"], input:not([type])')) {
    clipboard.installTextContextMenu(input);
  }
  widgets.installMenuDismissal();
  shell.prepareViews();
  theme.applyAppearanceTheme(theme.appearanceTheme(), false);
  theme.followSystemColorScheme();
}

async function start() {
  prepare();

  try {
    await desktop.connectDesktop();
    if (desktop.offered('SetActiveView')) await shell.tellShownView();
  } catch (err) {
    // Final for the page's life: nothing is polled.
    desktop.useDesktop(null);
    toast.showToast(toast.errorText(err), true);
    shell.setCoreBadge('error', 'Backend unavailable');
    return;
  }

  await status.pollStatus();
  // The settings' rules come after the first poll, which the status shown first waits for.
  try {
    await settingRules.loadSettingRules();
  } catch (err) {
    toast.showToast(toast.errorText(err), true);
  }
  try {
    await search.restoreSearchTabs();
  } catch (err) {
    toast.showToast(toast.errorText(err), true);
  }
  const dialogShown = await firstRun.offerFirstRunShortcuts();
  setInterval(() => status.pollStatus({scheduled: true}), status.STATUS_POLL_INTERVAL_MS);
  setInterval(search.tickLiveSearchProgress, SEARCH_PROGRESS_TICK_MS);
  if (!dialogShown) firstRun.focusSearchInput();
}

// A module runs once the document is parsed, before DOMContentLoaded; the page starts at that
// event, when the deferred diagnostics script has registered its controller too.
if (document.readyState === 'complete') start();
else document.addEventListener('DOMContentLoaded', start, {once: true});
