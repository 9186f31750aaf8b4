// Saves the record being edited as an encrypted unfinished record, 2 s after the last change.
import { errorText } from '../messages/errorText';
import type { Root } from '../state/root';
import type { Store } from '../state/store';
import type { RecordsState } from '../records/editorState';
import { draftPayload, formIsBlank, formSnapshot, normalizeDraft } from '../records/model';

export const DRAFT_AUTOSAVE_MS = 2000;

const WITHDRAWN = '修改已撤回，未完成记录已清除';
const WITHDRAW_FAILED = '撤回修改后清理未完成记录失败，请保持当前页面后重试';
const SAVED = '未完成内容已加密保存';
const SAVE_FAILED = '未完成内容自动保存失败，请先保持当前页面';

export interface DraftAutosave {
  /**
   * Writes the pending change now and waits for it. Answers true only when nothing of the edit
   * is lost: it is stored as an unfinished record, or it equals the saved record.
   */
  flush(): Promise<boolean>;
  /** Cancels the wait and lets a round still running finish. */
  settle(): Promise<void>;
  dispose(): void;
}

export function createDraftAutosave(root: Root, editor: Store<RecordsState>): DraftAutosave {
  const get = root.store.get;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // One round at a time: a second save before the first answered would write a second draft.
  let chain: Promise<unknown> = Promise.resolve();

  const active = () => get().phase === 'unlocked' && editor.get().editorOpen;
  // Counts the unlocked periods: a round whose answer comes after a lock belongs to a closed
  // session and drops it (no clean-up sent, nothing said on the lock screen).
  let period = 0;

  function dropDraft(draftId: string, sourceId: string) {
    if (editor.get().currentDraftId === draftId) editor.set({ currentDraftId: '' });
    const view = get().vaultView;
    const drafts = view.drafts.filter((entry) => {
      const d = normalizeDraft(entry);
      return d.id !== draftId && !(sourceId !== '' && d.source_record_id === sourceId);
    });
    root.store.set({ vaultView: { ...view, drafts } });
  }

  async function withdraw(draftId: string, sourceId: string, goneText: string, own: number): Promise<void> {
    try {
      await root.invoke('delete_draft', { draftId });
      if (own !== period) return;
      dropDraft(draftId, sourceId);
      root.setStatus(WITHDRAWN);
    } catch (error) {
      if (own !== period) return;
      if (errorText(error).includes('未完成记录不存在')) {
        dropDraft(draftId, sourceId);
        root.setStatus(goneText);
      } else {
        root.setStatus(WITHDRAW_FAILED);
      }
    }
  }

  async function round(): Promise<boolean> {
    if (!active()) return false;
    const own = period;
    const { form, baseline, currentDraftId } = editor.get();
    if (formSnapshot(form) === baseline || formIsBlank(form)) {
      if (currentDraftId) await withdraw(currentDraftId, form.id, WITHDRAWN, own);
      return formSnapshot(form) === baseline;
    }
    let stored;
    try {
      stored = normalizeDraft(await root.invoke('save_draft', { draft: draftPayload(form, currentDraftId) }));
    } catch (error) {
      if (own !== period) return false;
      const text = errorText(error);
      if (text.includes('内容与原记录一致')) {
        const bound = editor.get().currentDraftId;
        dropDraft(bound, form.id);
        if (bound) root.setStatus(WITHDRAWN);
        return true;
      }
      if (!text.includes('空白内容')) root.setStatus(SAVE_FAILED);
      return false;
    }
    // Stored under the session that is now closed: the next unlock lists it among the drafts.
    if (own !== period) return false;
    const now = editor.get();
    if (formSnapshot(now.form) === now.baseline) {
      await withdraw(stored.id, form.id, '修改已撤回，无需保留未完成记录', own);
      return true;
    }
    editor.set({ currentDraftId: stored.id });
    const view = get().vaultView;
    // The list never holds values; they are fetched when the draft is resumed.
    const entry = { ...stored, fields: {} };
    const exists = view.drafts.some((d) => normalizeDraft(d).id === stored.id);
    const drafts = exists ? view.drafts.map((d) => (normalizeDraft(d).id === stored.id ? entry : d)) : [...view.drafts, entry];
    root.store.set({ vaultView: { ...view, drafts } });
    root.setStatus(SAVED);
    return true;
  }

  function enqueue(): Promise<boolean> {
    const next = chain.then(round, round);
    chain = next.catch(() => false);
    return next;
  }

  function schedule() {
    clearTimeout(timer);
    if (!active()) return;
    timer = setTimeout(function fire() {
      if (!active()) return;
      // A user operation is running: try again once it has had time to end.
      if (get().isBusy) {
        timer = setTimeout(fire, DRAFT_AUTOSAVE_MS);
        return;
      }
      void enqueue();
    }, DRAFT_AUTOSAVE_MS);
  }

  const stops = [
    editor.subscribe((state, previous) => {
      // Loading a form retakes the baseline with it; only edits start the wait.
      if (state.form !== previous.form && state.baseline === previous.baseline) schedule();
      else if (state.editorOpen !== previous.editorOpen && !active()) clearTimeout(timer);
    }),
    root.store.subscribe((state, previous) => {
      if (state.phase !== previous.phase && previous.phase === 'unlocked') period += 1;
      if (state.phase !== previous.phase && !active()) clearTimeout(timer);
    }),
  ];

  return {
    async flush() {
      clearTimeout(timer);
      await chain;
      return enqueue();
    },
    async settle() {
      clearTimeout(timer);
      await chain;
    },
    dispose() {
      clearTimeout(timer);
      for (const stop of stops) stop();
    },
  };
}
