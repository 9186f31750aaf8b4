// With automatic sync off, a remote version that could not go up is retried: at once, every 60 s
// and when the network returns, hidden or not. Silent on failure. Not while a conflict stands: a
// retry that meets one says so, and the loop ends with the conflict status it brings.
import type { Root } from '../state/root';
import { startPollLoop, type PollLoop } from './pollLoop';

export const PENDING_BACKUP_RETRY_MS = 60_000;
export const PENDING_BACKUP_CONFLICT_TEXT = '云端版本已被其他设备修改，与本机修改冲突；请在云端同步中选择保留哪一端的版本';

export function startPendingBackupRetry(root: Root): PollLoop {
  return startPollLoop({
    everyMs: PENDING_BACKUP_RETRY_MS,
    firstAfterMs: 0,
    windowEvents: ['online'],
    skipWhileHidden: false,
    run: async (alive) => {
      const answer = await root.invoke('retry_pending_remote_backup');
      if (!alive() || answer === 'idle') return;
      await root.reloadVaultView();
      if (!alive()) return;
      root.setStatus(
        answer === 'synced'
          ? '待同步的远程版本已自动补传'
          : answer === 'conflict'
            ? PENDING_BACKUP_CONFLICT_TEXT
            : '远程版本仍在等待补传，将在网络恢复后重试',
      );
    },
  });
}
