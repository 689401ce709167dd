// The Search view: what the shell asks of it, and what the rest of the page may ask of it. Its
// parts: state.js (its state), catalog.js (results as data), content.js (what is queued or
// wished for), tabs.js (tabs, rounds and controls), results.js (the results table) and
// workspace.js (the tabs kept across restarts).

import {byId, workspace} from '../../lib/dom.js';
import {activeView} from '../../lib/shell.js';
import {finiteNumber, hasKey, listOrEmpty} from '../../lib/util.js';
import {followContent} from './content.js';
import {
  refreshActiveSearchOwnership, refreshRenderedResultActions, renderResults, updateSortHeaders, wireResultsTable,
  workspaceScrolled,
} from './results.js';
import {activeTab, state} from './state.js';
import {
  renderSearchTabs, renderSearchView, tickLiveSearchProgress, updateResultSummary, updateSearchControls,
  updateTypeChips, wireSearchControls,
} from './tabs.js';
import {restoreSearchWorkspace} from './workspace.js';

export {tickLiveSearchProgress};

const SEARCH_BATCH_MIN = 100;
const SEARCH_BATCH_MAX = 5000;

// Set when a poll changed the queued or looked-for content while the view was shown: its
// render then checks ownership at once.
let contentChanged = false;

// The file extensions whose results no tab shows, and how many results a round brings.
export function hiddenExtensions() {
  return state.hiddenExtensions;
}

export function searchBatchSize() {
  return state.searchBatchSize;
}

// New hidden extensions, from the Settings view's save: the tabs are shown again.
export function takeHiddenExtensions(list) {
  state.hiddenExtensions = new Set(list);
  renderSearchTabs();
  renderResults();
  updateResultSummary();
}

export function takeSearchBatchSize(size) {
  state.searchBatchSize = size;
}

// Brings back the tabs saved before the last restart (start-up).
export async function restoreSearchTabs() {
  if (!await restoreSearchWorkspace()) return;
  const filter = byId('result-filter');
  if (filter) {
    const tab = activeTab();
    filter.disabled = !tab;
    filter.value = tab ? tab.textFilter : '';
  }
  renderSearchView();
}

export const searchView = {
  prepare() {
    wireResultsTable();
    wireSearchControls();
    updateTypeChips();
    updateSortHeaders();
    updateSearchControls();
    workspace().addEventListener('scroll', () => {
      if (activeView() === 'search') workspaceScrolled();
    }, {passive: true});
  },
  statusArrived(status) {
    contentChanged = followContent(status) && activeView() === 'search';
  },
  settingsChanged(settings) {
    if (hasKey(settings, 'hidden_extensions')) {
      // An empty list travels as null: nothing is hidden then.
      const list = settings.hidden_extensions;
      if (list === null || Array.isArray(list)) {
        state.hiddenExtensions = new Set(listOrEmpty(list).map((ext) => String(ext).toLowerCase()));
      }
    }
    const batch = finiteNumber(settings.search_batch_size);
    if (batch >= SEARCH_BATCH_MIN) state.searchBatchSize = Math.min(SEARCH_BATCH_MAX, Math.floor(batch));
  },
  // The rows stay as they are; only their Have marks and action buttons follow the content.
  render(status, force) {
    if (force || state.searchActionsDirty) {
      refreshRenderedResultActions();
      state.searchActionsDirty = false;
    }
    if (contentChanged) {
      contentChanged = false;
      refreshActiveSearchOwnership(true);
    }
  },
  poll: () => refreshActiveSearchOwnership(false),
  shown: () => refreshActiveSearchOwnership(true),
  columnWidthsReset: () => renderResults(),
};
