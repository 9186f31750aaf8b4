import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { PREF_KEYS } from '../prefs/preferences';
import { recordVaultProfile } from '../prefs/profiles';
import { createTestApp, DEFAULT_PATH } from '../testApp';
import { isErrorLikeStatus } from './status';

/** A back end with a first start's answers; tests replace what they need. */
function setup(handlers: Record<string, CommandHandler> = {}, stored: Record<string, string> = {}) {
  const app = createTestApp(
    { get_vault_data: () => ({ records: [{ id: 'r1', fields: { password: 'hunter2-field' } }] }), ...handlers },
    { stored },
  );
  const { access, lock, records } = app.features;
  return { ...app, access: () => access.store.get(), lock: () => lock.store.get(), editor: () => records.store.get() };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T08:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('on a first start offers one unsaved profile "新保险箱" for the default path and lands in create', async () => {
    const { root, state, calls, access } = setup();
    await root.start();
    expect(state().phase).toBe('create');
    expect(access().vaultProfiles.map((p) => [p.name, p.path])).toEqual([['新保险箱', DEFAULT_PATH]]);
    expect(access().vaultPath).toBe(DEFAULT_PATH);
    expect(calls('vault_exists')[0]).toEqual({ vaultPath: 'vault.enc' });
    expect(window.localStorage.getItem(PREF_KEYS.vaultProfiles)).toBeNull();
    expect(access().profileAvailability).toEqual({ [DEFAULT_PATH.toLowerCase()]: false });
  });

  it('pushes both window settings and writes the preferences back in their normal form', async () => {
    const { root, calls } = setup({}, { [PREF_KEYS.idleLockMinutes]: '7', [PREF_KEYS.closeToTray]: 'false' });
    await root.start();
    expect(calls('set_close_to_tray')).toEqual([{ enabled: false }]);
    expect(calls('set_window_capture_protection')).toEqual([{ enabled: false }]);
    expect(window.localStorage.getItem(PREF_KEYS.idleLockMinutes)).toBe('5');
    expect(window.localStorage.getItem(PREF_KEYS.focusLockDelaySeconds)).toBe('10');
    expect(window.localStorage.getItem(PREF_KEYS.minimizeAutoLock)).toBe('true');
  });

  it('checks the stored selection directly when profiles were stored', async () => {
    const stored = JSON.stringify([{ path: '/v/a.enc', name: '工作' }, { path: '/v/b.enc', name: '个人' }]);
    const { root, state, calls, access } = setup(
      { vault_exists: ({ vaultPath }) => vaultPath === '/v/b.enc' },
      { [PREF_KEYS.vaultProfiles]: stored, [PREF_KEYS.lastSelectedVaultPath]: '/v/b.enc' },
    );
    await root.start();
    expect(state().phase).toBe('unlock');
    expect(access()).toMatchObject({ vaultPath: '/v/b.enc', vaultName: '个人' });
    expect(calls('default_vault_path')).toEqual([]);
    expect(access().profileAvailability).toEqual({ '/v/a.enc': false, '/v/b.enc': true });
  });

  it('falls back silently when the start calls fail', async () => {
    const fail = () => {
      throw new Error('down');
    };
    const { root, state, access, lock } = setup({
      windows_hello_availability: fail,
      tessaryn_current_version: fail,
      take_tessaryn_update_status: fail,
      set_close_to_tray: fail,
      default_vault_path: fail,
    });
    await root.start();
    expect(state()).toMatchObject({ appVersion: '未知', phase: 'create', status: '' });
    expect(lock().windowsHelloAvailability).toBe('unsupported');
    expect(access().vaultPath).toBe('vault.enc');
    expect(access().vaultProfiles[0].name).toBe('默认保险库');
  });

  it('shows the update result', async () => {
    const { root, state } = setup(
      { take_tessaryn_update_status: () => 'Tessaryn 已自动更新并重新启动' },
      { [PREF_KEYS.vaultProfiles]: '[{"path":"vault.enc"}]' },
    );
    await root.start();
    expect(state().status).toBe('Tessaryn 已自动更新并重新启动');
  });

  // The X11 desktop cannot keep a window out of screenshots: no restart helps, so the stored choice
  // goes back off and the next start says nothing. A missing window may come back.
  it.each([
    ['capture_protection_failed', '防截屏保护在当前 Linux 桌面系统上不可用，已关闭此选项', false, 'false'],
    ['window_unavailable', '无法更新防截屏保护，请重新启动 Tessaryn 后再试', true, 'true'],
  ])('a stored capture protection refused with %s at start says "%s"', async (error, text, kept, stored) => {
    const refusing = () => {
      throw new Error(error);
    };
    const { root, state, calls } = setup(
      { set_window_capture_protection: refusing },
      { [PREF_KEYS.vaultProfiles]: '[{"path":"vault.enc"}]', [PREF_KEYS.screenCaptureProtection]: 'true' },
    );
    await root.start();
    expect(state().status).toBe(text);
    expect(text).not.toMatch(/Windows/);
    expect(isErrorLikeStatus(text)).toBe(true);
    expect(state().preferences.screenCaptureProtection).toBe(kept);
    expect(window.localStorage.getItem(PREF_KEYS.screenCaptureProtection)).toBe(stored);
    expect(calls('set_window_capture_protection')).toEqual([{ enabled: true }]);
  });

  it('ticking capture protection on this desktop puts the box back and says so', async () => {
    const { root, state } = setup({
      set_window_capture_protection: ({ enabled }) => {
        if (enabled) throw new Error('capture_protection_failed');
        return null;
      },
    });
    await root.start();
    root.setPreference('screenCaptureProtection', true);
    await vi.waitFor(() => expect(state().preferences.screenCaptureProtection).toBe(false));
    expect(state().status).toBe('防截屏保护在当前 Linux 桌面系统上不可用，已关闭此选项');
    expect(window.localStorage.getItem(PREF_KEYS.screenCaptureProtection)).toBe('false');
  });

  it.each([
    ['unsupported', false],
    ['available', true],
  ])('with Windows Hello %s a stored requirement reads %s', async (availability, required) => {
    const { root, state } = setup({ windows_hello_availability: () => availability }, { [PREF_KEYS.windowsHelloRequired]: 'true' });
    await root.start();
    expect(state().preferences.windowsHelloRequired).toBe(required);
    expect(window.localStorage.getItem(PREF_KEYS.windowsHelloRequired)).toBe(String(required));
  });

  it('runs once however often it is asked', async () => {
    const { root, calls } = setup();
    await Promise.all([root.start(), root.start()]);
    expect(calls('set_close_to_tray')).toHaveLength(1);
  });
});

