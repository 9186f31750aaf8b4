import {
  useState,
  type FocusEvent,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
  type Ref,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';
import { keyInfo, nextCapsLockState } from './capsLock';
import { Icon } from './Icon';

/** Labels that mark an authenticator-code input. */
export const isAuthenticatorLabel = (label: string | undefined) =>
  label !== undefined && (label.includes('Google Authenticator') || label.includes('Google 验证器'));

export function CapsLockWarning() {
  return (
    <span className="caps-lock-warning" role="status" aria-live="polite">
      <Icon name="warning" />
      注意：大写锁定已开启
    </span>
  );
}

interface CaptionProps {
  label?: string;
  requiredMark?: boolean;
  hint?: ReactNode;
}

/** The caption, control, warning and hint of a labelled field; the bare control without a label. */
function Captioned({ label, requiredMark, hint, warning, children }: CaptionProps & { warning?: boolean; children: ReactNode }) {
  if (!label) return <>{children}</>;
  return (
    <label className="form-field">
      <span className="form-label">
        {label}
        {requiredMark && <span className="required-mark">*</span>}
      </span>
      {children}
      {warning && <CapsLockWarning />}
      {hint && <span className="field-hint">{hint}</span>}
    </label>
  );
}

type KeyHandlers<E> = {
  onKeyDown?: (event: KeyboardEvent<E>) => void;
  onKeyUp?: (event: KeyboardEvent<E>) => void;
  onBlur?: (event: FocusEvent<E>) => void;
};

/** Feeds the caps-lock guess from the control's events (when active), then the caller's handlers. */
function useCapsLock<E>(active: boolean, handlers: KeyHandlers<E>) {
  const [on, setOn] = useState(false);
  if (!active) return { on: false, handlers };
  return {
    on,
    handlers: {
      onKeyDown: (event: KeyboardEvent<E>) => {
        setOn((current) => nextCapsLockState(current, 'keydown', keyInfo(event)));
        handlers.onKeyDown?.(event);
      },
      onKeyUp: (event: KeyboardEvent<E>) => {
        setOn((current) => nextCapsLockState(current, 'keyup', keyInfo(event)));
        handlers.onKeyUp?.(event);
      },
      onBlur: (event: FocusEvent<E>) => {
        setOn(false);
        handlers.onBlur?.(event);
      },
    },
  };
}

export interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value'>, CaptionProps {
  value?: string | null;
  ref?: Ref<HTMLInputElement>;
  capsLockWarning?: boolean;
}

export function TextField({
  label,
  requiredMark = false,
  hint,
  value,
  type = 'text',
  inputMode,
  capsLockWarning = true,
  disabled,
  readOnly,
  className,
  onKeyDown,
  onKeyUp,
  onBlur,
  ...rest
}: TextFieldProps) {
  const watchCaps = capsLockWarning && type === 'password' && inputMode !== 'numeric' && !disabled && !readOnly;
  const caps = useCapsLock(watchCaps, { onKeyDown, onKeyUp, onBlur });
  const authenticator = isAuthenticatorLabel(label);
  const input = (
    <input
      {...rest}
      {...caps.handlers}
      className={['input', className].filter(Boolean).join(' ')}
      type={type}
      value={value ?? ''}
      disabled={disabled}
      readOnly={readOnly}
      inputMode={inputMode ?? (authenticator ? 'numeric' : undefined)}
      {...(authenticator ? { autoComplete: 'one-time-code', 'data-google-totp-input': 'true' } : {})}
    />
  );
  return (
    <Captioned label={label} requiredMark={requiredMark} hint={hint} warning={caps.on}>
      {input}
    </Captioned>
  );
}

export interface NumberFieldProps
  extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'type'>,
    CaptionProps {
  /** The stored value, shown whenever the user is not typing. */
  value: number;
  /** Takes the typed text once the user is done with it (blur or Enter); may be asynchronous. */
  onCommit: (typed: string) => unknown;
}

/**
 * A number input that hands over what was typed only when the user is done (blur or Enter), never
 * key by key: a value that is saved and normalised per change would otherwise be cut down to its
 * first digits. Until the commit has run, the typed text stays; then the stored value shows again.
 */
export function NumberField({ label, requiredMark = false, hint, value, onCommit, className, onBlur, onKeyDown, ...rest }: NumberFieldProps) {
  const [draft, setDraft] = useState<{ text: string; committing: boolean } | null>(null);

  async function commit() {
    if (draft === null || draft.committing) return;
    if (draft.text === String(value)) {
      setDraft(null);
      return;
    }
    setDraft({ text: draft.text, committing: true });
    try {
      await onCommit(draft.text);
    } finally {
      setDraft(null);
    }
  }

  return (
    <Captioned label={label} requiredMark={requiredMark} hint={hint}>
      <input
        {...rest}
        className={['input', className].filter(Boolean).join(' ')}
        type="number"
        value={draft === null ? String(value) : draft.text}
        onChange={(event) => {
          if (!draft?.committing) setDraft({ text: event.target.value, committing: false });
        }}
        onBlur={(event) => {
          void commit();
          onBlur?.(event);
        }}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            void commit();
          }
          onKeyDown?.(event);
        }}
      />
    </Captioned>
  );
}

export interface TextAreaFieldProps extends Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, 'value'>, CaptionProps {
  value?: string | null;
  capsLockWarning?: boolean;
}

export function TextAreaField({
  label,
  requiredMark = false,
  hint,
  value,
  capsLockWarning = false,
  disabled,
  readOnly,
  className,
  onKeyDown,
  onKeyUp,
  onBlur,
  ...rest
}: TextAreaFieldProps) {
  const caps = useCapsLock(capsLockWarning && !disabled && !readOnly, { onKeyDown, onKeyUp, onBlur });
  return (
    <Captioned label={label} requiredMark={requiredMark} hint={hint} warning={caps.on}>
      <textarea
        {...rest}
        {...caps.handlers}
        className={['input', 'textarea', className].filter(Boolean).join(' ')}
        value={value ?? ''}
        disabled={disabled}
        readOnly={readOnly}
      />
    </Captioned>
  );
}

export interface SelectFieldProps extends Omit<SelectHTMLAttributes<HTMLSelectElement>, 'value'>, CaptionProps {
  value?: string | null;
}

export function SelectField({ label, requiredMark = false, hint, value, className, children, ...rest }: SelectFieldProps) {
  return (
    <Captioned label={label} requiredMark={requiredMark} hint={hint}>
      <select {...rest} className={['select', className].filter(Boolean).join(' ')} value={value ?? ''}>
        {children}
      </select>
    </Captioned>
  );
}

export function EmptyState({ title, description, action }: { title: string; description: string; action?: ReactNode }) {
  return (
    <div className="empty-state empty-state-content">
      <h2>{title}</h2>
      <p>{description}</p>
      {action}
    </div>
  );
}
