// Finding login fields in one frame's document. Pure functions over the DOM: no listeners, no
// messages, so the same code runs in the page and under jsdom in the tests.
//
// Cost matters: this runs in every frame of every page. The scan walks the inputs once, groups them
// by form, and only looks at styles (the expensive part in a browser) for the few fields that could
// be a login field.

export type LoginKind =
  // A username and a password field.
  | 'login'
  // A password field alone: the username step is already behind the user.
  | 'password_only'
  // A username or e-mail field alone on a step that leads on to the password.
  | 'username_first'
  // Two or three password fields or autocomplete="new-password": sign-up or change of password.
  | 'new_password';

export interface LoginForm {
  kind: LoginKind;
  /** The `<form>`, or null for fields that live outside any form. */
  form: HTMLFormElement | null;
  /** The element the form's buttons live in: the form, or a container of form-less fields. */
  scope: Element;
  username: HTMLInputElement | null;
  /** The password to fill or capture: the only one, or the current one of a change form. */
  password: HTMLInputElement | null;
  /** The new password and its repetition, on a sign-up or change form. */
  newPasswords: HTMLInputElement[];
  /** The origin the form submits to, when it names one (http and https only). */
  actionOrigin?: string;
  /** The form submits to another origin than the page's: never filled. */
  crossOriginAction: boolean;
}

/** Whether an element is laid out with a real box. Browsers answer from layout; jsdom has none. */
export type BoxCheck = (el: Element) => boolean;

export interface DetectOptions {
  hasBox?: BoxCheck;
}

const layoutBox: BoxCheck = (el) => {
  const rect = el.getBoundingClientRect();
  if (rect.width < 2 || rect.height < 2) return false;
  const view = el.ownerDocument.defaultView;
  const scrollX = view?.scrollX ?? 0;
  const scrollY = view?.scrollY ?? 0;
  // Parked far off the page: a honeypot, not a field anyone can type into.
  return rect.right + scrollX > 0 && rect.bottom + scrollY > 0;
};

let defaultBox: BoxCheck = layoutBox;

/** Replace the box check (the tests do, as jsdom has no layout). Returns the one it replaced. */
export function setBoxCheck(check: BoxCheck): BoxCheck {
  const previous = defaultBox;
  defaultBox = check;
  return previous;
}

// Element kinds are told by name, not by instanceof: a frame's elements belong to that frame's
// window, whose constructors differ from this script's.
function isElementNamed(node: unknown, name: string): boolean {
  const el = node as Element | null;
  return !!el && el.nodeType === 1 && el.localName === name && el.namespaceURI === 'http://www.w3.org/1999/xhtml';
}

export const isInput = (node: unknown): node is HTMLInputElement => isElementNamed(node, 'input');
export const isForm = (node: unknown): node is HTMLFormElement => isElementNamed(node, 'form');
export const isButton = (node: unknown): node is HTMLButtonElement => isElementNamed(node, 'button');
export const isElement = (node: unknown): node is Element => !!node && (node as Node).nodeType === 1;

const TEXTLIKE = new Set(['text', 'email', 'tel', '']);
const SEARCH_WORDS = /^(q|s|query|keyword|keywords|kw|wd|term|search.*)$|search|搜索|搜尋|查找/i;
// Names only a trap carries; the weaker ones count only on a field taken out of the tab order.
const TRAP_WORDS = /honey|leave.?(this.?)?(blank|empty)|do.?not.?fill|dont.?fill/i;
const WEAK_TRAP_WORDS = /trap|spam|(^|[^a-z])bot|fake|hp[_-]|hidden|extra|confirm.?email|website|url/i;
const ONE_TIME_WORDS = /\b(otp|totp|2fa|mfa|one.?time|verification.?code|verify.?code|sms.?code|auth.?code|captcha|pin)\b|验证码|動態碼|动态码/i;
const CARD_WORDS = /card.?(number|no|num)|cc.?(num|number)|cvv|cvc|csc|security.?code|expiry|卡号|信用卡/i;
const NEXT_WORDS = /\b(next|continue|sign.?in|log.?in|login|proceed)\b|登录|登入|登陆|下一步|继续/i;
const SUBSCRIBE_WORDS = /subscri|newsletter|mailing.?list|订阅|訂閱|邮件列表/i;
const CURRENT_WORDS = /(^|[^a-z])(old|current|existing)|旧|当前|原/i;