describe('refreshVaultState', () => {
  it('lands in create with a message when the check fails', async () => {
    const { features, state } = setup({
      resolved_vault_path: () => {
        throw new Error('保险库状态不可用');
      },
    });
    await features.access.refreshVaultState('/v/a.enc');
    expect(state()).toMatchObject({ phase: 'create', status: '无法检查保险库状态' });
  });

  it('does nothing once unlocked, and drops an answer that arrives after the unlock', async () => {
    let answer!: (exists: boolean) => void;
    const { root, state, features } = setup({ vault_exists: () => new Promise<boolean>((resolve) => (answer = resolve)) });
    const pending = features.access.refreshVaultState('/v/a.enc');
    await vi.advanceTimersByTimeAsync(0);
    expect(state().phase).toBe('checking');
    root.store.set({ phase: 'unlocked' });
    answer(true);
    await pending;
    expect(state().phase).toBe('unlocked');
    await features.access.refreshVaultState('/v/a.enc');
    expect(state().phase).toBe('unlocked');
  });

  it('lets the newest check decide when two overlap', async () => {
    const answers = new Map<string, () => void>();
    const { state, features, access } = setup({
      resolved_vault_path: ({ vaultPath }) =>
        new Promise<string>((resolve) => answers.set(String(vaultPath), () => resolve(String(vaultPath)))),
      vault_exists: ({ vaultPath }) => vaultPath === '/v/old.enc',
    });
    const first = features.access.refreshVaultState('/v/old.enc');
    const second = features.access.refreshVaultState('/v/new.enc');
    await vi.advanceTimersByTimeAsync(0);
    answers.get('/v/new.enc')!();
    await second;
    answers.get('/v/old.enc')!();
    await first;
    expect(state().phase).toBe('create');
    expect(access().resolvedVaultPath).toBe('/v/new.enc');
  });
});

