/** What the confirmation dialog shows; the root holds at most one. */
export interface ConfirmRequest {
  title: string;
  /** Line breaks are kept. */
  message: string;
  confirmText: string;
  tone?: 'danger';
  /** May run asynchronously; answering exactly false keeps the dialog open. */
  onConfirm: () => unknown;
}

export interface FormDialogField {
  key: string;
  label: string;
  value: string;
  required: boolean;
  placeholder?: string;
  type?: 'text' | 'password' | 'textarea' | 'select';
  options?: Array<{ label: string; value: string }>;
}

export type FormValues = Record<string, string>;

/** What the form dialog shows; its values live in the request itself. */
export interface FormDialogRequest {
  title: string;
  message?: string;
  confirmText: string;
  fields: FormDialogField[];
  error?: string;
  fieldReset?: { fieldKey: string; label: string; valueFrom: (values: FormValues) => string };
  /** Receives the values by key, untrimmed; answering exactly false keeps the dialog open. */
  onConfirm: (values: FormValues) => unknown;
}
