import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { defaultAdvancedSearchFilters, type AdvancedSearchFilters } from '../state/root';
import { normalizeCategory } from '../state/vaultView';
import { HelpDialog } from '../workspace/HelpDialog';
import { Sidebar, type SidebarProps } from './Sidebar';

const categories = Array.from({ length: 14 }, (_, i) =>
  normalizeCategory({ id: `c${i + 1}`, name: `类目${i + 1}`, sort_order: i }),
);

function renderSidebar(patch: Partial<SidebarProps> = {}) {
  const calls: string[] = [];
  const log =
    (name: string) =>
    (...args: unknown[]) =>
      calls.push(`${name}(${args.map((a) => JSON.stringify(a)).join(',')})`);
  const props: SidebarProps = {
    appVersion: '0.1.85',
    currentView: 'records',
    isBusy: false,
    search: '',
    onSearch: log('onSearch'),
    onSearchSubmit: log('onSearchSubmit'),
    advancedSearchFilters: defaultAdvancedSearchFilters(),
    onAdvancedSearchChange: log('onAdvancedSearchChange'),
    onViewChange: log('onViewChange'),
    onPasswordGenerator: log('onPasswordGenerator'),
    onLock: log('onLock'),
    reminderCount: 0,
    categories,
    categoryCounts: { all: 3, c1: 2, c3: 1 },
    activeCategoryId: 'all',
    onCategorySelect: log('onCategorySelect'),
    showEmptyCategories: false,
    projects: [],
    projectCounts: {},
    activeProjectId: '',
    onProjectSelect: log('onProjectSelect'),
    onAddCategory: log('onAddCategory'),
    onRenameCategory: vi.fn(),
    onDeleteCategory: vi.fn(),
    onReorderCategories: log('onReorderCategories'),
    onAddProject: log('onAddProject'),
    onRenameProject: vi.fn(),
    onDeleteProject: vi.fn(),
    onReorderProjects: log('onReorderProjects'),
    ...patch,
  };
  const view = render(<Sidebar {...props} />);
  const categoryList = () => within(screen.getByRole('region', { name: '类目' }));
  const rowNames = () =>
    categoryList()
      .queryAllByRole('listitem')
      .map((li) => li.querySelector('.nav-label')!.textContent);
  return { ...view, props, calls, categoryList, rowNames };
}

describe('category list', () => {
  it('hides empty categories unless shown by preference, active, or while managing', () => {
    const { rowNames, rerender, props, categoryList } = renderSidebar();
    expect(rowNames()).toEqual(['全部记录', '类目1', '类目3']);
    rerender(<Sidebar {...props} activeCategoryId="c2" />);
    expect(rowNames()).toEqual(['全部记录', '类目1', '类目2', '类目3']);
    fireEvent.click(categoryList().getByRole('button', { name: '管理' }));
    expect(categoryList().getByRole('button', { name: '完成' })).toBeInTheDocument();
    // Ten per page; the active row stays on the first page.
    expect(rowNames()).toHaveLength(11);
    expect(categoryList().getByRole('button', { name: '拖动类目 类目1 排序' })).toBeInTheDocument();
    expect(categoryList().getAllByTitle('重命名类目')).toHaveLength(10);
    expect(categoryList().getAllByTitle('删除空类目')).toHaveLength(10);
  });

  it('counts show above 0 only; 全部记录 always shows its count', () => {
    const { categoryList } = renderSidebar({ showEmptyCategories: true, categoryCounts: { all: 0 } });
    const all = categoryList().getByRole('button', { name: /全部记录/ });
    expect(all).toHaveTextContent('全部记录0');
    expect(categoryList().getByText('类目1').closest('button')!.querySelector('.nav-count')).toBeNull();
  });

  it('turns to the page that holds the active category', () => {
    const { rowNames, categoryList } = renderSidebar({ showEmptyCategories: true, activeCategoryId: 'c12' });
    expect(rowNames()).toEqual(['全部记录', '类目11', '类目12', '类目13', '类目14']);
    expect(categoryList().getByRole('navigation', { name: '类目分页' })).toHaveTextContent('2 / 2');
  });

  it('a row switches to records first, then selects', () => {
    const { calls, categoryList } = renderSidebar({ currentView: 'settings' });
    fireEvent.click(categoryList().getByText('类目3').closest('button')!);
    fireEvent.click(categoryList().getByRole('button', { name: /全部记录/ }));
    expect(calls).toEqual([
      'onViewChange("records")',
      'onCategorySelect("c3")',
      'onViewChange("records")',
      'onCategorySelect("all")',
    ]);
  });

  it('rows show as active only in the records view', () => {
    const { categoryList, rerender, props } = renderSidebar({ activeCategoryId: 'c1' });
    expect(categoryList().getByText('类目1').closest('button')).toHaveClass('is-active');
    rerender(<Sidebar {...props} activeCategoryId="c1" currentView="favorites" />);
    expect(categoryList().getByText('类目1').closest('button')).not.toHaveClass('is-active');
  });
});

