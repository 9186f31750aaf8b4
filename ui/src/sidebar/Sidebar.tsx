import type { ReactNode } from 'react';
import { PRODUCT_NAME } from '../config';
import type { AdvancedSearchFilters, WorkspaceView } from '../state/root';
import type { Category, Project } from '../state/vaultView';
import { SearchArea } from './AdvancedSearch';
import { categoryIcon } from './categoryIcons';
import { Glyph, type GlyphName } from './Glyph';
import { SidebarList } from './SidebarList';

export interface SidebarProps {
  appVersion: string;
  currentView: WorkspaceView;
  isBusy: boolean;
  search: string;
  onSearch: (text: string) => void;
  onSearchSubmit: () => void;
  advancedSearchFilters: AdvancedSearchFilters;
  onAdvancedSearchChange: (filters: AdvancedSearchFilters) => void;
  onViewChange: (view: WorkspaceView) => void;
  onPasswordGenerator: () => void;
  onLock: () => void;
  reminderCount: number;
  categories: readonly Category[];
  categoryCounts: Record<string, number>;
  activeCategoryId: string;
  onCategorySelect: (id: string) => void;
  showEmptyCategories: boolean;
  projects: readonly Project[];
  projectCounts: Record<string, number>;
  activeProjectId: string;
  onProjectSelect: (id: string) => void;
  onAddCategory: () => void;
  onRenameCategory: (category: Category) => void;
  onDeleteCategory: (category: Category) => void;
  onReorderCategories: (ids: string[]) => void;
  onAddProject: () => void;
  onRenameProject: (project: Project) => void;
  onDeleteProject: (project: Project) => void;
  onReorderProjects: (ids: string[]) => void;
}

function NavButton({
  label,
  glyph,
  active = false,
  title,
  onClick,
  children,
}: {
  label: string;
  glyph: GlyphName;
  active?: boolean;
  title?: string;
  onClick: () => void;
  children?: ReactNode;
}) {
  return (
    <button
      type="button"
      className={['nav-item', active ? 'is-active' : ''].filter(Boolean).join(' ')}
      aria-current={active ? 'page' : undefined}
      title={title}
      onClick={onClick}
    >
      <Glyph name={glyph} />
      <span className="nav-label">{label}</span>
      {children}
    </button>
  );
}

export function Sidebar(props: SidebarProps) {
  const { currentView, onViewChange } = props;
  const inRecords = currentView === 'records';
  const navTo = (view: WorkspaceView) => () => onViewChange(view);

  // Projects carry no icon of their own.
  const projectItems = props.projects.map((project) => ({ ...project, glyph: 'folder' as const }));
  const categoryItems = props.categories.map((category) => ({ ...category, glyph: categoryIcon(category) }));

  const selectCategory = (id: string) => {
    onViewChange('records');
    props.onCategorySelect(id);
  };
  const selectProject = (id: string) => {
    onViewChange('records');
    props.onProjectSelect(id);
  };

  const allActive = inRecords && props.activeCategoryId === 'all';
  const allRow = (
    <li className={['sidebar-row', 'sidebar-all-records', allActive ? 'is-active' : ''].filter(Boolean).join(' ')}>
      <button
        type="button"
        className={['nav-item', allActive ? 'is-active' : ''].filter(Boolean).join(' ')}
        aria-current={allActive ? 'true' : undefined}
        onClick={() => selectCategory('all')}
      >
        <Glyph name="boxes" />
        <span className="nav-label">全部记录</span>
        <span className="nav-count">{props.categoryCounts.all ?? 0}</span>
      </button>
    </li>
  );

  return (
    <aside className="sidebar" aria-label="左侧栏">
      <div className="sidebar-brand">
        <img
          className="brand-mark"
          src="/brand/tessaryn-mark.svg"
          alt=""
          width={32}
          height={32}
        />
        <div className="brand-text">
          <strong className="brand-name">{PRODUCT_NAME}</strong>
          <span className="brand-version">{`v${props.appVersion}`}</span>
          <span className="brand-tagline">安全保险库</span>
        </div>
      </div>

      <SearchArea
        search={props.search}
        onSearch={props.onSearch}
        onSearchSubmit={props.onSearchSubmit}
        advancedSearchFilters={props.advancedSearchFilters}
        onAdvancedSearchChange={props.onAdvancedSearchChange}
        categories={props.categories}
      />

      <nav className="sidebar-section sidebar-tools" aria-label="常用">
        <NavButton label="密码健康" glyph="pulse" active={currentView === 'password_health'} onClick={navTo('password_health')} />
        <NavButton label="密码生成器" glyph="sparkle" title="打开密码和口令生成器" onClick={props.onPasswordGenerator} />
        <NavButton label="收藏" glyph="star" active={currentView === 'favorites'} onClick={navTo('favorites')} />
        <NavButton label="最近使用" glyph="clock" active={currentView === 'recent'} onClick={navTo('recent')} />
      </nav>

      <SidebarList
        kind="project"
        items={projectItems}
        counts={props.projectCounts}
        activeId={props.activeProjectId}
        inRecordsView={inRecords}
        isBusy={props.isBusy}
        onSelect={selectProject}
        onAdd={props.onAddProject}
        onEdit={(item) => props.onRenameProject(props.projects.find((p) => p.id === item.id) ?? item)}
        onDelete={(item) => props.onDeleteProject(props.projects.find((p) => p.id === item.id) ?? item)}
        onReorder={props.onReorderProjects}
      />

      <SidebarList
        kind="category"
        items={categoryItems}
        isShown={(item, managing) =>
          props.showEmptyCategories ||
          managing ||
          (props.categoryCounts[item.id] ?? 0) > 0 ||
          item.id === props.activeCategoryId
        }
        counts={props.categoryCounts}
        activeId={props.activeCategoryId}
        inRecordsView={inRecords}
        isBusy={props.isBusy}
        leading={allRow}
        onSelect={selectCategory}
        onAdd={props.onAddCategory}
        onEdit={(item) => props.onRenameCategory(props.categories.find((c) => c.id === item.id) ?? item)}
        onDelete={(item) => props.onDeleteCategory(props.categories.find((c) => c.id === item.id) ?? item)}
        onReorder={props.onReorderCategories}
      />

      <nav className="sidebar-section sidebar-more" aria-label="管理">
        <NavButton label="提醒" glyph="bell" active={currentView === 'reminders'} onClick={navTo('reminders')}>
          <span className="nav-count">{props.reminderCount}</span>
        </NavButton>
        <NavButton label="模板管理" glyph="layout" active={currentView === 'templates'} onClick={navTo('templates')} />
        <NavButton label="设置" glyph="gear" active={currentView === 'settings'} onClick={navTo('settings')} />
      </nav>

      <div className="sidebar-footer">
        <button type="button" className="btn btn-secondary sidebar-lock" onClick={props.onLock}>
          <Glyph name="lock" />
          锁定保险库
        </button>
      </div>
    </aside>
  );
}
