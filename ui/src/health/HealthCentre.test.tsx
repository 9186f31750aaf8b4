import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Features } from '../features';
import { rawView, setupRoot } from '../records/testFixture';
import type { Root } from '../state/root';
import { useStore } from '../state/useStore';
import { WorkspaceContent } from '../workspace/WorkspaceContent';

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const issue = (id: string, issueType: string, severity: string, extra: Record<string, unknown> = {}) => ({
  id,
  issueType,
  issueVersion: 1,
  severity,
  recordId: 'r1',
  fieldKey: 'password',
  recordTitle: 'Mail',
  username: 'alice',
  siteOrCategory: 'mail.example',
  categoryId: 'c-web',
  projectId: '',
  templateId: 't-login',
  reasons: ['同一密码用于 2 个账号或字段'],
  suggestion: '为每个账号生成不同密码',
  ignored: false,
  ignoredUntil: '',
  exposure: null,
  ...extra,
});

const report = (breached = 0) => ({
  scannedAt: '2025-01-01T00:00:00Z',
  issues: [
    issue('reuse', 'reused_password', 'high'),
    issue('http', 'http_url', 'medium', { fieldKey: 'url', reasons: ['登录地址使用未加密 HTTP'], suggestion: '确认网站是否支持 HTTPS' }),
    issue('gone', 'weak_password', 'low', { recordId: 'r-gone', recordTitle: 'Old', username: 'ab' }),
    issue('pin', 'stale_password', 'low', { fieldKey: 'pin', recordTitle: 'Pin' }),
    issue('later', 'weak_password', 'low', { recordTitle: 'Later', ignored: true, ignoredUntil: '2999-06-30T16:30:00.000Z' }),
  ],
  summary: {
    score: 72,
    scoreLabel: '一般',
    scoringVersion: 'tessaryn-health-v1',
    analyzedRecords: 12,
    analyzedPasswordFields: 9,
    breachScanComplete: breached > 0,
    passwordBreachedFields: breached,
    passwordNotFoundFields: 0,
    passwordUnknownFields: 0,
    counts: { high: 1, medium: 1, low: 2, reused_password: 1, http_url: 1, weak_password: 1, stale_password: 1 },
    topRecommendations: ['为每个账号生成不同密码'],
  },
});

type Call = { args: Record<string, unknown>; answer: Deferred<unknown> };

let dispose = () => {};
afterEach(() => dispose());

function Harness({ root, features }: { root: Root; features: Features }) {
  const records = useStore(root.store, (state) => state.vaultView.records);
  return (
    <WorkspaceContent root={root} features={features} list={{ pageRecords: records, listRecords: records, listTitle: '全部记录', page: 1, totalPages: 1 }} />
  );
}

/**
 * The health view over the in-memory back end. Every breach page and, when `holdScans` is set,
 * every local scan waits until the test answers it.
 */
function mount({ holdScans = false, holdCancels = false, stale = 365 } = {}) {
  const pages: Call[] = [];
  const scans: Call[] = [];
  const cancels: Call[] = [];
  let breached = 0;
  let staleDays = stale;
  const vault = () => ({ ...rawView(), password_health: { stale_password_days: staleDays, last_local_scan_at: '', last_breach_scan_at: '' } });
  const env = setupRoot({
    get_vault_data: vault,
    run_local_password_health_scan: (args) => {
      if (!holdScans) return report(breached);
      const answer = deferred<unknown>();
      scans.push({ args, answer });
      return answer.promise;
    },
    run_password_breach_scan: (args) => {
      const answer = deferred<unknown>();
      pages.push({ args, answer });
      return answer.promise;
    },
    cancel_password_health_scan: (args) => {
      if (!holdCancels) return null;
      const answer = deferred<unknown>();
      cancels.push({ args, answer });
      return answer.promise;
    },
    ignore_password_health_issue: () => null,
    restore_password_health_issue: () => null,
    save_password_health_settings: ({ stalePasswordDays }) => {
      staleDays = stalePasswordDays as number;
      return null;
    },
  });
  env.root.store.set({ vaultView: { ...env.root.store.get().vaultView, password_health: vault().password_health }, currentView: 'password_health' });
  dispose = env.features.dispose;
  const view = render(<Harness root={env.root} features={env.features} />);
  const click = (name: string) => act(async () => fireEvent.click(screen.getByRole('button', { name })));
  const requests = () => pages.map((p) => p.args.request as Record<string, unknown>);
  /** Answers the newest page and lets the loop run on. */
  const answerPage = (value: unknown) =>
    act(async () => {
      pages[pages.length - 1].answer.resolve(value);
    });
  return {
    ...env,
    view,
    pages,
    scans,
    cancels,
    click,
    requests,
    answerPage,
    setBreached: (n: number) => (breached = n),
    count: (cmd: string) => env.calls(cmd).length,
  };
}

