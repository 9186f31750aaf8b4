import { TextField, type TextFieldProps } from '../components/fields';
import type { PasswordDraft } from './appLock';

/**
 * One field of a password form (the application lock's or the master password's): masked, with
 * the completion hint its member calls for; the authenticator code is numeric and six long.
 */
export function PasswordDraftField({
  draft,
  member,
  onDraftChange,
  ...rest
}: {
  draft: PasswordDraft;
  member: keyof PasswordDraft;
  onDraftChange: (change: Partial<PasswordDraft>) => void;
} & Omit<TextFieldProps, 'value' | 'onChange'>) {
  const kind =
    member === 'totpCode'
      ? { inputMode: 'numeric' as const, maxLength: 6 }
      : { autoComplete: member === 'currentPassword' ? 'current-password' : 'new-password' };
  return (
    <TextField
      type="password"
      {...kind}
      {...rest}
      value={draft[member]}
      onChange={(event) => onDraftChange({ [member]: event.target.value })}
    />
  );
}
