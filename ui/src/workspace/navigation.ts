// How the workspace switches views and list filters. Each action changes the root store in plain
// code; those that leave what the user is editing go through confirmLeaveUnsaved first.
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

/** The state change of switching to a view (no confirmation). */
export function viewChangePatch(view: WorkspaceView): Partial<RootState> {
  return {
    ...clearedSearch(),
    currentView: view,
    editorOpen: false,
    ...(view === 'records' ? {} : { selectedId: '', activeProjectId: '' }),
  };
}

const selectedRecord = (state: RootState) =>
  state.selectedId === '' ? undefined : state.vaultView.records.find((record) => record.id === state.selectedId);

/** Selecting a category: the project filter and revealed values go; a selection from another category too. */
export function categorySelectPatch(state: RootState, categoryId: string): Partial<RootState> {
  const selected = selectedRecord(state);
  const leavesSelection = categoryId !== 'all' && selected !== undefined && selected.category_id !== categoryId;
  return {
    activeCategoryId: categoryId,
    activeProjectId: '',
    revealedValues: {},
    ...(leavesSelection ? { selectedId: '', editorOpen: false } : {}),
  };
}

/** Selecting a project: the category filter returns to all; a selection from another project goes. */
export function projectSelectPatch(state: RootState, projectId: string): Partial<RootState> {
  const selected = selectedRecord(state);
  const leavesSelection = projectId !== '' && selected !== undefined && selected.project_id !== projectId;
  return {
    activeProjectId: projectId,
    activeCategoryId: 'all',
    revealedValues: {},
    ...(leavesSelection ? { selectedId: '', editorOpen: false } : {}),
  };
}

export function createWorkspaceActions(root: Root): WorkspaceActions {
  const { store } = root;
  installPageReset(root);
  const guarded = (apply: () => unknown) => root.confirmLeaveUnsaved(apply);

  const onViewChange = (view: WorkspaceView) => guarded(() => store.set(viewChangePatch(view)));

  return {
    onViewChange,
    onCategorySelect: (categoryId) =>
      guarded(() => {
        store.set({ ...clearedSearch(), currentView: 'records' });
        store.set((state) => categorySelectPatch(state, categoryId));
      }),
    onProjectSelect: (projectId) =>
      guarded(() => {
        store.set({ ...clearedSearch(), currentView: 'records' });
        store.set((state) => projectSelectPatch(state, projectId));
      }),
    onSearch: (search) => store.set({ search }),
    onSearchSubmit: () =>
      guarded(() =>
        store.set({
          currentView: 'records',
          editorOpen: false,
          selectedId: '',
          activeCategoryId: 'all',
          activeProjectId: '',
          page: 1,
        }),
      ),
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
