import { describe, expect, it } from 'vitest';
import { createBridge } from '../bridge/bridge';
import { createMemoryTransport, type CommandHandler } from '../bridge/memory';
import { createRoot } from '../state/root';
import { normalizeVaultView } from '../state/vaultView';
import { createCatalogueActions, defaultTemplateIdFor, editDialogTemplateId } from './catalogueActions';
import { categoryIcon, defaultIconForCategoryName } from './categoryIcons';
import { reorderedIds } from './reorder';

describe('drag ordering', () => {
  const ids = ['a', 'b', 'c', 'd'];
  it.each([
    ['first onto third', 'a', 'c', ['b', 'c', 'a', 'd']],
    ['third onto first', 'c', 'a', ['c', 'a', 'b', 'd']],
    ['onto the last', 'b', 'd', ['a', 'c', 'd', 'b']],
    ['onto itself', 'b', 'b', null],
    ['onto no row', 'b', null, null],
    ['an unknown target', 'b', 'x', null],
    ['an unknown item', 'x', 'b', null],
  ] as const)('%s', (_name, dragged, target, expected) => {
    expect(reorderedIds(ids, dragged, target)).toEqual(expected);
  });
});

describe('category glyphs', () => {
  it.each([
    [{ icon: ' wifi ', name: '网站' }, '', 'wifi'],
    [{ icon: 'Globe', name: '我的网站' }, '', 'globe'],
    [{ icon: '', name: '数据库' }, '', 'database'],
    [{ icon: 'nope', name: '杂项' }, '', 'tag'],
    [undefined, 'mnemonic', 'wallet'],
    [undefined, 'bank_card', 'user'],
    [undefined, 'api_key', 'key'],
    [undefined, 'free_text', 'file-text'],
    [undefined, 'wifi', 'key-file'],
  ] as const)('%j with type %j → %s', (category, type, expected) => {
    expect(categoryIcon(category, type)).toBe(expected);
  });

  it.each([
    ['公司资料', 'building'],
    ['个人网站', 'globe'],
    ['家庭资料', 'tag'],
  ])('default icon of %s is %s', (name, expected) => {
    expect(defaultIconForCategoryName(name)).toBe(expected);
  });
});

describe('default template of a category', () => {
  const templates = [
    { id: 't1', type: 'website' },
    { id: 't2', type: 'server' },
    { id: 't3', type: 'custom_template' },
  ] as never;
  const cat = (name: string, default_template_id = '') => ({ id: 'c', name, default_template_id }) as never;
  it.each([
    [cat('服务器', 't1'), 't1', 't1'],
    [cat('服务器', 'gone'), 't2', 't1'],
    [cat('未知'), 't3', 't3'],
    [cat('网站'), 't1', 't1'],
  ])('%j', (category, derived, shown) => {
    expect(defaultTemplateIdFor(category, templates)).toBe(derived);
    expect(editDialogTemplateId(category, templates)).toBe(shown);
  });
  it('the edit dialog falls back to the first template when the stored id is unknown', () => {
    expect(editDialogTemplateId(cat('x', 'gone'), [{ id: 't9', type: 'website' }] as never)).toBe('t9');
  });
});

const VIEW = {
  categories: [
    { id: 'c1', name: '网站', sort_order: 0 },
    { id: 'c2', name: '服务器', sort_order: 1 },
  ],
  projects: [{ id: 'p1', name: '官网', sort_order: 0 }],
  templates: [
    { id: 't1', name: '网站登录', type: 'website' },
    { id: 't2', name: '服务器', type: 'server' },
  ],
  records: [{ id: 'r1', category_id: 'c1', project_id: 'p1' }],
};

function setup(handlers: Record<string, CommandHandler> = {}) {
  let view: Record<string, unknown> = structuredClone(VIEW);
  const backend = createMemoryTransport({ get_vault_data: () => view, ...handlers });
  const root = createRoot({ bridge: createBridge(backend), storage: window.localStorage });
  root.store.set({ phase: 'unlocked', vaultView: normalizeVaultView(view) });
  const calls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return {
    root,
    actions: createCatalogueActions(root),
    calls,
    state: () => root.store.get(),
    setView: (next: Record<string, unknown>) => (view = next),
  };
}

