// Seeing a login being sent, so the desktop can offer to save or update it. The values are read at
// the moment of sending and handed to the worker at once; nothing is kept.

import type { ContentRequest } from '../shared/messages';
import {
  fieldsOf,
  formsFromInputs,
  isButton,
  isElement,
  isForm,
  isInput,
  refreshAction,
  type DetectOptions,
  type LoginForm,
} from './detect';
import { forgetFilled, isFilledUnchanged, isFilling } from './fill';

export type Send = (request: ContentRequest) => Promise<unknown>;

const SUBMIT_WORDS = /\b(sign.?in|log.?in|login|sign.?up|register|submit|save|change|update|continue|next|ok|confirm|create)\b|登录|登入|登陆|注册|提交|保存|修改|更改|更新|确定|确认|继续|下一步/i;

function looksLikeSubmit(el: Element): boolean {
  if (isInput(el)) {
    if (el.type === 'submit' || el.type === 'image') return true;
    if (el.type !== 'button') return false;
    return SUBMIT_WORDS.test(el.value);
  }
  if (isButton(el) && el.type === 'submit' && el.form) return true;
  const text = `${el.textContent ?? ''} ${el.getAttribute('aria-label') ?? ''}`.trim();
  return text.length > 0 && text.length < 40 && SUBMIT_WORDS.test(text);
}

/**
 * Watches one frame's document for logins being sent: the form's submit, a click on its button
 * (pages that send by script and never submit), Enter in one of its fields. One proposal per
 * sending: the login is disarmed once proposed and armed again when the user types into it.
 */
export class CaptureWatcher {
  private readonly disarmed = new WeakSet<Element>();
  private readonly listeners: Array<[string, EventListener]> = [];

  constructor(
    private readonly doc: Document,
    private readonly send: Send,
    private readonly knownForms: () => LoginForm[],
    private readonly options: DetectOptions = {},
  ) {
    this.listen('submit', (e) => {
      const form = e.target;
      if (isForm(form)) this.captureForm(form);
    });
    this.listen('click', (e) => {
      const target = isElement(e.target) ? e.target.closest('button, input, [role="button"], a') : null;
      if (!target || !looksLikeSubmit(target)) return;
      const login = this.loginHolding(target);
      if (login) this.capture(login);
    });
    this.listen('keydown', (e) => {
      const key = (e as KeyboardEvent).key;
      const field = e.target;
      if (key !== 'Enter' || !isInput(field)) return;
      const login = this.loginHolding(field);
      if (login && fieldsOf(login).includes(field)) this.capture(login);
    });
    this.listen('input', (e) => {
      if (isFilling()) return;
      const field = e.target;
      if (!isInput(field)) return;
      forgetFilled(field);
      // Typing arms the login again. Only what is known is looked at: no scan per keystroke.
      if (field.form) this.disarmed.delete(field.form);
      const known = this.knownForms().find((f) => f.scope.contains(field));
      if (known) this.disarmed.delete(known.scope);
    });
  }

  private listen(type: string, handler: EventListener): void {
    // Capture phase on the document: the page's own handlers may stop the event or clear the
    // fields, and run after this one.
    this.doc.addEventListener(type, handler, true);
    this.listeners.push([type, handler]);
  }

  stop(): void {
    for (const [type, handler] of this.listeners) this.doc.removeEventListener(type, handler, true);
    this.listeners.length = 0;
  }

  private loginHolding(el: Element): LoginForm | null {
    const known = this.knownForms().find((f) => f.scope.contains(el));
    if (known) return known;
    const form = isInput(el) || isButton(el) ? el.form : el.closest('form');
    return form ? this.detectForm(form) : null;
  }

  private detectForm(form: HTMLFormElement): LoginForm | null {
    return formsFromInputs(Array.from(form.querySelectorAll('input')), this.options).find((f) => f.form === form) ?? null;
  }

  private captureForm(form: HTMLFormElement): void {
    // Looked at afresh: the fields may have changed since the form was first seen.
    const login = this.detectForm(form) ?? this.knownForms().find((f) => f.form === form) ?? null;
    if (login) this.capture(login);
  }

  /** Propose what the login holds now, unless it is nothing new. */
  capture(login: LoginForm): void {
    if (this.disarmed.has(login.scope) || refreshAction(login).crossOriginAction) return;
    const field = passwordToPropose(login);
    if (!field) return;
    const password = field.value;
    if (!password || isFilledUnchanged(field)) return;
    this.disarmed.add(login.scope);
    const request: ContentRequest = {
      kind: 'captured',
      username: usernameOf(login),
      password,
      ...(login.actionOrigin ? { actionOrigin: login.actionOrigin } : {}),
    };
    this.send(request).catch(() => undefined);
  }
}

/** The new password of a sign-up or change form (when its repetition agrees), else the password. */
function passwordToPropose(login: LoginForm): HTMLInputElement | null {
  if (login.kind === 'username_first') return null;
  if (login.kind === 'new_password') {
    const [fresh, again] = login.newPasswords;
    if (!fresh) return null;
    if (again && again.value !== fresh.value) return null;
    return fresh;
  }
  return login.password;
}

function usernameOf(login: LoginForm): string {
  if (login.username?.value) return login.username.value;
  // A password step often keeps the name of the step before in a hidden field for the browser.
  const kept = login.scope.querySelector<HTMLInputElement>('input[autocomplete~="username"], input[name="username"], input[type="email"]');
  return kept?.value ?? '';
}
