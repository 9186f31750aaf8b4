import { useCallback, useMemo, useSyncExternalStore, type CSSProperties } from 'react';
import { BrowserCaptureDialog } from '../browserIntegration/BrowserCaptureDialog';
import { BrowserFillDialog } from '../browserIntegration/BrowserFillDialog';
import { pageOf } from '../components/pagination';
import type { Features } from '../features';
import { SIDEBAR_WIDTH } from '../prefs/preferences';
import type { KeyValueStorage } from '../prefs/storage';
import { remindersWithExpiry } from '../records/reminders';
import { Sidebar } from '../sidebar/Sidebar';
import { SYNC_SCHEMA_READ_ONLY_NOTICE, cloudStatus, isSyncSchemaReadOnly, localBackupStatus, vaultDisplayLabel } from '../state/labels';
import type { Root } from '../state/root';
import { localSaveStatus } from '../state/unsaved';
import { useStore, useStoreKeys } from '../state/useStore';
import { HelpDialog } from './HelpDialog';
import { categoryCounts, projectCounts, recordListTitle, visibleRecords } from './recordList';
import { useSidebarWidth } from './sidebarWidth';
import { BUSY_FALLBACK_LABEL } from './statusLine';
import { StatusBar } from './StatusBar';
import { WorkspaceContent } from './WorkspaceContent';
import { WorkspaceTopBar } from './WorkspaceTopBar';

export interface WorkspaceShellProps {
  root: Root;
  features: Features;
  /** Where the sidebar width is kept; the web view's local storage by default. */
  storage?: KeyValueStorage;
}

/** "有未保存修改" follows every edit at once: the text is read from the editors' own stores. */
function useLocalSaveStatus(root: Root, updatedAt: string): string {
  const read = useCallback(() => localSaveStatus(root.dirtyFlags(), updatedAt), [root, updatedAt]);
  return useSyncExternalStore(root.subscribeUnsaved, read, read);
}

type TopBarProps = Omit<Parameters<typeof WorkspaceTopBar>[0], 'localSaveStatus' | 'vaultName'>;

/** The top bar with what it reads itself: the save state and the vault's name. */
function TopBar({ root, features, updatedAt, ...props }: TopBarProps & { root: Root; features: Features; updatedAt: string }) {
  const saveStatus = useLocalSaveStatus(root, updatedAt);
  const vaultName = useStore(features.access.store, (state) => vaultDisplayLabel(state.vaultProfiles, state.vaultPath, state.vaultName));
  return <WorkspaceTopBar {...props} vaultName={vaultName} localSaveStatus={saveStatus} />;
}

function WorkspaceStatusBar({ root }: { root: Root }) {
  const { status, isBusy, busyLabel } = useStoreKeys(root.store, ['status', 'isBusy', 'busyLabel']);
  const clipboardClearDeadline = useStore(root.clipboard.store, (state) => state.clearDeadline);
  return <StatusBar status={status} isBusy={isBusy} busyLabel={busyLabel} clipboardClearDeadline={clipboardClearDeadline} />;
}

const SHELL_KEYS = [
  'vaultView',
  'currentView',
  'activeCategoryId',
  'activeProjectId',
  'search',
  'advancedSearchFilters',
  'sortMode',
  'page',
  'pageSize',
  'appVersion',
  'isBusy',
  'busyLabel',
  'preferences',
  'helpOpen',
] as const;

