import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { createTestApp, deferred } from '../testApp';
import { AUTOMATIC_SYNC_MS, FIRST_AUTOMATIC_SYNC_MS } from './automaticSync';
import { PENDING_BACKUP_RETRY_MS } from './pendingBackupRetry';

const NOW = new Date('2025-03-01T08:00:00Z').getTime();

const syncedVault = (id: string, sync: Record<string, unknown> = {}, pending = false) => ({
  vault_id: id,
  server_sync: { enabled: true, automatic: true, account_id: `acct-${id}`, vault_id: id, status: 'automatic_retry_pending', ...sync },
  backup_settings: { remote: { enabled: true, pending } },
});

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

function setup(handlers: Record<string, CommandHandler> = {}) {
  let stored: Record<string, unknown> = syncedVault('v1');
  const app = createTestApp({
    get_vault_data: () => stored,
    server_sync_auto: () => ({ status: 'unchanged', message: '本地与云端一致' }),
    ...handlers,
  });
  const open = (view: Record<string, unknown>) => {
    stored = view;
    app.root.applyOpenedVault(view);
    app.root.store.set({ phase: 'unlocked' });
  };
  const rounds = () => app.calls('server_sync_auto').length;
  return { ...app, open, rounds, setStored: (view: Record<string, unknown>) => (stored = view), sync: () => app.features.sync.store.get() };
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});
afterEach(() => {
  setVisibility('visible');
  vi.useRealTimers();
});

describe('automatic sync', () => {
  it('runs 800 ms after unlocking, then every 15 s, and stops with the lock', async () => {
    const app = setup();
    app.open(syncedVault('v1'));
    expect(app.sync().nextAutomaticSyncAt).toBe(NOW + AUTOMATIC_SYNC_MS);
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS - 1);
    expect(app.rounds()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(app.rounds()).toBe(1);
    expect(app.calls('server_sync_auto')[0]).toEqual({ backupDir: '' });
    await vi.advanceTimersByTimeAsync(2 * AUTOMATIC_SYNC_MS);
    expect(app.rounds()).toBe(3);

    await app.root.performLock();
    expect(app.sync().nextAutomaticSyncAt).toBe(0);
    await vi.advanceTimersByTimeAsync(3 * AUTOMATIC_SYNC_MS);
    expect(app.rounds()).toBe(3);
  });

  it('only moves the next time while hidden, and runs at once when shown again', async () => {
    const app = setup();
    app.open(syncedVault('v1'));
    setVisibility('hidden');
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS + 2 * AUTOMATIC_SYNC_MS);
    expect(app.rounds()).toBe(0);
    // The last tick was the timed one at 30 s.
    expect(app.sync().nextAutomaticSyncAt).toBe(NOW + 3 * AUTOMATIC_SYNC_MS);

    await vi.advanceTimersByTimeAsync(1000);
    setVisibility('visible');
    await vi.advanceTimersByTimeAsync(0);
    expect(app.rounds()).toBe(1);
    expect(app.sync().nextAutomaticSyncAt).toBe(Date.now() + AUTOMATIC_SYNC_MS);
  });

  it('runs one round at a time and skips ticks while the user is busy', async () => {
    const held = deferred<unknown>();
    const app = setup({ server_sync_auto: () => held.promise });
    app.open(syncedVault('v1'));
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS + 3 * AUTOMATIC_SYNC_MS);
    window.dispatchEvent(new Event('focus'));
    expect(app.rounds()).toBe(1);
    held.resolve({ status: 'unchanged' });
    await vi.advanceTimersByTimeAsync(0);

    app.root.setBusy(true, '正在导出...');
    await vi.advanceTimersByTimeAsync(2 * AUTOMATIC_SYNC_MS);
    expect(app.rounds()).toBe(1);
    app.root.setBusy(false);
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(app.rounds()).toBe(2);
  });

  it('a pending remote backup forces a round at once, even while busy', async () => {
    const app = setup();
    app.root.setBusy(true, '正在保存...');
    app.open(syncedVault('v1', {}, true));
    await vi.advanceTimersByTimeAsync(0);
    expect(app.rounds()).toBe(1);
    // The round answered "unchanged": nothing is pending any more, so no further forced round.
    expect(app.state().vaultView.backup_settings.remote.pending).toBe(false);
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.rounds()).toBe(1);
  });

  // What each kind of answer leaves: the view, the failure reason and the status line.
  it.each([
    ['unchanged', { status: 'unchanged', message: '一致', synced_at: '2025-03-01T08:00:01Z' }, 'synced', '2025-03-01T08:00:01Z', '', ''],
    ['conflict', { status: 'conflict', message: '检测到冲突', synced_at: '2025-03-01T08:00:01Z' }, 'conflict', '', '同步冲突', '检测到冲突'],
    ['coalesced', { status: 'coalesced', synced_at: '2025-03-01T08:00:01Z' }, 'coalesced', '', '', ''],
  ])('a quiet %s round', async (_name, answer, status, lastSyncAt, reason, shown) => {
    const app = setup({ server_sync_auto: () => answer });
    app.open(syncedVault('v1'));
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.state().vaultView.server_sync).toMatchObject({ status, last_sync_at: lastSyncAt });
    expect(app.sync().syncFailureReason).toBe(reason);
    expect(app.state().status).toBe(shown);
  });

  it('a downloaded round reloads the whole view', async () => {
    const app = setup({ server_sync_auto: () => ({ status: 'downloaded' }) });
    app.open(syncedVault('v1'));
    app.setStored({ ...syncedVault('v1', { status: 'synced' }), records: [{ id: 'r9', title: '别处新增' }] });
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.calls('get_vault_data')).toHaveLength(1);
    expect(app.state().vaultView.records.map((r) => r.title)).toEqual(['别处新增']);
  });

  it('a failed quiet round keeps its short reason and reloads, silently', async () => {
    const app = setup({ server_sync_auto: () => Promise.reject('sync network timeout') });
    app.open(syncedVault('v1'));
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.sync().syncFailureReason).toBe('网络失败');
    expect(app.calls('get_vault_data')).toHaveLength(1);
    expect(app.state().status).toBe('');
  });

  it('a revoked device closes the vault and asks to be authorised again', async () => {
    const app = setup({
      server_sync_auto: () => Promise.reject('device_authorization_revoked'),
      begin_device_authorization: () => ({ request_id: 'q1', matching_number: '42' }),
    });
    app.open(syncedVault('v1', { account_id: 'acct', vault_id: '' }));
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.state().phase).toBe('unlock');
    expect(app.state().vaultView.vault_id).toBe('');
    expect(app.calls('begin_device_authorization')).toEqual([expect.objectContaining({ accountId: 'acct', vaultId: 'v1' })]);
    expect(app.state().status).toBe('本机设备授权已被撤销，保险箱已锁定。请在其他已授权设备上确认两位数字后重新解锁。');
  });

  // An answer for the vault that was locked must never land in the next one.
  it.each([
    ['an answer', (held: ReturnType<typeof deferred<unknown>>) => held.resolve({ status: 'unchanged', synced_at: '2025-03-01T08:00:01Z', local_hash: 'aaa' })],
    ['a failure', (held: ReturnType<typeof deferred<unknown>>) => held.reject('conflict: sync_conflict')],
  ])('drops %s that arrives after a lock and another unlock', async (_name, settle) => {
    const held = deferred<unknown>();
    const answers = [held.promise];
    const app = setup({ server_sync_auto: () => answers.shift() ?? new Promise(() => {}) });
    app.open(syncedVault('v1'));
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    await app.root.performLock();
    app.open(syncedVault('v2', { status: 'automatic_retry_pending' }));
    const reloads = app.calls('get_vault_data').length;

    settle(held);
    await vi.advanceTimersByTimeAsync(0);
    expect(app.state().vaultView.vault_id).toBe('v2');
    expect(app.state().vaultView.server_sync).toMatchObject({ status: 'automatic_retry_pending', last_sync_at: '', last_sync_hash: '' });
    expect(app.sync().syncFailureReason).toBe('');
    expect(app.calls('get_vault_data')).toHaveLength(reloads);
    expect(app.state().status).toBe('保险库已锁定');
  });
});

