// The popup's page, drawn from the worker's answers. Plain DOM: the popup opens on every click of
// the toolbar button and should be there at once.
import type { MatchSummary, SimpleAnswer } from '../shared/messages.ts';
import type { PopupGenerated, PopupView } from '../shared/popupMessages.ts';
import { OPEN_DESKTOP, REGISTER_HINT, STATE_TEXTS, warningText } from '../shared/texts.ts';

export interface PopupActions {
  fill(grantId: string): Promise<SimpleAnswer>;
  copy(grantId: string, field: 'username' | 'password'): Promise<SimpleAnswer>;
  generate(): Promise<PopupGenerated>;
  showDesktop(): Promise<SimpleAnswer>;
  copyText(text: string): Promise<void>;
  close(): void;
}

/** What a refusal means for the user. */
const STATUS_TEXTS: Readonly<Record<string, string>> = {
  risk_confirmation_required: '此登录信息属于相关网站，需要确认后才能填写',
  user_rejected: '已在 Tessaryn 中拒绝',
  fill_denied: '已在 Tessaryn 中拒绝',
  fill_rejected: '已在 Tessaryn 中拒绝',
  desktop_confirmation_timeout: 'Tessaryn 中的确认已超时，请重试',
  grant_invalid_or_used: '页面已变化，请重新打开此窗口',
  context_changed: '页面已变化，请重新打开此窗口',
  frame_context_changed: '页面已变化，请重新打开此窗口',
  domain_mismatch: '此登录信息不再匹配当前网站',
  record_not_found: '此登录信息已被删除',
  cross_origin_form_action_blocked: '表单会提交到其他网站，已禁止填写',
  cross_origin_frame_blocked: '不能填写嵌入的其他网站',
  copy_value_empty: '此项为空，没有可复制的内容',
  clipboard_write_failed: 'Tessaryn 无法写入剪贴板',
  frame_unreachable: '页面还没有准备好，请刷新后重试',
  page_unsupported: '此页面不支持 Tessaryn',
  保险库未解锁: '保险库已锁定，请先在 Tessaryn 中解锁',
  应用界面已锁定: 'Tessaryn 界面已锁定，请先解锁',
  desktop_not_running: 'Tessaryn 未运行',
  host_missing: '未找到 Tessaryn 本机程序',
  host_refused: 'Tessaryn 未允许此扩展连接',
};

export function statusText(status: string): string {
  return STATUS_TEXTS[status] ?? `操作未完成（${status}）`;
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
    el('span', { className: 'state', 'data-state': view.state }, STATE_TEXTS[view.state]),
  );
  const parts: Child[] = [header];

  const openDesktop = button(OPEN_DESKTOP, () => {
    void run(openDesktop, async () => {
      const answer = await actions.showDesktop();
      if (answer.ok) actions.close();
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
      parts.push(el('section', { className: 'notice' }, el('span', {}, REGISTER_HINT)));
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
      el('div', { className: 'match-user' }, match.username || '（无用户名）'),
    ),
  );
  if (!fillBlocked) {
    const fill = button('填写', () => {
      void run(fill, async () => {
        say('正在填写…');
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
        say(answer.ok ? '已复制到剪贴板，稍后会自动清除' : statusText(answer.status));
      });
    });
    return b;
  };
  item.append(copy('username', '复制用户名'), copy('password', '复制密码'));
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
      say(answer.inserted ? '已生成并填入当前输入框' : '已生成；请复制后粘贴到密码框');
    });
  });
  section.append(generate);
  return section;
}
