// The record editor: opening it for a new, an existing or a resumed record, its changes and shown
// fields, saving and deleting, and the selection of the list.
import { createDraftAutosave, type DraftAutosave } from '../background/draftAutosave';
import { errorText } from '../messages/errorText';
import { isRemoteEphemeral, remoteBackupSuffix } from '../state/labels';
import type { Root } from '../state/root';
import { viewChangePatch } from '../workspace/navigation';
import type { Store } from '../state/store';
import { normalizeRecord, type Template, type TemplateField, type VaultRecord, type VaultView } from '../state/vaultView';
import type { RecordsHooks, RecordsState } from './editorState';
import {
  defaultTemplateFor,
  fieldsForTemplate,
  formOfRecord,
  formSnapshot,
  recordFormFor,
  recordPayload,
  selectedTemplateOf,
  validateRecordForm,
  type RecordForm,
} from './model';
import type { createRevealFlows } from './revealFlow';

type Timer = ReturnType<typeof setTimeout>;

export const SAVE_FOLLOW_UP_FAILED = '记录已保存，但刷新保险库视图失败，请稍后重试';
export const HEALTH_RECORD_GONE = '该记录已不存在，请重新运行健康检查';
export const HEALTH_FIELD_CHANGED = '对应密码字段已变化，请重新运行健康检查';

/** What the health centre's two record actions need of an issue. */
export interface HealthIssueTarget {
  recordId: string;
  fieldKey: string;
}