describe('an edit a round replaced', () => {
  it('is said on the status line and kept for the sync block until the lock', async () => {
    const told = '同步时「邮箱」的「用户名」被另一台设备的修改覆盖，原值已保存到回收站。';
    const app = setup({ server_sync_auto: () => ({ status: 'merged', message: '已按共同同步基线自动合并本机与其他设备的业务修改。', notices: [told] }) });
    app.open(syncedVault('v1'));
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.state().status).toBe(told);
    expect(app.sync().overwrittenNotices).toEqual([told]);
    await app.root.performLock();
    expect(app.sync().overwrittenNotices).toEqual([]);
  });

  it('a quiet merged round without one says nothing', async () => {
    const app = setup({ server_sync_auto: () => ({ status: 'merged', message: '已合并' }) });
    app.open(syncedVault('v1'));
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.state().status).toBe('');
    expect(app.sync().overwrittenNotices).toEqual([]);
  });
});

describe('sync while locked', () => {
  function lockedApp(handlers: Record<string, CommandHandler> = {}) {
    const app = setup(handlers);
    app.features.access.store.set({ vaultPath: '/v/a.enc' });
    app.root.store.set({ phase: 'unlock' });
    return { ...app, runs: () => app.calls('server_sync_locked_fast_forward') };
  }

  it('asks 800 ms after the unlock screen shows and every 15 s, skipping while hidden', async () => {
    const app = lockedApp();
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.runs()).toEqual([{ vaultPath: '/v/a.enc', backupDir: '' }]);
    setVisibility('hidden');
    await vi.advanceTimersByTimeAsync(2 * AUTOMATIC_SYNC_MS);
    expect(app.runs()).toHaveLength(1);
    setVisibility('visible');
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(app.runs()).toHaveLength(2);

    app.root.store.set({ phase: 'unlocked' });
    await vi.advanceTimersByTimeAsync(2 * AUTOMATIC_SYNC_MS);
    expect(app.runs()).toHaveLength(2);
  });

  it.each([
    ['a replaced file', () => ({ status: 'downloaded', message: '已在锁定页安全快进云端加密版本' }), '已在锁定页安全快进云端加密版本'],
    ['nothing to do', () => ({ status: 'unchanged', message: '锁定页本地与云端版本一致' }), ''],
    ['a failure', () => Promise.reject('locked_sync_remote_format_invalid'), ''],
  ])('shows only %s', async (_name, answer, shown) => {
    const app = lockedApp({ server_sync_locked_fast_forward: answer });
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.state().status).toBe(shown);
  });

  it('after a lock sends the backup folder the unlocked vault had, not an empty one', async () => {
    const app = setup({ lock_vault_session: () => ({ app_lock_required: false }) });
    app.open({ ...syncedVault('v1'), backup_settings: { local: { backup_dir: '/chosen/backups' } } });
    app.features.access.store.set({ vaultPath: '/v/a.enc' });
    await app.root.performLock();
    expect(app.state().phase).toBe('unlock');
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.calls('server_sync_locked_fast_forward')).toEqual([{ vaultPath: '/v/a.enc', backupDir: '/chosen/backups' }]);
  });

  it('keeps the folder with its own vault: another profile chosen on the lock screen syncs with its own', async () => {
    const app = setup({ lock_vault_session: () => ({ app_lock_required: false }) });
    app.features.access.store.set({ vaultPath: '/v/a.enc' });
    app.open({ ...syncedVault('v1'), backup_settings: { local: { backup_dir: '/a/backups' } } });
    await app.root.performLock();
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    app.features.access.store.set({ vaultPath: '/v/b.enc' });
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    app.features.access.store.set({ vaultPath: '/v/a.enc' });
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.calls('server_sync_locked_fast_forward')).toEqual([
      { vaultPath: '/v/a.enc', backupDir: '/a/backups' },
      { vaultPath: '/v/b.enc', backupDir: '' },
      { vaultPath: '/v/a.enc', backupDir: '/a/backups' },
    ]);
  });

  it('restarts for another vault file', async () => {
    const app = lockedApp();
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    app.features.access.store.set({ vaultPath: '/v/b.enc' });
    await vi.advanceTimersByTimeAsync(FIRST_AUTOMATIC_SYNC_MS);
    expect(app.runs().map((r) => r.vaultPath)).toEqual(['/v/a.enc', '/v/b.enc']);
  });
});

