import type { RecordForm } from './model';
import type { TemplateForm } from './templates';

/** The records feature's own state: the record and template editors and the revealed values. */
export interface RecordsState {
  /** The record editor is open. */
  editorOpen: boolean;
  form: RecordForm;
  /** Snapshot of the form as last loaded, created, saved or reset. */
  baseline: string;
  /** Key of the field to mark, "__category", "__template", or empty. */
  invalidFieldKey: string;
  /** The unfinished record written for this form; empty when none. */
  currentDraftId: string;
  /** Sensitive editor fields shown in plain text. */
  shownFields: Record<string, true>;
  /** Plain values shown in the detail, keyed `${recordId}:${fieldKey}`. */
  revealedValues: Record<string, string>;
  templateForm: TemplateForm;
}

/** What the records feature tells the features around it. */
export interface RecordsHooks {
  /** A record was saved or deleted (the vault file changed). */
  afterRecordChange?: () => unknown;
  /** Waits for the automatic round that takes a pending remote backup up, before the save says where it stands. */
  settleRemoteBackup?: () => Promise<unknown>;
}