export function createEditorFlows(
  root: Root,
  store: Store<RecordsState>,
  reveal: ReturnType<typeof createRevealFlows>,
  hooks: RecordsHooks = {},
) {
  const rootGet = root.store.get;
  const rootSet = root.store.set;
  const view = () => rootGet().vaultView;
  const invoke = root.invoke;
  const autosave: DraftAutosave = createDraftAutosave(root, store);

  // ---- the editor's own shown fields ----

  const fieldTimers = new Map<string, Timer>();

  function hideAllFields() {
    for (const timer of fieldTimers.values()) clearTimeout(timer);
    fieldTimers.clear();
    if (Object.keys(store.get().shownFields).length > 0) store.set({ shownFields: {} });
  }

  function hideField(key: string) {
    clearTimeout(fieldTimers.get(key));
    fieldTimers.delete(key);
    const shown = { ...store.get().shownFields };
    delete shown[key];
    store.set({ shownFields: shown });
  }

  function onRequestFieldReveal(field: Pick<TemplateField, 'key' | 'label'>) {
    root.openConfirm({
      title: '显示敏感内容',
      message: `即将显示「${field.label}」明文，请确认周围环境安全。`,
      confirmText: '显示',
      onConfirm: () => {
        clearTimeout(fieldTimers.get(field.key));
        store.set({ shownFields: { ...store.get().shownFields, [field.key]: true } });
        const seconds = Math.max(1, rootGet().preferences.sensitiveRevealSeconds);
        fieldTimers.set(
          field.key,
          setTimeout(() => hideField(field.key), seconds * 1000),
        );
      },
    });
  }

  // ---- opening and closing the editor ----

  function loadForm(form: RecordForm, draftId = '') {
    hideAllFields();
    store.set({ form, baseline: formSnapshot(form), invalidFieldKey: '', currentDraftId: draftId });
  }

  function openEditor(form: RecordForm, draftId: string, rootPatch: Parameters<typeof rootSet>[0] = {}) {
    reveal.hideRevealedValues();
    loadForm(form, draftId);
    store.set({ editorOpen: true });
    rootSet(rootPatch);
  }

  /** A blank form for the open vault, the editor closed. */
  function resetEditor() {
    reveal.hideRevealedValues();
    loadForm(recordFormFor(view()));
    store.set({ editorOpen: false });
  }

  /** The editor closes and keeps its form (a selection or a view change; confirmed beforehand). */
  function closeEditor() {
    if (store.get().editorOpen) store.set({ editorOpen: false });
  }

  const recordEditorDirty = () => store.get().editorOpen && formSnapshot(store.get().form) !== store.get().baseline;

  function selectRecord(id: string) {
    const previous = rootGet().selectedId;
    reveal.hideRevealedValues();
    closeEditor();
    rootSet({ selectedId: id });
    if (id === previous) return;
    invoke('increment_record_view_count', { recordId: id })
      .then((answer) => {
        const updated = normalizeRecord(answer);
        const current = view();
        if (!current.records.some((r) => r.id === updated.id)) return;
        rootSet({ vaultView: { ...current, records: current.records.map((r) => (r.id === updated.id ? updated : r)) } });
      })
      .catch(() => {});
  }

  const onSelect = (id: string) => root.confirmLeaveUnsaved(() => selectRecord(id));

  function onNewRecord() {
    return root.confirmLeaveUnsaved(() => {
      const state = rootGet();
      const categoryId = state.activeCategoryId === 'all' ? view().categories[0]?.id : state.activeCategoryId;
      const form = recordFormFor(view(), { categoryId, projectId: state.activeProjectId });
      openEditor(form, '', { selectedId: '', currentView: 'records' });
    });
  }

  function onQuickAdd(categoryName: string, templateType: string) {
    return root.confirmLeaveUnsaved(() => {
      const v = view();
      const category =
        v.categories.find((c) => c.name === categoryName) ??
        v.categories.find((c) => defaultTemplateFor(v, c)?.type === templateType) ??
        v.categories[0];
      const template = v.templates.find((t) => t.type === templateType) ?? defaultTemplateFor(v, category);
      const form = recordFormFor(v, {
        categoryId: category?.id ?? v.categories[0]?.id,
        templateId: template?.id,
        projectId: rootGet().activeProjectId,
      });
      openEditor(form, '', { selectedId: '', currentView: 'records' });
    });
  }

  async function onEdit(record: VaultRecord) {
    try {
      const full = normalizeRecord(await invoke('get_record_for_edit', { recordId: record.id }));
      openEditor(formOfRecord(full, view()), '');
    } catch {
      root.setStatus('无法读取记录，保险库可能已锁定');
    }
  }

  function onCancel() {
    resetEditor();
  }

  // ---- changes in the editor ----

  function setForm(patch: Partial<RecordForm>) {
    store.set({ form: { ...store.get().form, ...patch } });
  }

  function changeTemplate(next: Template | undefined, patch: Partial<RecordForm>) {
    const { form } = store.get();
    const previous = selectedTemplateOf(view(), form.template_id);
    const fields = fieldsForTemplate(previous, next, form.fields);
    hideAllFields();
    store.set({
      invalidFieldKey: '',
      form: {
        ...form,
        ...patch,
        template_id: next?.id ?? '',
        fields,
        title: (fields.title ?? '').trim() !== '' ? fields.title : form.title,
      },
    });
  }

  function onCategoryChange(categoryId: string) {
    const category = view().categories.find((c) => c.id === categoryId);
    changeTemplate(defaultTemplateFor(view(), category), { category_id: categoryId });
  }

  /**
   * A template chosen by hand takes the record to the category whose default it is (a server
   * record does not stay under "网站"), unless the category chosen already has it as its default.
   */
  function onTemplateChange(templateId: string) {
    const v = view();
    const next = v.templates.find((t) => t.id === templateId) ?? v.templates[0];
    const current = v.categories.find((c) => c.id === store.get().form.category_id);
    const home = next && defaultTemplateFor(v, current)?.id !== next.id ? v.categories.find((c) => c.default_template_id === next.id) : undefined;
    changeTemplate(next, home ? { category_id: home.id } : {});
  }

  function onFieldChange(key: string, value: string) {
    const { form, invalidFieldKey } = store.get();
    store.set({
      invalidFieldKey: invalidFieldKey === key ? '' : invalidFieldKey,
      form: { ...form, fields: { ...form.fields, [key]: value }, ...(key === 'title' ? { title: value } : {}) },
    });
  }

  // ---- saving and deleting records ----

  /**
   * The view to word the status from: with automatic sync on, a pending remote backup goes up in
   * the round the change starts, so the status waits for it instead of announcing a wait for
   * the network that works.
   */
  async function settledView(reloaded: VaultView): Promise<VaultView> {
    if (!reloaded.server_sync.automatic || !reloaded.backup_settings.remote.pending || !hooks.settleRemoteBackup) return reloaded;
    await hooks.settleRemoteBackup().catch(() => {});
    return view();
  }

  function savedStatus(reloaded: VaultView, kind: 'saved' | 'deleted') {
    if (isRemoteEphemeral(reloaded)) {
      return kind === 'saved'
        ? '记录已加密暂存到内存，请在设置页输入同步验证码上传远程临时修改'
        : '记录已从内存会话删除，请在设置页输入同步验证码上传远程临时修改';
    }
    return `${kind === 'saved' ? '记录已加密保存' : '记录已删除'}${remoteBackupSuffix(reloaded)}`;
  }

  async function onSubmit() {
    const submitted = store.get().form;
    const problem = validateRecordForm(submitted, view());
    if (problem) {
      store.set({ invalidFieldKey: problem.key });
      root.setStatus(problem.message);
      return;
    }
    store.set({ invalidFieldKey: '' });
    const template = selectedTemplateOf(view(), submitted.template_id);
    const label = submitted.id ? '正在保存记录并重新加密保险箱...' : '正在新增记录并重新加密保险箱...';
    await root.runBusy(label, async () => {
      // A draft round still running would otherwise bind a draft after the record is saved.
      await autosave.settle();
      const payload = recordPayload(submitted, template);
      let answer: unknown;
      try {
        if (submitted.id) {
          const stored = view().records.find((r) => r.id === submitted.id);
          answer = await invoke('update_record', {
            record: {
              ...payload,
              id: submitted.id,
              reminder_ids: stored?.reminder_ids ?? [],
              created_at: submitted.created_at,
              updated_at: submitted.updated_at,
            },
          });
        } else {
          answer = await invoke('add_record', { record: payload });
        }
      } catch {
        root.setStatus('记录保存失败');
        return;
      }
      // The record is stored now. The form takes its id, so that trying again after a failure
      // below updates this record instead of adding it a second time.
      const saved = normalizeRecord(answer);
      const savedId = saved.id || submitted.id;
      const identity = { id: savedId, created_at: saved.created_at, updated_at: saved.updated_at };
      const current = store.get().form;
      const savedForm = { ...submitted, ...identity };
      store.set({
        form: current === submitted ? savedForm : { ...current, ...identity },
        baseline: formSnapshot(savedForm),
      });
      try {
        const draftId = store.get().currentDraftId;
        if (draftId) {
          await invoke('delete_draft', { draftId }).catch((error) => {
            if (!errorText(error).includes('未完成记录不存在')) throw error;
          });
          store.set({ currentDraftId: '' });
        }
        const reloaded = await root.reloadVaultView(savedId);
        if (store.get().form.id === savedId && formSnapshot(store.get().form) === store.get().baseline) {
          resetEditor();
        }
        root.setStatus(savedStatus(await settledView(reloaded), 'saved'));
      } catch {
        root.setStatus(SAVE_FOLLOW_UP_FAILED);
      }
      void hooks.afterRecordChange?.();
    });
  }

  function onDelete(record: VaultRecord) {
    root.openConfirm({
      title: '删除记录',
      message: `确认将「${record.title || '未命名记录'}」移入回收站？30 天内可以恢复。`,
      confirmText: '删除',
      tone: 'danger',
      onConfirm: () =>
        root.runBusy('正在删除记录并重新加密保险箱...', async () => {
          try {
            await invoke('delete_record', { recordId: record.id });
            void hooks.afterRecordChange?.();
            const reloaded = await root.reloadVaultView('');
            resetEditor();
            root.setStatus(savedStatus(await settledView(reloaded), 'deleted'));
          } catch {
            root.setStatus('删除失败');
          }
        }),
    });
  }

  // ---- generator ----

  function onGeneratePassword(field: Pick<TemplateField, 'key'>) {
    rootSet({ generatorOpen: true, generatorTarget: { fieldKey: field.key } });
  }

  function closeGenerator() {
    rootSet({ generatorOpen: false, generatorTarget: null });
  }

  // ---- from the health centre ----

  /**
   * Shows the issue's record in the editor of the unfiltered records view; answers the record
   * when its editor opened. Leaving the health view unmounts it, which cancels its scan.
   */
  async function openIssueRecord(issue: HealthIssueTarget): Promise<VaultRecord | undefined> {
    const record = view().records.find((r) => r.id === issue.recordId);
    if (!record) {
      root.setStatus(HEALTH_RECORD_GONE);
      return undefined;
    }
    closeEditor();
    rootSet({ ...viewChangePatch('records'), activeCategoryId: 'all', activeProjectId: '' });
    selectRecord(record.id);
    await onEdit(record);
    const { editorOpen, form } = store.get();
    return editorOpen && form.id === record.id ? record : undefined;
  }

  async function onOpenHealthRecord(issue: HealthIssueTarget): Promise<void> {
    await openIssueRecord(issue);
  }

  /** The record in the editor, then the generator for the issue's password field. */
  async function onGenerateHealthReplacement(issue: HealthIssueTarget): Promise<void> {
    const record = await openIssueRecord(issue);
    if (!record) return;
    const field = view()
      .templates.find((t) => t.id === record.template_id)
      ?.fields.find((f) => f.key === issue.fieldKey);
    if (!field || field.field_type !== 'password') {
      root.setStatus(HEALTH_FIELD_CHANGED);
      return;
    }
    onGeneratePassword(field);
  }

  return {
    autosave,
    onOpenHealthRecord,
    onGenerateHealthReplacement,
    recordEditorDirty,
    hideAllFields,
    loadForm,
    openEditor,
    resetEditor,
    closeEditor,
    onRequestFieldReveal,
    hideField,
    onSelect,
    onNewRecord,
    onQuickAdd,
    onEdit,
    onCancel,
    setForm,
    onCategoryChange,
    onTemplateChange,
    onFieldChange,
    onSubmit,
    onDelete,
    onGeneratePassword,
    closeGenerator,
    dispose() {
      hideAllFields();
      autosave.dispose();
    },
  };
}