function attrs(el: Element): string {
  return [
    el.getAttribute('name'),
    el.id,
    el.getAttribute('placeholder'),
    el.getAttribute('aria-label'),
    el.getAttribute('autocomplete'),
    el.className && typeof el.className === 'string' ? el.className : '',
  ]
    .filter(Boolean)
    .join(' ');
}

function autocompleteTokens(input: HTMLInputElement): string[] {
  return (input.getAttribute('autocomplete') ?? '').toLowerCase().split(/\s+/).filter(Boolean);
}

function isOneTimeOrCard(input: HTMLInputElement): boolean {
  const tokens = autocompleteTokens(input);
  if (tokens.includes('one-time-code') || tokens.some((t) => t.startsWith('cc-'))) return true;
  const words = attrs(input);
  if (ONE_TIME_WORDS.test(words) || CARD_WORDS.test(words)) return true;
  const mode = input.getAttribute('inputmode');
  const max = input.maxLength;
  // A short numeric box is a code box (OTP, PIN, card security code), not a password.
  return mode === 'numeric' && max > 0 && max <= 8 && input.type !== 'email';
}

function isSearch(input: HTMLInputElement): boolean {
  if (input.type === 'search') return true;
  if (input.getAttribute('role') === 'search' || input.closest('[role="search"], search')) return true;
  for (const value of [input.getAttribute('name'), input.id, input.getAttribute('placeholder'), input.getAttribute('aria-label')]) {
    if (value && SEARCH_WORDS.test(value.trim())) return true;
  }
  const form = input.form;
  if (form && (form.getAttribute('role') === 'search' || SEARCH_WORDS.test(form.getAttribute('name') ?? '') || SEARCH_WORDS.test(form.id))) {
    return true;
  }
  return false;
}

function pixels(value: string): number | null {
  const match = /^(-?\d+(?:\.\d+)?)px$/.exec(value.trim());
  return match ? Number(match[1]) : null;
}

/**
 * Whether a field is one a person can see and type into. Attributes and computed style first
 * (work everywhere), then the box check (layout, in a browser).
 */
export function isVisibleField(el: HTMLElement, options: DetectOptions = {}): boolean {
  if (el.hidden || (isInput(el) && el.type === 'hidden')) return false;
  if (el.closest('[hidden], [aria-hidden="true"], [inert]')) return false;
  const view = el.ownerDocument.defaultView;
  if (!view) return false;
  const own = view.getComputedStyle(el);
  if (own.visibility === 'hidden' || own.visibility === 'collapse') return false;
  if (own.opacity === '0') return false;
  const width = pixels(own.width);
  const height = pixels(own.height);
  if ((width !== null && width < 2) || (height !== null && height < 2)) return false;
  if (own.clip === 'rect(0px, 0px, 0px, 0px)' || own.clipPath === 'inset(50%)') return false;
  // The browser's own answer, where it has one: display, visibility, opacity and
  // content-visibility of every ancestor at once.
  const check = (el as { checkVisibility?: (o: object) => boolean }).checkVisibility;
  if (typeof check === 'function' && !check.call(el, { opacityProperty: true, visibilityProperty: true, contentVisibilityAuto: true })) {
    return false;
  }
  for (let node: Element | null = el; node; node = node.parentElement) {
    const style = node === el ? own : view.getComputedStyle(node);
    // A whole form made transparent is as hidden as one not displayed.
    if (style.display === 'none' || style.opacity === '0') return false;
    if (style.position === 'absolute' || style.position === 'fixed') {
      const left = pixels(style.left);
      const top = pixels(style.top);
      if ((left !== null && left <= -500) || (top !== null && top <= -500)) return false;
    }
  }
  return (options.hasBox ?? defaultBox)(el);
}