/** Lets the page settle after the mount's local scan. */
const settled = () => act(async () => {});

describe('health centre: opening and the report', () => {
  it('runs the local scan on opening and shows the score, tiles, scope and masked issues', async () => {
    const app = mount();
    await settled();
    expect(app.count('run_local_password_health_scan')).toBe(1);
    const score = screen.getByRole('button', { name: /总体评分/ });
    expect(score).toHaveTextContent('72');
    expect(score).toHaveTextContent('一般');
    expect(screen.getByTitle('只显示高风险问题')).toHaveTextContent('1');
    expect(screen.getByTitle('只显示HTTP / URL 风险问题')).toHaveTextContent('1');
    expect(screen.getByText('12 条记录 · 9 个密码字段')).toBeInTheDocument();
    expect(screen.getByText('尚未检查，当前状态未知。')).toBeInTheDocument();
    expect(screen.getAllByText('尚未执行')).toHaveLength(2);
    const cards = screen.getAllByRole('article');
    expect(cards.map((c) => within(c).getByRole('heading').textContent)).toEqual(['Mail', 'Mail', 'Old', 'Pin']);
    expect(within(cards[0]).getByText('a***e · mail.example')).toBeInTheDocument();
    expect(within(cards[1]).getByText('网址 · mail.example')).toBeInTheDocument();
    expect(within(cards[2]).getByText('** · mail.example')).toBeInTheDocument();
    // Only password issues offer a replacement and a check of the record.
    expect(within(cards[1]).queryByRole('button', { name: '生成替换密码' })).toBeNull();
    expect(within(cards[0]).getByRole('button', { name: '检查此记录' })).toBeEnabled();
  });

  it('a tile filters the list and toggles back; the ignored issue shows under its status with its date', async () => {
    mount();
    await settled();
    const tile = screen.getByTitle('只显示HTTP / URL 风险问题');
    await act(async () => fireEvent.click(tile));
    expect(tile).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getAllByRole('article')).toHaveLength(1);
    await act(async () => fireEvent.click(tile));
    expect(tile).toHaveAttribute('aria-pressed', 'false');
    expect(screen.getAllByRole('article')).toHaveLength(4);

    fireEvent.change(screen.getByLabelText('处理状态'), { target: { value: 'ignored' } });
    const [card] = screen.getAllByRole('article');
    // 16:30 UTC on the 30th is the 1st in Shanghai, where the tests run.
    expect(card).toHaveTextContent('已忽略 至 2999-07-01');
    expect(within(card).getByRole('button', { name: '恢复提醒' })).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText('搜索记录标题或用户名'), { target: { value: 'nobody' } });
    expect(screen.getByText('当前筛选下没有问题')).toBeInTheDocument();
  });

  it('a failure goes to the page’s error line, not the status line, and the report stays', async () => {
    const app = mount();
    await settled();
    await app.click('检查密码泄露');
    await act(async () => app.pages[0].answer.reject('network_unavailable'));
    expect(screen.getByRole('alert')).toHaveTextContent('泄露检查暂时不可用，请稍后重试');
    expect(app.state().status).toBe('');
    expect(screen.getByText('12 条记录 · 9 个密码字段')).toBeInTheDocument();
    expect(app.count('run_password_breach_scan')).toBe(1);
    expect(screen.getByRole('button', { name: '检查密码泄露' })).toBeEnabled();
  });
});

