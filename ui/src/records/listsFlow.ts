// The unfinished records, recycle bin and login history lists.
import { errorText } from '../messages/errorText';
import type { Root } from '../state/root';
import type { Store } from '../state/store';
import { text } from '../state/vaultView';
import type { RecordsState } from './editorState';
import type { createEditorFlows } from './editorFlow';
import { formOfDraft, normalizeDraft } from './model';

const idOf = (value: unknown) => (typeof value === 'object' && value !== null ? text((value as { id?: unknown }).id) : '');

export function createListFlows(root: Root, store: Store<RecordsState>, editor: ReturnType<typeof createEditorFlows>) {
  const rootSet = root.store.set;
  const invoke = root.invoke;
  const { openEditor } = editor;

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
        if (store.get().currentDraftId === draft.id) store.set({ currentDraftId: '' });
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
        store.set({ currentDraftId: '' });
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
        editor.closeEditor();
        rootSet({ currentView: 'records' });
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

  return {
    onResumeDraft,
    onDeleteDraft,
    onClearDrafts,
    onRestoreEntry,
    onPurgeEntry,
    onEmptyRecycleBin,
    onClearLoginHistory,
  };
}
