// What a sync answer means for the page: the view it leaves, the short reason of a status or a
// failure, and the label of the automatic sync's state. Pure, so the status grid, the loops and
// the block agree on every text.
import { errorText, firstMatch } from '../messages/errorText';
import { text, type VaultView } from './vaultView';

/** The part of a sync answer these functions read. */
export interface SyncOutcomeFields {
  status?: unknown;
  remote_version?: unknown;
  remote_hash?: unknown;
  local_hash?: unknown;
  synced_at?: unknown;
}

/** Statuses after which both sides hold the same file: only these say a sync took place. */
const IN_STEP_STATUSES: ReadonlySet<string> = new Set(['unchanged', 'uploaded', 'downloaded', 'merged', 'schema_rollout_waiting']);
/** Statuses after which the remote backup still has to go up. */
const REMOTE_PENDING_STATUSES: ReadonlySet<string> = new Set(['conflict', 'pending', 'sync_schema_read_only', 'rekey_pending']);
const RETRY_STATUSES: ReadonlySet<string> = new Set(['pending', 'backup_pending', 'automatic_retry_pending']);
const WAITING_STATUSES: ReadonlySet<string> = new Set(['schema_rollout_waiting', 'rekey_pending', 'sync_schema_read_only']);

/**
 * The view after a sync answer that does not reload it. The sync fields (versions, digests, time)
 * are taken only from an answer after which both sides agree; a conflict, a coalesced or pending
 * round, or a switched-off sync changes the status and the pending flag alone, so the grid never
 * shows a sync that did not happen. An answer that changes nothing gives the same view back.
 */
export function applySyncOutcome(view: VaultView, outcome: SyncOutcomeFields): VaultView {
  const received = text(outcome.status);
  const status = received === 'unchanged' || received === 'uploaded' ? 'synced' : received;
  const pending = REMOTE_PENDING_STATUSES.has(received);
  const sync = view.server_sync;
  const fields = IN_STEP_STATUSES.has(received)
    ? {
        remote_version: text(outcome.remote_version),
        remote_hash: text(outcome.remote_hash),
        last_sync_hash: text(outcome.local_hash),
        last_sync_at: text(outcome.synced_at),
      }
    : {};
  const unchanged =
    sync.status === status &&
    view.backup_settings.remote.pending === pending &&
    Object.entries(fields).every(([key, value]) => sync[key as keyof typeof fields] === value);
  if (unchanged) return view;
  return {
    ...view,
    server_sync: { ...sync, ...fields, status },
    backup_settings: { ...view.backup_settings, remote: { ...view.backup_settings.remote, pending } },
  };
}

/** Statuses a device records outside a round, with the reason each stands for. */
const RECORDED_REASONS: Readonly<Record<string, string>> = {
  // An unlock found that the copy the lock screen downloaded does not open and put the file it had replaced back.
  locked_download_refused: '下载的云端副本无法打开，已拒绝并保留本地保险箱文件',
  // The pending backup's retry holds only a backup token: a code gets this device its sync credential.
  device_sync_credential_required: '缺少本机同步凭据，请输入 Google Authenticator 验证码',
};

/** The short reason a status stands for; a reason already known goes first. */
export function syncOutcomeReason(status: string, reason = ''): string {
  if (reason !== '') return reason;
  if (Object.hasOwn(RECORDED_REASONS, status)) return RECORDED_REASONS[status];
  if (status === 'conflict') return '同步冲突';
  if (WAITING_STATUSES.has(status)) return '等待放行';
  if (RETRY_STATUSES.has(status)) return '网络或远程服务暂时不可用';
  return '';
}

const FAILURE_REASONS: ReadonlyArray<readonly [readonly string[], string]> = [
  [['device_sync_credential_required'], RECORDED_REASONS.device_sync_credential_required],
  [['sync_schema', 'rollout'], '等待放行'],
  [['revoked', 'not_registered', 'device_authorization'], '设备授权失效'],
  [['totp', 'auth_failed', 'unauthorized', '401', '403'], '谷歌验证码错误'],
  [['network', 'fetch', 'timeout', 'unavailable'], '网络失败'],
  [['conflict'], '同步冲突'],
  [['sync_write_frozen'], '云端写入已冻结'],
];

/** The short reason of a failed sync call, for "失败原因". */
export function syncFailureReasonText(error: unknown): string {
  return firstMatch(errorText(error).toLowerCase(), FAILURE_REASONS) ?? '同步暂时失败';
}

const STATUS_LABELS: Readonly<Record<string, string>> = {
  synced: '已同步',
  pending: '已开启、待重试',
  backup_pending: '已开启、待重试',
  automatic_retry_pending: '已开启、待重试',
  conflict: '冲突待处理',
  schema_rollout_waiting: '新同步协议等待放行',
  rekey_pending: '主密码修改等待放行',
  sync_schema_read_only: '需要升级或等待放行',
  coalesced: '同步检查进行中',
  disabled: '自动同步已关闭',
  locked_download_refused: '已拒绝云端副本、保留本地文件',
  device_sync_credential_required: '需要验证码换取同步凭据',
};

/** The label of "当前状态：". */
export function automaticSyncStatusLabel(status: string, automatic: boolean): string {
  if (!automatic) return '自动同步已关闭';
  if (status === '') return '尚未同步';
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : '正在检查';
}