/** A field a honeypot would be: taken out of the tab order and named like a trap. */
function isHoneypot(input: HTMLInputElement): boolean {
  const words = attrs(input);
  if (TRAP_WORDS.test(words)) return true;
  return input.getAttribute('tabindex') === '-1' && WEAK_TRAP_WORDS.test(words);
}

// Read-only fields count: many pages keep a password read-only until it is focused, to keep the
// browser's own autofill away. The fill focuses first and leaves a field that stays read-only.
function isUsernameCandidate(input: HTMLInputElement): boolean {
  if (!TEXTLIKE.has(input.type) || input.disabled) return false;
  return !isSearch(input) && !isOneTimeOrCard(input) && !isHoneypot(input);
}

function isPasswordCandidate(input: HTMLInputElement): boolean {
  if (input.type !== 'password' || input.disabled) return false;
  return !isOneTimeOrCard(input) && !isHoneypot(input);
}

/** The origin a form sends its data to, or undefined when it names none we can compare. */
export function formActionOrigin(form: HTMLFormElement | null): string | undefined {
  if (!form) return undefined;
  const raw = form.getAttribute('action');
  if (raw === null || raw.trim() === '') return undefined;
  try {
    const url = new URL(raw.trim(), form.ownerDocument.baseURI);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return undefined;
    return url.origin;
  } catch {
    return undefined;
  }
}

/**
 * Read the form's action again: a page may change it after the form was found, and what counts
 * is where the form would go now. Updates the login in place and returns it.
 */
export function refreshAction(login: LoginForm): LoginForm {
  if (!login.form) return login;
  const actionOrigin = formActionOrigin(login.form);
  const origin = pageOrigin(login.form.ownerDocument);
  login.actionOrigin = actionOrigin;
  login.crossOriginAction = actionOrigin !== undefined && origin !== undefined && actionOrigin !== origin;
  return login;
}

export function pageOrigin(doc: Document): string | undefined {
  try {
    // window.origin is right for about:blank frames too, which take their creator's origin.
    const origin = doc.defaultView?.origin ?? new URL(doc.URL).origin;
    return origin === 'null' ? undefined : origin;
  } catch {
    return undefined;
  }
}

function textOf(scope: Element): string {
  const parts: string[] = [];
  for (const el of Array.from(scope.querySelectorAll('button, input[type="submit"], input[type="button"], [role="button"], a, label, h1, h2, h3, p, span'))) {
    if (parts.length > 40) break;
    const text = isInput(el) ? el.value : el.textContent ?? '';
    if (text.trim()) parts.push(text.trim().slice(0, 80));
  }
  return parts.join(' ');
}

function buttonText(scope: Element): string {
  const parts: string[] = [];
  for (const el of Array.from(scope.querySelectorAll('button, input[type="submit"], input[type="button"], input[type="image"], [role="button"]'))) {
    const text = isInput(el) ? el.value || el.getAttribute('aria-label') || '' : el.textContent ?? '';
    parts.push(text.trim().slice(0, 80));
  }
  return parts.join(' ');
}

/**
 * For fields outside any form: the nearest ancestor that holds them together with their button.
 * A password looks for its name field too; a name field alone (a username step) only for its
 * button.
 */
function formlessScope(field: HTMLInputElement): Element {
  const alone = field.type !== 'password';
  let scope: Element = field.parentElement ?? field.ownerDocument.body;
  for (let level = 0; level < 6 && scope.parentElement; level++) {
    const buttons = scope.querySelector('button, input[type="submit"], [role="button"]');
    if (buttons && (alone || scope.getElementsByTagName('input').length > 1)) break;
    if (scope === field.ownerDocument.body) break;
    scope = scope.parentElement;
  }
  return scope;
}

