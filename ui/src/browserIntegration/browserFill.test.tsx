import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge, subscribe } from '../bridge/bridge';
import type { Invoke } from '../bridge/commands';
import { createMemoryTransport, type CommandHandler } from '../bridge/memory';
import { BrowserFillDialog } from './BrowserFillDialog';
import type { BrowserIntegrationDeps } from './flows';
import { FILL_CONFIRMATION_EVENT } from './model';

const question = (confirmationId: string, extra: Record<string, unknown> = {}) => ({
  confirmationId,
  action: 'fill',
  site: 'https://www.example.com',
  title: `Example ${confirmationId}`,
  username: 'alice',
  reasons: [] as string[],
  alwaysOffered: true,
  expiresAt: 1_900_000_000,
  ...extra,
});

/** The two fill commands over an in-memory list: an answered question leaves the list. */
function fakeBackend(handlers: Record<string, CommandHandler> = {}) {
  const state = { open: [] as Array<ReturnType<typeof question>>, decided: [] as Array<[string, string]> };
  const transport = createMemoryTransport({
    list_browser_fill_confirmations: () => state.open,
    decide_browser_fill: ({ confirmationId, decision }) => {
      state.decided.push([String(confirmationId), String(decision)]);
      state.open = state.open.filter((q) => q.confirmationId !== confirmationId);
      return null;
    },
    ...handlers,
  });
  const bridge = createBridge(transport);
  const deps: BrowserIntegrationDeps = {
    invoke: bridge.invokeCommand as Invoke,
    subscribeEvent: (name, handler) => subscribe(bridge, name, handler),
  };
  const ask = (...items: Array<ReturnType<typeof question>>) => {
    state.open.push(...items);
    transport.emit(FILL_CONFIRMATION_EVENT, { confirmationId: items[0]?.confirmationId });
  };
  const count = (cmd: string) => transport.calls.filter((c) => c.cmd === cmd).length;
  return { state, deps, ask, count };
}

const advance = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    for (let i = 0; i < 5; i += 1) await vi.advanceTimersByTimeAsync(0);
  });

const dialog = () => screen.queryByRole('dialog');
const buttons = () => within(dialog()!).getAllByRole('button').map((b) => b.textContent);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the fill confirmation', () => {
  it('appears on the event naming the record and the site, and offers the three answers', async () => {
    const backend = fakeBackend();
    const view = render(<BrowserFillDialog {...backend.deps} />);
    await advance();
    expect(view.container).toBeEmptyDOMElement();
    backend.ask(question('q1'));
    await advance();
    const shown = within(dialog()!);
    expect(shown.getByRole('heading')).toHaveTextContent('确认向网页提供密码');
    expect(shown.getByText('填写账号和密码')).toBeInTheDocument();
    expect(shown.getByText('https://www.example.com')).toBeInTheDocument();
    expect(shown.getByText('Example q1')).toBeInTheDocument();
    expect(shown.getByText('alice')).toBeInTheDocument();
    expect(shown.getByText('这是此记录第一次用于该网站。若不是您刚才在浏览器中的操作，请拒绝。')).toBeInTheDocument();
    expect(buttons()).toEqual(['拒绝', '允许一次', '始终允许此站点']);
    // Refusing is where the focus starts; Escape closes nothing.
    expect(shown.getByRole('button', { name: '拒绝' })).toHaveFocus();
    fireEvent.keyDown(dialog()!, { key: 'Escape' });
    await advance();
    expect(dialog()).not.toBeNull();
  });

  it.each([
    ['拒绝', 'deny'],
    ['允许一次', 'allow_once'],
    ['始终允许此站点', 'always_allow'],
  ])('"%s" answers %s for the question shown and shows the next', async (button, decision) => {
    const backend = fakeBackend();
    backend.state.open = [question('q1'), question('q2', { action: 'copy_password', title: 'Second' })];
    render(<BrowserFillDialog {...backend.deps} />);
    await advance();
    expect(within(dialog()!).getByText('另有 1 个请求等待确认。')).toBeInTheDocument();
    fireEvent.click(within(dialog()!).getByRole('button', { name: button }));
    await advance();
    expect(backend.state.decided).toEqual([['q1', decision]]);
    expect(within(dialog()!).getByText('Second')).toBeInTheDocument();
    expect(within(dialog()!).getByText('复制密码到剪贴板')).toBeInTheDocument();
    fireEvent.click(within(dialog()!).getByRole('button', { name: '拒绝' }));
    await advance();
    expect(dialog()).toBeNull();
  });

  it('names the risks of a risky page in words and offers no "always"', async () => {
    const backend = fakeBackend();
    backend.state.open = [
      question('q1', { site: 'http://192.168.1.5:8080', reasons: ['insecure_http', 'ip_address_login', 'non_default_port', 'something_new'], alwaysOffered: false }),
    ];
    render(<BrowserFillDialog {...backend.deps} />);
    await advance();
    const shown = within(dialog()!);
    expect(shown.getByRole('heading')).toHaveTextContent('确认向有风险的网页提供密码');
    expect(within(shown.getByRole('list', { name: '网页风险' })).getAllByRole('listitem').map((i) => i.textContent)).toEqual([
      '此网页未加密（http），填写的密码可能被他人看到',
      '网址是 IP 地址而不是域名',
      '网址使用了非标准端口',
      'something_new',
    ]);
    expect(buttons()).toEqual(['拒绝', '允许一次']);
  });

  it('keeps a question whose answer failed, with the failure text', async () => {
    const backend = fakeBackend({
      decide_browser_fill: () => {
        throw new Error('decide_browser_fill: 应用界面已锁定');
      },
    });
    backend.state.open = [question('q1')];
    render(<BrowserFillDialog {...backend.deps} />);
    await advance();
    fireEvent.click(within(dialog()!).getByRole('button', { name: '始终允许此站点' }));
    await advance();
    expect(within(dialog()!).getByRole('status')).toHaveTextContent('应用界面已锁定');
    expect(within(dialog()!).getByText('Example q1')).toBeInTheDocument();
  });

  it('polls while mounted and goes when the question expires on the back end', async () => {
    const backend = fakeBackend();
    backend.state.open = [question('q1')];
    const view = render(<BrowserFillDialog {...backend.deps} />);
    await advance();
    expect(dialog()).not.toBeNull();
    backend.state.open = [];
    await advance(3_000);
    expect(dialog()).toBeNull();
    const polls = backend.count('list_browser_fill_confirmations');
    view.unmount();
    await advance(9_000);
    expect(backend.count('list_browser_fill_confirmations')).toBe(polls);
  });
});
