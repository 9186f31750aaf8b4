// Adding, editing, deleting and reordering categories and projects from the sidebar: the dialogs,
// the commands and what the page shows afterwards. Every failure shows one fixed message, whatever
// the back end said, and leaves the view and the filters as they were.
import type { FormValues } from '../state/dialogs';
import type { Root } from '../state/root';
import { normalizeCategory, normalizeProject, type Category, type Project, type Template } from '../state/vaultView';
import { categoryIconChoices, defaultIconForCategoryName, isCategoryIcon } from './categoryIcons';
import { defaultTemplateIdFor as templateIdForCategory } from '../records/model';

export interface CatalogueActions {
  onAddCategory(): Promise<void>;
  onRenameCategory(category: Category): Promise<void>;
  onDeleteCategory(category: Category): Promise<void>;
  onReorderCategories(categoryIds: string[]): Promise<void>;
  onAddProject(): Promise<void>;
  onRenameProject(project: Project): Promise<void>;
  onDeleteProject(project: Project): Promise<void>;
  onReorderProjects(projectIds: string[]): Promise<void>;
}

const iconOptions = categoryIconChoices.map(({ value, label }) => ({ value, label }));
const templateOptions = (templates: readonly Template[]) => templates.map((t) => ({ value: t.id, label: t.name }));
const iconReset = {
  fieldKey: 'icon',
  label: '恢复默认图标',
  valueFrom: (values: FormValues) => defaultIconForCategoryName((values.name ?? '').trim()),
};

/** The template a new record of this category starts from, by id; empty when there are no templates. */
export const defaultTemplateIdFor = (category: Category, templates: readonly Template[]): string =>
  templateIdForCategory({ templates: [...templates] }, category);

/** The default template shown in the edit dialog: the category's own, else its derived one, else the first. */
export function editDialogTemplateId(category: Category, templates: readonly Template[]): string {
  const wanted = category.default_template_id || defaultTemplateIdFor(category, templates);
  return templates.some((t) => t.id === wanted) ? wanted : (templates[0]?.id ?? '');
}

export function createCatalogueActions(root: Root): CatalogueActions {
  const { store } = root;

  /** One command in the busy frame; the status shows the fixed success or failure message. */
  async function run(label: string, failure: string, action: () => Promise<string>) {
    try {
      await root.runBusy(label, async () => {
        root.setStatus(await action());
      });
    } catch {
      root.setStatus(failure);
    }
  }

  const templates = () => store.get().vaultView.templates;

  function categoryDialog(category: Category | null) {
    const list = templates();
    root.setFormDialog({
      title: category ? '编辑类目' : '新增类目',
      message: category ? '修改类目名称和新增记录时默认使用的模板。' : '类目会显示在左侧栏，用于快速筛选记录。',
      confirmText: category ? '保存类目' : '创建类目',
      fields: [
        {
          key: 'name',
          label: '类目名称',
          value: category?.name ?? '',
          required: true,
          ...(category ? {} : { placeholder: '例如：家庭资料' }),
        },
        {
          key: 'icon',
          label: '类目图标',
          value: category && isCategoryIcon(category.icon) ? category.icon : 'tag',
          required: false,
          type: 'select',
          options: iconOptions,
        },
        {
          key: 'default_template_id',
          label: '默认模板',
          value: category ? editDialogTemplateId(category, list) : (list[0]?.id ?? ''),
          required: false,
          type: 'select',
          options: templateOptions(list),
        },
      ],
      fieldReset: iconReset,
      onConfirm: (values) => {
        const body = { name: values.name.trim(), icon: values.icon, default_template_id: values.default_template_id };
        if (!category) {
          return run('正在创建类目...', '类目创建失败', async () => {
            await root.invoke('add_category', { category: body });
            await root.reloadVaultView();
            return '类目已创建';
          });
        }
        return run('正在保存类目...', '类目重命名失败', async () => {
          await root.invoke('rename_category', { category: { id: category.id, ...body } });
          await root.reloadVaultView();
          return '类目已重命名';
        });
      },
    });
  }

  function projectDialog(project: Project | null) {
    root.setFormDialog({
      title: project ? '编辑项目' : '新增项目',
      ...(project ? {} : { message: '项目用于把同一业务、客户或站点下的记录放在一起管理。' }),
      confirmText: project ? '保存项目' : '创建项目',
      fields: [
        {
          key: 'name',
          label: '项目名称',
          value: project?.name ?? '',
          required: true,
          ...(project ? {} : { placeholder: '例如：个人主页' }),
        },
        {
          key: 'description',
          label: '项目说明',
          value: project?.description ?? '',
          required: false,
          type: 'textarea',
          placeholder: '可选',
        },
      ],
      onConfirm: (values) => {
        const body = { name: values.name.trim(), description: values.description };
        if (!project) {
          return run('正在创建项目...', '项目创建失败', async () => {
            const created = normalizeProject(await root.invoke('add_project', { project: body }));
            await root.reloadVaultView();
            store.set({ activeProjectId: created.id, activeCategoryId: 'all', currentView: 'records' });
            return '项目已创建';
          });
        }
        return run('正在保存项目...', '项目更新失败', async () => {
          await root.invoke('update_project', { project: { id: project.id, ...body } });
          await root.reloadVaultView();
          return '项目已更新';
        });
      },
    });
  }

  return {
    onAddCategory: () => root.confirmLeaveUnsaved(() => categoryDialog(null)),
    onRenameCategory: (category) => root.confirmLeaveUnsaved(() => categoryDialog(category)),
    onDeleteCategory: (category) =>
      root.confirmLeaveUnsaved(() =>
        root.openConfirm({
          title: '删除类目',
          message: `确认删除空类目「${category.name}」？此操作不可撤销。`,
          confirmText: '删除',
          tone: 'danger',
          onConfirm: () =>
            run('正在删除类目...', '只能删除空类目', async () => {
              await root.invoke('delete_category', { categoryId: category.id });
              store.set({ activeCategoryId: 'all' });
              await root.reloadVaultView();
              return '类目已删除';
            }),
        }),
      ),
    onReorderCategories: (categoryIds) =>
      run('正在保存类目顺序...', '类目排序保存失败', async () => {
        const answer = await root.invoke('reorder_categories', { categoryIds });
        const categories = (Array.isArray(answer) ? answer : []).map(normalizeCategory);
        store.set((state) => ({ vaultView: { ...state.vaultView, categories } }));
        return '类目顺序已保存';
      }),
    onAddProject: () => root.confirmLeaveUnsaved(() => projectDialog(null)),
    onRenameProject: (project) => root.confirmLeaveUnsaved(() => projectDialog(project)),
    onDeleteProject: (project) =>
      root.confirmLeaveUnsaved(() =>
        root.openConfirm({
          title: '删除项目',
          message: `确认删除空项目「${project.name}」？此操作不可撤销。`,
          confirmText: '删除',
          tone: 'danger',
          onConfirm: () =>
            run('正在删除项目...', '只能删除空项目', async () => {
              await root.invoke('delete_project', { projectId: project.id });
              store.set({ activeProjectId: '' });
              await root.reloadVaultView();
              return '项目已删除';
            }),
        }),
      ),
    onReorderProjects: (projectIds) =>
      run('正在保存项目顺序...', '项目排序保存失败', async () => {
        const answer = await root.invoke('reorder_projects', { projectIds });
        const projects = (Array.isArray(answer) ? answer : []).map(normalizeProject);
        store.set((state) => ({ vaultView: { ...state.vaultView, projects } }));
        return '项目顺序已保存';
      }),
  };
}
