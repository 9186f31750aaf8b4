// Automatic sync while a vault is open: a round 800 ms after the schedule starts, then every 15 s
// and on focus, network-online and visibility changes, skipped while the page is hidden. One
// round at a time; a round that answers after the schedule restarted (a lock, another vault)
// changes nothing.
import { errorText } from '../messages/errorText';
import { syncErrorMessage } from '../messages/mappers';
import type { Root } from '../state/root';
import type { Store } from '../state/store';
import { applySyncOutcome, syncFailureReasonText, syncOutcomeReason } from '../state/syncOutcome';
import { text } from '../state/vaultView';
import type { SyncState } from '../sync/state';
import { startPollLoop, type PollLoop } from './pollLoop';

export const AUTOMATIC_SYNC_MS = 15_000;
export const FIRST_AUTOMATIC_SYNC_MS = 800;

/** Statuses whose message stays on the status line even for a quiet round. */
const ANNOUNCED_STATUSES: ReadonlySet<string> = new Set(['conflict', 'schema_rollout_waiting', 'sync_schema_read_only']);

export interface RevokedDevice {
  accountId: string;
  vaultId: string;
}

export interface AutomaticSyncDeps {
  backupDir(): string;
  /** This device's authorisation was revoked; the back end has closed the vault. */
  onDeviceRevoked(device: RevokedDevice): unknown;
}

export interface AutomaticSyncFlags {
  /** Puts the outcome (or the failure) on the status line. */
  showMessage?: boolean;
  /** Runs even while a user operation is busy. */
  force?: boolean;
}

export function createAutomaticSync(root: Root, store: Store<SyncState>, deps: AutomaticSyncDeps) {
  // Bumped whenever the schedule starts or ends: an answer of an older schedule is dropped.
  let generation = 0;
  let runningIn: number | null = null;
  let running: Promise<void> = Promise.resolve();
  let schedule: PollLoop | null = null;

  function runAutomaticSync(flags: AutomaticSyncFlags = {}): Promise<void> {
    const state = root.store.get();
    if (state.phase !== 'unlocked' || !state.vaultView.server_sync.automatic) return Promise.resolve();
    if (runningIn === generation || (!flags.force && state.isBusy)) return Promise.resolve();
    running = round(flags);
    return running;
  }

  /**
   * The round a save waits for before it says where its remote backup stands: the one running,
   * else a forced one when the backup is pending.
   */
  function settlePendingBackup(): Promise<void> {
    if (runningIn === generation) return running;
    if (!root.store.get().vaultView.backup_settings.remote.pending) return Promise.resolve();
    return runAutomaticSync({ force: true });
  }

  async function round({ showMessage = false }: AutomaticSyncFlags): Promise<void> {
    const own = generation;
    const stale = () => own !== generation;
    runningIn = own;
    try {
      const outcome = (await root.invoke('server_sync_auto', { backupDir: deps.backupDir() })) ?? {};
      if (stale()) return;
      const status = text(outcome.status);
      store.set({ syncFailureReason: syncOutcomeReason(status) });
      if (status === 'downloaded' || status === 'merged') {
        await root.reloadVaultView();
        if (stale()) return;
      } else {
        root.store.set((current) => ({ vaultView: applySyncOutcome(current.vaultView, outcome) }));
      }
      const notices = (outcome.notices ?? []).filter((n): n is string => typeof n === 'string' && n !== '');
      if (notices.length > 0) {
        // Never quiet: what the user typed was replaced by the other device's edit.
        store.set((current) => ({ overwrittenNotices: [...current.overwrittenNotices, ...notices] }));
        root.setStatus(notices.join(' '));
      } else if (showMessage || ANNOUNCED_STATUSES.has(status)) {
        root.setStatus(text(outcome.message) || 'Tessaryn 云端跨平台同步完成');
      }
    } catch (error) {
      if (stale()) return;
      store.set({ syncFailureReason: syncFailureReasonText(error) });
      if (errorText(error).includes('device_authorization_revoked')) {
        const { server_sync: sync, vault_id: vaultId } = root.store.get().vaultView;
        await deps.onDeviceRevoked({ accountId: sync.account_id, vaultId: sync.vault_id || vaultId });
        return;
      }
      if (showMessage) root.setStatus(`Tessaryn 云端跨平台同步暂时不可用：${syncErrorMessage(error, 'download')}`);
      await root.reloadVaultView().catch(() => {});
    } finally {
      if (runningIn === own) runningIn = null;
    }
  }

  const nextRoundFromNow = () => store.set({ nextAutomaticSyncAt: Date.now() + AUTOMATIC_SYNC_MS });

  /** Starts the schedule afresh (active) or ends it; either way a round still running is dropped. */
  function restart(active: boolean) {
    schedule?.stop();
    schedule = null;
    generation += 1;
    if (!active) {
      store.set({ nextAutomaticSyncAt: 0 });
      return;
    }
    nextRoundFromNow();
    schedule = startPollLoop({
      everyMs: AUTOMATIC_SYNC_MS,
      firstAfterMs: FIRST_AUTOMATIC_SYNC_MS,
      windowEvents: ['focus', 'online'],
      tickOnVisibilityChange: true,
      skipWhileHidden: true,
      onTick: nextRoundFromNow,
      run: () => runAutomaticSync(),
    });
  }

  return { runAutomaticSync, settlePendingBackup, restart, stop: () => restart(false) };
}

export type AutomaticSync = ReturnType<typeof createAutomaticSync>;
