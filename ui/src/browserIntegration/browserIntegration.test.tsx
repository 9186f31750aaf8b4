import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge, subscribe } from '../bridge/bridge';
import type { Invoke } from '../bridge/commands';
import { createMemoryTransport, type CommandHandler } from '../bridge/memory';
import { failureDetail } from '../messages/errorText';
import { BrowserCaptureDialog } from './BrowserCaptureDialog';
import { BrowserIntegrationPanel } from './BrowserIntegrationPanel';
import type { BrowserIntegrationDeps } from './flows';
import { CAPTURE_PROPOSED_EVENT } from './model';

const CHROME_ID = 'kbfknibhbpbibhgidichaojddakgdakm';
const EDGE_ID = 'abcdefghijklmnopabcdefghijklmnop';

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

const proposal = (captureId: string, extra: Record<string, string> = {}) => ({
  captureId,
  operation: 'propose_save',
  site: 'www.example.com',
  title: `Example ${captureId}`,
  usernameHint: 'a***e',
  expiresAt: 1_900_000_000,
  ...extra,
});

const event = (i: number) => ({
  occurredAt: '2026-03-04T05:06:07Z',
  browser: 'Chrome',
  operation: `op${i}`,
  success: i % 2 === 0,
  reason: i % 2 === 0 ? '' : 'extension_not_allowed',
  extensionId: CHROME_ID,
  originDigest: '',
});

/**
 * The bridge of the integration commands over an in-memory state: pending proposals stay listed
 * until decided; a decided one answers a second decision as the back end does (without a failure).
 */
function fakeBackend(handlers: Record<string, CommandHandler> = {}) {
  const state = {
    chromeRegistered: false,
    edgeRegistered: false,
    chromeExtensionId: CHROME_ID,
    edgeExtensionId: '',
    preferences: { allow_save_new_login: true, allow_password_update: true, default_match_mode: 'exact_host', clipboard_clear_seconds: 30 },
    events: [] as unknown[],
    pending: [] as Array<ReturnType<typeof proposal>>,
    decided: [] as Array<{ captureId: string; approve: boolean }>,
    extensionFolder: { path: '/usr/share/tessaryn/browser-extension', exists: true },
  };
  const registration = () => ({
    chromeRegistered: state.chromeRegistered,
    edgeRegistered: state.edgeRegistered,
    pathValid: state.chromeRegistered || state.edgeRegistered,
    hostVersion: '0.1.85',
    protocolVersion: 1,
    hostPath: state.chromeRegistered ? '/home/me/.local/share/TessarynData/tessaryn-browser-host' : '',
    chromeExtensionId: state.chromeExtensionId,
    edgeExtensionId: state.edgeExtensionId,
    manifestPath: '',
    preferences: state.preferences,
  });
  const transport = createMemoryTransport({
    browser_integration_status: () => ({
      registration: registration(),
      events: state.events,
      lastConnectedAt: null,
      extensionFolder: state.extensionFolder,
    }),
    list_browser_capture_proposals: () => state.pending,
    register_browser_integration: ({ chromeExtensionId, edgeExtensionId }) => {
      state.chromeRegistered = chromeExtensionId !== '';
      state.edgeRegistered = edgeExtensionId !== '';
      state.chromeExtensionId = String(chromeExtensionId);
      state.edgeExtensionId = String(edgeExtensionId);
      return registration();
    },
    remove_browser_integration: () => {
      state.chromeRegistered = state.edgeRegistered = false;
      return registration();
    },
    save_browser_integration_preferences: ({ preferences }) => {
      state.preferences = preferences as typeof state.preferences;
      return registration();
    },
    decide_browser_capture: ({ captureId, approve }) => {
      state.decided.push({ captureId: String(captureId), approve: approve === true });
      state.pending = state.pending.filter((p) => p.captureId !== captureId);
      return null;
    },
    ...handlers,
  });
  const bridge = createBridge(transport);
  const deps: BrowserIntegrationDeps = {
    invoke: bridge.invokeCommand as Invoke,
    subscribeEvent: (name, handler) => subscribe(bridge, name, handler),
  };
  const count = (cmd: string) => transport.calls.filter((c) => c.cmd === cmd).length;
  const args = (cmd: string) => transport.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const propose = (...items: Array<ReturnType<typeof proposal>>) => {
    state.pending.push(...items);
    transport.emit(CAPTURE_PROPOSED_EVENT, { captureId: items[0]?.captureId });
  };
  return { state, transport, deps, count, args, propose };
}

