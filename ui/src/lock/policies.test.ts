import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { PREF_KEYS } from '../prefs/preferences';
import { createTestApp } from '../testApp';
import { DIALOG_FOCUS_GRACE_MS, type LockEnvironment } from './policies';

/** A page around the policies whose input, visibility and wake-ups the test drives. */
function fakeEnvironment() {
  const input = new Set<() => void>();
  const visibility = new Set<(visible: boolean) => void>();
  const wake = new Set<() => void>();
  const add = <T,>(set: Set<T>) => (listener: T) => {
    set.add(listener);
    return () => void set.delete(listener);
  };
  const env: LockEnvironment = { onInput: add(input), onVisibility: add(visibility), onWake: add(wake) };
  return {
    env,
    input: () => input.forEach((l) => l()),
    visible: (v: boolean) => visibility.forEach((l) => l(v)),
    wake: () => wake.forEach((l) => l()),
  };
}

async function setup(stored: Record<string, string> = {}, handlers: Record<string, CommandHandler> = {}) {
  const page = fakeEnvironment();
  const { root, features, backend } = createTestApp(
    {
      vault_exists: () => true,
      windows_hello_availability: () => 'device_not_present',
      'shell:open_dialog': () => new Promise((resolve) => setTimeout(() => resolve('/v/in.csv'), 5000)),
      ...handlers,
    },
    { stored, environment: page.env },
  );
  await root.start();
  root.store.set({ phase: 'unlocked', vaultView: { ...root.store.get().vaultView, records: [] } });
  const locks = () => backend.calls.filter((c) => c.cmd === 'lock_vault_session' || c.cmd === 'lock_vault').length;
  const focus = async (focused: boolean) => {
    backend.emit('tessaryn://focus-changed', focused);
    await vi.advanceTimersByTimeAsync(0);
  };
  return { root, features, backend, page, locks, focus, state: () => root.store.get() };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T08:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

const MIN = 60_000;

describe('lock with the desktop', () => {
  it.each([
    ['sleep', '电脑进入睡眠，已自动锁定'],
    ['session_locked', '系统已锁屏，已自动锁定'],
    ['screen_saver', '系统已锁屏，已自动锁定'],
  ])('%s locks at once, whatever the idle minutes, once', async (reason, message) => {
    const { backend, locks, state } = await setup({ [PREF_KEYS.idleLockMinutes]: '0', [PREF_KEYS.focusLockDelaySeconds]: '0' });
    backend.emit('tessaryn://desktop-locked', reason);
    await vi.advanceTimersByTimeAsync(0);
    expect(state()).toMatchObject({ phase: 'unlock', status: message });
    backend.emit('tessaryn://desktop-locked', reason);
    await vi.advanceTimersByTimeAsync(0);
    expect(locks()).toBe(1);
  });

  it('honours the application lock', async () => {
    const { backend, state } = await setup({}, { lock_vault_session: () => ({ app_lock_required: true }) });
    backend.emit('tessaryn://desktop-locked', 'session_locked');
    await vi.advanceTimersByTimeAsync(0);
    expect(state()).toMatchObject({ phase: 'app_locked', status: '系统已锁屏，已自动锁定，请输入应用锁密码继续' });
  });
});

describe('idle lock', () => {
  it('locks after the chosen minutes without input; input restarts the wait', async () => {
    const { page, state } = await setup({ [PREF_KEYS.idleLockMinutes]: '10', [PREF_KEYS.focusLockDelaySeconds]: '0' });
    await vi.advanceTimersByTimeAsync(9 * MIN);
    page.input();
    await vi.advanceTimersByTimeAsync(9 * MIN);
    expect(state().phase).toBe('unlocked');
    await vi.advanceTimersByTimeAsync(MIN);
    expect(state()).toMatchObject({ phase: 'unlock', status: '已因 10 分钟无操作自动锁定' });
  });

  it('ends on the application-lock screen with the idle message when the vault has an application lock', async () => {
    const { state } = await setup({}, { lock_vault_session: () => ({ app_lock_required: true }) });
    await vi.advanceTimersByTimeAsync(5 * MIN);
    expect(state()).toMatchObject({ phase: 'app_locked', status: '已因 5 分钟无操作自动锁定，请输入应用锁密码继续' });
  });

  it('starts no lock at all with 0', async () => {
    const { locks } = await setup({ [PREF_KEYS.idleLockMinutes]: '0', [PREF_KEYS.focusLockDelaySeconds]: '0' });
    await vi.advanceTimersByTimeAsync(120 * MIN);
    expect(locks()).toBe(0);
  });

  // Timers of a hidden page or a sleeping machine fire late or not at all; the clock still moved.
  it.each([
    ['an input', (p: ReturnType<typeof fakeEnvironment>) => p.input()],
    ['the page shown again', (p: ReturnType<typeof fakeEnvironment>) => p.visible(true)],
    ['a wake-up', (p: ReturnType<typeof fakeEnvironment>) => p.wake()],
  ])('judges the wall clock on %s, before counting it as activity', async (_name, event) => {
    const { page, state } = await setup({ [PREF_KEYS.focusLockDelaySeconds]: '0' });
    vi.setSystemTime(Date.now() + 6 * MIN); // no timer ran meanwhile
    event(page);
    await vi.advanceTimersByTimeAsync(0);
    expect(state()).toMatchObject({ phase: 'unlock', status: '已因 5 分钟无操作自动锁定' });
  });

  it('is judged on each tick even when its own timer was lost', async () => {
    const { state } = await setup({ [PREF_KEYS.focusLockDelaySeconds]: '0' });
    vi.setSystemTime(Date.now() + 5 * MIN + 1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(state().phase).toBe('unlock');
  });
});

describe('focus lock', () => {
  it('locks at once on focus loss with −1', async () => {
    const { focus, state } = await setup({ [PREF_KEYS.focusLockDelaySeconds]: '-1' });
    await focus(false);
    expect(state()).toMatchObject({ phase: 'unlock', status: '窗口失去焦点，已自动锁定' });
  });

  it('with 10 s keeps the vault open when the focus returns in time, and locks when it does not', async () => {
    const { focus, state } = await setup({ [PREF_KEYS.focusLockDelaySeconds]: '10' });
    await focus(false);
    await vi.advanceTimersByTimeAsync(9_000);
    await focus(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(state().phase).toBe('unlocked');
    await focus(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state()).toMatchObject({ phase: 'unlock', status: '窗口失去焦点，已自动锁定' });
  });

  it('locks when the focus comes back after the deadline passed with the timers held back', async () => {
    const { focus, state } = await setup({ [PREF_KEYS.focusLockDelaySeconds]: '30' });
    await focus(false);
    vi.setSystemTime(Date.now() + 31_000);
    await focus(true);
    expect(state().phase).toBe('unlock');
  });

  it('treats the document becoming hidden as a focus loss', async () => {
    const { page, state } = await setup({ [PREF_KEYS.focusLockDelaySeconds]: '-1' });
    page.visible(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(state().phase).toBe('unlock');
  });

  it('is held off while a dialog of the page is open, and counts again after it closes', async () => {
    const { root, focus, state } = await setup({ [PREF_KEYS.focusLockDelaySeconds]: '-1' });
    const chosen = root.invoke('shell:open_dialog', { multiple: false, filters: [] });
    await focus(false); // the dialog took the focus
    await vi.advanceTimersByTimeAsync(4000);
    expect(state().phase).toBe('unlocked');
    await vi.advanceTimersByTimeAsync(1000);
    expect(await chosen).toBe('/v/in.csv');
    await focus(true); // the window has it back
    await vi.advanceTimersByTimeAsync(60_000);
    expect(state().phase).toBe('unlocked');

    // Closed while the user had moved to another window: the loss counts after a short grace.
    const again = root.invoke('shell:open_dialog', { multiple: false, filters: [] });
    await focus(false);
    await vi.advanceTimersByTimeAsync(5000);
    await again;
    await vi.advanceTimersByTimeAsync(DIALOG_FOCUS_GRACE_MS - 1);
    expect(state().phase).toBe('unlocked');
    await vi.advanceTimersByTimeAsync(1);
    expect(state().phase).toBe('unlock');
  });

  it('starts no timer with 0 and stops when the vault is locked', async () => {
    const { focus, locks, root } = await setup({ [PREF_KEYS.focusLockDelaySeconds]: '0', [PREF_KEYS.idleLockMinutes]: '0' });
    await focus(false);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(locks()).toBe(0);
    root.setPreference('focusLockDelaySeconds', 5);
    await root.performLock();
    await focus(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(locks()).toBe(1);
  });
});

describe('coinciding triggers', () => {
  it('lock once when the idle time, a focus loss and the emergency event meet', async () => {
    const { backend, focus, locks, state } = await setup({ [PREF_KEYS.focusLockDelaySeconds]: '-1' });
    vi.setSystemTime(Date.now() + 6 * MIN);
    backend.emit('tessaryn://emergency-lock', null);
    await focus(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(locks()).toBe(1);
    expect(state().status).toBe('已通过全局紧急快捷键完整锁定');
  });
});
