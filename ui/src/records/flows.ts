// The record, draft, recycle-bin, template and reminder actions of the workspace, in plain code
// over the root's store, so they run under fake timers without rendering.
import { createDraftAutosave, type DraftAutosave } from '../background/draftAutosave';
import { startTrayReminderStatus } from '../background/trayStatus';
import { errorText } from '../messages/errorText';
import { templateSaveErrorMessage } from '../messages/mappers';
import { describeSeconds } from '../state/format';
import { isRemoteEphemeral, remoteBackupSuffix } from '../state/labels';
import type { Root } from '../state/root';
import { createStore, type Store } from '../state/store';
import { templateDraftDiffers } from '../state/unsaved';
import {
  normalizeRecord,
  normalizeTemplate,
  type Reminder,
  type Template,
  type TemplateField,
  type VaultRecord,
  type VaultView,
} from '../state/vaultView';
import type { EditorState } from './editorState';
import {
  blankRecordForm,
  connectionInput,
  defaultTemplateFor,
  fieldsForTemplate,
  formOfDraft,
  formOfRecord,
  formSnapshot,
  normalizeDraft,
  recordFormFor,
  recordPayload,
  selectedTemplateOf,
  validateRecordForm,
  type RecordForm,
} from './model';
import { newTemplateForm, templateFormOf, templatePayload, templateSubmitProblem, type TemplateForm } from './templates';

type Timer = ReturnType<typeof setTimeout>;

const asText = (value: unknown) => (typeof value === 'string' ? value : value == null ? '' : String(value));
const idOf = (value: unknown) =>
  typeof value === 'object' && value !== null ? asText((value as { id?: unknown }).id) : '';

export const SAVE_FOLLOW_UP_FAILED = '记录已保存，但刷新保险库视图失败，请稍后重试';

export type RecordFlows = ReturnType<typeof createRecordFlows>;

