import { useCallback, useMemo } from 'react';
import { PasswordGeneratorDialog, type GeneratorTarget } from '../generator/PasswordGeneratorDialog';
import { recordFlowsFor } from '../records/flows';
import { selectedTemplateOf } from '../records/model';
import { remindersWithExpiry } from '../records/reminders';
import type { Root, RootState } from '../state/root';
import { useStore } from '../state/useStore';
import type { VaultRecord } from '../state/vaultView';
import { isRecordView } from '../workspace/recordList';
import { DraftsView, RecycleBinView } from './ListScreens';
import { ProjectOverview } from './ProjectOverview';
import { RecordDetail } from './RecordDetail';
import { RecordEditor } from './RecordEditor';
import { RecordList } from './RecordList';
import { RemindersView } from './RemindersView';
import { TemplateManager } from './TemplateManager';

/** What the workspace frame hands to the view it shows. */
export interface WorkspaceContentProps {
  root: Root;
  state: RootState;
  /** For records, favorites and recent: the records of the page shown, in list order. */
  pageRecords: VaultRecord[];
  /** For records, favorites and recent: the whole filtered and sorted list. */
  listRecords: VaultRecord[];
  listTitle: string;
  page: number;
  totalPages: number;
}

/** The workspace area: the current view's screen, and the generator over it. */
export function WorkspaceContent({ root, state, pageRecords, listRecords, listTitle, page, totalPages }: WorkspaceContentProps) {
  const flows = recordFlowsFor(root);
  const editor = useStore(flows.editor);
  const view = state.vaultView;
  const selectedTemplate = selectedTemplateOf(view, editor.form.template_id);
  const reminders = useMemo(() => remindersWithExpiry(view), [view]);

  // The editor's field the generator fills: the one asked for, else (from the sidebar) the first password field.
  let target: GeneratorTarget | null = null;
  if (state.generatorOpen && state.editorOpen) {
    const field = state.generatorTarget
      ? (selectedTemplate?.fields.find((f) => f.key === state.generatorTarget?.fieldKey) ?? {
          key: state.generatorTarget.fieldKey,
          label: state.generatorTarget.fieldKey,
        })
      : selectedTemplate?.fields.find((f) => f.field_type === 'password');
    if (field) target = { fieldKey: field.key, fieldLabel: field.label };
  }
  const closeGenerator = flows.closeGenerator;
  const onApply = useCallback((key: string, value: string) => flows.onFieldChange(key, value), [flows]);
  const onCopy = useCallback((value: string) => void flows.copyText(value), [flows]);

  let screen = null;
  if (isRecordView(state.currentView)) {
    const selected = view.records.find((r) => r.id === state.selectedId);
    const project = view.projects.find((p) => p.id === state.activeProjectId);
    let pane;
    if (state.editorOpen) {
      pane = (
        <RecordEditor
          draft={editor.form}
          categories={view.categories}
          projects={view.projects}
          templates={view.templates}
          selectedTemplate={selectedTemplate}
          invalidFieldKey={editor.invalidFieldKey}
          shownFields={editor.shownFields}
          isBusy={state.isBusy}
          flows={flows}
        />
      );
    } else if (project && !selected) {
      pane = <ProjectOverview project={project} records={listRecords} onQuickAdd={(name, type) => void flows.onQuickAdd(name, type)} />;
    } else {
      pane = (
        <RecordDetail
          record={selected}
          templates={view.templates}
          categories={view.categories}
          revealedValues={state.revealedValues}
          showEmptyFields={state.preferences.showEmptyRecordFields}
          onReveal={flows.onReveal}
          onHide={flows.onHide}
          onCopy={(record, key) => void flows.onCopy(record, key)}
          onConnect={(record) => void flows.onConnect(record)}
          onEdit={(record) => void flows.onEdit(record)}
          onDelete={flows.onDelete}
          onOpenLink={flows.onOpenLink}
        />
      );
    }
    screen = (
      <div className="record-views">
        <RecordList
          title={listTitle}
          records={pageRecords}
          totalRecords={listRecords.length}
          page={page}
          pageSize={state.pageSize}
          totalPages={totalPages}
          sortMode={state.sortMode}
          selectedId={state.selectedId}
          categories={view.categories}
          projects={view.projects}
          templates={view.templates}
          onSelect={(id) => void flows.onSelect(id)}
          onNewRecord={() => void flows.onNewRecord()}
          onPageChange={(next) => root.store.set({ page: next })}
          onPageSizeChange={(pageSize) => root.store.set({ pageSize, page: 1 })}
          onSortChange={(sortMode) => root.store.set({ sortMode, page: 1 })}
        />
        <div className="detail-pane">{pane}</div>
      </div>
    );
  } else if (state.currentView === 'drafts') {
    screen = (
      <DraftsView
        drafts={view.drafts}
        onResume={(id) => void flows.onResumeDraft(id)}
        onDelete={flows.onDeleteDraft}
        onClear={flows.onClearDrafts}
      />
    );
  } else if (state.currentView === 'recycle_bin') {
    screen = (
      <RecycleBinView
        entries={view.recycle_bin}
        onRestore={flows.onRestoreEntry}
        onDelete={flows.onPurgeEntry}
        onClear={flows.onEmptyRecycleBin}
      />
    );
  } else if (state.currentView === 'templates') {
    screen = (
      <TemplateManager
        view={view}
        draft={editor.templateForm}
        setDraft={flows.setTemplateForm}
        onSubmit={() => void flows.onTemplateSubmit()}
        onCopy={(t) => void flows.onTemplateCopy(t)}
        onResetSystemTemplate={flows.onResetSystemTemplate}
        onDelete={flows.onTemplateDelete}
      />
    );
  } else if (state.currentView === 'reminders') {
    screen = (
      <RemindersView
        reminders={reminders}
        records={view.records}
        onToggle={(r) => void flows.onToggleReminder(r)}
        onDelete={flows.onDeleteReminder}
      />
    );
  }

  return (
    <>
      {screen}
      <PasswordGeneratorDialog
        open={state.generatorOpen}
        target={target}
        onApply={onApply}
        onClose={closeGenerator}
        onCopy={onCopy}
        invoke={root.invoke}
      />
    </>
  );
}
