// The settings feature: the master-password form, the Telegram draft, the backup folder and the
// handlers of the settings screen, with the screen's unsaved-changes guard and its lock reset.
import { emptyPasswordDraft } from '../lock/appLock';
import type { LockFeature } from '../lock/feature';
import { vaultProfileId } from '../prefs/profiles';
import type { Root } from '../state/root';
import { createStore } from '../state/store';
import { draftHasInput, telegramDraftDiffers } from '../state/unsaved';
import { createSettingsFlows } from './flows';
import type { SettingsHooks, SettingsState } from './state';

function stateFor(root: Root): SettingsState {
  const view = root.store.get().vaultView;
  return {
    passwordChangeDraft: emptyPasswordDraft(),
    telegramDraft: { ...view.notification_settings },
    backupVersionDir: view.backup_settings.local.backup_dir,
  };
}

export function createSettingsFeature(root: Root, lock: LockFeature, hooks: SettingsHooks = {}) {
  const store = createStore<SettingsState>(stateFor(root));
  const flows = createSettingsFlows(root, store, hooks);
  // The backup folder each vault had when it was locked, by its file: the sync while locked makes
  // the backup of the vault selected on the lock screen, which may be another profile's.
  const lockedFolders = new Map<string, string>();
  const vaultPath = () => hooks.vaultPath?.() ?? '';
  /** The backup folder of the vault file as it was when that vault was last locked ('' for its default). */
  const backupDirFor = (path: string) => lockedFolders.get(vaultProfileId(path)) ?? '';

  function settingsDirty(): boolean {
    const { currentView, vaultView } = root.store.get();
    if (currentView !== 'settings') return false;
    const { telegramDraft, passwordChangeDraft } = store.get();
    return (
      telegramDraftDiffers(telegramDraft, vaultView.notification_settings) ||
      draftHasInput({ ...passwordChangeDraft }) ||
      draftHasInput({ ...lock.store.get().appLockDraft })
    );
  }

  function discard() {
    store.set({
      telegramDraft: { ...root.store.get().vaultView.notification_settings },
      passwordChangeDraft: emptyPasswordDraft(),
    });
    lock.setAppLockDraft(emptyPasswordDraft());
  }

  const stops: Array<() => void> = [
    root.registerUnsaved('settings', {
      isDirty: settingsDirty,
      discard,
      subscribe: (listener) => {
        const own = store.subscribe(listener);
        const locks = lock.store.subscribe(listener);
        return () => {
          own();
          locks();
        };
      },
    }),
    // The backup folder outlives the lock, kept for its own vault: the sync while locked makes
    // that vault's backup there.
    root.onLockReset(() => {
      if (vaultPath().trim() !== '') lockedFolders.set(vaultProfileId(vaultPath()), store.get().backupVersionDir);
      store.set({ ...stateFor(root), passwordChangeDraft: emptyPasswordDraft(), backupVersionDir: store.get().backupVersionDir });
    }),
    // Every vault view that arrives (a reload, an unlock, a lock's empty view) brings the stored
    // Telegram settings into the draft and the stored backup folder; a change of other members
    // keeps the objects, and so the draft being typed.
    root.store.subscribe((state, previous) => {
      const view = state.vaultView;
      const before = previous.vaultView;
      if (view.notification_settings !== before.notification_settings) {
        store.set({ telegramDraft: { ...view.notification_settings } });
      }
      // The empty view a lock leaves (no vault id) has no folder: the one last chosen stays.
      if (view.backup_settings !== before.backup_settings && view.vault_id !== '') {
        store.set({ backupVersionDir: view.backup_settings.local.backup_dir });
      }
    }),
  ];

  return {
    store,
    backupDirFor,
    ...flows,
    settingsDirty,
    dispose() {
      for (const stop of stops.splice(0)) stop();
    },
  };
}

export type SettingsFeature = ReturnType<typeof createSettingsFeature>;