export function createRecordFlows(root: Root) {
  const rootGet = root.store.get;
  const rootSet = root.store.set;
  const view = () => rootGet().vaultView;
  const invoke = root.invoke;

  const editor: Store<EditorState> = createStore<EditorState>({
    form: blankRecordForm(),
    baseline: formSnapshot(blankRecordForm()),
    invalidFieldKey: '',
    currentDraftId: '',
    shownFields: {},
    templateForm: templateFormOf(view().templates[0]),
  });
  const stops: Array<() => void> = [];
  const autosave: DraftAutosave = createDraftAutosave(root, editor);
  stops.push(() => autosave.dispose());
  stops.push(startTrayReminderStatus(root));

  // ---- revealed values of the detail ----

  const revealTimers = new Map<string, Timer>();

  function hideRevealed(key: string) {
    clearTimeout(revealTimers.get(key));
    revealTimers.delete(key);
    const { revealedValues } = rootGet();
    if (!Object.hasOwn(revealedValues, key)) return;
    const next = { ...revealedValues };
    delete next[key];
    rootSet({ revealedValues: next });
  }

  function cancelRevealTimers() {
    for (const timer of revealTimers.values()) clearTimeout(timer);
    revealTimers.clear();
  }

  function showRevealed(key: string, value: string) {
    clearTimeout(revealTimers.get(key));
    rootSet({ revealedValues: { ...rootGet().revealedValues, [key]: value } });
    revealTimers.set(
      key,
      setTimeout(() => hideRevealed(key), rootGet().preferences.sensitiveRevealSeconds * 1000),
    );
  }

  function onReveal(record: VaultRecord, fieldKey: string) {
    root.openConfirm({
      title: '显示敏感内容',
      message: '即将显示敏感内容，请确认周围环境安全。',
      confirmText: '显示',
      onConfirm: async () => {
        try {
          const value = asText(await invoke('reveal_sensitive_field', { recordId: record.id, fieldKey }));
          showRevealed(`${record.id}:${fieldKey}`, value);
        } catch {
          root.setStatus('无法显示敏感字段，保险库可能已锁定');
        }
      },
    });
  }

  const onHide = (record: VaultRecord, fieldKey: string) => hideRevealed(`${record.id}:${fieldKey}`);

  // ---- clipboard ----

  let copied: { text: string } | null = null;
  let clearTimer: Timer | undefined;

  /** Remembers the copied text and clears the clipboard after the chosen delay, unless it changed meanwhile. */
  function copyWithAutoClear(text: string) {
    const mine = { text };
    copied = mine;
    clearTimeout(clearTimer);
    // The root knows the value too: every lock empties the clipboard at once while it holds it.
    root.trackCopiedValue(text);
    const seconds = rootGet().preferences.clipboardClearDelaySeconds;
    root.setStatus(`已复制，${describeSeconds(seconds)}后清空剪贴板`);
    rootSet({ clipboardClearDeadline: Date.now() + seconds * 1000 });
    clearTimer = setTimeout(async () => {
      if (copied !== mine) return;
      let message: string;
      if (rootGet().clipboardClearDeadline === 0) {
        // The root's catch-up after a held-back timer already emptied it.
        message = '剪贴板已清理';
      } else {
        try {
          const current = await invoke('shell:clipboard_read_text');
          if (current === text) {
            await invoke('shell:clipboard_write_text', { text: '' });
            message = '剪贴板已清理';
          } else {
            message = '剪贴板内容已更改，无需清理';
          }
        } catch {
          message = '剪贴板自动清理失败，请手动清理';
        }
      }
      if (copied !== mine) return;
      copied = null;
      root.forgetCopiedValue(text);
      rootSet({ clipboardClearDeadline: 0 });
      root.setStatus(message);
    }, seconds * 1000);
  }

  /** Writes the text to the clipboard, then clears it later; answers whether it was written. */
  async function copyText(text: string): Promise<boolean> {
    try {
      await invoke('shell:clipboard_write_text', { text });
    } catch {
      return false;
    }
    copyWithAutoClear(text);
    return true;
  }

  function forgetCopied() {
    clearTimeout(clearTimer);
    copied = null;
  }

  async function onCopy(record: VaultRecord, fieldKey: string) {
    await root.runBusy('正在复制敏感内容...', async () => {
      let text: string;
      try {
        text = asText(await invoke('copy_sensitive_field', { recordId: record.id, fieldKey }));
        await invoke('shell:clipboard_write_text', { text });
      } catch {
        return;
      }
      copyWithAutoClear(text);
      hideRevealed(`${record.id}:${fieldKey}`);
    });
  }

  function onOpenLink(address: string) {
    invoke('shell:open_url', { url: address }).catch(() => {});
  }

  async function onConnect(record: VaultRecord) {
    const input = connectionInput(record);
    const rdp = input.protocol === 'rdp';
    if (input.host === '') {
      root.setStatus('连接失败：请先填写服务器 IP 或域名。');
      return;
    }
    await root.runBusy(rdp ? '正在打开远程桌面...' : '正在打开 SSH 连接...', async () => {
      try {
        await invoke('launch_server_connection', { input });
        root.setStatus(
          rdp
            ? '已打开 Windows 远程桌面。密码不会自动填入，请按需复制密码。'
            : '已打开 SSH 连接窗口。密码或私钥不会进入命令行，请按需复制使用。',
        );
      } catch {
        root.setStatus(
          rdp
            ? '无法打开远程桌面，请确认 Windows mstsc 可用，并检查主机和端口。'
            : '无法打开 SSH，请确认已安装 Windows Terminal 或 OpenSSH 客户端。',
        );
      }
    });
  }

  // ---- the editor's own shown fields ----

  const fieldTimers = new Map<string, Timer>();

  function hideAllFields() {
    for (const timer of fieldTimers.values()) clearTimeout(timer);
    fieldTimers.clear();
    if (Object.keys(editor.get().shownFields).length > 0) editor.set({ shownFields: {} });
  }

  function hideField(key: string) {
    clearTimeout(fieldTimers.get(key));
    fieldTimers.delete(key);
    const shown = { ...editor.get().shownFields };
    delete shown[key];
    editor.set({ shownFields: shown });
  }

  function onRequestFieldReveal(field: Pick<TemplateField, 'key' | 'label'>) {
    root.openConfirm({
      title: '显示敏感内容',
      message: `即将显示「${field.label}」明文，请确认周围环境安全。`,
      confirmText: '显示',
      onConfirm: () => {
        clearTimeout(fieldTimers.get(field.key));
        editor.set({ shownFields: { ...editor.get().shownFields, [field.key]: true } });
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
    editor.set({ form, baseline: formSnapshot(form), invalidFieldKey: '', currentDraftId: draftId });
  }

  function openEditor(form: RecordForm, draftId: string, rootPatch: Parameters<typeof rootSet>[0] = {}) {
    cancelRevealTimers();
    loadForm(form, draftId);
    rootSet({ ...rootPatch, revealedValues: {}, editorOpen: true });
  }

  /** A blank form for the open vault, the editor closed. */
  function resetEditor() {
    cancelRevealTimers();
    loadForm(recordFormFor(view()));
    rootSet({ editorOpen: false, revealedValues: {} });
  }

  const recordEditorDirty = () => rootGet().editorOpen && formSnapshot(editor.get().form) !== editor.get().baseline;

  function selectRecord(id: string) {
    const previous = rootGet().selectedId;
    cancelRevealTimers();
    rootSet({ selectedId: id, editorOpen: false, revealedValues: {} });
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
    editor.set({ form: { ...editor.get().form, ...patch } });
  }

  function changeTemplate(next: Template | undefined, patch: Partial<RecordForm>) {
    const { form } = editor.get();
    const previous = selectedTemplateOf(view(), form.template_id);
    const fields = fieldsForTemplate(previous, next, form.fields);
    hideAllFields();
    editor.set({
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

  function onTemplateChange(templateId: string) {
    const v = view();
    changeTemplate(v.templates.find((t) => t.id === templateId) ?? v.templates[0], {});
  }

  function onFieldChange(key: string, value: string) {
    const { form, invalidFieldKey } = editor.get();
    editor.set({
      invalidFieldKey: invalidFieldKey === key ? '' : invalidFieldKey,
      form: { ...form, fields: { ...form.fields, [key]: value }, ...(key === 'title' ? { title: value } : {}) },
    });
  }

  // ---- saving and deleting records ----

  function savedStatus(reloaded: VaultView, kind: 'saved' | 'deleted') {
    if (isRemoteEphemeral(reloaded)) {
      return kind === 'saved'
        ? '记录已加密暂存到内存，请在设置页输入同步验证码上传远程临时修改'
        : '记录已从内存会话删除，请在设置页输入同步验证码上传远程临时修改';
    }
    return `${kind === 'saved' ? '记录已加密保存' : '记录已删除'}${remoteBackupSuffix(reloaded)}`;
  }

  async function onSubmit() {
    const submitted = editor.get().form;
    const problem = validateRecordForm(submitted, view());
    if (problem) {
      editor.set({ invalidFieldKey: problem.key });
      root.setStatus(problem.message);
      return;
    }
    editor.set({ invalidFieldKey: '' });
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
      const current = editor.get().form;
      const savedForm = { ...submitted, ...identity };
      editor.set({
        form: current === submitted ? savedForm : { ...current, ...identity },
        baseline: formSnapshot(savedForm),
      });
      try {
        const draftId = editor.get().currentDraftId;
        if (draftId) {
          await invoke('delete_draft', { draftId }).catch((error) => {
            if (!errorText(error).includes('未完成记录不存在')) throw error;
          });
          editor.set({ currentDraftId: '' });
        }
        const reloaded = await root.reloadVaultView(savedId);
        if (editor.get().form.id === savedId && formSnapshot(editor.get().form) === editor.get().baseline) {
          resetEditor();
        }
        root.setStatus(savedStatus(reloaded, 'saved'));
      } catch {
        root.setStatus(SAVE_FOLLOW_UP_FAILED);
      }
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
            const reloaded = await root.reloadVaultView('');
            resetEditor();
            root.setStatus(savedStatus(reloaded, 'deleted'));
          } catch {
            root.setStatus('删除失败');
          }
        }),
    });
  }

  // ---- unfinished records, recycle bin, login history ----

  /** A confirmed list action: a failure keeps the confirmation open and the list unchanged. */
  function confirmListAction(
    request: { title: string; message: string; confirmText: string; tone?: 'danger' },
    busyLabel: string,
    run: () => Promise<unknown>,
  ) {
    root.openConfirm({
      ...request,
      onConfirm: async () => {
        const done = await root.runBusy(busyLabel, async () => {
          try {
            await run();
            return true;
          } catch {
            return false;
          }
        });
        return done === true ? undefined : false;
      },
    });
  }

  async function onResumeDraft(draftId: string) {
    await root.runBusy('正在解密未完成内容...', async () => {
      try {
        const draft = normalizeDraft(await invoke('get_draft_for_edit', { draftId }));
        openEditor(formOfDraft(draft), draftId, { currentView: 'records', selectedId: draft.source_record_id });
        root.setStatus('未完成内容已恢复到编辑器');
      } catch (error) {
        root.setStatus(errorText(error) || '无法打开未完成内容');
      }
    });
  }

  function onDeleteDraft(draft: { id: string; title: string }) {
    confirmListAction(
      {
        title: '删除未完成记录',
        message: `确认删除「${draft.title || '未命名内容'}」？删除后无法恢复。`,
        confirmText: '删除',
        tone: 'danger',
      },
      '正在删除未完成记录...',
      async () => {
        await invoke('delete_draft', { draftId: draft.id });
        if (editor.get().currentDraftId === draft.id) editor.set({ currentDraftId: '' });
        await root.reloadVaultView('');
        root.setStatus('未完成记录已删除');
      },
    );
  }

  function onClearDrafts() {
    confirmListAction(
      { title: '清空未完成记录', message: '确认删除全部未完成记录？此操作无法撤销。', confirmText: '清空', tone: 'danger' },
      '正在清空未完成记录...',
      async () => {
        await invoke('clear_drafts');
        editor.set({ currentDraftId: '' });
        await root.reloadVaultView('');
        root.setStatus('未完成记录已清空');
      },
    );
  }

  function onRestoreEntry(entry: { id: string; title: string }) {
    confirmListAction(
      { title: '恢复记录', message: `将「${entry.title || '未命名记录'}」恢复到原类目和项目。`, confirmText: '恢复' },
      '正在恢复记录并重新加密保险箱...',
      async () => {
        const restored = idOf(await invoke('restore_recycle_bin_record', { entryId: entry.id }));
        await root.reloadVaultView(restored);
        rootSet({ currentView: 'records', editorOpen: false });
        root.setStatus('记录已恢复');
      },
    );
  }

  function onPurgeEntry(entry: { id: string; title: string }) {
    confirmListAction(
      {
        title: '永久删除',
        message: `永久删除「${entry.title || '未命名记录'}」？此操作无法撤销。`,
        confirmText: '永久删除',
        tone: 'danger',
      },
      '正在永久删除记录...',
      async () => {
        await invoke('permanently_delete_recycle_bin_record', { entryId: entry.id });
        await root.reloadVaultView('');
        root.setStatus('记录已永久删除');
      },
    );
  }

  function onEmptyRecycleBin() {
    confirmListAction(
      {
        title: '清空回收站',
        message: '确认永久删除回收站中的全部资料？此操作无法撤销。',
        confirmText: '永久清空',
        tone: 'danger',
      },
      '正在清空回收站...',
      async () => {
        await invoke('empty_recycle_bin');
        await root.reloadVaultView('');
        root.setStatus('回收站已清空');
      },
    );
  }

  function onClearLoginHistory() {
    confirmListAction(
      { title: '清空登录历史', message: '确认清空当前保险箱内加密保存的登录历史？', confirmText: '清空', tone: 'danger' },
      '正在清空登录历史...',
      async () => {
        await invoke('clear_login_history');
        await root.reloadVaultView('');
        root.setStatus('登录历史已清空');
      },
    );
  }

  // ---- templates ----

  const setTemplateForm = (templateForm: TemplateForm) => editor.set({ templateForm });
  const firstTemplateForm = () => templateFormOf(view().templates[0]);

  function savedTemplateOf(form: TemplateForm): Template {
    return view().templates.find((t) => t.id === form.id) ?? newTemplateForm();
  }

  async function onTemplateSubmit() {
    const form = editor.get().templateForm;
    const problem = templateSubmitProblem(form);
    if (problem) {
      root.setStatus(problem);
      return;
    }
    await root.runBusy('正在保存模板...', async () => {
      try {
        await invoke(form.id ? 'update_template' : 'add_template', { template: templatePayload(form) });
        const reloaded = await root.reloadVaultView();
        setTemplateForm(templateFormOf(reloaded.templates[0]));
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
    const form = editor.get().templateForm;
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
    const form = editor.get().templateForm;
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

  // ---- reminders ----

  async function onToggleReminder(reminder: Reminder) {
    await root.runBusy('正在更新提醒状态...', async () => {
      try {
        await invoke('toggle_reminder', { reminderId: reminder.id, enabled: !reminder.enabled });
        await root.reloadVaultView();
      } catch {
        root.setStatus('提醒状态更新失败');
      }
    });
  }

  function onDeleteReminder(reminder: Reminder) {
    root.openConfirm({
      title: '删除提醒',
      message: `确认删除提醒「${reminder.title}」？此操作不可撤销。`,
      confirmText: '删除',
      tone: 'danger',
      onConfirm: () =>
        root.runBusy('正在删除提醒...', async () => {
          try {
            await invoke('delete_reminder', { reminderId: reminder.id });
            await root.reloadVaultView();
            root.setStatus('提醒已删除');
          } catch {
            root.setStatus('提醒删除失败');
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

  // ---- wiring to the root ----

  stops.push(
    root.registerUnsaved('recordEditor', {
      isDirty: recordEditorDirty,
      discard: resetEditor,
      flush: () => autosave.flush(),
    }),
    root.registerUnsaved('templateEditor', {
      isDirty: () =>
        rootGet().currentView === 'templates' &&
        templateDraftDiffers(editor.get().templateForm, savedTemplateOf(editor.get().templateForm)),
      discard: () => setTemplateForm(firstTemplateForm()),
    }),
    root.onLockReset(() => {
      cancelRevealTimers();
      hideAllFields();
      // The root empties the clipboard itself when it still holds the copied value.
      forgetCopied();
      editor.set({
        form: blankRecordForm(),
        baseline: formSnapshot(blankRecordForm()),
        invalidFieldKey: '',
        currentDraftId: '',
        templateForm: newTemplateForm(),
      });
      rootSet({
        editorOpen: false,
        revealedValues: {},
        generatorOpen: false,
        generatorTarget: null,
        clipboardClearDeadline: 0,
      });
    }),
    root.store.subscribe((state, previous) => {
      if (previous.editorOpen && !state.editorOpen) {
        hideAllFields();
        if (editor.get().invalidFieldKey) editor.set({ invalidFieldKey: '' });
      }
      if (state.phase === 'unlocked' && previous.phase !== 'unlocked') {
        setTemplateForm(templateFormOf(state.vaultView.templates[0]));
      }
      // A new record follows the sidebar's category and project; a record being edited keeps its own.
      const { form } = editor.get();
      if (form.id !== '') return;
      if (state.activeCategoryId !== previous.activeCategoryId) {
        const id = state.activeCategoryId === 'all' ? state.vaultView.categories[0]?.id ?? '' : state.activeCategoryId;
        if (id !== form.category_id) onCategoryChange(id);
      }
      if (state.activeProjectId !== previous.activeProjectId && state.activeProjectId !== form.project_id) {
        setForm({ project_id: state.activeProjectId });
      }
    }),
  );

  return {
    editor,
    autosave,
    onReveal,
    onHide,
    onCopy,
    copyWithAutoClear,
    copyText,
    onOpenLink,
    onConnect,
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
    onResumeDraft,
    onDeleteDraft,
    onClearDrafts,
    onRestoreEntry,
    onPurgeEntry,
    onEmptyRecycleBin,
    onClearLoginHistory,
    setTemplateForm,
    onTemplateSubmit,
    onTemplateCopy,
    onResetSystemTemplate,
    onTemplateDelete,
    onToggleReminder,
    onDeleteReminder,
    onGeneratePassword,
    closeGenerator,
    dispose() {
      cancelRevealTimers();
      hideAllFields();
      clearTimeout(clearTimer);
      for (const stop of stops.splice(0)) stop();
    },
  };
}

const flowsByRoot = new WeakMap<Root, RecordFlows>();

/** The one set of record flows of a root, made on first use. */
export function recordFlowsFor(root: Root): RecordFlows {
  let flows = flowsByRoot.get(root);
  if (!flows) {
    flows = createRecordFlows(root);
    flowsByRoot.set(root, flows);
  }
  return flows;
}
