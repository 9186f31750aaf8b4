// The small icon inside a login field and the list it opens. Both live in a closed shadow root: the
// page's styles cannot reach them and its scripts cannot read them. The list shows titles and user
// names only; a password exists here just for the moment between the worker's answer and the fill.

import type { FillAnswer, MatchSummary, MatchesAnswer, SimpleAnswer } from '../shared/messages';
import {
  COPIED,
  COPY_PASSWORD,
  COPY_USERNAME,
  FILL_LABEL,
  FILLING,
  LIST_TITLE,
  LOADING,
  NO_MATCHES,
  NO_USERNAME,
  OPEN_DESKTOP,
  STATE_TEXTS,
  fillStatusText,
  warningText,
} from '../shared/texts';
import type { Send } from './capture';
import { refreshAction, type DetectOptions, type LoginForm } from './detect';
import { fillLogin } from './fill';

// The brand mark, drawn inline so the icon needs no request the page could observe.
const BRAND_MARK =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="16" height="16" aria-hidden="true">' +
  '<rect x="4" y="4" width="56" height="56" rx="14" fill="#4f6df5"/>' +
  '<path d="M18 20h28v8H36v20h-8V28H18z" fill="#fff"/>' +
  '<circle cx="32" cy="50" r="3" fill="#c7d2fe"/></svg>';

const STYLE = `
:host { all: initial; }
.icon { position: absolute; width: 20px; height: 20px; padding: 2px; margin: 0; border: 0;
  background: transparent; cursor: pointer; line-height: 0; z-index: 2147483646; }
.icon:focus-visible { outline: 2px solid #4f6df5; border-radius: 4px; }
.list { position: absolute; min-width: 330px; max-width: 420px; max-height: 320px; overflow: auto;
  background: #fff; color: #1f2933; border: 1px solid #d0d5dd; border-radius: 8px;
  box-shadow: 0 6px 24px rgba(15, 23, 42, .18); z-index: 2147483647;
  font: 13px/1.45 system-ui, "Noto Sans CJK SC", "Microsoft YaHei", sans-serif; }
.head { padding: 8px 12px; font-weight: 600; border-bottom: 1px solid #eef0f3; }
.warning { margin: 6px 8px; padding: 6px 8px; background: #fff4e5; color: #8a4b00; border-radius: 6px; }
.state { padding: 10px 12px; }
.match { display: flex; align-items: center; gap: 6px; padding: 6px 8px 6px 12px; border-top: 1px solid #f2f4f7; }
.who { flex: 1; min-width: 96px; cursor: pointer; }
.title, .user { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.user { color: #667085; font-size: 12px; }
button.act { font: inherit; font-size: 12px; padding: 3px 8px; border: 1px solid #d0d5dd; border-radius: 6px;
  background: #fff; color: #1f2933; cursor: pointer; }
button.act.primary { background: #4f6df5; border-color: #4f6df5; color: #fff; }
.note { padding: 6px 12px 10px; color: #667085; }
`;

export interface InlineDeps {
  doc: Document;
  send: Send;
  options?: DetectOptions;
  /** Whether an event came from the user. Browsers say so in `isTrusted`; the tests stand in. */
  isTrusted?: (event: Event) => boolean;
}

export interface InlineIcon {
  /** The element placed in the page; its shadow root is closed. */
  host: HTMLElement;
  /** The closed shadow root, for this module and the tests only. */
  root: ShadowRoot;
  field: HTMLInputElement;
  /** Opens the list (the icon's click, once the click is known to be the user's). */
  open(): Promise<void>;
  close(): void;
  place(): void;
  destroy(): void;
}

