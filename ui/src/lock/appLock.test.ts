import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { PREF_KEYS } from '../prefs/preferences';
import type { RootState } from '../state/root';
import { createTestApp } from '../testApp';
import { appLockWaitFromError, type LockState } from './appLock';
import { handleCloseRequest } from './closeWindow';

function setup(handlers: Record<string, CommandHandler> = {}, stored: Record<string, string> = {}) {
  const { root, features, calls } = createTestApp({
    unlock_app_lock: () => ({ records: [{ id: 'r1', title: 't' }] }),
    app_lock_delay_remaining: () => 0,
    configure_app_lock: ({ enabled }) => ({ enabled }),
    lock_vault: () => null,
    quit_tessaryn_app: () => null,
    ...handlers,
  }, { stored });
  const flows = features.lock;
  /** The root's shared state and the lock feature's own, read and set as one. */
  const state = (): RootState & LockState => ({ ...root.store.get(), ...flows.store.get() });
  const own = new Set(Object.keys(flows.store.get()));
  const set = (patch: Partial<RootState & LockState>) => {
    const entries = Object.entries(patch);
    flows.store.set(Object.fromEntries(entries.filter(([key]) => own.has(key))) as Partial<LockState>);
    root.store.set(Object.fromEntries(entries.filter(([key]) => !own.has(key))) as Partial<RootState>);
  };
  return { root, flows, calls, state, set };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T08:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('leaving the application lock', () => {
  it('returns to the workspace with the answered view', async () => {
    const { flows, state, calls, set } = setup();
    set({ phase: 'app_locked', appLockPassword: 'secret6' });
    await flows.onSubmit();
    expect(calls('unlock_app_lock')).toEqual([{ appPassword: 'secret6' }]);
    expect(state()).toMatchObject({ phase: 'unlocked', status: '应用锁已解除', appLockPassword: '', selectedId: 'r1' });
  });

  it.each([
    ['a wait carried by the error', 'app_lock_wait: 30', 99, 30, '应用锁密码错误，请等待 30 秒后再试', 0],
    ['a wait of 0 asks the back end', 'app_lock_wait:0', 12, 12, '应用锁密码错误，请等待 12 秒后再试', 1],
    ['no wait', '应用锁密码错误', 0, 0, '应用锁密码错误', 1],
  ])('shows %s', async (_name, error, remaining, wait, status, asked) => {
    const { flows, state, calls, set } = setup({
      unlock_app_lock: () => Promise.reject(error),
      app_lock_delay_remaining: () => remaining,
    });
    set({ phase: 'app_locked', appLockPassword: 'wrong1' });
    await flows.onSubmit();
    expect(state()).toMatchObject({ appLockDelaySeconds: wait, status, appLockPassword: '', phase: 'app_locked' });
    expect(calls('app_lock_delay_remaining')).toHaveLength(asked);
  });

  it.each([
    [{ appLockDelaySeconds: 5, appLockPassword: 'x' }, '请等待 5 秒后再试'],
    [{ appLockPassword: '' }, '请输入应用锁密码'],
  ])('refuses %o without a call', async (change, status) => {
    const { flows, state, calls, set } = setup();
    set({ phase: 'app_locked', ...change });
    await flows.onSubmit();
    expect(state().status).toBe(status);
    expect(calls('unlock_app_lock')).toEqual([]);
  });

  it('"改用主密码完整验证" locks fully and shows the vault screen', async () => {
    const { flows, state, calls, set } = setup();
    set({ phase: 'app_locked' });
    await flows.onFullUnlock();
    expect(calls('lock_vault')).toHaveLength(1);
    expect(state()).toMatchObject({ phase: 'unlock', status: '请使用主密码完成验证' });
  });

  it('reads the wait after its prefix only', () => {
    expect(appLockWaitFromError('app_lock_wait: 300')).toBe(300);
    expect(appLockWaitFromError('wait 30')).toBe(0);
  });
});

describe('configuring the application lock', () => {
  const base = { currentPassword: 'Master-Password-1', newPassword: 'abcdef', confirmPassword: 'abcdef', totpCode: '' };
  it.each([
    [{ currentPassword: '' }, true, '请输入当前主密码'],
    [{ newPassword: 'abcde', confirmPassword: 'abcde' }, true, '应用锁密码需要 6 至 64 位'],
    [{ confirmPassword: 'abcdeg' }, true, '两次输入的应用锁密码不一致'],
    [{ newPassword: 'Master-Password-1', confirmPassword: 'Master-Password-1' }, true, '应用锁密码不能与主密码相同'],
  ])('refuses %o', async (change, enable, status) => {
    const { flows, state, calls, set } = setup();
    set({ appLockDraft: { ...base, ...change } });
    await flows.onConfigureAppLock(enable);
    expect(state().status).toBe(status);
    expect(calls('configure_app_lock')).toEqual([]);
  });

  it('asks a remote-assisted vault for its code, then saves and empties the draft', async () => {
    const { flows, state, calls, set } = setup();
    const view = state().vaultView;
    set({ vaultView: { ...view, remote_unlock: { ...view.remote_unlock, enabled: true } }, appLockDraft: base });
    await flows.onConfigureAppLock(true);
    expect(state().status).toBe('高级安全保险箱需要输入 Google Authenticator 当前 6 位验证码');
    set({ appLockDraft: { ...base, totpCode: ' 123456 ' } });
    await flows.onConfigureAppLock(true);
    expect(calls('configure_app_lock')[0]).toEqual({
      enabled: true,
      currentPassword: 'Master-Password-1',
      newAppPassword: 'abcdef',
      remoteTotpCode: ' 123456 ',
    });
    expect(state()).toMatchObject({ status: '应用锁已启用，下次锁定后使用二级密码进入', appLockDraft: { currentPassword: '' } });
    expect(state().vaultView.app_lock.enabled).toBe(true);
  });

  it('shows the back end’s text without its code prefix', async () => {
    const { flows, state, set } = setup({ configure_app_lock: () => Promise.reject('app_lock_invalid:  当前主密码不正确') });
    set({ appLockDraft: base });
    await flows.onConfigureAppLock(false);
    expect(state().status).toBe('当前主密码不正确');
  });
});

describe('Windows Hello requirement', () => {
  it('stays off where Windows Hello is not available, without asking for a verification', async () => {
    const { flows, state, calls, set } = setup({}, { [PREF_KEYS.windowsHelloRequired]: 'true' });
    set({ windowsHelloAvailability: 'device_not_present' });
    await flows.onWindowsHelloRequiredChange(true);
    expect(state().preferences.windowsHelloRequired).toBe(false);
    expect(state().status).toBe('此设备当前不支持 Windows Hello。');
    expect(calls('verify_windows_hello')).toEqual([]);
  });
});

describe('the application-lock wait', () => {
  it('counts down in the button and the status alike, and ends only when the back end answers 0', async () => {
    let left = 2;
    const { flows, state, set, calls } = setup({
      unlock_app_lock: () => Promise.reject('应用锁密码错误'),
      app_lock_delay_remaining: () => left,
    });
    set({ phase: 'app_locked', appLockPassword: 'wrong1' });
    await flows.onSubmit();
    expect(state()).toMatchObject({ appLockDelaySeconds: 2, status: '应用锁密码错误，请等待 2 秒后再试' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(state()).toMatchObject({ appLockDelaySeconds: 1, status: '应用锁密码错误，请等待 1 秒后再试' });
    // The back end still wants a moment: the count stays at its last second.
    left = 1;
    await vi.advanceTimersByTimeAsync(1000);
    expect(state().appLockDelaySeconds).toBe(1);
    left = 0;
    await vi.advanceTimersByTimeAsync(1000);
    expect(state()).toMatchObject({ appLockDelaySeconds: 0, status: '应用锁密码错误' });
    expect(calls('app_lock_delay_remaining')).toHaveLength(3);
  });
});

describe('closing the window', () => {
  it.each([
    ['close to tray on', 'true', false, 0, false],
    ['nothing unsaved', 'false', false, 1, false],
    ['an unsaved record', 'false', true, 0, true],
  ])('with %s', async (_name, closeToTray, dirty, quits, asks) => {
    const { root, state, calls } = setup({}, { [PREF_KEYS.closeToTray]: closeToTray });
    root.registerUnsaved('recordEditor', { isDirty: () => dirty, discard: () => {} });
    handleCloseRequest(root);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls('quit_tessaryn_app')).toHaveLength(quits);
    expect(state().confirmDialog !== null).toBe(asks);
    if (asks) {
      expect(state().confirmDialog).toMatchObject({ title: '内容尚未保存', confirmText: '关闭', tone: 'danger' });
      await state().confirmDialog!.onConfirm();
      expect(calls('quit_tessaryn_app')).toHaveLength(1);
      handleCloseRequest(root); // already quitting: not asked again
      expect(calls('quit_tessaryn_app')).toHaveLength(1);
    }
  });
});
