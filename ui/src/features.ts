// The one registry of the page's features. Each is created once here, with its own store, and
// registers its own lock reset, unsaved-changes guard and start steps with the root. A new screen
// (settings, import, health, browser, sync, devices, update) adds its feature here and its view to
// the workspace's view table.
import { createAccessFeature } from './access/feature';
import { createTrustedDevicesFeature } from './access/trustedDevices';
import { createBackupsFeature } from './importExport/backups';
import { createLockFeature, type LockFeatureOptions } from './lock/feature';
import { createRecordsFeature } from './records/feature';
import { createSettingsFeature } from './settings/feature';
import { createUpdateFeature } from './settings/updates';
import { createSyncFeature } from './sync/feature';
import { syncInputs } from './sync/inputs';
import type { Root } from './state/root';
import { createWorkspaceFeature } from './workspace/feature';

export type FeatureOptions = LockFeatureOptions;

export function createFeatures(root: Root, options: FeatureOptions = {}) {
  const access = createAccessFeature(root);
  const lock = createLockFeature(root, options);
  // The backup list follows record and policy saves; its folder is the settings' field.
  const backups = createBackupsFeature(root, {
    folder: () => settings.store.get().backupVersionDir,
    vaultPath: () => access.store.get().resolvedVaultPath,
  });
  const records = createRecordsFeature(root, {
    afterRecordChange: backups.refreshQuietly,
    settleRemoteBackup: () => sync.settlePendingBackup(),
  });
  const settings = createSettingsFeature(root, lock, {
    afterBackupSettingsSaved: backups.refreshQuietly,
    vaultPath: () => access.store.get().vaultPath,
  });
  const workspace = createWorkspaceFeature(root, records);
  const devices = createTrustedDevicesFeature(root, { startDeviceAuthorization: access.startDeviceAuthorization });
  const updates = createUpdateFeature(root);
  const sync = createSyncFeature(root, syncInputs(root, access, settings, devices));
  const all = [access, lock, backups, records, settings, workspace, devices, updates, sync];
  return {
    access,
    lock,
    backups,
    records,
    settings,
    workspace,
    devices,
    updates,
    sync,
    dispose() {
      for (const feature of all) feature.dispose();
    },
  };
}

export type Features = ReturnType<typeof createFeatures>;
