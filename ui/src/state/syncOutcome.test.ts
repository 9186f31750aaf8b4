import { describe, expect, it } from 'vitest';
import { applySyncOutcome, automaticSyncStatusLabel, syncFailureReasonText, syncOutcomeReason } from './syncOutcome';
import { normalizeVaultView } from './vaultView';

const BEFORE = {
  status: 'synced',
  remote_version: 'r1',
  remote_hash: 'old-remote',
  last_sync_hash: 'old-local',
  last_sync_at: '2025-01-01T00:00:00Z',
};

const viewWith = (sync: Record<string, unknown> = BEFORE, pending = false) =>
  normalizeVaultView({ server_sync: { enabled: true, automatic: true, ...sync }, backup_settings: { remote: { enabled: true, pending } } });

const outcome = (status: string) => ({
  status,
  message: 'x',
  remote_version: 'r2',
  remote_hash: 'new-remote',
  local_hash: 'new-local',
  synced_at: '2025-02-02T00:00:00Z',
});

const SYNCED_FIELDS = {
  remote_version: 'r2',
  remote_hash: 'new-remote',
  last_sync_hash: 'new-local',
  last_sync_at: '2025-02-02T00:00:00Z',
};
const KEPT_FIELDS = {
  remote_version: 'r1',
  remote_hash: 'old-remote',
  last_sync_hash: 'old-local',
  last_sync_at: '2025-01-01T00:00:00Z',
};

describe('applySyncOutcome', () => {
  // Every status the automatic run answers: the status shown, the pending flag, and whether the
  // answer counts as a sync (its versions, digests and time taken).
  it.each([
    ['unchanged', 'synced', false, true],
    ['uploaded', 'synced', false, true],
    ['downloaded', 'downloaded', false, true],
    ['merged', 'merged', false, true],
    ['schema_rollout_waiting', 'schema_rollout_waiting', false, true],
    ['conflict', 'conflict', true, false],
    ['pending', 'pending', true, false],
    ['sync_schema_read_only', 'sync_schema_read_only', true, false],
    ['rekey_pending', 'rekey_pending', true, false],
    ['coalesced', 'coalesced', false, false],
    ['disabled', 'disabled', false, false],
    ['backup_pending', 'backup_pending', false, false],
  ])('%s → status %s, pending %s, synced fields taken: %s', (received, status, pending, synced) => {
    const next = applySyncOutcome(viewWith(BEFORE, !pending), outcome(received));
    expect(next.server_sync).toMatchObject({ status, ...(synced ? SYNCED_FIELDS : KEPT_FIELDS) });
    expect(next.backup_settings.remote.pending).toBe(pending);
    expect(next.backup_settings.remote.enabled).toBe(true);
  });

  it('answers the same view when the answer changes nothing', () => {
    const inStep = viewWith({ ...BEFORE, ...SYNCED_FIELDS });
    expect(applySyncOutcome(inStep, outcome('unchanged'))).toBe(inStep);
    const conflicted = viewWith({ ...BEFORE, status: 'conflict' }, true);
    expect(applySyncOutcome(conflicted, outcome('conflict'))).toBe(conflicted);
  });

  it('a changed pending flag alone is a change', () => {
    const inStep = viewWith({ ...BEFORE, ...SYNCED_FIELDS }, true);
    const next = applySyncOutcome(inStep, outcome('unchanged'));
    expect(next).not.toBe(inStep);
    expect(next.backup_settings.remote.pending).toBe(false);
  });
});

describe('syncOutcomeReason', () => {
  it.each([
    ['conflict', '', '同步冲突'],
    ['schema_rollout_waiting', '', '等待放行'],
    ['rekey_pending', '', '等待放行'],
    ['sync_schema_read_only', '', '等待放行'],
    ['pending', '', '网络或远程服务暂时不可用'],
    ['backup_pending', '', '网络或远程服务暂时不可用'],
    ['automatic_retry_pending', '', '网络或远程服务暂时不可用'],
    ['synced', '', ''],
    ['unchanged', '', ''],
    ['coalesced', '', ''],
    ['', '', ''],
    ['conflict', '网络失败', '网络失败'],
    ['locked_download_refused', '', '下载的云端副本无法打开，已拒绝并保留本地保险箱文件'],
    ['device_sync_credential_required', '', '缺少本机同步凭据，请输入 Google Authenticator 验证码'],
  ])('%j with reason %j → %j', (status, reason, text) => {
    expect(syncOutcomeReason(status, reason)).toBe(text);
  });
});

describe('syncFailureReasonText', () => {
  it.each([
    ['sync_schema_read_only', '等待放行'],
    ['SYNC_SCHEMA_V1_ROLLOUT_NOT_ENABLED', '等待放行'],
    ['device_authorization_revoked', '设备授权失效'],
    ['device_not_registered', '设备授权失效'],
    ['remote_restore_auth_failed', '谷歌验证码错误'],
    ['invalid TOTP', '谷歌验证码错误'],
    ['HTTP 403', '谷歌验证码错误'],
    ['Unauthorized', '谷歌验证码错误'],
    ['network error', '网络失败'],
    ['Failed to fetch', '网络失败'],
    ['request timeout', '网络失败'],
    ['sync service unavailable', '网络失败'],
    ['sync_conflict', '同步冲突'],
    ['sync_write_frozen', '云端写入已冻结'],
    ['device_sync_credential_required', '缺少本机同步凭据，请输入 Google Authenticator 验证码'],
    ['', '同步暂时失败'],
    ['保险库未解锁', '同步暂时失败'],
  ])('%j → %j', (error, reason) => {
    expect(syncFailureReasonText(error)).toBe(reason);
  });

  it('reads the message of an error the page raised', () => {
    expect(syncFailureReasonText(new Error('automatic_sync_state_not_confirmed'))).toBe('同步暂时失败');
    expect(syncFailureReasonText(new Error('device_authorization_revoked'))).toBe('设备授权失效');
  });
});

describe('automaticSyncStatusLabel', () => {
  it.each([
    ['synced', false, '自动同步已关闭'],
    ['synced', true, '已同步'],
    ['pending', true, '已开启、待重试'],
    ['backup_pending', true, '已开启、待重试'],
    ['automatic_retry_pending', true, '已开启、待重试'],
    ['conflict', true, '冲突待处理'],
    ['schema_rollout_waiting', true, '新同步协议等待放行'],
    ['rekey_pending', true, '主密码修改等待放行'],
    ['sync_schema_read_only', true, '需要升级或等待放行'],
    ['coalesced', true, '同步检查进行中'],
    ['disabled', true, '自动同步已关闭'],
    ['locked_download_refused', true, '已拒绝云端副本、保留本地文件'],
    ['device_sync_credential_required', true, '需要验证码换取同步凭据'],
    ['downloaded', true, '正在检查'],
    ['toString', true, '正在检查'],
    ['', true, '尚未同步'],
  ])('%j, automatic %s → %j', (status, automatic, label) => {
    expect(automaticSyncStatusLabel(status, automatic)).toBe(label);
  });
});
