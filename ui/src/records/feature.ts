// The records feature: the record list's detail and editor, unfinished records, the recycle bin,
// login history, templates and reminders, with their state and their lock reset.
import { startTrayReminderStatus } from '../background/trayStatus';
import type { Root } from '../state/root';
import { createStore } from '../state/store';
import type { RecordsHooks, RecordsState } from './editorState';
import { createEditorFlows } from './editorFlow';
import { createListFlows } from './listsFlow';
import { blankRecordForm, formSnapshot, recordFormFor } from './model';
import { createReminderFlows } from './remindersFlow';
import { createRevealFlows } from './revealFlow';
import { newTemplateForm, templateFormOf } from './templates';
import { createTemplateFlows } from './templatesFlow';

function blankRecordsState(): RecordsState {
  return {
    editorOpen: false,
    form: blankRecordForm(),
    baseline: formSnapshot(blankRecordForm()),
    invalidFieldKey: '',
    currentDraftId: '',
    shownFields: {},
    revealedValues: {},
    templateForm: newTemplateForm(),
  };
}

export function createRecordsFeature(root: Root, hooks: RecordsHooks = {}) {
  const store = createStore<RecordsState>(blankRecordsState());
  const reveal = createRevealFlows(root, store);
  const editor = createEditorFlows(root, store, reveal, hooks);
  const templates = createTemplateFlows(root, store);
  const stops: Array<() => void> = [() => editor.dispose(), startTrayReminderStatus(root)];

  stops.push(
    root.registerUnsaved('recordEditor', {
      isDirty: editor.recordEditorDirty,
      discard: editor.resetEditor,
      flush: () => editor.autosave.flush(),
      subscribe: (listener) => store.subscribe(listener),
    }),
    root.registerUnsaved('templateEditor', {
      isDirty: templates.templateEditorDirty,
      discard: () => templates.setTemplateForm(templates.firstTemplateForm()),
      subscribe: (listener) => store.subscribe(listener),
    }),
    // The one reset of this feature's state on every lock, quit and return to the vault screen.
    root.onLockReset(() => {
      reveal.hideRevealedValues();
      editor.hideAllFields();
      store.set(blankRecordsState());
    }),
    store.subscribe((state, previous) => {
      if (previous.editorOpen && !state.editorOpen) {
        editor.hideAllFields();
        if (state.invalidFieldKey) store.set({ invalidFieldKey: '' });
      }
    }),
    root.store.subscribe((state, previous) => {
      if (state.phase === 'unlocked' && previous.phase !== 'unlocked') {
        // A vault just opened: a new record form for it, the editor closed, the first template.
        reveal.hideRevealedValues();
        editor.loadForm(recordFormFor(state.vaultView));
        store.set({ editorOpen: false, templateForm: templateFormOf(state.vaultView.templates[0]) });
        return;
      }
      // A new record follows the sidebar's category and project; a record being edited keeps its own.
      const { form } = store.get();
      if (form.id !== '') return;
      if (state.activeCategoryId !== previous.activeCategoryId) {
        const id = state.activeCategoryId === 'all' ? (state.vaultView.categories[0]?.id ?? '') : state.activeCategoryId;
        if (id !== form.category_id) editor.onCategoryChange(id);
      }
      if (state.activeProjectId !== previous.activeProjectId && state.activeProjectId !== form.project_id) {
        editor.setForm({ project_id: state.activeProjectId });
      }
    }),
  );

  /** A record saved elsewhere (an approved browser capture): the list, counts and backups follow as after a save here. */
  async function afterRecordSavedElsewhere(): Promise<void> {
    await root.reloadVaultView();
    void hooks.afterRecordChange?.();
  }

  return {
    store,
    afterRecordSavedElsewhere,
    ...reveal,
    ...editor,
    ...createListFlows(root, store, editor),
    ...templates,
    ...createReminderFlows(root),
    dispose() {
      reveal.hideRevealedValues();
      for (const stop of stops.splice(0)) stop();
    },
  };
}

export type RecordsFeature = ReturnType<typeof createRecordsFeature>;