type Backend = ReturnType<typeof fakeBackend>;

/** Lets every answer on its way arrive, with the clock moved by `ms`. */
const advance = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    for (let i = 0; i < 5; i += 1) await vi.advanceTimersByTimeAsync(0);
  });

async function renderPanel(backend: Backend) {
  const view = render(<BrowserIntegrationPanel {...backend.deps} />);
  await advance();
  return view;
}

async function renderDialog(backend: Backend) {
  const view = render(<BrowserCaptureDialog {...backend.deps} />);
  await advance();
  return view;
}

const dialog = () => screen.queryByRole('dialog', { name: '确认网页登录资料' });
const proposalsCard = () => screen.getByRole('region', { name: '网页保存与更新确认' });
const panelMessage = () => document.querySelector('.browser-message')?.textContent ?? '';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('failure texts', () => {
  it.each([
    ['register_browser_integration: Chrome 扩展 ID 必须是 32 位 a-p 字符', 'Chrome 扩展 ID 必须是 32 位 a-p 字符'],
    ['a: b: c', 'b: c'],
    ['x:\t  capture_expired', 'capture_expired'],
    ['capture_expired', 'capture_expired'],
    ['扩展下载服务器返回错误：500', '扩展下载服务器返回错误：500'],
    [new Error('download: 下载浏览器扩展包失败，请检查网络'), '下载浏览器扩展包失败，请检查网络'],
    [{ not: 'text' }, ''],
  ])('%s reads as %s', (error, shown) => {
    expect(failureDetail(error)).toBe(shown);
  });

  it.each([
    ['the panel', 'register_browser_integration'],
    ['the dialog', 'decide_browser_capture'],
  ])('%s shows the failure of %s without its prefix', async (where, cmd) => {
    const backend = fakeBackend({
      [cmd]: () => {
        throw `${cmd}: Chrome 扩展 ID 必须是 32 位 a-p 字符`;
      },
    });
    backend.state.pending = [proposal('c1')];
    if (where === 'the panel') {
      await renderPanel(backend);
      fireEvent.click(screen.getByRole('button', { name: '注册或重新注册连接' }));
    } else {
      await renderDialog(backend);
      fireEvent.click(within(dialog()!).getByRole('button', { name: '确认保存' }));
    }
    await advance();
    expect(screen.getByRole('status')).toHaveTextContent(/^Chrome 扩展 ID 必须是 32 位 a-p 字符$/);
  });
});