describe('category and project commands', () => {
  it('add category: the dialog, the trimmed name and the success path', async () => {
    const { actions, state, calls, setView } = setup({ add_category: () => ({ id: 'c3', name: '家庭资料' }) });
    await actions.onAddCategory();
    const dialog = state().formDialog!;
    expect(dialog).toMatchObject({ title: '新增类目', confirmText: '创建类目' });
    expect(dialog.fields.map((f) => [f.key, f.label, f.value])).toEqual([
      ['name', '类目名称', ''],
      ['icon', '类目图标', 'tag'],
      ['default_template_id', '默认模板', 't1'],
    ]);
    expect(dialog.fields[1].options).toHaveLength(17);
    expect(dialog.fieldReset!.valueFrom({ name: ' 公司资料 ' })).toBe('building');
    setView({ ...VIEW, categories: [...VIEW.categories, { id: 'c3', name: '家庭资料', sort_order: 2 }] });
    await dialog.onConfirm({ name: '  家庭资料 ', icon: 'user', default_template_id: 't2' });
    expect(calls('add_category')).toEqual([{ category: { name: '家庭资料', icon: 'user', default_template_id: 't2' } }]);
    expect(state().vaultView.categories.map((c) => c.id)).toEqual(['c1', 'c2', 'c3']);
    expect(state().status).toBe('类目已创建');
    expect(state().isBusy).toBe(false);
  });

  it('edit category sends id, name, icon and template', async () => {
    const { actions, state, calls } = setup({ rename_category: () => ({}) });
    await actions.onRenameCategory(state().vaultView.categories[1]);
    const dialog = state().formDialog!;
    expect(dialog).toMatchObject({ title: '编辑类目', confirmText: '保存类目' });
    // No stored template: the one its name derives, the server template.
    expect(dialog.fields.map((f) => f.value)).toEqual(['服务器', 'server', 't2']);
    await dialog.onConfirm({ name: '主机', icon: 'server', default_template_id: 't2' });
    expect(calls('rename_category')).toEqual([
      { category: { id: 'c2', name: '主机', icon: 'server', default_template_id: 't2' } },
    ]);
    expect(state().status).toBe('类目已重命名');
  });

  it.each([
    ['delete category', 'delete_category', '只能删除空类目'],
    ['delete project', 'delete_project', '只能删除空项目'],
  ])('%s failing shows one fixed message and keeps the filters', async (_name, cmd, message) => {
    const { actions, state, calls, root } = setup({
      [cmd]: () => {
        throw '该类目仍被正式记录、回收站或未完成记录使用，请先处理相关资料';
      },
    });
    root.store.set({ activeCategoryId: 'c1', activeProjectId: 'p1' });
    if (cmd === 'delete_category') await actions.onDeleteCategory(state().vaultView.categories[0]);
    else await actions.onDeleteProject(state().vaultView.projects[0]);
    const confirm = state().confirmDialog!;
    expect(confirm.tone).toBe('danger');
    expect(confirm.confirmText).toBe('删除');
    await confirm.onConfirm();
    expect(state().status).toBe(message);
    expect(calls('get_vault_data')).toEqual([]);
    expect([state().activeCategoryId, state().activeProjectId]).toEqual(['c1', 'p1']);
  });

  it('delete category: the message names it; success returns the filter to all and reloads', async () => {
    const { actions, state, calls, root } = setup({ delete_category: () => null });
    root.store.set({ activeCategoryId: 'c2' });
    await actions.onDeleteCategory(state().vaultView.categories[1]);
    expect(state().confirmDialog).toMatchObject({ title: '删除类目', message: '确认删除空类目「服务器」？此操作不可撤销。' });
    await state().confirmDialog!.onConfirm();
    expect(calls('delete_category')).toEqual([{ categoryId: 'c2' }]);
    expect(calls('get_vault_data')).toHaveLength(1);
    expect(state().activeCategoryId).toBe('all');
    expect(state().status).toBe('类目已删除');
  });

  it('add project: the new project becomes the filter and the view switches to records', async () => {
    const { actions, state, calls, root } = setup({
      add_project: () => ({ id: 'p2', name: '客户 A', description: ' 说明 ' }),
    });
    root.store.set({ currentView: 'settings', activeCategoryId: 'c1' });
    await actions.onAddProject();
    const dialog = state().formDialog!;
    expect(dialog).toMatchObject({ title: '新增项目', confirmText: '创建项目' });
    expect(dialog.fields.map((f) => [f.key, f.type ?? 'text', f.placeholder])).toEqual([
      ['name', 'text', '例如：个人主页'],
      ['description', 'textarea', '可选'],
    ]);
    await dialog.onConfirm({ name: ' 客户 A ', description: ' 说明 ' });
    expect(calls('add_project')).toEqual([{ project: { name: '客户 A', description: ' 说明 ' } }]);
    expect([state().activeProjectId, state().activeCategoryId, state().currentView]).toEqual(['p2', 'all', 'records']);
    expect(state().status).toBe('项目已创建');
  });

  it.each([
    ['add_category', () => setupAndAdd('category'), '类目创建失败'],
    ['add_project', () => setupAndAdd('project'), '项目创建失败'],
  ])('%s failing shows its fixed message', async (_cmd, run, message) => {
    const { state } = await run();
    expect(state().status).toBe(message);
  });

  async function setupAndAdd(kind: 'category' | 'project') {
    const fail = () => {
      throw '类目名称不能为空';
    };
    const ctx = setup({ add_category: fail, add_project: fail });
    if (kind === 'category') await ctx.actions.onAddCategory();
    else await ctx.actions.onAddProject();
    await ctx.state().formDialog!.onConfirm({ name: 'x', icon: 'tag', default_template_id: 't1', description: '' });
    return ctx;
  }

  it('reorder replaces the list from the answer without a reload; a refusal keeps it', async () => {
    const { actions, state, calls } = setup({
      reorder_categories: ({ categoryIds }) =>
        (categoryIds as string[]).map((id, i) => ({ id, name: id === 'c1' ? '网站' : '服务器', sort_order: i })),
      reorder_projects: () => {
        throw '项目排序数据无效';
      },
    });
    await actions.onReorderCategories(['c2', 'c1']);
    expect(calls('reorder_categories')).toEqual([{ categoryIds: ['c2', 'c1'] }]);
    expect(state().vaultView.categories.map((c) => c.id)).toEqual(['c2', 'c1']);
    expect(state().status).toBe('类目顺序已保存');
    await actions.onReorderProjects(['p1']);
    expect(state().status).toBe('项目排序保存失败');
    expect(state().vaultView.projects.map((p) => p.id)).toEqual(['p1']);
    expect(calls('get_vault_data')).toEqual([]);
  });

  it('a second operation while one runs is refused', async () => {
    let release!: () => void;
    const { actions, state, calls } = setup({
      reorder_categories: () => new Promise((resolve) => (release = () => resolve([]))),
    });
    const first = actions.onReorderCategories(['c2', 'c1']);
    await Promise.resolve();
    expect(state().busyLabel).toBe('正在保存类目顺序...');
    await actions.onReorderCategories(['c1', 'c2']);
    expect(state().status).toBe('当前已有操作正在处理，请稍候。');
    release();
    await first;
    expect(calls('reorder_categories')).toHaveLength(1);
  });
});
