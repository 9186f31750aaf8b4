// What the sync feature takes from the vault screen, the settings and the trusted devices: the vault
// file, the backup folder, the vault's profile, and the one handling of this device's revocation.
import type { AccessFeature } from '../access/feature';
import type { TrustedDevicesFeature } from '../access/trustedDevices';
import { recordVaultProfile } from '../prefs/profiles';
import { vaultDisplayLabel } from '../state/labels';
import type { Root } from '../state/root';
import type { SettingsFeature } from '../settings/feature';
import type { SyncFeatureInputs } from './feature';

export function syncInputs(
  root: Root,
  access: AccessFeature,
  settings: SettingsFeature,
  devices: Pick<TrustedDevicesFeature, 'onDeviceRevoked'>,
): SyncFeatureInputs {
  return {
    // An open vault's folder is the settings' field; on the lock screen, the selected vault's own.
    backupDir: () => {
      const { phase } = root.store.get();
      return phase === 'unlocked' || phase === 'app_locked'
        ? settings.store.get().backupVersionDir
        : settings.backupDirFor(access.store.get().vaultPath);
    },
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
    // The back end has closed the vault: the same handling as the device poll's, once per unlocked period.
    onDeviceRevoked: (device) => devices.onDeviceRevoked(device),
  };
}