describe('reloadVaultView', () => {
  it('normalises the view and keeps a selection that still exists', async () => {
    const { root, state } = setup({ get_vault_data: () => ({ records: [{ id: 'r1' }, { id: 'r2' }] }) });
    root.store.set({ selectedId: 'r2' });
    await root.reloadVaultView();
    expect(state().selectedId).toBe('r2');
    expect(state().vaultView.records.map((r) => r.id)).toEqual(['r1', 'r2']);
    await root.reloadVaultView('gone');
    expect(state().selectedId).toBe('');
  });
});

describe('runBusy', () => {
  it('refuses a second operation while one runs, and resets after a failure', async () => {
    const { root, state } = setup();
    let finish!: () => void;
    const first = root.runBusy('正在保存...', () => new Promise<void>((resolve) => (finish = resolve)));
    expect(state()).toMatchObject({ isBusy: true, busyLabel: '正在保存...' });
    const second = vi.fn();
    expect(await root.runBusy('另一个', second)).toBeUndefined();
    expect(second).not.toHaveBeenCalled();
    expect(state().status).toBe('当前已有操作正在处理，请稍候。');
    finish();
    await first;
    expect(state()).toMatchObject({ isBusy: false, busyLabel: '' });

    await expect(root.runBusy('x', async () => Promise.reject('创建保险库失败'))).rejects.toBe('创建保险库失败');
    expect(state().isBusy).toBe(false);
  });

  it('runs a nested operation directly when handed the running scope', async () => {
    const { root, state } = setup();
    const result = await root.runBusy('外层', async (scope) => {
      const inner = await root.runBusy('内层', async () => state().busyLabel, scope);
      return `${inner}/${state().isBusy}`;
    });
    expect(result).toBe('外层/true');
    expect(state().isBusy).toBe(false);
  });

  it('refuses a stale scope once its operation ended', async () => {
    const { root } = setup();
    let kept: Parameters<Parameters<typeof root.runBusy>[1]>[0] | undefined;
    await root.runBusy('a', (scope) => void (kept = scope));
    root.setBusy(true, '正在解锁保险库...');
    const action = vi.fn();
    await root.runBusy('b', action, kept);
    expect(action).not.toHaveBeenCalled();
  });
});

describe('status line', () => {
  it('clears a plain status after 5 s if it is unchanged', async () => {
    const { root, state } = setup();
    root.setStatus('保险库已解锁');
    await vi.advanceTimersByTimeAsync(4999);
    expect(state().status).toBe('保险库已解锁');
    await vi.advanceTimersByTimeAsync(1);
    expect(state().status).toBe('');
  });

  it('restarts the wait when the text changes', async () => {
    const { root, state } = setup();
    root.setStatus('已复制');
    await vi.advanceTimersByTimeAsync(3000);
    root.setStatus('保险库已创建');
    await vi.advanceTimersByTimeAsync(4000);
    expect(state().status).toBe('保险库已创建');
    await vi.advanceTimersByTimeAsync(1000);
    expect(state().status).toBe('');
  });

  it.each(['创建保险库失败', '密码错误或保险库损坏，请等待 30 秒后再试'])('keeps the error-like %j', async (status) => {
    const { root, state } = setup();
    root.setStatus(status);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(state().status).toBe(status);
  });

  it('keeps a status set while busy until 5 s after the operation ends', async () => {
    const { root, state } = setup();
    let finish!: () => void;
    const op = root.runBusy('x', async () => {
      root.setStatus('已保存');
      await new Promise<void>((resolve) => (finish = resolve));
    });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(state().status).toBe('已保存');
    finish();
    await op;
    await vi.advanceTimersByTimeAsync(4999);
    expect(state().status).toBe('已保存');
    await vi.advanceTimersByTimeAsync(1);
    expect(state().status).toBe('');
  });
});

