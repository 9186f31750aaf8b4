import type { RecordForm } from './model';
import type { TemplateForm } from './templates';

/** State of the record and template editors that lives beside the root's. */
export interface EditorState {
  form: RecordForm;
  /** Snapshot of the form as last loaded, created, saved or reset. */
  baseline: string;
  /** Key of the field to mark, "__category", "__template", or empty. */
  invalidFieldKey: string;
  /** The unfinished record written for this form; empty when none. */
  currentDraftId: string;
  /** Sensitive editor fields shown in plain text. */
  shownFields: Record<string, true>;
  templateForm: TemplateForm;
}