describe('search area', () => {
  function withFilters(filters: Partial<AdvancedSearchFilters>) {
    return renderSidebar({ advancedSearchFilters: { ...defaultAdvancedSearchFilters(), ...filters } });
  }

  it('the advanced button tells when filters are active', () => {
    withFilters({ timeRange: 'today' });
    expect(screen.getByRole('button', { name: '高级搜索，已启用筛选' })).toHaveClass('is-active');
  });

  it('a start after the end marks both dates, alerts and disables 搜索; Enter keeps the panel open', () => {
    const { calls } = withFilters({ timeRange: 'custom', startDate: '2025-03-05', endDate: '2025-03-01' });
    fireEvent.click(screen.getByRole('button', { name: '高级搜索，已启用筛选' }));
    const panel = within(screen.getByRole('region', { name: '高级搜索条件' }));
    expect(panel.getByRole('alert')).toHaveTextContent('开始日期不能晚于结束日期');
    expect(panel.getByLabelText('开始日期')).toHaveAttribute('aria-invalid', 'true');
    expect(panel.getByLabelText('结束日期')).toHaveAttribute('aria-invalid', 'true');
    expect(panel.getByRole('button', { name: '搜索' })).toBeDisabled();
    fireEvent.keyDown(screen.getByRole('searchbox', { name: '全局搜索' }), { key: 'Enter' });
    expect(calls).not.toContain('onSearchSubmit()');
    expect(screen.getByRole('region', { name: '高级搜索条件' })).toBeInTheDocument();
  });

  it('Enter submits and closes the panel; Escape closes it; 重置 restores the defaults', () => {
    const { calls } = withFilters({ categoryId: 'c1' });
    const input = screen.getByRole('searchbox', { name: '全局搜索' });
    expect(input).toHaveAttribute('placeholder', '搜索全部记录');
    fireEvent.change(input, { target: { value: 'git' } });
    fireEvent.click(screen.getByRole('button', { name: '高级搜索，已启用筛选' }));
    fireEvent.click(screen.getByRole('button', { name: '重置' }));
    fireEvent.change(screen.getByLabelText('时间范围'), { target: { value: 'last_7_days' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(screen.queryByRole('region', { name: '高级搜索条件' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '高级搜索，已启用筛选' }));
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.queryByRole('region', { name: '高级搜索条件' })).toBeNull();
    expect(calls).toEqual([
      'onSearch("git")',
      `onAdvancedSearchChange(${JSON.stringify(defaultAdvancedSearchFilters())})`,
      `onAdvancedSearchChange(${JSON.stringify({ ...defaultAdvancedSearchFilters(), categoryId: 'c1', timeRange: 'last_7_days' })})`,
      'onSearchSubmit()',
    ]);
  });
});

describe('help dialog', () => {
  it('shows the twelve sections in order and closes from both buttons', () => {
    const onClose = vi.fn();
    render(<HelpDialog open onClose={onClose} />);
    const dialog = screen.getByRole('dialog', { name: 'Tessaryn 使用说明' });
    const headings = within(dialog).getAllByRole('heading', { level: 3 }).map((h) => h.textContent);
    expect(headings).toHaveLength(12);
    expect(headings[0]).toBe('1. 创建或打开保险箱');
    expect(headings[11]).toBe('12. 常见故障');
    fireEvent.click(within(dialog).getByRole('button', { name: '关闭使用说明' }));
    fireEvent.click(within(dialog).getByRole('button', { name: '我知道了' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
