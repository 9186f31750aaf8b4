import { vaultDisplayName, type VaultProfile } from '../prefs/profiles';
import { formatShortDateTime, latestTimestamp } from './format';
import type { VaultView } from './vaultView';

export function vaultDisplayLabel(profiles: readonly VaultProfile[], vaultPath: string, vaultName: string): string {
  return profiles.find((profile) => profile.path === vaultPath)?.name || vaultName || vaultDisplayName(vaultPath);
}

export function localBackupStatus(view: VaultView): string {
  const local = view.backup_settings.local;
  if (!local.enabled) return '本地备份未开启';
  return local.last_backup_at ? `本地备份 ${formatShortDateTime(local.last_backup_at)}` : '本地备份待创建';
}

export function cloudStatus(view: VaultView): string {
  const sync = view.server_sync;
  const remote = view.backup_settings.remote;
  const status = sync.status.toLowerCase();
  if (sync.enabled && !sync.automatic) return '自动同步已关闭';
  if (status.includes('conflict')) return '云端发现冲突';
  if (status.includes('fail') || status.includes('error')) return '云端同步失败';
  if (remote.pending || ['pending', 'rekey_pending', 'sync_schema_read_only'].includes(status)) return '云端待重试';
  if (!sync.enabled && !remote.enabled) return '云端备份未开启';
  const latest = latestTimestamp(sync.last_sync_at, remote.last_backup_at);
  return latest ? `云端已同步 ${formatShortDateTime(latest)}` : '云端备份待同步';
}

export function remoteBackupSuffix(view: VaultView): string {
  const remote = view.backup_settings.remote;
  if (!remote.enabled || !remote.automatic || remote.trigger !== 'on_change') return '';
  return remote.pending ? '；远程版本待网络恢复后自动补传' : '；远程版本已自动备份';
}

export const isRemoteEphemeral = (view: VaultView) => view.server_sync.status.startsWith('remote_ephemeral');
export const isSyncSchemaReadOnly = (view: VaultView) => view.server_sync.status === 'sync_schema_read_only';
export const SYNC_SCHEMA_READ_ONLY_NOTICE = '云端保险箱已使用新同步协议；当前 Linux 版本为只读，请升级或等待放行。';