describe('refreshing', () => {
  it.each([
    ['panel', 5_000, 'browser_integration_status'],
    ['dialog', 3_000, 'list_browser_capture_proposals'],
  ])('the %s refreshes on mount, every %i ms and on the event, and stops when unmounted', async (which, interval, cmd) => {
    const backend = fakeBackend();
    const view = which === 'panel' ? await renderPanel(backend) : await renderDialog(backend);
    expect(backend.count(cmd)).toBe(1);
    await advance(interval - 1);
    expect(backend.count(cmd)).toBe(1);
    await advance(1);
    expect(backend.count(cmd)).toBe(2);
    await advance(interval * 2);
    expect(backend.count(cmd)).toBe(4);
    backend.propose(proposal('c1'));
    await advance();
    expect(backend.count(cmd)).toBe(5);

    view.unmount();
    backend.propose(proposal('c2'));
    await advance(interval * 3);
    expect(backend.count(cmd)).toBe(5);
  });

  it('the panel reads the status and the proposals together', async () => {
    const backend = fakeBackend();
    backend.state.pending = [proposal('c1')];
    await renderPanel(backend);
    expect(backend.count('list_browser_capture_proposals')).toBe(1);
    expect(within(proposalsCard()).getByText('www.example.com · Example c1 · 账号 a***e')).toBeInTheDocument();
  });

  it('only the first status read of the panel reports a failure; failed polls stay silent', async () => {
    let fail = true;
    const backend = fakeBackend({
      browser_integration_status: () => {
        if (fail) throw 'bridge_unavailable';
        return { registration: {}, events: [], lastConnectedAt: null };
      },
    });
    await renderPanel(backend);
    expect(panelMessage()).toBe('暂时无法读取浏览器集成状态');

    const quiet = fakeBackend({
      browser_integration_status: () => {
        if (fail) throw 'bridge_unavailable';
        return { registration: {}, events: [], lastConnectedAt: null };
      },
    });
    fail = false;
    const view = render(<BrowserIntegrationPanel {...quiet.deps} />);
    await advance();
    fail = true;
    await advance(10_000);
    expect(within(view.container).queryByRole('status')).toBeNull();
  });

  it('an id typed before the first status answer stays; the registration fills the empty input', async () => {
    const answer = deferred<unknown>();
    const backend = fakeBackend({ browser_integration_status: () => answer.promise });
    backend.state.edgeExtensionId = EDGE_ID;
    render(<BrowserIntegrationPanel {...backend.deps} />);
    fireEvent.change(screen.getByLabelText('Chrome 扩展 ID（官方版已预填）'), { target: { value: 'typedbeforeanswer' } });
    answer.resolve({
      registration: { chromeExtensionId: CHROME_ID, edgeExtensionId: EDGE_ID },
      events: [],
      lastConnectedAt: null,
    });
    await advance();
    expect(screen.getByLabelText('Chrome 扩展 ID（官方版已预填）')).toHaveValue('typedbeforeanswer');
    expect(screen.getByLabelText('Edge 扩展 ID')).toHaveValue(EDGE_ID);
  });

  it('an answer read before a decision does not bring the decided proposal back', async () => {
    const poll = deferred<unknown>();
    const after = deferred<unknown>();
    let calls = 0;
    const backend = fakeBackend({
      // The poll at 3 s reads the list as it was and answers after the decision, before the
      // decision's own refresh.
      list_browser_capture_proposals: () => [backend.state.pending, poll.promise, after.promise][calls++],
    });
    backend.state.pending = [proposal('c1'), proposal('c2')];
    await renderDialog(backend);
    await advance(3_000);
    fireEvent.click(within(dialog()!).getByRole('button', { name: '确认保存' }));
    await advance();
    expect(within(dialog()!).getByText('Example c2')).toBeInTheDocument();
    poll.resolve([proposal('c1'), proposal('c2')]);
    await advance();
    expect(within(dialog()!).getByText('Example c2')).toBeInTheDocument();
    expect(within(dialog()!).queryByText('另有 1 条建议等待确认。')).toBeNull();
    after.resolve([proposal('c2')]);
    await advance();
    expect(within(dialog()!).getByText('Example c2')).toBeInTheDocument();
  });

  it('a slower earlier status answer does not replace a later one', async () => {
    const first = deferred<unknown>();
    let calls = 0;
    const backend = fakeBackend({
      browser_integration_status: () =>
        calls++ === 0 ? first.promise : { registration: { chromeRegistered: true }, events: [], lastConnectedAt: null },
    });
    render(<BrowserIntegrationPanel {...backend.deps} />);
    await advance(5_000);
    expect(screen.getAllByText('已注册')).toHaveLength(1);
    first.resolve({ registration: {}, events: [], lastConnectedAt: null });
    await advance();
    expect(screen.getAllByText('已注册')).toHaveLength(1);
  });
});

