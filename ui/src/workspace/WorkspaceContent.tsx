import { useCallback, useMemo, type ReactNode } from 'react';
import type { Features } from '../features';
import { PasswordGeneratorDialog, type GeneratorTarget } from '../generator/PasswordGeneratorDialog';
import { HealthCentre } from '../health/HealthCentre';
import { vaultHealthState } from '../health/model';
import { DraftsView, RecycleBinView } from '../records/ListScreens';
import { selectedTemplateOf } from '../records/model';
import { ProjectOverview } from '../records/ProjectOverview';
import { RecordDetail } from '../records/RecordDetail';
import { RecordEditor } from '../records/RecordEditor';
import { RecordList } from '../records/RecordList';
import { remindersWithExpiry } from '../records/reminders';
import { RemindersView } from '../records/RemindersView';
import { TemplateManager } from '../records/TemplateManager';
import { SettingsScreen } from '../settings/SettingsScreen';
import type { Root, WorkspaceView } from '../state/root';
import { useStore, useStoreKeys } from '../state/useStore';
import type { VaultRecord } from '../state/vaultView';

/** The list the workspace frame worked out for records, favorites and recent. */
export interface ListSlice {
  /** The records of the page shown, in list order. */
  pageRecords: VaultRecord[];
  /** The whole filtered and sorted list. */
  listRecords: VaultRecord[];
  listTitle: string;
  page: number;
  totalPages: number;
}

/** What every view's screen receives; each reads the state it shows from the stores itself. */
export interface ViewProps {
  root: Root;
  features: Features;
  list: ListSlice;
}

/** The record editor, the project's quick-add panel or the selected record's detail. */
function DetailPane({ root, features, list }: ViewProps) {
  const records = features.records;
  const { vaultView: view, selectedId, activeProjectId, isBusy } = useStoreKeys(root.store, [
    'vaultView',
    'selectedId',
    'activeProjectId',
    'isBusy',
  ]);
  const showEmptyFields = useStore(root.store, (state) => state.preferences.showEmptyRecordFields);
  const { editorOpen, form, invalidFieldKey, shownFields, revealedValues } = useStoreKeys(records.store, [
    'editorOpen',
    'form',
    'invalidFieldKey',
    'shownFields',
    'revealedValues',
  ]);
  if (editorOpen) {
    return (
      <RecordEditor
        draft={form}
        categories={view.categories}
        projects={view.projects}
        templates={view.templates}
        selectedTemplate={selectedTemplateOf(view, form.template_id)}
        invalidFieldKey={invalidFieldKey}
        shownFields={shownFields}
        isBusy={isBusy}
        flows={records}
      />
    );
  }
  // Only a record the list shows is detailed: one the search or a filter took out goes with it.
  const selected = list.listRecords.find((r) => r.id === selectedId);
  const project = view.projects.find((p) => p.id === activeProjectId);
  if (project && !selected) {
    return <ProjectOverview project={project} records={list.listRecords} onQuickAdd={(name, type) => void records.onQuickAdd(name, type)} />;
  }
  return (
    <RecordDetail
      record={selected}
      templates={view.templates}
      categories={view.categories}
      revealedValues={revealedValues}
      showEmptyFields={showEmptyFields}
      onReveal={records.onReveal}
      onHide={records.onHide}
      onCopy={(record, key) => void records.onCopy(record, key)}
      onConnect={(record) => void records.onConnect(record)}
      onEdit={(record) => void records.onEdit(record)}
      onDelete={records.onDelete}
      onOpenLink={records.onOpenLink}
    />
  );
}

function RecordViews(props: ViewProps) {
  const { root, features, list } = props;
  const records = features.records;
  const { vaultView: view, selectedId, pageSize, sortMode } = useStoreKeys(root.store, ['vaultView', 'selectedId', 'pageSize', 'sortMode']);
  return (
    <div className="record-views">
      <RecordList
        title={list.listTitle}
        records={list.pageRecords}
        totalRecords={list.listRecords.length}
        page={list.page}
        pageSize={pageSize}
        totalPages={list.totalPages}
        sortMode={sortMode}
        selectedId={selectedId}
        categories={view.categories}
        projects={view.projects}
        templates={view.templates}
        onSelect={(id) => void records.onSelect(id)}
        onNewRecord={() => void records.onNewRecord()}
        onPageChange={(next) => root.store.set({ page: next })}
        onPageSizeChange={(size) => root.store.set({ pageSize: size, page: 1 })}
        onSortChange={(mode) => root.store.set({ sortMode: mode, page: 1 })}
      />
      <div className="detail-pane">
        <DetailPane {...props} />
      </div>
    </div>
  );
}

function DraftsScreen({ root, features }: ViewProps) {
  const drafts = useStore(root.store, (state) => state.vaultView.drafts);
  const records = features.records;
  return (
    <DraftsView
      drafts={drafts}
      onResume={(id) => void records.onResumeDraft(id)}
      onDelete={records.onDeleteDraft}
      onClear={records.onClearDrafts}
    />
  );
}

