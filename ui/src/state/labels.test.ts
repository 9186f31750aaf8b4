import { describe, expect, it } from 'vitest';
import { normalizeVaultProfile } from '../prefs/profiles';
import { cloudStatus, localBackupStatus, remoteBackupSuffix, vaultDisplayLabel } from './labels';
import { normalizeVaultView } from './vaultView';

const view = (raw: Record<string, unknown>) => normalizeVaultView(raw);

describe('vaultDisplayLabel', () => {
  const profiles = [normalizeVaultProfile({ path: '/v/a.enc', name: '工作' })];
  it.each([
    ['/v/a.enc', '', '工作'],
    ['/v/b.enc', '个人', '个人'],
    ['/v/b.enc', '', 'b'],
  ])('path %j with name %j → %j', (path, name, label) => {
    expect(vaultDisplayLabel(profiles, path, name)).toBe(label);
  });
});

describe('localBackupStatus', () => {
  it.each([
    [{}, '本地备份未开启'],
    [{ local: { enabled: true } }, '本地备份待创建'],
    [{ local: { enabled: true, last_backup_at: '2025-01-02T03:04:05Z' } }, '本地备份 01-02 11:04'],
  ])('%j → %j', (backups, text) => {
    expect(localBackupStatus(view({ backup_settings: backups }))).toBe(text);
  });
});

describe('cloudStatus', () => {
  it.each([
    [{ server_sync: { enabled: true, automatic: false, status: 'conflict' } }, '自动同步已关闭'],
    [{ server_sync: { enabled: true, automatic: true, status: 'Remote_CONFLICT' } }, '云端发现冲突'],
    [{ server_sync: { enabled: true, automatic: true, status: 'upload_failed' } }, '云端同步失败'],
    [{ server_sync: { enabled: true, automatic: true, status: 'network_error' } }, '云端同步失败'],
    [{ server_sync: { enabled: true, automatic: true, status: 'rekey_pending' } }, '云端待重试'],
    [{ server_sync: { status: 'sync_schema_read_only' } }, '云端待重试'],
    [{ backup_settings: { remote: { enabled: true, pending: true } } }, '云端待重试'],
    [{}, '云端备份未开启'],
    [{ server_sync: { enabled: true, automatic: true, status: 'synced' } }, '云端备份待同步'],
    [
      {
        server_sync: { enabled: true, automatic: true, status: 'synced', last_sync_at: '2025-01-01T00:00:00Z' },
        backup_settings: { remote: { enabled: true, last_backup_at: '2025-01-02T00:00:00Z' } },
      },
      '云端已同步 01-02 08:00',
    ],
  ])('%j → %j', (raw, text) => {
    expect(cloudStatus(view(raw))).toBe(text);
  });
});

describe('remoteBackupSuffix', () => {
  it.each([
    [{ enabled: true, automatic: true }, '；远程版本已自动备份'],
    [{ enabled: true, automatic: true, pending: true }, '；远程版本待网络恢复后自动补传'],
    [{ enabled: true, automatic: true, trigger: 'interval' }, ''],
    [{ enabled: true, automatic: false }, ''],
    [{ enabled: false, automatic: true }, ''],
  ])('%j → %j', (remote, text) => {
    expect(remoteBackupSuffix(view({ backup_settings: { remote } }))).toBe(text);
  });
});