describe('timers', () => {
  it('stops every timer on dispose', async () => {
    const { root, state } = setup();
    root.setStatus('已复制');
    root.dispose();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state().status).toBe('已复制');
  });
});

describe('unsaved changes', () => {
  it('runs the action at once when nothing is dirty', async () => {
    const { root, state } = setup();
    const action = vi.fn();
    await root.confirmLeaveUnsaved(action);
    expect(action).toHaveBeenCalledOnce();
    expect(state().confirmDialog).toBeNull();
  });

  it('asks first, naming the first dirty editor, and discards before acting', async () => {
    const { root, state } = setup();
    const order: string[] = [];
    let templateDirty = true;
    root.registerUnsaved('settings', { isDirty: () => true, discard: () => order.push('settings') });
    root.registerUnsaved('templateEditor', {
      isDirty: () => templateDirty,
      discard: () => {
        templateDirty = false;
        order.push('template');
      },
    });
    root.registerUnsaved('recordEditor', { isDirty: () => false, discard: () => order.push('record') });
    await root.confirmLeaveUnsaved(() => order.push('action'));
    expect(order).toEqual([]);
    expect(state().confirmDialog).toMatchObject({
      title: '内容尚未保存',
      message: '当前模板修改还没有保存。继续操作会丢弃刚调整的字段。',
      confirmText: '继续',
    });
    await state().confirmDialog!.onConfirm();
    expect(order).toEqual(['template', 'settings', 'action']);
  });
});

describe('performLock', () => {
  it.each([
    ['the idle lock', '已因 5 分钟无操作自动锁定', false],
    ['the emergency shortcut', '已通过全局紧急快捷键完整锁定', true],
  ])('keeps the reason of %s on the lock screen until the user moves on', async (_name, reason, full) => {
    const { root, state, features } = setup();
    await root.reloadVaultView('r1');
    root.store.set({ phase: 'unlocked' });
    await root.performLock(reason, full);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(state()).toMatchObject({ phase: 'unlock', status: reason, lockReason: reason });
    // Another text on the status line leaves the lock screen's reason in place…
    root.setStatus('正在检查云端更新');
    expect(state().lockReason).toBe(reason);
    // …until the user chooses another tab.
    await features.access.onSetMode('create');
    expect(state().lockReason).toBe('');
  });

  it('ends on the application-lock screen when the back end says so, with no vault data left', async () => {
    const { root, state, calls } = setup({ lock_vault_session: () => ({ app_lock_required: true }) });
    await root.reloadVaultView('r1');
    root.store.set({ phase: 'unlocked', selectedId: 'r1' });
    await root.performLock('已因 5 分钟无操作自动锁定');
    expect(state()).toMatchObject({ phase: 'app_locked', status: '已因 5 分钟无操作自动锁定，请输入应用锁密码继续', selectedId: '' });
    expect(state().vaultView.records).toEqual([]);
    expect(calls('lock_vault')).toEqual([]);
  });

  it('falls back to a full lock when the session lock fails', async () => {
    const { root, state, calls } = setup({
      lock_vault_session: () => {
        throw new Error('x');
      },
    });
    await root.reloadVaultView('r1');
    root.store.set({ phase: 'unlocked' });
    await root.performLock();
    expect(state()).toMatchObject({ phase: 'unlock', status: '保险库已锁定', confirmDialog: null });
    expect(calls('lock_vault')).toHaveLength(1);
  });

  it.each([false, true])(
    'never claims a lock when both lock commands fail (full %s): resets, shows an error, offers to quit',
    async (full) => {
      const refuse = () => {
        throw new Error('保险库状态不可用');
      };
      const { root, state, calls, editor, features } = setup({ lock_vault_session: refuse, lock_vault: refuse, quit_tessaryn_app: () => null });
      const reset = vi.fn();
      root.onLockReset(reset);
      await root.reloadVaultView('r1');
      root.store.set({ phase: 'unlocked', selectedId: 'r1', search: 'bank' });
      features.records.store.set({ editorOpen: true });
      await root.performLock('保险库已锁定', full);
      expect(state()).toMatchObject({ phase: 'unlock', selectedId: '', search: '' });
      expect(editor().editorOpen).toBe(false);
      expect(state().vaultView.records).toEqual([]);
      expect(reset).toHaveBeenCalledOnce();
      expect(state().status).not.toContain('已锁定');
      expect(isErrorLikeStatus(state().status)).toBe(true);
      expect(state().confirmDialog).toMatchObject({ confirmText: '退出 Tessaryn', tone: 'danger' });
      await state().confirmDialog!.onConfirm();
      expect(calls('quit_tessaryn_app')).toHaveLength(1);
    },
  );

  it('lets the first of two coinciding locks win and runs the registered resets', async () => {
    const { root, calls } = setup();
    const reset = vi.fn();
    root.onLockReset(reset);
    await Promise.all([root.performLock('a'), root.performLock('b', true)]);
    expect(calls('lock_vault_session')).toHaveLength(1);
    expect(calls('lock_vault')).toEqual([]);
    expect(reset).toHaveBeenCalledOnce();
  });

  it('locks fully on the emergency event', async () => {
    const { root, state, backend, calls } = setup();
    await root.start();
    root.store.set({ phase: 'unlocked' });
    backend.emit('tessaryn://emergency-lock', null);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls('lock_vault')).toHaveLength(1);
    expect(state()).toMatchObject({ phase: 'unlock', status: '已通过全局紧急快捷键完整锁定' });
  });
});

