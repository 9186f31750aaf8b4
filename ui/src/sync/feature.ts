// The sync feature: the server-sync block's state and actions, and the background sync loops it
// starts and stops as the phase, the automatic switch, the vault file, the backup folder and the
// vault's ids change.
import { createAutomaticSync, type RevokedDevice } from '../background/automaticSync';
import { startLockedSync } from '../background/lockedSync';
import { startPendingBackupRetry } from '../background/pendingBackupRetry';
import type { PollLoop } from '../background/pollLoop';
import type { Root, RootState } from '../state/root';
import { createStore } from '../state/store';
import { createSyncFlows, type SyncFlowInputs } from './flows';
import { initialSyncState, type SyncState } from './state';

export interface SyncFeatureInputs extends SyncFlowInputs {
  /** Tells the listener whenever the vault file or the backup folder may have changed. */
  subscribe(listener: () => void): () => void;
  /** This device's authorisation was revoked while a vault was open (the back end has closed it). */
  onDeviceRevoked(device: RevokedDevice): unknown;
}

interface LoopKeys {
  automatic: string;
  locked: string;
  retry: string;
}

const NO_LOOPS: LoopKeys = { automatic: '', locked: '', retry: '' };

export function createSyncFeature(root: Root, inputs: SyncFeatureInputs) {
  const store = createStore<SyncState>(initialSyncState());
  const automatic = createAutomaticSync(root, store, { backupDir: inputs.backupDir, onDeviceRevoked: inputs.onDeviceRevoked });
  const flows = createSyncFlows(root, store, automatic, inputs);

  // Each loop runs under a key made of its inputs: a changed key restarts it, an empty one ends it.
  let keys = NO_LOOPS;
  let locked: PollLoop | null = null;
  let retry: PollLoop | null = null;

  function keysOf(state: RootState): LoopKeys {
    const sync = state.vaultView.server_sync;
    const vaultPath = inputs.vaultPath();
    const vault = [vaultPath, sync.account_id, sync.vault_id, state.vaultView.vault_id].join('\n');
    const unlocked = state.phase === 'unlocked';
    return {
      automatic: unlocked && sync.automatic ? vault : '',
      locked: state.phase === 'unlock' && vaultPath.trim() !== '' ? [vaultPath, inputs.backupDir()].join('\n') : '',
      // A conflict waits for the user's choice: nothing retries against it.
      retry: unlocked && !sync.automatic && !sync.status.toLowerCase().includes('conflict') ? vault : '',
    };
  }

  function follow(next: LoopKeys) {
    const before = keys;
    keys = next;
    if (next.automatic !== before.automatic) automatic.restart(next.automatic !== '');
    if (next.locked !== before.locked) {
      locked?.stop();
      locked = next.locked === '' ? null : startLockedSync(root, { vaultPath: inputs.vaultPath(), backupDir: inputs.backupDir() });
    }
    if (next.retry !== before.retry) {
      retry?.stop();
      retry = next.retry === '' ? null : startPendingBackupRetry(root);
    }
  }

  /** While the remote backup is pending, a forced round follows every change that may let it go up. */
  function forcedRoundDue(state: RootState, previous: RootState): boolean {
    const view = state.vaultView;
    if (state.phase !== 'unlocked' || !view.server_sync.automatic || !view.backup_settings.remote.pending) return false;
    const before = previous.vaultView;
    return (
      state.phase !== previous.phase ||
      view.server_sync.automatic !== before.server_sync.automatic ||
      view.backup_settings.remote.pending !== before.backup_settings.remote.pending ||
      view.updated_at !== before.updated_at
    );
  }

  const stops: Array<() => void> = [
    root.store.subscribe((state, previous) => {
      // The loops first, so a forced round belongs to the schedule now in force.
      follow(keysOf(state));
      if (forcedRoundDue(state, previous)) void automatic.runAutomaticSync({ force: true });
      // Right after a master-password unlock, a vault set up for it offers automatic sync.
      if (previous.phase === 'unlock' && state.phase === 'unlocked') flows.offerEnablePrompt(state.vaultView);
    }),
    inputs.subscribe(() => follow(keysOf(root.store.get()))),
    root.onLockReset(() => flows.reset()),
  ];
  follow(keysOf(root.store.get()));

  return {
    store,
    runAutomaticSync: automatic.runAutomaticSync,
    settlePendingBackup: automatic.settlePendingBackup,
    ...flows,
    dispose() {
      for (const stop of stops.splice(0)) stop();
      follow(NO_LOOPS);
    },
  };
}

export type SyncFeature = ReturnType<typeof createSyncFeature>;