/** The unlocked workspace: sidebar, top bar, progress line, the current view and the status line. */
export function WorkspaceShell({ root, features, storage = window.localStorage }: WorkspaceShellProps) {
  const { actions, catalogue } = features.workspace;
  const state = useStoreKeys(root.store, SHELL_KEYS);
  const { width, resizerProps } = useSidebarWidth(storage);

  const { vaultView: view } = state;
  const { records, templates, categories, projects } = view;

  const list = useMemo(
    () =>
      visibleRecords({
        records,
        templates,
        view: state.currentView,
        activeCategoryId: state.activeCategoryId,
        activeProjectId: state.activeProjectId,
        search: state.search,
        filters: state.advancedSearchFilters,
        sortMode: state.sortMode,
      }),
    [
      records,
      templates,
      state.currentView,
      state.activeCategoryId,
      state.activeProjectId,
      state.search,
      state.advancedSearchFilters,
      state.sortMode,
    ],
  );
  const slice = pageOf(list, state.page, state.pageSize);
  const listTitle = recordListTitle(state.currentView, state.activeCategoryId, state.activeProjectId, categories, projects);
  const counts = useMemo(() => ({ categories: categoryCounts(records), projects: projectCounts(records) }), [records]);
  const reminders = useMemo(
    () => remindersWithExpiry({ reminders: view.reminders, records, templates }).length,
    [view.reminders, records, templates],
  );

  const style = { '--sidebar-width': `${width}px` } as CSSProperties;

  return (
    <div className="workspace-shell" style={style}>
      <Sidebar
        appVersion={state.appVersion}
        currentView={state.currentView}
        isBusy={state.isBusy}
        search={state.search}
        onSearch={actions.onSearch}
        onSearchSubmit={() => void actions.onSearchSubmit()}
        advancedSearchFilters={state.advancedSearchFilters}
        onAdvancedSearchChange={actions.onAdvancedSearchChange}
        onViewChange={(v) => void actions.onViewChange(v)}
        onPasswordGenerator={actions.onPasswordGenerator}
        onLock={() => void actions.onLock()}
        reminderCount={reminders}
        categories={categories}
        categoryCounts={counts.categories}
        activeCategoryId={state.activeCategoryId}
        onCategorySelect={(id) => void actions.onCategorySelect(id)}
        showEmptyCategories={state.preferences.showEmptyCategories}
        projects={projects}
        projectCounts={counts.projects}
        activeProjectId={state.activeProjectId}
        onProjectSelect={(id) => void actions.onProjectSelect(id)}
        onAddCategory={() => void catalogue.onAddCategory()}
        onRenameCategory={(c) => void catalogue.onRenameCategory(c)}
        onDeleteCategory={(c) => void catalogue.onDeleteCategory(c)}
        onReorderCategories={(ids) => void catalogue.onReorderCategories(ids)}
        onAddProject={() => void catalogue.onAddProject()}
        onRenameProject={(p) => void catalogue.onRenameProject(p)}
        onDeleteProject={(p) => void catalogue.onDeleteProject(p)}
        onReorderProjects={(ids) => void catalogue.onReorderProjects(ids)}
      />
      <div
        className="sidebar-resizer"
        role="separator"
        aria-orientation="vertical"
        tabIndex={0}
        aria-label="调整左侧栏宽度"
        title="拖动调整左侧栏宽度"
        aria-valuemin={SIDEBAR_WIDTH.min}
        aria-valuemax={SIDEBAR_WIDTH.max}
        aria-valuenow={width}
        {...resizerProps}
      />
      <div className="workspace-main">
        <TopBar
          root={root}
          features={features}
          updatedAt={view.updated_at}
          localBackupStatus={localBackupStatus(view)}
          cloudStatus={cloudStatus(view)}
          recordFieldStatus={state.preferences.showEmptyRecordFields ? '空字段已显示' : '空字段已隐藏'}
          currentView={state.currentView}
          draftCount={view.drafts.length}
          recycleBinCount={view.recycle_bin.length}
          isBusy={state.isBusy}
          onRecycleBin={() => void actions.onRecycleBin()}
          onDrafts={() => void actions.onDrafts()}
          onLock={() => void actions.onLock()}
          onHelp={() => void actions.onHelp()}
          onSettings={() => void actions.onSettings()}
        />
        {state.isBusy && (
          <div className="progress-line" role="progressbar" aria-label={state.busyLabel || BUSY_FALLBACK_LABEL}>
            <span className="progress-line-bar" />
            <span className="progress-line-label">{state.busyLabel || BUSY_FALLBACK_LABEL}</span>
          </div>
        )}
        <main className="workspace-area">
          {isSyncSchemaReadOnly(view) && (
            <p className="read-only-notice" role="note">
              {SYNC_SCHEMA_READ_ONLY_NOTICE}
            </p>
          )}
          <WorkspaceContent
            root={root}
            features={features}
            list={{ pageRecords: slice.pagedItems, listRecords: list, listTitle, page: slice.page, totalPages: slice.totalPages }}
          />
        </main>
      </div>
      <WorkspaceStatusBar root={root} />
      <HelpDialog open={state.helpOpen} onClose={() => root.store.set({ helpOpen: false })} />
      <BrowserCaptureDialog
        invoke={root.invoke}
        subscribeEvent={root.subscribeEvent}
        afterRecordSaved={features.records.afterRecordSavedElsewhere}
      />
      <BrowserFillDialog invoke={root.invoke} subscribeEvent={root.subscribeEvent} />
    </div>
  );
}