describe('profile availability', () => {
  it('is checked again whenever the profile list changes', async () => {
    const existing = new Set(['/v/new.enc']);
    const { root, access, features } = setup({ vault_exists: ({ vaultPath }) => existing.has(String(vaultPath)) });
    await root.start();
    features.access.store.set({ vaultProfiles: recordVaultProfile(window.localStorage, access().vaultProfiles, '/v/new.enc') });
    await vi.advanceTimersByTimeAsync(0);
    expect(access().profileAvailability['/v/new.enc']).toBe(true);
  });
});

describe('local storage', () => {
  it('never receives a master password, a field value or a token', async () => {
    const { root, access, features } = setup({
      get_vault_data: () => ({
        records: [{ id: 'r1', fields: { password: 'FIELD-VALUE-1' } }],
        server_sync: { sync_token: 'SYNC-TOKEN-1', enabled: true },
        remote_unlock: { enabled: true, account_id: 'acct', vault_id: 'v-1' },
      }),
    });
    await root.start();
    features.access.setPassword('MASTER-PASSWORD-1');
    features.lock.onPasswordChange('APP-LOCK-1');
    const view = await root.reloadVaultView();
    recordVaultProfile(window.localStorage, access().vaultProfiles, '/v/a.enc', {
      remoteUnlock: view.remote_unlock,
      serverSync: view.server_sync,
    });
    root.setPreference('idleLockMinutes', 15);
    const everything = Object.keys(window.localStorage)
      .map((key) => `${key}=${window.localStorage.getItem(key)}`)
      .join('\n');
    expect(everything).not.toMatch(/MASTER-PASSWORD-1|APP-LOCK-1|FIELD-VALUE-1|SYNC-TOKEN-1/);
    const known = new Set<string>(Object.values(PREF_KEYS));
    expect(Object.keys(window.localStorage).filter((key) => !known.has(key))).toEqual([]);
  });
});