describe('health centre: the breach check loop', () => {
  it.each([
    // A shrinking scope answers the start again while fields remain; "all" answers the end of the page.
    ['unchecked', [0, null], [0, 0]],
    ['all', [100, 200, null], [0, 100, 200]],
  ] as Array<[string, Array<number | null>, number[]]>)('scope %s pages until nextOffset is null, then rescans', async (scope, answers, offsets) => {
    const app = mount();
    await settled();
    fireEvent.change(screen.getByLabelText('密码泄露检查范围'), { target: { value: scope } });
    await app.click('开始检查');
    expect(screen.getByText('正在检查密码泄露 0/-')).toBeInTheDocument();
    for (const [i, next] of answers.entries()) {
      expect(app.requests()).toHaveLength(i + 1);
      await act(async () => app.backend.emit('tessaryn://password-health-progress', { kind: 'breach', completed: i + 1, total: 100 }));
      expect(screen.getByText(`正在检查密码泄露 ${i + 1}/100`)).toBeInTheDocument();
      expect(screen.getAllByRole('button', { name: '生成替换密码' })[0]).toBeDisabled();
      if (next === null) app.setBreached(3);
      await app.answerPage({ processedFields: 100, nextOffset: next });
    }
    expect(app.requests()).toEqual(offsets.map((offset) => ({ offset, limit: 100, scope, recordId: '', staleDays: 30 })));
    expect(app.count('run_local_password_health_scan')).toBe(2);
    expect(screen.getByText('命中 3')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: '取消' })).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('“检查此记录” checks only that record', async () => {
    const app = mount();
    await settled();
    await act(async () => fireEvent.click(within(screen.getAllByRole('article')[0]).getByRole('button', { name: '检查此记录' })));
    await app.answerPage({ nextOffset: null });
    expect(app.requests()).toEqual([{ offset: 0, limit: 100, scope: 'selected', recordId: 'r1', staleDays: 30 }]);
  });

  it('a cancel while a page is pending shows the cancel at once; the page then succeeding sends nothing more', async () => {
    const app = mount();
    await settled();
    await app.click('开始检查');
    await app.click('取消');
    expect(app.count('cancel_password_health_scan')).toBe(1);
    expect(screen.getByRole('alert')).toHaveTextContent('扫描已取消');
    expect(screen.getByRole('button', { name: '开始检查' })).toBeEnabled();
    expect(screen.queryByRole('button', { name: '取消' })).toBeNull();
    await app.answerPage({ nextOffset: 100 });
    // A progress event of the page that ran on changes nothing either.
    await act(async () => app.backend.emit('tessaryn://password-health-progress', { kind: 'breach', completed: 5, total: 100 }));
    expect(app.count('run_password_breach_scan')).toBe(1);
    expect(app.count('run_local_password_health_scan')).toBe(1);
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByRole('alert')).toHaveTextContent('扫描已取消');
  });

  it('a check started right after a cancel sends its first page only once the cancelled call returned', async () => {
    const app = mount();
    await settled();
    await app.click('开始检查');
    await app.click('取消');
    await app.click('开始检查');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('正在检查密码泄露 0/-')).toBeInTheDocument();
    expect(app.count('run_password_breach_scan')).toBe(1);
    await act(async () => app.pages[0].answer.reject('breach_scan_cancelled'));
    expect(app.count('run_password_breach_scan')).toBe(2);
    // The cancelled call's failure belongs to the old check and is not shown.
    expect(screen.queryByRole('alert')).toBeNull();
    expect(app.requests()[1]).toMatchObject({ offset: 0 });
    await app.answerPage({ nextOffset: null });
    expect(app.count('run_local_password_health_scan')).toBe(2);
    expect(screen.queryByRole('button', { name: '取消' })).toBeNull();
  });

  it('leaving the view cancels: the cancel is sent, no further page, and late answers change nothing', async () => {
    const app = mount({ holdScans: true });
    await settled();
    await act(async () => app.scans[0].answer.resolve(report()));
    await app.click('开始检查');
    const reloads = app.count('get_vault_data');
    await act(async () => app.root.store.set({ currentView: 'drafts' }));
    expect(app.count('cancel_password_health_scan')).toBe(1);
    await app.answerPage({ nextOffset: 100 });
    expect(app.count('run_password_breach_scan')).toBe(1);
    expect(app.count('run_local_password_health_scan')).toBe(1);
    expect(app.count('get_vault_data')).toBe(reloads);
  });

  it.each([
    ['“本地检查” after a cancel', async (app: ReturnType<typeof mount>) => {
      await app.click('开始检查');
      await app.click('取消');
      await app.click('本地检查');
    }],
    ['opening the view again after leaving it', async (app: ReturnType<typeof mount>) => {
      await act(async () => app.root.store.set({ currentView: 'drafts' }));
      await act(async () => app.root.store.set({ currentView: 'password_health' }));
    }],
  ])('%s: the scan is sent only once the back end answered the cancel', async (_what, step) => {
    const app = mount({ holdCancels: true });
    await settled();
    await step(app);
    expect(app.count('cancel_password_health_scan')).toBe(1);
    expect(app.count('run_local_password_health_scan')).toBe(1);
    expect(screen.getByText('正在本地分析...')).toBeInTheDocument();
    await act(async () => app.cancels[0].answer.resolve(null));
    expect(app.count('run_local_password_health_scan')).toBe(2);
    expect(screen.queryByText('正在本地分析...')).toBeNull();
  });

  it('a local scan answering after the view was left reloads nothing', async () => {
    const app = mount({ holdScans: true });
    await settled();
    expect(app.scans).toHaveLength(1);
    await act(async () => app.root.store.set({ currentView: 'drafts' }));
    expect(app.count('cancel_password_health_scan')).toBe(1);
    await act(async () => app.scans[0].answer.resolve(report()));
    expect(app.count('get_vault_data')).toBe(0);
  });
});

