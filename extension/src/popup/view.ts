// The popup's page, drawn from the worker's answers. Plain DOM: the popup opens on every click of
// the toolbar button and should be there at once.
import type { DesktopState, MatchSummary, SimpleAnswer } from '../shared/messages.ts';
import type { PopupGenerated, PopupView } from '../shared/popupMessages.ts';
import {
  COPIED,
  COPY_PASSWORD,
  COPY_USERNAME,
  FILL_LABEL,
  INTEGRATION_HINT,
  NO_USERNAME,
  OPEN_DESKTOP,
  fillStatusText,
  warningText,
} from '../shared/texts.ts';

export interface PopupActions {
  fill(grantId: string): Promise<SimpleAnswer>;
  copy(grantId: string, field: 'username' | 'password'): Promise<SimpleAnswer>;
  generate(): Promise<PopupGenerated>;
  showDesktop(): Promise<SimpleAnswer>;
  copyText(text: string): Promise<void>;
  close(): void;
}

/** The popup's state line, short beside the brand. */
export const STATE_LABELS: Readonly<Record<DesktopState, string>> = {
  vault_unlocked: '已解锁',
  vault_locked: '保险库已锁定',
  screen_locked: '界面已锁定',
  desktop_not_running: '未运行',
  host_missing: '未找到本机程序',
  host_refused: '本机程序拒绝连接',
  error: '无法连接',
};

/** What the popup's own refusals mean; the rest say what the page's list says. */
const STATUS_TEXTS: Readonly<Record<string, string>> = {
  desktop_confirmation_timeout: 'Tessaryn 中的确认已超时，请重试',
  frame_unreachable: '页面还没有准备好，请刷新后重试',
  page_unsupported: '此页面不支持 Tessaryn 填写',
  保险库未解锁: '保险库已锁定，请先在 Tessaryn 中解锁',
  应用界面已锁定: 'Tessaryn 界面已锁定，请先解锁',
  desktop_not_running: 'Tessaryn 未运行',
  host_missing: INTEGRATION_HINT,
  host_refused: INTEGRATION_HINT,
  worker_failed: '扩展出现问题，请重新打开此窗口',
};

export function statusText(status: string): string {
  return STATUS_TEXTS[status] ?? fillStatusText(status);
}

type Child = Node | string | null | undefined | false;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, props: Partial<Record<string, string>> = {}, ...children: Child[]) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined) continue;
    if (key === 'className') node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