describe('the panel', () => {
  it('shows a fresh integration: not registered, no host, no permissions, no events', async () => {
    await renderPanel(fakeBackend());
    expect(screen.getAllByText('未注册')).toHaveLength(2);
    expect(screen.getByText('桥接程序缺失')).toBeInTheDocument();
    expect(screen.getByText('Host：未检测')).toBeInTheDocument();
    expect(screen.getByText(/协议 v1，最近连接：暂无$/)).toBeInTheDocument();
    expect(screen.queryByRole('region', { name: '浏览器操作权限' })).toBeNull();
    expect(screen.getByText('暂无扩展连接记录。')).toBeInTheDocument();
    expect(screen.getByText('暂无等待确认的网页登录资料。')).toBeInTheDocument();
    expect(screen.getByLabelText('Chrome 扩展 ID（官方版已预填）')).toHaveAttribute('maxLength', '32');
    expect(screen.getByLabelText('Edge 扩展 ID')).toHaveAttribute('maxLength', '32');
  });

  it('shows the steps that load the unpacked extension, with the folder the back end names', async () => {
    const backend = fakeBackend();
    await renderPanel(backend);
    const steps = within(screen.getByRole('region', { name: '在浏览器中加载扩展' }));
    expect(steps.getAllByRole('listitem').map((item) => item.textContent)).toEqual([
      '在 Chrome 或 Chromium 的地址栏打开 chrome://extensions（Edge 为 edge://extensions）',
      '打开“开发者模式”',
      '点击“加载已解压的扩展程序”',
      '选择文件夹 /usr/share/tessaryn/browser-extension',
      '回到这里点击“注册或重新注册连接”',
    ]);
    expect(steps.queryByText(/还不存在/)).toBeNull();
    // The download stays beside the steps.
    expect(screen.getByRole('button', { name: '下载扩展包' })).toBeInTheDocument();
  });

  it('says how to build the folder of a checkout that has none yet', async () => {
    const backend = fakeBackend();
    backend.state.extensionFolder = { path: '/src/tessaryn/extension/dist', exists: false };
    await renderPanel(backend);
    const steps = within(screen.getByRole('region', { name: '在浏览器中加载扩展' }));
    expect(steps.getByText('/src/tessaryn/extension/dist')).toBeInTheDocument();
    expect(steps.getByText('这个文件夹还不存在：请先在源码的 extension 文件夹中运行 npm run build。')).toBeInTheDocument();
  });

  it.each([
    ['both inputs blank', '  ', ' ', null],
    ['only an Edge id', ' ', ` ${EDGE_ID} `, { chromeExtensionId: '', edgeExtensionId: EDGE_ID }],
    ['both ids', ` ${CHROME_ID}`, EDGE_ID, { chromeExtensionId: CHROME_ID, edgeExtensionId: EDGE_ID }],
  ])('registers with %s', async (_name, chrome, edge, sent) => {
    const backend = fakeBackend();
    await renderPanel(backend);
    fireEvent.change(screen.getByLabelText('Chrome 扩展 ID（官方版已预填）'), { target: { value: chrome } });
    fireEvent.change(screen.getByLabelText('Edge 扩展 ID'), { target: { value: edge } });
    fireEvent.click(screen.getByRole('button', { name: '注册或重新注册连接' }));
    await advance();
    if (sent === null) {
      expect(backend.count('register_browser_integration')).toBe(0);
      expect(panelMessage()).toBe('请先安装 Chrome 或 Edge 扩展，再把扩展详情页中的 32 位 ID 填到上方对应输入框。');
      return;
    }
    expect(backend.args('register_browser_integration')).toEqual([sent]);
    expect(panelMessage()).toBe('浏览器集成已注册，请重新打开扩展');
    expect(screen.getByRole('region', { name: '浏览器操作权限' })).toBeInTheDocument();
    expect(screen.getByText('v0.1.85')).toBeInTheDocument();
  });

  it('holds every button while an operation runs and names the download button "处理中..."', async () => {
    const answer = deferred<unknown>();
    const backend = fakeBackend({ remove_browser_integration: () => answer.promise });
    backend.state.chromeRegistered = true;
    backend.state.pending = [proposal('c1')];
    await renderPanel(backend);
    fireEvent.click(screen.getByRole('button', { name: '移除集成' }));
    await advance();
    expect(panelMessage()).toBe('正在移除浏览器集成...');
    for (const name of ['处理中...', '注册或重新注册连接', '移除集成', '确认', '拒绝']) {
      expect(screen.getByRole('button', { name })).toBeDisabled();
    }
    for (const control of within(screen.getByRole('region', { name: '浏览器操作权限' })).getAllByRole('checkbox')) {
      expect(control).toBeDisabled();
    }
    backend.state.chromeRegistered = false;
    answer.resolve({});
    await advance();
    expect(panelMessage()).toBe('浏览器集成已移除');
    expect(screen.getAllByText('未注册')).toHaveLength(2);
    expect(screen.getByRole('button', { name: '下载扩展包' })).toBeEnabled();
  });

  it.each([
    ['允许提示保存新登录', 'checkbox', false, { allow_save_new_login: false }],
    ['允许提示更新已有密码', 'checkbox', false, { allow_password_update: false }],
    ['新记录默认匹配方式', 'base_domain', null, { default_match_mode: 'base_domain' }],
    ['浏览器复制后清理剪贴板', '10', null, { clipboard_clear_seconds: 10 }],
  ])('"%s" sends the whole preferences with that one member changed', async (label, value, _unused, change) => {
    const backend = fakeBackend();
    backend.state.chromeRegistered = true;
    await renderPanel(backend);
    const control = screen.getByLabelText(label);
    if (value === 'checkbox') fireEvent.click(control);
    else fireEvent.change(control, { target: { value } });
    await advance();
    expect(backend.args('save_browser_integration_preferences')).toEqual([
      {
        preferences: {
          allow_save_new_login: true,
          allow_password_update: true,
          default_match_mode: 'exact_host',
          clipboard_clear_seconds: 30,
          ...change,
        },
      },
    ]);
    expect(panelMessage()).toBe('浏览器权限设置已保存');
  });

  it('shows the newest 8 of 20 events, each with its outcome and local time', async () => {
    const backend = fakeBackend();
    backend.state.events = Array.from({ length: 20 }, (_, i) => event(i));
    await renderPanel(backend);
    const card = within(screen.getByRole('region', { name: '最近安全事件' }));
    expect(card.getAllByRole('listitem')).toHaveLength(8);
    expect(card.getByText('Chrome · op0')).toBeInTheDocument();
    expect(card.getByText('Chrome · op7')).toBeInTheDocument();
    expect(card.queryByText('Chrome · op8')).toBeNull();
    expect(card.getAllByText('通过')).toHaveLength(4);
    expect(card.getAllByText('拒绝：extension_not_allowed')).toHaveLength(4);
    expect(card.queryByText('2026-03-04T05:06:07Z')).toBeNull();
  });

  it.each([
    ['a chosen path', '/tmp/chosen.zip', '扩展包已保存：/tmp/answered.zip。请解压后按上方步骤加载扩展。', 1],
    ['a cancelled dialog', null, '已取消下载浏览器扩展包', 0],
  ])('downloads the extension package to %s', async (_name, chosen, shown, downloads) => {
    const backend = fakeBackend({
      'shell:save_dialog': () => chosen,
      download_browser_extension: () => ({ path: '/tmp/answered.zip' }),
    });
    await renderPanel(backend);
    fireEvent.click(screen.getByRole('button', { name: '下载扩展包' }));
    await advance();
    expect(backend.args('shell:save_dialog')).toEqual([
      {
        title: '保存浏览器扩展包',
        defaultPath: 'Tessaryn-browser-extension.zip',
        filters: [{ name: 'Tessaryn 浏览器扩展包', extensions: ['zip'] }],
      },
    ]);
    expect(backend.args('download_browser_extension')).toEqual(downloads ? [{ targetPath: chosen }] : []);
    expect(panelMessage()).toBe(shown);
  });

  it.each([
    ['确认', true, '登录资料已通过现有加密保存流程写入'],
    ['拒绝', false, '已拒绝本次网页保存建议'],
  ])('"%s" decides a proposal and lists the rest', async (button, approve, shown) => {
    const backend = fakeBackend();
    backend.state.pending = [proposal('c1', { operation: 'propose_update' }), proposal('c2')];
    await renderPanel(backend);
    const rows = within(proposalsCard()).getAllByRole('listitem');
    expect(within(rows[0]).getByText('更新已有登录')).toBeInTheDocument();
    expect(within(rows[1]).getByText('保存新登录')).toBeInTheDocument();
    fireEvent.click(within(rows[0]).getByRole('button', { name: button }));
    await advance();
    expect(backend.state.decided).toEqual([{ captureId: 'c1', approve }]);
    expect(panelMessage()).toBe(shown);
    expect(within(proposalsCard()).getAllByRole('listitem')).toHaveLength(1);
  });
});

