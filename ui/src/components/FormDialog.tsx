import { useEffect, useRef, useState, type FormEvent } from 'react';
import type { FormDialogField, FormDialogRequest, FormValues } from '../state/dialogs';
import { Button } from './Button';
import { SelectField, TextAreaField, TextField, isAuthenticatorLabel } from './fields';

type Setter = (change: FormDialogRequest | null | ((current: FormDialogRequest | null) => FormDialogRequest | null)) => void;

const valuesOf = (fields: readonly FormDialogField[]): FormValues =>
  Object.fromEntries(fields.map((field) => [field.key, field.value]));

const usesTextField = (field: FormDialogField) => field.type !== 'select' && field.type !== 'textarea';

/** The field that takes the focus: the first authenticator input, else the first field, if it is a text input. */
export function initialFocusKey(fields: readonly FormDialogField[]): string | null {
  const chosen = fields.find((field) => isAuthenticatorLabel(field.label)) ?? fields[0];
  return chosen && usesTextField(chosen) ? chosen.key : null;
}

export function FormDialog({ request, onChange }: { request: FormDialogRequest | null; onChange: Setter }) {
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const focusRef = useRef<HTMLInputElement | null>(null);
  const focusKey = request ? initialFocusKey(request.fields) : null;

  useEffect(() => {
    focusRef.current?.focus();
  }, [request?.title, focusKey]);

  if (!request) return null;
  const blankRequired = request.fields.some((field) => field.required && field.value.trim() === '');

  const setValue = (key: string, value: string) =>
    onChange((current) =>
      current && {
        ...current,
        fields: current.fields.map((field) => (field.key === key ? { ...field, value } : field)),
      },
    );

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!request || blankRequired || runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      if ((await request.onConfirm(valuesOf(request.fields))) !== false) onChange(null);
    } catch (error) {
      console.error('form dialog action failed', error);
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  }

  return (
    <div className="modal-backdrop prompt-dialog-backdrop" role="presentation">
      <form className="modal prompt-modal" role="dialog" aria-modal="true" aria-label={request.title} onSubmit={submit}>
        <h2>{request.title}</h2>
        {request.message && <p className="muted preserve-lines">{request.message}</p>}
        {request.fields.map((field) => {
          const common = {
            label: field.label,
            requiredMark: field.required,
            value: field.value,
            placeholder: field.placeholder,
          };
          if (field.type === 'select') {
            return (
              <SelectField key={field.key} {...common} onChange={(event) => setValue(field.key, event.target.value)}>
                {(field.options ?? []).map((option) => (
                  <option key={option.value} value={option.value}>
                    {option.label}
                  </option>
                ))}
              </SelectField>
            );
          }
          if (field.type === 'textarea') {
            return (
              <TextAreaField
                key={field.key}
                {...common}
                rows={4}
                onChange={(event) => setValue(field.key, event.target.value)}
              />
            );
          }
          return (
            <TextField
              key={field.key}
              {...common}
              type={field.type === 'password' ? 'password' : 'text'}
              ref={field.key === focusKey ? focusRef : undefined}
              onChange={(event) => setValue(field.key, event.target.value)}
            />
          );
        })}
        {request.fieldReset && (
          <Button
            variant="secondary"
            icon="rotate"
            disabled={running}
            onClick={() => {
              const reset = request.fieldReset!;
              setValue(reset.fieldKey, reset.valueFrom(valuesOf(request.fields)));
            }}
          >
            {request.fieldReset.label}
          </Button>
        )}
        {request.error && (
          <p className="form-error prompt-dialog-error" role="alert">
            {request.error}
          </p>
        )}
        {running && (
          <p className="muted" role="status" aria-live="polite">
            正在验证并处理，请勿重复点击。
          </p>
        )}
        <div className="button-row">
          <Button type="submit" variant="primary" icon="save" disabled={blankRequired || running}>
            {running ? '处理中...' : request.confirmText}
          </Button>
          <Button variant="secondary" disabled={running} onClick={() => onChange(null)}>
            取消
          </Button>
        </div>
      </form>
    </div>
  );
}
