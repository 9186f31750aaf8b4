// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { PopupView } from '../../src/shared/popupMessages.ts';
import { renderPopup, type PopupActions } from '../../src/popup/view.ts';
import { COPIED, INTEGRATION_HINT } from '../../src/shared/texts.ts';

const SECRET = 'S3cret-Passw0rd!';

let root: HTMLElement;
let actions: { [K in keyof PopupActions]: ReturnType<typeof vi.fn> } & PopupActions;

beforeEach(() => {
  document.body.innerHTML = '<main id="popup"></main>';
  root = document.getElementById('popup')!;
  actions = {
    fill: vi.fn(async () => ({ ok: true, status: 'filled' })),
    copy: vi.fn(async () => ({ ok: true, status: 'clipboard_copied' })),
    generate: vi.fn(async () => ({ ok: true, status: 'password_generated', password: SECRET, inserted: true })),
    showDesktop: vi.fn(async () => ({ ok: true, status: 'desktop_shown' })),
    copyText: vi.fn(async () => undefined),
    close: vi.fn(),
  } as never;
});

const view = (fields: Partial<PopupView>): PopupView => ({
  state: 'vault_unlocked',
  status: 'matches_found',
  pageSupported: true,
  site: 'www.example.com',
  matches: [],
  warnings: [],
  ...fields,
});

const buttons = () => [...root.querySelectorAll('button')].map((b) => b.textContent);
const click = async (label: string, index = 0) => {
  const found = [...root.querySelectorAll('button')].filter((b) => b.textContent === label);
  found[index].click();
  // Let the action's promise chain settle.
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe('renderPopup', () => {
  it.each([
    ['vault_locked', '保险库已锁定', true],
    ['screen_locked', '界面已锁定', true],
    ['desktop_not_running', '未运行', true],
    ['host_missing', '未找到本机程序', false],
    ['host_refused', '本机程序拒绝连接', false],
  ] as const)('says %s as "%s"', async (state, text, offersDesktop) => {
    renderPopup(root, view({ state, status: state }), actions);
    expect(root.querySelector('.state')?.textContent).toBe(text);
    expect(buttons().includes('打开 Tessaryn')).toBe(offersDesktop);
    if (!offersDesktop) expect(root.textContent).toContain(INTEGRATION_HINT);
    if (offersDesktop) {
      await click('打开 Tessaryn');
      expect(actions.showDesktop).toHaveBeenCalledOnce();
      expect(actions.close).toHaveBeenCalledOnce();
    }
  });

  it('points to the registration when the desktop cannot be reached', async () => {
    actions.showDesktop.mockResolvedValueOnce({ ok: false, status: 'desktop_not_running' });
    renderPopup(root, view({ state: 'desktop_not_running', status: 'desktop_not_running' }), actions);
    await click('打开 Tessaryn');
    expect(root.querySelector('.message')?.textContent).toContain(INTEGRATION_HINT);
    expect(actions.close).not.toHaveBeenCalled();
  });

  it('lists the matches with titles, user names and the warnings in Chinese', () => {
    renderPopup(
      root,
      view({
        matches: [
          { grantId: 'g1', recordId: 'r1', title: '示例邮箱', username: 'alice@example.com' },
          { grantId: 'g2', recordId: 'r2', title: '备用', username: '' },
        ],
        warnings: ['insecure_http', 'non_default_port'],
      }),
      actions,
    );
    expect(root.querySelector('.state')?.textContent).toBe('已解锁');
    const items = [...root.querySelectorAll('.matches li')];
    expect(items.map((li) => li.querySelector('.match-title')?.textContent)).toEqual(['示例邮箱', '备用']);
    expect(items.map((li) => li.querySelector('.match-user')?.textContent)).toEqual(['alice@example.com', '（无用户名）']);
    expect([...root.querySelectorAll('.warnings li')].map((li) => li.textContent)).toEqual([
      '此页面未加密（HTTP），填写的密码可能被窃取',
      '此页面使用非标准端口',
    ]);
  });

  it('fills and copies through the worker with the match grant', async () => {
    renderPopup(root, view({ matches: [{ grantId: 'g1', recordId: 'r1', title: 'A', username: 'a' }] }), actions);
    await click('复制密码');
    expect(actions.copy).toHaveBeenCalledWith('g1', 'password');
    expect(root.querySelector('.message')?.textContent).toBe(COPIED);
    await click('填写');
    expect(actions.fill).toHaveBeenCalledWith('g1');
    expect(actions.close).toHaveBeenCalledOnce();
  });

  it('says why a fill was refused and stays open', async () => {
    actions.fill.mockResolvedValueOnce({ ok: false, status: 'user_rejected' });
    renderPopup(root, view({ matches: [{ grantId: 'g1', recordId: 'r1', title: 'A', username: 'a' }] }), actions);
    await click('填写');
    expect(root.querySelector('.message')?.textContent).toBe('已在 Tessaryn 中拒绝');
    expect(actions.close).not.toHaveBeenCalled();
  });

  it('offers no fill for a form that posts to another site', () => {
    renderPopup(
      root,
      view({ matches: [{ grantId: 'g1', recordId: 'r1', title: 'A', username: 'a' }], warnings: ['cross_origin_form_action'] }),
      actions,
    );
    expect(buttons()).not.toContain('填写');
    expect(root.textContent).toContain('表单会提交到其他网站，已禁止填写');
  });

  it('says when the page has no match or cannot be filled', () => {
    renderPopup(root, view({ status: 'no_matches' }), actions);
    expect(root.textContent).toContain('此页面没有匹配的登录信息');
    renderPopup(root, view({ pageSupported: false }), actions);
    expect(root.textContent).toContain('此页面不支持 Tessaryn 填写');
    expect(buttons()).not.toContain('生成密码');
  });

  it('shows a generated password masked, and copies the real one', async () => {
    renderPopup(root, view({}), actions);
    await click('生成密码');
    expect(actions.generate).toHaveBeenCalledOnce();
    expect(root.textContent).not.toContain(SECRET);
    expect(root.innerHTML).not.toContain(SECRET);
    expect(root.querySelector('.generated code')?.textContent).toMatch(/^•+$/);
    expect(root.querySelector('.message')?.textContent).toBe('已生成并填入当前输入框');
    await click('复制');
    expect(actions.copyText).toHaveBeenCalledWith(SECRET);
  });
});