describe('the capture dialog', () => {
  it('renders nothing without proposals and appears on the event without waiting for the poll', async () => {
    const backend = fakeBackend();
    const view = await renderDialog(backend);
    expect(view.container).toBeEmptyDOMElement();
    backend.propose(proposal('c1'));
    await advance();
    const shown = within(dialog()!);
    expect(shown.getByText('保存新登录')).toBeInTheDocument();
    expect(shown.getByText('www.example.com')).toBeInTheDocument();
    expect(shown.getByText('Example c1')).toBeInTheDocument();
    expect(shown.getByText('a***e')).toBeInTheDocument();
    expect(shown.getByText('浏览器只提交了本次操作所需内容，确认后才会写入保险箱。')).toBeInTheDocument();
    // The user must decide: no other way out.
    expect(shown.getAllByRole('button').map((b) => b.textContent)).toEqual(['拒绝', '确认保存']);
    fireEvent.keyDown(dialog()!, { key: 'Escape' });
    fireEvent.keyDown(document, { key: 'Escape' });
    await advance();
    expect(dialog()).not.toBeNull();
  });

  it.each([
    ['确认保存', true, '网页登录资料已安全保存'],
    ['拒绝', false, '已拒绝本次网页登录建议'],
  ])('"%s" on the first of three shows the next at once', async (button, approve, shown) => {
    const refreshed = deferred<unknown>();
    let lists = 0;
    const backend = fakeBackend({
      // The refresh after the decision answers only at the end: the next one shows without it.
      list_browser_capture_proposals: () => (++lists === 1 ? backend.state.pending : refreshed.promise),
    });
    backend.state.pending = [proposal('c1'), proposal('c2'), proposal('c3')];
    await renderDialog(backend);
    expect(within(dialog()!).getByText('Example c1')).toBeInTheDocument();
    expect(within(dialog()!).getByText('另有 2 条建议等待确认。')).toBeInTheDocument();
    fireEvent.click(within(dialog()!).getByRole('button', { name: button }));
    await advance();
    expect(backend.state.decided).toEqual([{ captureId: 'c1', approve }]);
    expect(within(dialog()!).getByText('Example c2')).toBeInTheDocument();
    expect(within(dialog()!).getByText('另有 1 条建议等待确认。')).toBeInTheDocument();
    expect(within(dialog()!).getByRole('status')).toHaveTextContent(shown);
  });

  it('keeps the proposal being read when newer ones arrive ahead of it; the click decides that one', async () => {
    const backend = fakeBackend();
    backend.state.pending = [proposal('c1')];
    await renderDialog(backend);
    expect(within(dialog()!).getByText('Example c1')).toBeInTheDocument();
    // The back end lists the newest first.
    backend.state.pending = [proposal('c3'), proposal('c2'), ...backend.state.pending];
    backend.propose();
    await advance(5_000);
    expect(within(dialog()!).getByText('Example c1')).toBeInTheDocument();
    expect(within(dialog()!).getByText('另有 2 条建议等待确认。')).toBeInTheDocument();
    fireEvent.click(within(dialog()!).getByRole('button', { name: '确认保存' }));
    await advance();
    expect(backend.state.decided).toEqual([{ captureId: 'c1', approve: true }]);
    // Then the others, the list's first next.
    expect(within(dialog()!).getByText('Example c3')).toBeInTheDocument();
    backend.state.pending = [proposal('c4'), ...backend.state.pending];
    backend.propose();
    await advance();
    expect(within(dialog()!).getByText('Example c3')).toBeInTheDocument();
  });

  it.each([
    ['the dialog', '确认保存', true, 1],
    ['the dialog', '拒绝', false, 0],
    ['the panel', '确认', true, 1],
    ['the panel', '拒绝', false, 0],
  ])('in %s "%s" has the workspace read the vault again %s', async (where, button, approve, reloads) => {
    const backend = fakeBackend();
    backend.state.pending = [proposal('c1')];
    const afterRecordSaved = vi.fn(() => {
      // The record is saved by the time the workspace reads it again.
      expect(backend.state.decided).toEqual([{ captureId: 'c1', approve }]);
    });
    const deps = { ...backend.deps, afterRecordSaved };
    if (where === 'the dialog') render(<BrowserCaptureDialog {...deps} />);
    else render(<BrowserIntegrationPanel {...deps} />);
    await advance();
    const scope = where === 'the dialog' ? within(dialog()!) : within(proposalsCard());
    fireEvent.click(scope.getByRole('button', { name: button }));
    await advance();
    expect(afterRecordSaved).toHaveBeenCalledTimes(reloads);
  });

  it('a failing reload after an approval leaves the decision as done', async () => {
    const backend = fakeBackend();
    backend.state.pending = [proposal('c1'), proposal('c2')];
    const afterRecordSaved = vi.fn(() => Promise.reject(new Error('locked')));
    render(<BrowserCaptureDialog {...backend.deps} afterRecordSaved={afterRecordSaved} />);
    await advance();
    fireEvent.click(within(dialog()!).getByRole('button', { name: '确认保存' }));
    await advance();
    expect(afterRecordSaved).toHaveBeenCalledTimes(1);
    expect(within(dialog()!).getByText('Example c2')).toBeInTheDocument();
    expect(within(dialog()!).getByRole('status')).toHaveTextContent('网页登录资料已安全保存');
  });

  it('keeps a proposal whose decision failed, with the failure text, and buttons held meanwhile', async () => {
    const answer = deferred<unknown>();
    const backend = fakeBackend({ decide_browser_capture: () => answer.promise.then(() => Promise.reject('capture_expired')) });
    backend.state.pending = [proposal('c1')];
    await renderDialog(backend);
    fireEvent.click(within(dialog()!).getByRole('button', { name: '确认保存' }));
    await advance();
    expect(within(dialog()!).getByRole('status')).toHaveTextContent('正在安全保存...');
    expect(within(dialog()!).getByRole('button', { name: '拒绝' })).toBeDisabled();
    answer.resolve(null);
    await advance();
    expect(within(dialog()!).getByText('Example c1')).toBeInTheDocument();
    expect(within(dialog()!).getByRole('status')).toHaveTextContent(/^capture_expired$/);
    expect(within(dialog()!).getByRole('button', { name: '确认保存' })).toBeEnabled();
  });

  it('shows page texts as text in the dialog and the panel', async () => {
    const hostile = '<img src=x onerror="window.__x=1">';
    const backend = fakeBackend();
    backend.state.pending = [proposal('c1', { title: hostile, site: '<b>site</b>', usernameHint: '<i>u</i>' })];
    render(
      <>
        <BrowserIntegrationPanel {...backend.deps} />
        <BrowserCaptureDialog {...backend.deps} />
      </>,
    );
    await advance();
    expect(within(dialog()!).getByText(hostile)).toBeInTheDocument();
    expect(within(proposalsCard()).getByText(`<b>site</b> · ${hostile} · 账号 <i>u</i>`)).toBeInTheDocument();
    expect(document.querySelector('img, b, i')).toBeNull();
  });
});