describe('the one reset routine', () => {
  function clipboardSetup() {
    let clipboard: string | null = null;
    const t = setup({
      'shell:clipboard_write_text': ({ text }) => void (clipboard = String(text)),
      'shell:clipboard_read_text': () => clipboard,
      quit_tessaryn_app: () => null,
    });
    return { ...t, clipboard: () => clipboard, otherProgramCopies: (text: string) => void (clipboard = text) };
  }

  async function openVault(t: ReturnType<typeof setup>) {
    await t.root.reloadVaultView('r1');
    t.root.store.set({
      phase: 'unlocked',
      selectedId: 'r1',
      search: 'bank',
      activeCategoryId: 'c1',
      activeProjectId: 'p1',
      advancedSearchFilters: { categoryId: 'c1', timeField: 'created_at', timeRange: 'custom', startDate: '2025-01-01', endDate: '' },
      page: 3,
      helpOpen: true,
      generatorOpen: true,
      generatorTarget: { fieldKey: 'password' },
    });
    t.features.records.store.set({ editorOpen: true, revealedValues: { 'r1:password': 'hunter2-field' } });
    t.features.access.setPassword('MASTER-PASSWORD-1');
    t.features.lock.onPasswordChange('APP-LOCK-1');
    t.features.lock.setAppLockDraft({ currentPassword: 'MASTER-PASSWORD-1' });
  }

  it.each([
    ['a session lock', (t: ReturnType<typeof setup>) => t.root.performLock()],
    ['a full lock', (t: ReturnType<typeof setup>) => t.root.performLock('x', true)],
    ['quitting', (t: ReturnType<typeof setup>) => t.root.quitApp()],
    ['a return to the vault screen', (t: ReturnType<typeof setup>) => t.root.returnToUnlock('本机设备授权已被撤销')],
  ])('%s drops the vault, editor, filters, typed passwords, our clipboard value and runs every hook', async (_name, end) => {
    const t = clipboardSetup();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const hooks: string[] = [];
    t.root.onLockReset(() => void hooks.push('reveal timers'));
    t.root.onLockReset(async () => {
      await Promise.resolve();
      hooks.push('editor');
    });
    t.root.onLockReset(() => {
      throw new Error('a broken hook does not stop the others');
    });
    await openVault(t);
    await t.root.clipboard.copy('hunter2-field');
    expect(t.root.clipboard.store.get().clearDeadline).toBeGreaterThan(0);
    await end(t);
    expect(hooks.sort()).toEqual(['editor', 'reveal timers']);
    expect(t.clipboard()).toBe('');
    expect(t.state()).toMatchObject({
      selectedId: '',
      search: '',
      activeCategoryId: 'all',
      activeProjectId: '',
      page: 1,
      helpOpen: false,
      generatorOpen: false,
      generatorTarget: null,
      advancedSearchFilters: { categoryId: 'all', timeField: 'updated_at', timeRange: 'all', startDate: '', endDate: '' },
    });
    expect(t.state().vaultView.records).toEqual([]);
    expect(t.editor()).toMatchObject({ editorOpen: false, revealedValues: {} });
    expect(t.access().password).toBe('');
    expect(t.lock()).toMatchObject({ appLockPassword: '', appLockDraft: { currentPassword: '' } });
    expect(t.root.clipboard.store.get().clearDeadline).toBe(0);
    expect(t.state().phase).not.toBe('unlocked');
  });

  it('leaves a clipboard that another program changed meanwhile', async () => {
    const t = clipboardSetup();
    await openVault(t);
    await t.root.clipboard.copy('hunter2-field');
    t.otherProgramCopies('shopping list');
    await t.root.performLock();
    expect(t.clipboard()).toBe('shopping list');
  });

  it('clears our value when its time comes, also when the timer was held back', async () => {
    const t = clipboardSetup();
    await t.root.clipboard.copy('hunter2-field');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(t.clipboard()).toBe('');
    await t.root.clipboard.copy('second');
    vi.setSystemTime(Date.now() + 31_000);
    t.root.clipboard.checkDeadline();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.clipboard()).toBe('');
  });
});