function el<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/** Put the icon into one field of a login form. */
export function attachIcon(login: LoginForm, field: HTMLInputElement, deps: InlineDeps): InlineIcon {
  const { doc, send } = deps;
  const trusted = deps.isTrusted ?? ((e: Event) => e.isTrusted);
  const host = doc.createElement('tessaryn-inline');
  host.setAttribute('style', 'all: initial !important; position: absolute !important; top: 0 !important; left: 0 !important; width: 0 !important; height: 0 !important; z-index: 2147483646 !important;');
  const root = host.attachShadow({ mode: 'closed' });
  const style = el(doc, 'style');
  style.textContent = STYLE;
  const icon = el(doc, 'button', 'icon');
  icon.type = 'button';
  // Out of the page's tab order: the icon sits at the end of the document.
  icon.tabIndex = -1;
  icon.title = 'Tessaryn';
  icon.setAttribute('aria-label', '用 Tessaryn 填写');
  icon.innerHTML = BRAND_MARK;
  root.append(style, icon);
  doc.documentElement.appendChild(host);

  let list: HTMLDivElement | null = null;
  let generation = 0;

  const place = () => {
    const rect = field.getBoundingClientRect();
    const view = doc.defaultView;
    // A field without a box (hidden since, or not laid out yet) shows no icon.
    icon.style.display = rect.width === 0 && rect.height === 0 ? 'none' : '';
    const x = rect.right + (view?.scrollX ?? 0) - 24;
    const y = rect.top + (view?.scrollY ?? 0) + Math.max(0, (rect.height - 20) / 2);
    icon.style.left = `${Math.max(0, x)}px`;
    icon.style.top = `${Math.max(0, y)}px`;
    if (list) {
      list.style.left = `${Math.max(0, rect.left + (view?.scrollX ?? 0))}px`;
      list.style.top = `${rect.bottom + (view?.scrollY ?? 0) + 4}px`;
    }
  };

  const close = () => {
    generation++;
    list?.remove();
    list = null;
  };

  const onOutside = (e: Event) => {
    if (list && e.target !== host) close();
  };
  const onKey = (e: Event) => {
    if ((e as KeyboardEvent).key === 'Escape') close();
  };
  doc.addEventListener('mousedown', onOutside, true);
  doc.addEventListener('keydown', onKey, true);

  const render = (answer: MatchesAnswer) => {
    if (!list) return;
    list.replaceChildren(el(doc, 'div', 'head', LIST_TITLE));
    for (const code of answer.warnings) list.append(el(doc, 'div', 'warning', warningText(code)));
    const state = STATE_TEXTS[answer.state] ?? STATE_TEXTS.error;
    if (answer.state !== 'vault_unlocked') {
      list.append(el(doc, 'div', 'state', state.text));
      if (state.openDesktop) {
        const open = el(doc, 'button', 'act primary', OPEN_DESKTOP);
        open.type = 'button';
        open.addEventListener('click', (e) => {
          if (!trusted(e)) return;
          send({ kind: 'show_desktop' }).catch(() => undefined);
          close();
        });
        const row = el(doc, 'div', 'note');
        row.append(open);
        list.append(row);
      }
      return;
    }
    if (answer.matches.length === 0) {
      list.append(el(doc, 'div', 'state', NO_MATCHES));
      return;
    }
    // The desktop refuses a fill into a form that submits elsewhere; the list does not offer one.
    const mayFill = !login.crossOriginAction && !answer.warnings.includes('cross_origin_form_action');
    for (const match of answer.matches) list.append(matchRow(match, mayFill));
  };

  const note = (text: string) => {
    if (!list) return;
    list.querySelector('.note')?.remove();
    list.append(el(doc, 'div', 'note', text));
  };

  const matchRow = (match: MatchSummary, mayFill: boolean) => {
    const row = el(doc, 'div', 'match');
    const who = el(doc, 'div', 'who');
    who.append(el(doc, 'div', 'title', match.title), el(doc, 'div', 'user', match.username || NO_USERNAME));
    row.append(who);
    if (mayFill) {
      const fill = el(doc, 'button', 'act primary', FILL_LABEL);
      fill.type = 'button';
      fill.addEventListener('click', (e) => {
        if (!trusted(e)) return;
        void choose(match);
      });
      // A click on the name fills too, as people expect of such a list.
      who.addEventListener('click', (e) => {
        if (!trusted(e)) return;
        void choose(match);
      });
      row.append(fill);
    }
    for (const [field, label] of [
      ['username', COPY_USERNAME],
      ['password', COPY_PASSWORD],
    ] as const) {
      const copy = el(doc, 'button', 'act', label);
      copy.type = 'button';
      copy.addEventListener('click', async (e) => {
        if (!trusted(e)) return;
        const mine = generation;
        let answer: SimpleAnswer;
        try {
          answer = (await send({ kind: 'copy', grantId: match.grantId, field })) as SimpleAnswer;
        } catch {
          answer = { ok: false, status: 'error' };
        }
        if (mine !== generation) return;
        // The grant is spent either way: fresh ones for what comes next.
        await load();
        note(answer.ok ? COPIED : fillStatusText(answer.status));
      });
      row.append(copy);
    }
    return row;
  };

  const choose = async (match: MatchSummary) => {
    const mine = generation;
    note(FILLING);
    let answer: FillAnswer | null;
    try {
      answer = (await send({
        kind: 'fill',
        grantId: match.grantId,
        ...(login.actionOrigin ? { actionOrigin: login.actionOrigin } : {}),
      })) as FillAnswer;
    } catch {
      answer = { ok: false, status: 'error' };
    }
    // The user chose this match; a list closed while the desktop asked for a confirmation does
    // not undo the choice (the fields are still checked before they take anything).
    if (answer?.ok) fillLogin(login, { username: answer.username, password: answer.password }, doc, deps.options);
    const status = answer?.ok ? '' : answer?.status ?? 'error';
    // The values go out of reach as soon as the fields hold them.
    if (answer) {
      answer.username = undefined;
      answer.password = undefined;
    }
    answer = null;
    if (mine !== generation) return;
    if (!status) {
      close();
      return;
    }
    // A refused fill has spent its grant: list again, so that a retry has a fresh one.
    await load();
    note(fillStatusText(status));
  };

  const open = async () => {
    close();
    refreshAction(login);
    list = el(doc, 'div', 'list');
    list.setAttribute('role', 'dialog');
    list.append(el(doc, 'div', 'head', LIST_TITLE), el(doc, 'div', 'state', LOADING));
    root.append(list);
    place();
    await load();
  };

  const load = async () => {
    const mine = generation;
    let answer: MatchesAnswer;
    try {
      answer = (await send({
        kind: 'matches',
        ...(login.actionOrigin ? { actionOrigin: login.actionOrigin } : {}),
      })) as MatchesAnswer;
      if (!answer || !Array.isArray(answer.matches)) throw new Error('no answer');
    } catch {
      answer = { state: 'error', status: 'error', matches: [], warnings: [] };
    }
    if (mine === generation) render(answer);
  };

  icon.addEventListener('click', (e) => {
    e.preventDefault();
    e.stopPropagation();
    // A page could click the icon by script to read the list; only the user's click opens it.
    if (!trusted(e)) return;
    if (list) close();
    else void open();
  });
  icon.addEventListener('mousedown', (e) => {
    // Keep the focus in the field.
    e.preventDefault();
  });
  // Clicks on the icon and the list are not the page's: a login dialog that closes on a click
  // outside itself must not close when the user picks a match.
  for (const type of ['click', 'mousedown', 'mouseup', 'pointerdown', 'pointerup', 'touchstart', 'touchend']) {
    root.addEventListener(type, (e) => e.stopPropagation());
  }

  place();
  return {
    host,
    root,
    field,
    open,
    close,
    place,
    destroy() {
      close();
      doc.removeEventListener('mousedown', onOutside, true);
      doc.removeEventListener('keydown', onKey, true);
      host.remove();
    },
  };
}
