// What the sync feature takes from the vault screen and the settings: the vault file, the backup
// folder, the vault's profile, and the new-device request after this device was revoked.
import type { AccessFeature } from '../access/feature';
import { recordVaultProfile } from '../prefs/profiles';
import { vaultDisplayLabel } from '../state/labels';
import type { Root } from '../state/root';
import type { SettingsFeature } from '../settings/feature';
import type { SyncFeatureInputs } from './feature';

export const REVOKED_STATUS = '本机设备授权已被撤销，保险箱已锁定。请在其他已授权设备上确认两位数字后重新解锁。';
export const REVOKED_OFFLINE_STATUS = '本机设备授权已被撤销，保险箱已锁定。请检查网络后重新发起新设备申请。';

export function syncInputs(root: Root, access: AccessFeature, settings: SettingsFeature): SyncFeatureInputs {
  return {
    backupDir: () => settings.store.get().backupVersionDir,
    vaultPath: () => access.store.get().vaultPath,
    subscribe(listener) {
      const stops = [access.store.subscribe(listener), settings.store.subscribe(listener)];
      return () => {
        for (const stop of stops) stop();
      };
    },
    recordProfile(view) {
      const { vaultProfiles, vaultPath, vaultName } = access.store.get();
      const profiles = recordVaultProfile(root.storage, vaultProfiles, vaultPath, {
        name: vaultDisplayLabel(vaultProfiles, vaultPath, vaultName),
        remoteUnlock: view.remote_unlock,
        serverSync: view.server_sync,
      });
      access.store.set({ vaultProfiles: profiles });
    },
    // The back end has closed the vault: the page drops it and asks to be authorised again.
    async onDeviceRevoked({ accountId, vaultId }) {
      await root.returnToUnlock('');
      try {
        await access.startDeviceAuthorization(accountId, vaultId);
        root.setStatus(REVOKED_STATUS);
      } catch {
        root.setStatus(REVOKED_OFFLINE_STATUS);
      }
    },
  };
}