function buildForm(
  group: HTMLInputElement[],
  form: HTMLFormElement | null,
  options: DetectOptions,
): LoginForm | null {
  const visible = (input: HTMLInputElement) => isVisibleField(input, options);
  const passwords = group.filter((i) => isPasswordCandidate(i) && visible(i));
  const actionOrigin = formActionOrigin(form);
  const origin = pageOrigin(group[0].ownerDocument);
  const crossOriginAction = actionOrigin !== undefined && origin !== undefined && actionOrigin !== origin;

  const pickUsername = (before: HTMLInputElement | null): HTMLInputElement | null => {
    const named = group.find(
      (i) => i.type !== 'password' && autocompleteTokens(i).includes('username') && isUsernameCandidate(i) && visible(i),
    );
    if (named) return named;
    // The nearest name field before the password (the group is in document order). A long form
    // is not searched to its start: a name field is close to its password.
    const end = before ? group.indexOf(before) : group.length;
    for (let k = end - 1, looked = 0; k >= 0 && looked < 25; k--) {
      const c = group[k];
      if (c.type === 'password' || !TEXTLIKE.has(c.type)) continue;
      looked++;
      if (isUsernameCandidate(c) && visible(c)) return c;
    }
    return null;
  };

  if (passwords.length > 0) {
    const scope = form ?? formlessScope(passwords[0]);
    const isNew = (i: HTMLInputElement) => autocompleteTokens(i).includes('new-password');
    const isCurrent = (i: HTMLInputElement) =>
      autocompleteTokens(i).includes('current-password') ||
      [i.getAttribute('name'), i.id, i.getAttribute('placeholder'), i.getAttribute('aria-label')].some((v) => v && CURRENT_WORDS.test(v));
    const base = { form, scope, actionOrigin, crossOriginAction };
    if (passwords.length === 1 && !isNew(passwords[0])) {
      const username = pickUsername(passwords[0]);
      return { ...base, kind: username ? 'login' : 'password_only', username, password: passwords[0], newPasswords: [] };
    }
    if (passwords.length > 3) return null;
    // Sign-up or change of password. The current password, when there is one, is marked so, or
    // comes first of three; the rest are the new one and its repetition.
    let current: HTMLInputElement | null = passwords.find((i) => !isNew(i) && isCurrent(i)) ?? null;
    if (!current && passwords.length === 3) current = passwords[0];
    const fresh = passwords.filter((i) => i !== current);
    return {
      ...base,
      kind: 'new_password',
      username: pickUsername(fresh[0] ?? current),
      password: current,
      newPasswords: fresh.slice(0, 2),
    };
  }

  // No password: perhaps the first step of a two-step login. It takes one visible name field on a
  // form that leads on ("next", "sign in"), and nothing that says it is a newsletter box.
  // The cheap count first: a form of many fields is no login step, whatever the fields are.
  const texts = group.filter((i) => TEXTLIKE.has(i.type));
  if (texts.length === 0 || texts.length > 8) return null;
  const names = texts.filter(isUsernameCandidate);
  if (names.length === 0 || names.length > 3) return null;
  const shown = names.filter(visible);
  if (shown.length !== 1) return null;
  const field = shown[0];
  const scope = form ?? formlessScope(field);
  if (SUBSCRIBE_WORDS.test(textOf(scope)) || SUBSCRIBE_WORDS.test(attrs(field))) return null;
  const tokens = autocompleteTokens(field);
  const leadsOn = NEXT_WORDS.test(buttonText(scope));
  const looksLikeName = tokens.includes('username') || tokens.includes('email') || field.type === 'email' || /user|login|account|email|mail|phone|账号|帐号|用户名|邮箱|手机/i.test(attrs(field));
  if (!(leadsOn && looksLikeName) && !tokens.includes('username')) return null;
  return { kind: 'username_first', form, scope, username: field, password: null, newPasswords: [], actionOrigin, crossOriginAction };
}

