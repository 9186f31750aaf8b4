import { describe, expect, it, vi } from 'vitest';
import type { RecordsState } from '../records/editorState';
import { defaultAdvancedSearchFilters, type RootState } from '../state/root';
import { normalizeVaultView } from '../state/vaultView';
import { createTestApp } from '../testApp';

type Shown = RootState & Pick<RecordsState, 'editorOpen' | 'revealedValues'>;

function setup(patch: Partial<RootState> = {}) {
  const { root, features } = createTestApp();
  root.store.set({
    phase: 'unlocked',
    vaultView: normalizeVaultView({
      records: [
        { id: 'r1', category_id: 'c1', project_id: 'p1' },
        { id: 'r2', category_id: 'c2', project_id: '' },
      ],
    }),
    // A workspace in the middle of things.
    currentView: 'records',
    search: 'mail',
    advancedSearchFilters: { ...defaultAdvancedSearchFilters(), timeRange: 'today', categoryId: 'c1' },
    activeCategoryId: 'c1',
    activeProjectId: 'p1',
    selectedId: 'r1',
    ...patch,
  });
  // Set on its own: a filter change starts the list at its first page.
  root.store.set({ page: patch.page ?? 3 });
  features.records.store.set({ editorOpen: true, revealedValues: { 'r1:password': 'x' } });
  /** The root's state with the record pane's editor flag and revealed values. */
  const state = (): Shown => {
    const { editorOpen, revealedValues } = features.records.store.get();
    return { ...root.store.get(), editorOpen, revealedValues };
  };
  return { root, actions: features.workspace.actions, state };
}

const pick = (state: Shown, keys: Array<keyof Shown>) => Object.fromEntries(keys.map((k) => [k, state[k]]));
const KEYS: Array<keyof Shown> = [
  'currentView',
  'search',
  'advancedSearchFilters',
  'activeCategoryId',
  'activeProjectId',
  'selectedId',
  'editorOpen',
  'revealedValues',
  'page',
];
const cleared = { search: '', advancedSearchFilters: defaultAdvancedSearchFilters() };
const revealed = { 'r1:password': 'x' };

