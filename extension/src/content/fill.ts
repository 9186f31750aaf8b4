// Putting values into the page's fields so that the page's own code notices, as if typed.

import type { FrameDescription, FrameRequest, SimpleAnswer } from '../shared/messages';
import { findLoginForms, isInput, isVisibleField, refreshAction, type DetectOptions, type LoginForm } from './detect';

// Fields the extension filled from the vault and the user has not touched since. A password that
// is still in this set when the form is sent is the saved one: nothing to propose.
const filledUnchanged = new WeakSet<HTMLInputElement>();
let filling = false;

/** True while a fill dispatches its events, so the capture does not take them for typing. */
export function isFilling(): boolean {
  return filling;
}

/** The field was filled from the vault and not changed since. */
export function isFilledUnchanged(input: HTMLInputElement): boolean {
  return filledUnchanged.has(input);
}

/** The user changed the field: it no longer holds what the extension put there. */
export function forgetFilled(input: HTMLInputElement): void {
  filledUnchanged.delete(input);
}

type View = Window & typeof globalThis;

function keyEvent(view: View, type: string): KeyboardEvent {
  return new view.KeyboardEvent(type, { bubbles: true, cancelable: true, composed: true, key: 'Unidentified' });
}

/**
 * Set a field's value through the native setter and announce it with the events frameworks
 * listen to. React keeps its own copy of the last value on the element; going past it with the
 * prototype's setter makes the following input event a change React reports.
 */
export function setFieldValue(input: HTMLInputElement, value: string): boolean {
  const view = input.ownerDocument.defaultView as View | null;
  if (!view) return false;
  const setter = Object.getOwnPropertyDescriptor(view.HTMLInputElement.prototype, 'value')?.set;
  const wasFilling = filling;
  filling = true;
  try {
    input.focus({ preventScroll: true });
    // A page that unlocks its field on focus has done so now; one that keeps it locked means it.
    if (input.readOnly || input.disabled) {
      input.blur();
      return false;
    }
    input.dispatchEvent(keyEvent(view, 'keydown'));
    if (setter) setter.call(input, value);
    else input.value = value;
    input.dispatchEvent(
      new view.InputEvent('input', { bubbles: true, composed: true, inputType: 'insertReplacementText' }),
    );
    input.dispatchEvent(keyEvent(view, 'keyup'));
    input.dispatchEvent(new view.Event('change', { bubbles: true }));
    input.blur();
    return true;
  } finally {
    filling = wasFilling;
  }
}

/** Whether the extension may put a value into this field of this frame's document. */
export function mayFill(input: HTMLInputElement, doc: Document, options: DetectOptions = {}): boolean {
  return input.ownerDocument === doc && input.isConnected && !input.disabled && isVisibleField(input, options);
}

export interface FillValues {
  username?: string;
  password?: string;
}

/**
 * Fill a login form from the vault. Nothing goes into a form that submits to another origin, or
 * into a field that is hidden or belongs to another frame. Returns whether anything was filled.
 */
export function fillLogin(login: LoginForm, values: FillValues, doc: Document, options: DetectOptions = {}): boolean {
  if (refreshAction(login).crossOriginAction) return false;
  let filled = false;
  if (login.username && values.username && mayFill(login.username, doc, options)) {
    filled = setFieldValue(login.username, values.username) || filled;
  }
  if (login.password && values.password && mayFill(login.password, doc, options)) {
    if (setFieldValue(login.password, values.password)) {
      filledUnchanged.add(login.password);
      filled = true;
    }
  }
  return filled;
}

/** Put a new (generated) password into the new-password fields of a form, or into one field. */
function insertInto(fields: HTMLInputElement[], password: string, doc: Document, options: DetectOptions): boolean {
  let filled = false;
  for (const field of fields) {
    if (!mayFill(field, doc, options) || !setFieldValue(field, password)) continue;
    // A new password is one to propose for saving, unlike a fill from the vault.
    forgetFilled(field);
    filled = true;
  }
  return filled;
}

/** The form a fill from the popup goes to: the one the user is in, else the first fillable one. */
export function pickForm(forms: LoginForm[], doc: Document): LoginForm | null {
  const usable = forms.filter((f) => !f.crossOriginAction);
  const active = doc.activeElement;
  const holding = active ? usable.find((f) => f.scope.contains(active)) : undefined;
  return holding ?? usable.find((f) => f.kind !== 'new_password') ?? usable[0] ?? null;
}

function insertPassword(forms: LoginForm[], password: string, doc: Document, options: DetectOptions): SimpleAnswer {
  const answer = (ok: boolean): SimpleAnswer => ({ ok, status: ok ? 'filled' : 'no_password_field' });
  // A form that sends elsewhere would take the new password where no capture follows it.
  const blocked: SimpleAnswer = { ok: false, status: 'cross_origin_form_action_blocked' };
  const active = doc.activeElement;
  if (isInput(active) && active.type === 'password') {
    const owner = forms.find((f) => f.scope.contains(active));
    if (owner?.crossOriginAction) return blocked;
    // In a change form, the focused new field and its repetition take the password together.
    if (owner && owner.newPasswords.includes(active)) return answer(insertInto(owner.newPasswords, password, doc, options));
    return answer(insertInto([active], password, doc, options));
  }
  const changes = forms.filter((f) => f.kind === 'new_password');
  const change = changes.find((f) => !f.crossOriginAction);
  if (!change) return changes.length > 0 ? blocked : answer(false);
  return answer(insertInto(change.newPasswords, password, doc, options));
}

/** Answer a request of the service worker to this frame. */
export function handleFrameRequest(
  request: FrameRequest,
  doc: Document,
  forms: LoginForm[] = findLoginForms(doc),
  options: DetectOptions = {},
): SimpleAnswer | FrameDescription {
  forms.forEach(refreshAction);
  switch (request.kind) {
    case 'describe': {
      const login = pickForm(forms, doc) ?? forms[0] ?? null;
      return login ? { hasLoginForm: true, actionOrigin: login.actionOrigin } : { hasLoginForm: false };
    }
    case 'fill_values': {
      const login = pickForm(forms, doc);
      if (!login) {
        const blocked = forms.some((f) => f.crossOriginAction);
        return { ok: false, status: blocked ? 'cross_origin_form_action_blocked' : 'no_login_form' };
      }
      const ok = fillLogin(login, request, doc, options);
      return { ok, status: ok ? 'filled' : 'no_login_form' };
    }
    case 'insert_password':
      return insertPassword(forms, request.password, doc, options);
    default:
      return { ok: false, status: 'unknown_request' };
  }
}