function groupInputs(inputs: Iterable<HTMLInputElement>): Map<HTMLFormElement | Element, HTMLInputElement[]> {
  // Form-less fields are grouped per container, found lazily only for password fields and the
  // few name fields around them.
  const groups = new Map<HTMLFormElement | Element, HTMLInputElement[]>();
  const formless: HTMLInputElement[] = [];
  for (const input of inputs) {
    const type = input.type;
    if (type !== 'password' && !TEXTLIKE.has(type)) continue;
    const form = input.form;
    if (form) {
      const list = groups.get(form);
      if (list) list.push(input);
      else groups.set(form, [input]);
    } else {
      formless.push(input);
    }
  }
  if (formless.length > 0) {
    // Containers are looked for around password fields, else around the few fields that say
    // they take a name (a form-less username step): never around every field of a busy page.
    let anchors = formless.filter((i) => i.type === 'password');
    if (anchors.length === 0) {
      anchors = formless.length <= 3 ? formless : formless.filter((i) => i.type === 'email' || autocompleteTokens(i).includes('username'));
      if (anchors.length > 3) anchors = [];
    }
    const containers = anchors.map(formlessScope);
    for (const container of containers) {
      if (groups.has(container)) continue;
      // All form-less fields of the container, not only the scanned ones: a field added later
      // joins those that were there before.
      const fields = Array.from(container.querySelectorAll('input')).filter(
        (i) => !i.form && (i.type === 'password' || TEXTLIKE.has(i.type)),
      );
      groups.set(container, fields);
    }
  }
  return groups;
}

/** Every login form of this frame's document (or of a subtree of it), in document order. */
export function findLoginForms(root: Document | Element, options: DetectOptions = {}): LoginForm[] {
  // A static list: walking a live collection costs more in some engines.
  const inputs = root.querySelectorAll('input');
  if (inputs.length === 0) return [];
  return formsFromInputs(Array.from(inputs), options);
}

/** The login forms the given inputs belong to: the scan of a subtree added after load. */
export function formsFromInputs(inputs: HTMLInputElement[], options: DetectOptions = {}): LoginForm[] {
  const found: LoginForm[] = [];
  const seen = new Set<HTMLInputElement>();
  for (const [key, group] of groupInputs(inputs)) {
    // A form's fields are all looked at, even those outside the scanned subtree.
    const fields = isForm(key) ? formFields(key) : group;
    if (fields.length === 0 || fields.every((f) => seen.has(f))) continue;
    const login = buildForm(fields, isForm(key) ? key : null, options);
    if (!login) continue;
    for (const f of fields) seen.add(f);
    found.push(login);
  }
  return found;
}

function formFields(form: HTMLFormElement): HTMLInputElement[] {
  // Not form.elements: walking that collection is slow in some engines, and only inputs count.
  const keep = (i: HTMLInputElement) => i.form === form && (i.type === 'password' || TEXTLIKE.has(i.type));
  const inside = Array.from(form.querySelectorAll('input')).filter(keep);
  if (!form.id) return inside;
  // Fields placed elsewhere that name the form in their form attribute belong to it too.
  const outside = Array.from(
    form.ownerDocument.querySelectorAll<HTMLInputElement>(`input[form="${form.id.replace(/["\\]/g, '\\$&')}"]`),
  ).filter((i) => keep(i) && !form.contains(i));
  if (outside.length === 0) return inside;
  return [...inside, ...outside].sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
}

/** The fields of a login form that a fill or a capture touches. */
export function fieldsOf(login: LoginForm): HTMLInputElement[] {
  return [login.username, login.password, ...login.newPasswords].filter((f): f is HTMLInputElement => f !== null);
}