describe('the panel and the dialog together', () => {
  it.each([
    ['the dialog', 'the panel', 5_000],
    ['the panel', 'the dialog', 3_000],
  ])('%s decides first; %s drops the proposal at its next refresh', async (first, other, interval) => {
    const backend = fakeBackend();
    backend.state.pending = [proposal('c1')];
    render(
      <>
        <BrowserIntegrationPanel {...backend.deps} />
        <BrowserCaptureDialog {...backend.deps} />
      </>,
    );
    await advance();
    const panelRow = () => within(proposalsCard()).queryByText('www.example.com · Example c1 · 账号 a***e');
    expect(panelRow()).not.toBeNull();
    expect(dialog()).not.toBeNull();

    if (first === 'the dialog') fireEvent.click(within(dialog()!).getByRole('button', { name: '确认保存' }));
    else fireEvent.click(within(proposalsCard()).getByRole('button', { name: '确认' }));
    await advance();
    expect(backend.state.decided).toEqual([{ captureId: 'c1', approve: true }]);
    const stillShown = other === 'the panel' ? panelRow : dialog;
    expect(first === 'the dialog' ? dialog() : panelRow()).toBeNull();
    expect(stillShown()).not.toBeNull();
    await advance(interval);
    expect(stillShown()).toBeNull();
  });

  it('a proposal raised while both are open shows in both at once', async () => {
    const backend = fakeBackend();
    render(
      <>
        <BrowserIntegrationPanel {...backend.deps} />
        <BrowserCaptureDialog {...backend.deps} />
      </>,
    );
    await advance();
    backend.propose(proposal('c9'));
    await advance();
    expect(within(proposalsCard()).getByText('www.example.com · Example c9 · 账号 a***e')).toBeInTheDocument();
    expect(within(dialog()!).getByText('Example c9')).toBeInTheDocument();
  });
});