describe('view switches: what each clears', () => {
  it.each([
    [
      'to records: keeps selection and filters of the list',
      (a: ReturnType<typeof setup>['actions']) => a.onViewChange('records'),
      { ...cleared, currentView: 'records', activeCategoryId: 'c1', activeProjectId: 'p1', selectedId: 'r1', editorOpen: false, revealedValues: revealed, page: 1 },
    ],
    [
      'to another view: also drops the selection and the project filter',
      (a: ReturnType<typeof setup>['actions']) => a.onViewChange('templates'),
      { ...cleared, currentView: 'templates', activeCategoryId: 'c1', activeProjectId: '', selectedId: '', editorOpen: false, revealedValues: revealed, page: 1 },
    ],
    [
      'drafts from the top bar',
      (a: ReturnType<typeof setup>['actions']) => a.onDrafts(),
      { ...cleared, currentView: 'drafts', activeCategoryId: 'c1', activeProjectId: '', selectedId: '', editorOpen: false, revealedValues: revealed, page: 1 },
    ],
    [
      'a category holding the selected record keeps it',
      (a: ReturnType<typeof setup>['actions']) => a.onCategorySelect('c1'),
      { ...cleared, currentView: 'records', activeCategoryId: 'c1', activeProjectId: '', selectedId: 'r1', editorOpen: true, revealedValues: {}, page: 1 },
    ],
    [
      'another category drops the selection and closes the editor',
      (a: ReturnType<typeof setup>['actions']) => a.onCategorySelect('c2'),
      { ...cleared, currentView: 'records', activeCategoryId: 'c2', activeProjectId: '', selectedId: '', editorOpen: false, revealedValues: {}, page: 1 },
    ],
    [
      '"all" keeps the selection',
      (a: ReturnType<typeof setup>['actions']) => a.onCategorySelect('all'),
      { ...cleared, currentView: 'records', activeCategoryId: 'all', activeProjectId: '', selectedId: 'r1', editorOpen: true, revealedValues: {}, page: 1 },
    ],
    [
      'a project other than the selected record’s drops the selection',
      (a: ReturnType<typeof setup>['actions']) => a.onProjectSelect('p2'),
      { ...cleared, currentView: 'records', activeCategoryId: 'all', activeProjectId: 'p2', selectedId: '', editorOpen: false, revealedValues: {}, page: 1 },
    ],
    [
      'the selected record’s project keeps it',
      (a: ReturnType<typeof setup>['actions']) => a.onProjectSelect('p1'),
      { ...cleared, currentView: 'records', activeCategoryId: 'all', activeProjectId: 'p1', selectedId: 'r1', editorOpen: true, revealedValues: {}, page: 1 },
    ],
    [
      'search submit: all records filtered by the text; search and filters stay',
      (a: ReturnType<typeof setup>['actions']) => a.onSearchSubmit(),
      {
        currentView: 'records',
        search: 'mail',
        advancedSearchFilters: { ...defaultAdvancedSearchFilters(), timeRange: 'today', categoryId: 'c1' },
        activeCategoryId: 'all',
        activeProjectId: '',
        selectedId: '',
        editorOpen: false,
        revealedValues: revealed,
        page: 1,
      },
    ],
  ])('%s', async (_name, act, expected) => {
    const { actions, state } = setup();
    await act(actions);
    expect(pick(state(), KEYS)).toEqual(expected);
  });

  it('typing in the search box elsewhere only sets the text', () => {
    const { actions, state } = setup({ currentView: 'settings', page: 1 });
    actions.onSearch('gith');
    expect(pick(state(), ['currentView', 'search', 'activeCategoryId'])).toEqual({
      currentView: 'settings',
      search: 'gith',
      activeCategoryId: 'c1',
    });
  });

  it('the advanced filters apply at once and keep the page', () => {
    const { actions, state } = setup();
    const filters = { ...defaultAdvancedSearchFilters(), timeRange: 'last_7_days' as const };
    actions.onAdvancedSearchChange(filters);
    expect(state().advancedSearchFilters).toEqual(filters);
    expect(state().page).toBe(3);
  });

  it('help, generator and lock', async () => {
    const { actions, state } = setup();
    await actions.onHelp();
    expect(state().helpOpen).toBe(true);
    actions.onPasswordGenerator();
    expect(pick(state(), ['generatorOpen', 'generatorTarget'])).toEqual({ generatorOpen: true, generatorTarget: null });
    await actions.onLock();
    expect(state().phase).toBe('unlock');
    expect(state().status).toBe('保险库已锁定');
  });
});

describe('unsaved changes', () => {
  function dirtySetup() {
    const ctx = setup();
    const discard = vi.fn();
    ctx.root.registerUnsaved('recordEditor', { isDirty: () => discard.mock.calls.length === 0, discard });
    return { ...ctx, discard };
  }

  it('a category row asks once (the second call’s question) and applies the selection when confirmed', async () => {
    const { root, actions, state, discard } = dirtySetup();
    // What a category row does: the view change, then the selection.
    void actions.onViewChange('records');
    void actions.onCategorySelect('c2');
    const dialog = state().confirmDialog!;
    expect(dialog.title).toBe('内容尚未保存');
    expect(state().activeCategoryId).toBe('c1');
    await dialog.onConfirm();
    expect(discard).toHaveBeenCalledTimes(1);
    expect(pick(state(), ['activeCategoryId', 'currentView', 'search', 'selectedId'])).toEqual({
      activeCategoryId: 'c2',
      currentView: 'records',
      search: '',
      selectedId: '',
    });
    root.closeConfirm();
  });

  it('typing, the advanced filters and the generator never ask', () => {
    const { actions, state } = dirtySetup();
    actions.onSearch('abc');
    actions.onAdvancedSearchChange(defaultAdvancedSearchFilters());
    actions.onPasswordGenerator();
    expect(state().confirmDialog).toBeNull();
    expect(state().search).toBe('abc');
    expect(state().generatorOpen).toBe(true);
  });

  it('declining leaves everything as it was', async () => {
    const { root, actions, state } = dirtySetup();
    await actions.onViewChange('settings');
    root.closeConfirm();
    expect(state().currentView).toBe('records');
    expect(state().editorOpen).toBe(true);
  });
});