describe('the pending remote backup retry', () => {
  it.each([
    ['idle', 0, ''],
    ['synced', 1, '待同步的远程版本已自动补传'],
    ['pending', 1, '远程版本仍在等待补传，将在网络恢复后重试'],
    ['conflict', 1, '云端版本已被其他设备修改，与本机修改冲突；请在云端同步中选择保留哪一端的版本'],
  ])('answer %s: %i reloads, status %j', async (answer, reloads, shown) => {
    const app = setup({ retry_pending_remote_backup: () => answer });
    app.open(syncedVault('v1', { automatic: false }));
    await vi.advanceTimersByTimeAsync(0);
    expect(app.calls('retry_pending_remote_backup')).toHaveLength(1);
    expect(app.calls('get_vault_data')).toHaveLength(reloads);
    expect(app.state().status).toBe(shown);
  });

  it('runs at once, every 60 s and on network-online while automatic sync is off, hidden or not', async () => {
    const app = setup();
    setVisibility('hidden');
    app.open(syncedVault('v1', { automatic: false }));
    await vi.advanceTimersByTimeAsync(2 * PENDING_BACKUP_RETRY_MS);
    expect(app.calls('retry_pending_remote_backup')).toHaveLength(3);
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(app.calls('retry_pending_remote_backup')).toHaveLength(4);
    expect(app.rounds()).toBe(0);
  });

  it('does not run while a conflict stands, and stops once a retry brings one', async () => {
    const conflicted = syncedVault('v1', { automatic: false, status: 'conflict' }, true);
    const app = setup({ get_vault_data: () => conflicted, retry_pending_remote_backup: () => 'conflict' });
    app.open(conflicted);
    await vi.advanceTimersByTimeAsync(3 * PENDING_BACKUP_RETRY_MS);
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(app.calls('retry_pending_remote_backup')).toHaveLength(0);

    const later = setup({ get_vault_data: () => conflicted, retry_pending_remote_backup: () => 'conflict' });
    later.open(syncedVault('v1', { automatic: false, status: 'backup_pending' }, true));
    await vi.advanceTimersByTimeAsync(0);
    expect(later.calls('retry_pending_remote_backup')).toHaveLength(1);
    expect(later.state().vaultView.server_sync.status).toBe('conflict');
    await vi.advanceTimersByTimeAsync(3 * PENDING_BACKUP_RETRY_MS);
    expect(later.calls('retry_pending_remote_backup')).toHaveLength(1);
  });
});
