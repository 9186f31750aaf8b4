// The template manager: its form, saving, copying, resetting and deleting templates.
import { templateSaveErrorMessage } from '../messages/mappers';
import type { Root } from '../state/root';
import type { Store } from '../state/store';
import { templateDraftDiffers } from '../state/unsaved';
import { normalizeTemplate, type Template } from '../state/vaultView';
import type { RecordsState } from './editorState';
import { newTemplateForm, templateFormOf, templatePayload, templateSubmitProblem, type TemplateForm } from './templates';

export function createTemplateFlows(root: Root, store: Store<RecordsState>) {
  const view = () => root.store.get().vaultView;
  const invoke = root.invoke;

  // ---- templates ----

  const setTemplateForm = (templateForm: TemplateForm) => store.set({ templateForm });
  const firstTemplateForm = () => templateFormOf(view().templates[0]);

  function savedTemplateOf(form: TemplateForm): Template {
    return view().templates.find((t) => t.id === form.id) ?? newTemplateForm();
  }

  async function onTemplateSubmit() {
    const form = store.get().templateForm;
    const problem = templateSubmitProblem(form);
    if (problem) {
      root.setStatus(problem);
      return;
    }
    await root.runBusy('正在保存模板...', async () => {
      try {
        const answer = await invoke(form.id ? 'update_template' : 'add_template', { template: templatePayload(form) });
        const reloaded = await root.reloadVaultView();
        // The editor stays on the template just saved (a new one by the id its answer carries).
        const savedId = form.id || normalizeTemplate(answer).id;
        setTemplateForm(templateFormOf(reloaded.templates.find((t) => t.id === savedId) ?? reloaded.templates[0]));
        root.setStatus('模板已保存');
      } catch (error) {
        root.setStatus(templateSaveErrorMessage(error));
      }
    });
  }

  async function onTemplateCopy(template: Template) {
    await root.runBusy('正在复制模板...', async () => {
      try {
        const copy = normalizeTemplate(await invoke('copy_template', { templateId: template.id }));
        await root.reloadVaultView();
        setTemplateForm(templateFormOf(copy));
        root.setStatus('系统模板已复制为自定义模板');
      } catch {
        root.setStatus('复制模板失败');
      }
    });
  }

  function onResetSystemTemplate() {
    const form = store.get().templateForm;
    if (!form.id || !view().templates.some((t) => t.id === form.id && t.is_system)) {
      root.setStatus('只有系统模板可以恢复默认');
      return;
    }
    root.openConfirm({
      title: '恢复系统模板默认',
      message: `确认将系统模板「${form.name}」恢复为默认字段？这不会删除已有记录。`,
      confirmText: '恢复默认',
      tone: 'danger',
      onConfirm: () =>
        root.runBusy('正在恢复系统模板...', async () => {
          try {
            const reset = normalizeTemplate(await invoke('reset_system_template', { templateId: form.id }));
            await root.reloadVaultView();
            setTemplateForm(templateFormOf(reset));
            root.setStatus('系统模板已恢复默认');
          } catch {
            root.setStatus('系统模板恢复失败');
          }
        }),
    });
  }

  function onTemplateDelete() {
    const form = store.get().templateForm;
    if (!form.id) {
      root.setStatus('请先选择模板');
      return;
    }
    root.openConfirm({
      title: '删除模板',
      message: `确认删除模板「${form.name}」？已有记录使用的模板不能删除。此操作不可撤销。`,
      confirmText: '删除',
      tone: 'danger',
      onConfirm: () =>
        root.runBusy('正在删除模板...', async () => {
          try {
            await invoke('delete_template', { templateId: form.id });
            const reloaded = await root.reloadVaultView();
            setTemplateForm(templateFormOf(reloaded.templates[0]));
            root.setStatus('模板已删除');
          } catch {
            root.setStatus('模板删除失败，可能已有记录使用');
          }
        }),
    });
  }

  /** The template form differs from the template it was made from, while the templates view is shown. */
  const templateEditorDirty = () =>
    root.store.get().currentView === 'templates' && templateDraftDiffers(store.get().templateForm, savedTemplateOf(store.get().templateForm));

  return {
    setTemplateForm,
    firstTemplateForm,
    templateEditorDirty,
    onTemplateSubmit,
    onTemplateCopy,
    onResetSystemTemplate,
    onTemplateDelete,
  };
}
