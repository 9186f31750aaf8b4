import { act, fireEvent, render, screen } from '@testing-library/react';
import type { CommandHandler } from '../bridge/memory';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { createTestApp } from '../testApp';

function renderScreen(handlers: Record<string, CommandHandler> = {}) {
  const { root, features } = createTestApp({ unlock_delay_remaining: () => 0, ...handlers });
  render(<App root={root} features={features} />);
  /** Sets keys of the root and of the vault screen's own store alike. */
  const set = (patch: Record<string, unknown>) => {
    const own = Object.keys(features.access.store.get());
    const entries = Object.entries(patch);
    features.access.store.set(Object.fromEntries(entries.filter(([key]) => own.includes(key))));
    root.store.set(Object.fromEntries(entries.filter(([key]) => !own.includes(key))));
  };
  return { root, access: features.access, set };
}

const submit = () => document.querySelector('form.vault-form button[type="submit"]') as HTMLButtonElement;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the vault screen', () => {
  it('asks for a new master password twice, with its rule, strength and a show button as it is typed', () => {
    const { set } = renderScreen();
    act(() => set({ phase: 'create' }));
    const password = screen.getByLabelText('主密码', { exact: true }) as HTMLInputElement;
    const repeat = screen.getByLabelText('确认主密码') as HTMLInputElement;
    expect(screen.getByText(/^主密码要求：至少 12 个字符/)).toBeInTheDocument();
    expect(password.type).toBe('password');
    fireEvent.change(password, { target: { value: 'abc' } });
    expect(screen.getByText('强度：较弱')).toBeInTheDocument();
    expect(screen.getByText('主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。')).toBeInTheDocument();
    fireEvent.change(password, { target: { value: 'Tq7#mVx9!pLr2$wZ' } });
    expect(screen.getByText('强度：很强')).toBeInTheDocument();
    expect(screen.queryByText(/至少需要 12 个字符。/)).toBeNull();
    fireEvent.change(repeat, { target: { value: 'Tq7#mVx9!pLr2$w' } });
    expect(screen.getByText('两次输入的主密码不一致，请重新输入确认主密码。')).toBeInTheDocument();
    fireEvent.change(repeat, { target: { value: 'Tq7#mVx9!pLr2$wZ' } });
    expect(screen.queryByText('两次输入的主密码不一致，请重新输入确认主密码。')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '显示主密码' }));
    expect(password.type).toBe('text');
    expect(repeat.type).toBe('text');
    fireEvent.click(screen.getByRole('button', { name: '隐藏主密码' }));
    expect(password.type).toBe('password');
  });

  it('shows why the vault was locked on the unlock screen', () => {
    const { set } = renderScreen();
    act(() => set({ phase: 'unlock', status: '', lockReason: '已因 5 分钟无操作自动锁定' }));
    expect(screen.getByLabelText('锁定原因')).toHaveTextContent('已因 5 分钟无操作自动锁定');
  });

  it('says after creating that the new vault is unlocked next, for that file only', () => {
    const { set } = renderScreen();
    act(() => set({ phase: 'unlock', vaultPath: '/v/new.enc', createdVaultPath: '/v/new.enc' }));
    expect(screen.getByRole('note')).toHaveTextContent('下一步：输入刚才设置的主密码，点击“解锁”进入保险箱。');
    expect(screen.queryByLabelText('确认主密码')).toBeNull();
    act(() => set({ vaultPath: '/v/other.enc' }));
    expect(screen.queryByRole('note')).toBeNull();
  });

  it.each([
    ['unlock', true],
    ['create', false],
  ])('in %s mode the profile list shows: %s', (phase, shown) => {
    const { set } = renderScreen();
    act(() => set({ phase }));
    expect(screen.queryByRole('region', { name: '密码箱' }) !== null).toBe(shown);
    expect(screen.queryByRole('button', { name: '选择本地保险箱文件' }) !== null).toBe(phase === 'unlock');
  });

  it('lists the vaults a restore lookup found with local times and sizes in KB', () => {
    const { set } = renderScreen();
    act(() =>
      set({
        phase: 'restore',
        cloudRestoreVaults: [
          { vault_id: 'v1', account_id: '家庭', updated_at: '2025-03-01T00:00:00Z', size_bytes: 35576, version_tag: '', sha256_hash: '' },
        ],
      }),
    );
    expect(screen.getByText('更新时间：2025-03-01 08:00:00')).toBeInTheDocument();
    expect(screen.getByText('大小：35 KB')).toBeInTheDocument();
  });

  it('counts the unlock button down while the throttle waits, shown as an error', async () => {
    const { set } = renderScreen();
    act(() => set({ phase: 'unlock', unlockDelaySeconds: 30, status: '密码错误或保险库损坏，请等待 30 秒后再试' }));
    expect(submit()).toHaveTextContent('等待 30 秒');
    expect(submit()).toBeDisabled();
    expect(document.querySelector('.status-bar')).toHaveClass('is-error');
    await act(() => vi.advanceTimersByTimeAsync(29_000));
    expect(submit()).toHaveTextContent('等待 1 秒');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(submit()).toHaveTextContent('解锁');
    expect(submit()).toBeEnabled();
  });

  it.each([
    ['checking', {}, '创建', true],
    ['create', {}, '创建', false],
    ['create with advanced security', { phase: 'create', remoteUnlockDraft: { enabled: true } }, '创建', true],
    ['busy', { phase: 'unlock', isBusy: true }, '处理中...', true],
    [
      'a waiting device request',
      { phase: 'unlock', deviceAuthorization: { status: 'waiting_for_trusted_device', matching_number: '42' } },
      '解锁',
      true,
    ],
  ])('in %s the submit reads %j (disabled %s)', (name, change, label, disabled) => {
    const { access, set } = renderScreen();
    const state = access.store.get();
    const patch = change as Record<string, unknown>;
    act(() =>
      set({
        phase: name === 'checking' ? 'checking' : name === 'create' ? 'create' : (patch.phase as 'unlock'),
        ...patch,
        remoteUnlockDraft: { ...state.remoteUnlockDraft, ...(patch.remoteUnlockDraft as object) },
        deviceAuthorization: patch.deviceAuthorization
          ? { request_id: 'q', expires_at: '', telegramCode: '', lostMode: '', ...(patch.deviceAuthorization as object) }
          : null,
      }),
    );
    expect(submit()).toHaveTextContent(label);
    expect(submit().disabled).toBe(disabled);
    if (patch.deviceAuthorization) expect(screen.getByText('42')).toBeInTheDocument();
  });

  it('keeps the create form in place while leaving the path field checks the path again', async () => {
    let hold = false;
    const waiting: Array<(exists: boolean) => void> = [];
    const { root } = renderScreen({
      // The start's checks answer at once; the one after leaving the field waits.
      vault_exists: () => (hold ? new Promise<boolean>((done) => waiting.push(done)) : false),
    });
    act(() => void root.start());
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(root.store.get().phase).toBe('create');
    const name = screen.getByLabelText(/^保险箱名称/);
    const path = screen.getByLabelText(/^保险箱文件保存位置/);
    const password = screen.getByLabelText(/^主密码/);
    const order = () => [...document.querySelectorAll('form.vault-form input, form.vault-form button')];
    const before = order();

    hold = true;
    act(() => path.focus());
    fireEvent.blur(path);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(root.store.get().phase).toBe('checking');
    // The same fields, in the same order, none taken away or put back (which would move the focus).
    expect(order()).toEqual(before);
    expect(name.isConnected && password.isConnected && path.isConnected).toBe(true);
    expect(submit()).toBeDisabled();
    act(() => password.focus());
    expect(document.activeElement).toBe(password);

    expect(waiting.length).toBeGreaterThan(0);
    hold = false;
    await act(async () => waiting.forEach((done) => done(false)));
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(root.store.get().phase).toBe('create');
    expect(order()).toEqual(before);
    expect(document.activeElement).toBe(password);
  });
});