function RecycleBinScreen({ root, features }: ViewProps) {
  const entries = useStore(root.store, (state) => state.vaultView.recycle_bin);
  const records = features.records;
  return (
    <RecycleBinView
      entries={entries}
      onRestore={records.onRestoreEntry}
      onDelete={records.onPurgeEntry}
      onClear={records.onEmptyRecycleBin}
    />
  );
}

function TemplatesScreen({ root, features }: ViewProps) {
  const view = useStore(root.store, (state) => state.vaultView);
  const records = features.records;
  const templateForm = useStore(records.store, (state) => state.templateForm);
  return (
    <TemplateManager
      view={view}
      draft={templateForm}
      setDraft={records.setTemplateForm}
      onSubmit={() => void records.onTemplateSubmit()}
      onCopy={(t) => void records.onTemplateCopy(t)}
      onResetSystemTemplate={records.onResetSystemTemplate}
      onDelete={records.onTemplateDelete}
    />
  );
}

function RemindersScreen({ root, features }: ViewProps) {
  const view = useStore(root.store, (state) => state.vaultView);
  const reminders = useMemo(() => remindersWithExpiry(view), [view]);
  const records = features.records;
  return (
    <RemindersView
      reminders={reminders}
      records={view.records}
      onToggle={(r) => void records.onToggleReminder(r)}
      onDelete={records.onDeleteReminder}
    />
  );
}

function SettingsView({ root, features }: ViewProps) {
  return (
    <SettingsScreen
      root={root}
      lock={features.lock}
      settings={features.settings}
      backups={features.backups}
      sync={features.sync}
      onClearLoginHistory={features.records.onClearLoginHistory}
      afterRecordSaved={features.records.afterRecordSavedElsewhere}
      devices={features.devices}
      updates={features.updates}
      onBind={() => void features.access.onRemoteUnlockBind()}
    />
  );
}

function PasswordHealthView({ root, features }: ViewProps) {
  const { categories, projects, templates, password_health: health } = useStore(root.store, (state) => state.vaultView);
  const { stalePasswordDays, lastLocalScanAt, lastBreachScanAt } = vaultHealthState(health);
  const records = features.records;
  const reload = useCallback(() => root.reloadVaultView(), [root]);
  return (
    <HealthCentre
      invoke={root.invoke}
      subscribeEvent={root.subscribeEvent}
      categories={categories}
      projects={projects}
      templates={templates}
      stalePasswordDays={stalePasswordDays}
      lastLocalScanAt={lastLocalScanAt}
      lastBreachScanAt={lastBreachScanAt}
      onOpenRecord={(issue) => void records.onOpenHealthRecord(issue)}
      onGenerateReplacement={(issue) => void records.onGenerateHealthReplacement(issue)}
      onVaultDataChanged={reload}
    />
  );
}

/** The screen of each workspace view; every view has one. */
export const VIEW_SCREENS: Record<WorkspaceView, (props: ViewProps) => ReactNode> = {
  records: RecordViews,
  favorites: RecordViews,
  recent: RecordViews,
  drafts: DraftsScreen,
  recycle_bin: RecycleBinScreen,
  templates: TemplatesScreen,
  reminders: RemindersScreen,
  password_health: PasswordHealthView,
  settings: SettingsView,
};

/** The generator over the workspace: for the editor's field it was opened for, or on its own. */
function GeneratorOverlay({ root, features }: Omit<ViewProps, 'list'>) {
  const records = features.records;
  const { generatorOpen, generatorTarget, vaultView } = useStoreKeys(root.store, ['generatorOpen', 'generatorTarget', 'vaultView']);
  const editorOpen = useStore(records.store, (state) => state.editorOpen);
  const templateId = useStore(records.store, (state) => state.form.template_id);

  // The editor's field the generator fills: the one asked for, else (from the sidebar) the first password field.
  let target: GeneratorTarget | null = null;
  if (generatorOpen && editorOpen) {
    const template = selectedTemplateOf(vaultView, templateId);
    const field = generatorTarget
      ? (template?.fields.find((f) => f.key === generatorTarget.fieldKey) ?? {
          key: generatorTarget.fieldKey,
          label: generatorTarget.fieldKey,
        })
      : template?.fields.find((f) => f.field_type === 'password');
    if (field) target = { fieldKey: field.key, fieldLabel: field.label };
  }
  const onApply = useCallback((key: string, value: string) => records.onFieldChange(key, value), [records]);
  const onCopy = useCallback((value: string) => void records.copyText(value), [records]);
  return (
    <PasswordGeneratorDialog
      open={generatorOpen}
      target={target}
      onApply={onApply}
      onClose={records.closeGenerator}
      onCopy={onCopy}
      invoke={root.invoke}
    />
  );
}

/** The workspace area: the current view's screen, and the generator over it. */
export function WorkspaceContent(props: ViewProps) {
  const currentView = useStore(props.root.store, (state) => state.currentView);
  const Screen = VIEW_SCREENS[currentView];
  return (
    <>
      <Screen {...props} />
      <GeneratorOverlay root={props.root} features={props.features} />
    </>
  );
}