describe('health centre: issue actions', () => {
  it('“7 天后” sends an end seven days ahead and rescans; “恢复提醒” restores the same issue', async () => {
    const app = mount();
    await settled();
    const before = Date.now();
    await act(async () => fireEvent.click(within(screen.getAllByRole('article')[0]).getByRole('button', { name: '7 天后' })));
    const after = Date.now();
    const [sent] = app.calls('ignore_password_health_issue');
    expect(sent).toMatchObject({ recordId: 'r1', fieldKey: 'password', issueType: 'reused_password', reason: '' });
    const until = Date.parse(sent.ignoredUntil as string);
    expect(sent.ignoredUntil).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(until - before).toBeGreaterThanOrEqual(604_800_000);
    expect(until - after).toBeLessThanOrEqual(604_800_000);
    expect(app.count('run_local_password_health_scan')).toBe(2);

    await act(async () => fireEvent.click(within(screen.getAllByRole('article')[0]).getByRole('button', { name: '忽略' })));
    expect(app.calls('ignore_password_health_issue')[1]).toMatchObject({ issueType: 'reused_password', ignoredUntil: '' });

    fireEvent.change(screen.getByLabelText('处理状态'), { target: { value: 'ignored' } });
    await app.click('恢复提醒');
    expect(app.calls('restore_password_health_issue')).toEqual([{ recordId: 'r1', fieldKey: 'password', issueType: 'weak_password' }]);
    expect(app.count('run_local_password_health_scan')).toBe(4);
  });

  it('“保存阈值” stores the chosen days, reloads and rescans; it is off while the choice is the stored one', async () => {
    const app = mount({ stale: 365 });
    await settled();
    const save = screen.getByRole('button', { name: '保存阈值' });
    expect(screen.getByLabelText('密码年龄提示阈值')).toHaveValue('365');
    expect(save).toBeDisabled();
    fireEvent.change(screen.getByLabelText('密码年龄提示阈值'), { target: { value: '180' } });
    expect(save).toBeEnabled();
    const reloads = app.count('get_vault_data');
    await app.click('保存阈值');
    expect(app.calls('save_password_health_settings')).toEqual([{ stalePasswordDays: 180 }]);
    expect(app.count('run_local_password_health_scan')).toBe(2);
    expect(app.count('get_vault_data')).toBe(reloads + 1);
    expect(save).toBeDisabled();
  });

  it('“查看记录” opens the record in the editor of the unfiltered records view and cancels the scan', async () => {
    const app = mount();
    await settled();
    app.root.store.set({ activeCategoryId: 'c-wallet', activeProjectId: 'p1' });
    await act(async () => fireEvent.click(within(screen.getAllByRole('article')[0]).getByRole('button', { name: '查看记录' })));
    expect(app.state()).toMatchObject({ currentView: 'records', activeCategoryId: 'all', activeProjectId: '', selectedId: 'r1' });
    expect(app.editor()).toMatchObject({ editorOpen: true, form: expect.objectContaining({ id: 'r1' }) });
    expect(app.calls('get_record_for_edit')).toEqual([{ recordId: 'r1' }]);
    expect(app.count('cancel_password_health_scan')).toBe(1);
    expect(app.state().generatorOpen).toBe(false);
  });

  it.each([
    ['the password field', 0, { generatorOpen: true, generatorTarget: { fieldKey: 'password' }, status: '' }],
    ['a field the template lost', 2, { generatorOpen: false, status: '对应密码字段已变化，请重新运行健康检查' }],
  ] as Array<[string, number, Record<string, unknown>]>)('“生成替换密码” for %s', async (_what, index, expected) => {
    const app = mount();
    await settled();
    // The stale issue of card 3 names the field "pin"; card 2 is another record's.
    const card = screen.getAllByRole('article')[index === 0 ? 0 : 3];
    await act(async () => fireEvent.click(within(card).getByRole('button', { name: '生成替换密码' })));
    expect(app.state()).toMatchObject({ currentView: 'records', ...expected });
    expect(app.editor().editorOpen).toBe(true);
  });

  it('an issue whose record is gone says so and stays on the health view', async () => {
    const app = mount();
    await settled();
    await act(async () => fireEvent.click(within(screen.getAllByRole('article')[2]).getByRole('button', { name: '生成替换密码' })));
    expect(app.state()).toMatchObject({ currentView: 'password_health', status: '该记录已不存在，请重新运行健康检查', generatorOpen: false });
    expect(app.count('get_record_for_edit')).toBe(0);
  });
});