function button(label: string, onClick: () => void, className?: string) {
  const b = el('button', { type: 'button', className });
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

const MASK = '••••••••••••';

export function renderPopup(root: HTMLElement, view: PopupView, actions: PopupActions) {
  const message = el('p', { className: 'message', role: 'status' });
  const say = (text: string) => {
    message.textContent = text;
  };
  // Each action runs once at a time; the buttons stay usable afterwards for another try.
  const run = async (target: HTMLButtonElement, work: () => Promise<void>) => {
    target.disabled = true;
    try {
      await work();
    } catch {
      say(statusText('worker_failed'));
    } finally {
      target.disabled = false;
    }
  };

  const header = el(
    'header',
    {},
    el('img', { src: 'icons/icon-32.png', alt: '' }),
    el('h1', {}, 'Tessaryn'),
    el('span', { className: 'state', 'data-state': view.state }, STATE_LABELS[view.state]),
  );
  const parts: Child[] = [header];

  const openDesktop = button(OPEN_DESKTOP, () => {
    void run(openDesktop, async () => {
      const answer = await actions.showDesktop();
      if (answer.ok) actions.close();
      // The host also ends without an answer when it has no registration to speak for.
      else if (answer.status === 'desktop_not_running') say(`无法打开 Tessaryn。若它已在运行，${INTEGRATION_HINT}`);
      else say(statusText(answer.status));
    });
  }, 'primary');

  switch (view.state) {
    case 'vault_locked':
    case 'screen_locked':
    case 'desktop_not_running':
      parts.push(
        el(
          'section',
          { className: 'notice' },
          el('span', {}, view.state === 'desktop_not_running' ? '请先打开 Tessaryn。' : '请在 Tessaryn 中解锁后再填写。'),
          openDesktop,
        ),
      );
      break;
    case 'host_missing':
    case 'host_refused':
      parts.push(el('section', { className: 'notice' }, el('span', {}, INTEGRATION_HINT)));
      break;
    case 'error':
      parts.push(el('section', { className: 'notice' }, el('span', {}, statusText(view.status))));
      break;
    case 'vault_unlocked':
      parts.push(...unlockedParts(view, actions, say, run));
      break;
  }
  parts.push(message);
  root.replaceChildren(...(parts.filter(Boolean) as Node[]));
}

function unlockedParts(
  view: PopupView,
  actions: PopupActions,
  say: (text: string) => void,
  run: (target: HTMLButtonElement, work: () => Promise<void>) => Promise<void>,
): Child[] {
  if (!view.pageSupported) return [el('p', { className: 'notice' }, '此页面不支持 Tessaryn 填写。')];
  const parts: Child[] = [el('div', { className: 'site', title: view.site }, view.site)];
  if (view.warnings.length > 0) {
    parts.push(el('ul', { className: 'warnings' }, ...view.warnings.map((w) => el('li', {}, warningText(w)))));
  }
  // A form that posts to another site is never filled: its matches are listed without the button.
  const fillBlocked = view.warnings.includes('cross_origin_form_action');
  if (view.matches.length === 0) {
    parts.push(el('p', { className: 'notice' }, '此页面没有匹配的登录信息。'));
  } else {
    parts.push(el('ul', { className: 'matches' }, ...view.matches.map((m) => matchItem(m, fillBlocked, actions, say, run))));
  }
  parts.push(generatorPart(actions, say, run));
  return parts;
}

function matchItem(
  match: MatchSummary,
  fillBlocked: boolean,
  actions: PopupActions,
  say: (text: string) => void,
  run: (target: HTMLButtonElement, work: () => Promise<void>) => Promise<void>,
) {
  const item = el(
    'li',
    { 'data-record-id': match.recordId },
    el(
      'div',
      { className: 'match-text' },
      el('div', { className: 'match-title' }, match.title || '（无标题）'),
      el('div', { className: 'match-user' }, match.username || NO_USERNAME),
    ),
  );
  if (!fillBlocked) {
    const fill = button(FILL_LABEL, () => {
      void run(fill, async () => {
        say('正在填写…如 Tessaryn 请你确认，请在它的窗口中选择。');
        const answer = await actions.fill(match.grantId);
        if (answer.ok) actions.close();
        else say(statusText(answer.status));
      });
    }, 'primary');
    item.append(fill);
  }
  const copy = (field: 'username' | 'password', label: string) => {
    const b = button(label, () => {
      void run(b, async () => {
        const answer = await actions.copy(match.grantId, field);
        say(answer.ok ? COPIED : statusText(answer.status));
      });
    });
    return b;
  };
  item.append(copy('username', COPY_USERNAME), copy('password', COPY_PASSWORD));
  return item;
}

function generatorPart(
  actions: PopupActions,
  say: (text: string) => void,
  run: (target: HTMLButtonElement, work: () => Promise<void>) => Promise<void>,
) {
  const section = el('section', { className: 'generator' });
  const generate = button('生成密码', () => {
    void run(generate, async () => {
      const answer = await actions.generate();
      if (!answer.ok || !answer.password) {
        say(statusText(answer.status));
        return;
      }
      // Shown masked; the text stays only in this copy button's closure while the popup is open.
      const password = answer.password;
      const copy = button('复制', () => {
        void run(copy, async () => {
          await actions.copyText(password);
          say('已复制生成的密码');
        });
      });
      section.replaceChildren(generate, el('div', { className: 'generated' }, el('code', {}, MASK), copy));
      if (answer.inserted) say('已生成并填入当前输入框');
      else if (answer.insertStatus === 'cross_origin_form_action_blocked') say('已生成；表单会提交到其他网站，所以没有填入');
      else say('已生成；请复制后粘贴到密码框');
    });
  });
  section.append(generate);
  return section;
}
