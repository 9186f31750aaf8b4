// How the workspace switches views and list filters. Each action changes the root store in plain
// code (and closes the record editor where it leaves it); those that leave what the user is
// editing go through confirmLeaveUnsaved first.
import { defaultAdvancedSearchFilters, type AdvancedSearchFilters, type Root, type RootState, type WorkspaceView } from '../state/root';

export interface WorkspaceActions {
  onViewChange(view: WorkspaceView): Promise<void>;
  onCategorySelect(categoryId: string): Promise<void>;
  onProjectSelect(projectId: string): Promise<void>;
  onSearch(text: string): void;
  onSearchSubmit(): Promise<void>;
  onAdvancedSearchChange(filters: AdvancedSearchFilters): void;
  onHelp(): Promise<void>;
  onLock(): Promise<void>;
  onPasswordGenerator(): void;
  onDrafts(): Promise<void>;
  onRecycleBin(): Promise<void>;
  onSettings(): Promise<void>;
}

const clearedSearch = (): Partial<RootState> => ({ search: '', advancedSearchFilters: defaultAdvancedSearchFilters() });

/** The state change of switching to a view (no confirmation); the record editor closes too. */
export function viewChangePatch(view: WorkspaceView): Partial<RootState> {
  return {
    ...clearedSearch(),
    currentView: view,
    ...(view === 'records' ? {} : { selectedId: '', activeProjectId: '' }),
  };
}

const selectedRecord = (state: RootState) =>
  state.selectedId === '' ? undefined : state.vaultView.records.find((record) => record.id === state.selectedId);

/** What a filter change does: the root's change, and whether it leaves the selected record (closing the editor). */
export interface FilterChange {
  patch: Partial<RootState>;
  leavesSelection: boolean;
}

/** Selecting a category: the project filter goes; a selection from another category too. */
export function categorySelection(state: RootState, categoryId: string): FilterChange {
  const selected = selectedRecord(state);
  const leavesSelection = categoryId !== 'all' && selected !== undefined && selected.category_id !== categoryId;
  return {
    patch: { activeCategoryId: categoryId, activeProjectId: '', ...(leavesSelection ? { selectedId: '' } : {}) },
    leavesSelection,
  };
}

/** Selecting a project: the category filter returns to all; a selection from another project goes. */
export function projectSelection(state: RootState, projectId: string): FilterChange {
  const selected = selectedRecord(state);
  const leavesSelection = projectId !== '' && selected !== undefined && selected.project_id !== projectId;
  return {
    patch: { activeProjectId: projectId, activeCategoryId: 'all', ...(leavesSelection ? { selectedId: '' } : {}) },
    leavesSelection,
  };
}

/** The record editor and the revealed values, as far as switching views and filters touches them. */
export interface RecordPane {
  closeEditor(): void;
  hideRevealedValues(): void;
}

export function createWorkspaceActions(root: Root, records: RecordPane): WorkspaceActions {
  const { store } = root;
  installPageReset(root);
  const guarded = (apply: () => unknown) => root.confirmLeaveUnsaved(apply);

  const onViewChange = (view: WorkspaceView) =>
    guarded(() => {
      records.closeEditor();
      store.set(viewChangePatch(view));
    });

  /** A category or project row: the list of records, filtered; the revealed values go. */
  const applyFilter = (change: (state: RootState) => FilterChange) =>
    guarded(() => {
      store.set({ ...clearedSearch(), currentView: 'records' });
      const { patch, leavesSelection } = change(store.get());
      records.hideRevealedValues();
      if (leavesSelection) records.closeEditor();
      store.set(patch);
    });

  return {
    onViewChange,
    onCategorySelect: (categoryId) => applyFilter((state) => categorySelection(state, categoryId)),
    onProjectSelect: (projectId) => applyFilter((state) => projectSelection(state, projectId)),
    onSearch: (search) => store.set({ search }),
    onSearchSubmit: () =>
      guarded(() => {
        records.closeEditor();
        store.set({ currentView: 'records', selectedId: '', activeCategoryId: 'all', activeProjectId: '', page: 1 });
      }),
    onAdvancedSearchChange: (filters) => store.set({ advancedSearchFilters: { ...filters } }),
    onHelp: () => guarded(() => store.set({ helpOpen: true })),
    onLock: () => guarded(() => root.performLock()),
    onPasswordGenerator: () => store.set({ generatorOpen: true, generatorTarget: null }),
    onDrafts: () => onViewChange('drafts'),
    onRecycleBin: () => onViewChange('recycle_bin'),
    onSettings: () => onViewChange('settings'),
  };
}

/** Changes that start the record list over at its first page; a change of the advanced filters is not one. */
const PAGE_RESET_KEYS = ['activeCategoryId', 'activeProjectId', 'pageSize', 'sortMode', 'search', 'currentView'] as const;

const wired = new WeakSet<object>();

/**
 * Keeps the page rule for the root's whole life, whoever changes the state (the list's own sort and
 * page-size controls included). Installing twice is harmless.
 */
export function installPageReset(root: Pick<Root, 'store'>): void {
  if (wired.has(root.store)) return;
  wired.add(root.store);
  root.store.subscribe((state, previous) => {
    if (state.page !== 1 && PAGE_RESET_KEYS.some((key) => state[key] !== previous[key])) root.store.set({ page: 1 });
  });
}
