// The vault screen's own state: the vault files offered, the one selected, the master-password
// input, the unlock wait, the advanced-security, restore and new-device inputs.
import {
  hasStoredVaultProfiles,
  initialVaultProfile,
  loadVaultProfiles,
  remoteUnlockDraftFromProfile,
  type RemoteUnlockDraft,
  type VaultProfile,
} from '../prefs/profiles';
import type { KeyValueStorage } from '../prefs/storage';
import type { RootState } from '../state/root';

export interface CloudRestoreDraft {
  /** The account id: the vault's name on the server. */
  vaultName: string;
  vaultId: string;
  totpCode: string;
}

export interface CloudRestoreVault {
  vault_id: string;
  account_id: string;
  updated_at: string;
  size_bytes: number;
  version_tag?: string;
  sha256_hash?: string;
}

export type DeviceAuthorizationStatus =
  | 'waiting_for_trusted_device'
  | 'waiting_for_telegram'
  | 'cooling_down'
  | 'approved'
  | 'rejected'
  | 'expired'
  | string;

/** A new-device request of this device, as the key service answered it, with the page's own inputs. */
export interface DeviceAuthorization {
  request_id: string;
  matching_number: string;
  expires_at: string;
  status: DeviceAuthorizationStatus;
  recovery_method?: string;
  recovery_available_at?: string;
  handled_at?: string;
  telegramCode: string;
  lostMode: '' | 'telegram' | 'delayed_48h';
  /** This device was never authorised for the vault (a copied file opened here first), not removed. */
  newDevice?: boolean;
}

/** What the user does while a new-device request waits: said once, by the card and the status line alike. */
export const DEVICE_APPROVAL_INSTRUCTION = '请在一台已授权且已解锁的旧设备上确认两位数字。';
/** Said when the request was approved and the password field is empty. */
export const DEVICE_APPROVED_UNLOCK = '设备已授权，请输入主密码后点击“解锁”。';

/** The authenticator binding dialog. */
export interface TotpBindingModal {
  context: 'create' | 'upgrade' | 'replace';
  accountId: string;
  setup: { secret_base64: string; otpauth_uri: string; qr_svg: string };
  currentCode: string;
  newCode: string;
  masterPassword: string;
}

export interface AccessState {
  vaultProfiles: VaultProfile[];
  profileAvailability: Record<string, boolean>;
  vaultPath: string;
  resolvedVaultPath: string;
  vaultName: string;
  vaultNameError: string;
  /** The master password input; in memory only. */
  password: string;
  /** The create form's second entry of the new master password; in memory only. */
  passwordRepeat: string;
  /** Whether the master password fields show what was typed. */
  passwordShown: boolean;
  /** The file a local vault was just created at, until it is unlocked or another is chosen. */
  createdVaultPath: string;
  unlockDelaySeconds: number;
  remoteUnlockDraft: RemoteUnlockDraft;
  cloudRestoreDraft: CloudRestoreDraft;
  cloudRestoreVaults: CloudRestoreVault[];
  deviceAuthorization: DeviceAuthorization | null;
  totpBindingModal: TotpBindingModal | null;
}

export const emptyCloudRestoreDraft = (): CloudRestoreDraft => ({ vaultName: '', vaultId: '', totpCode: '' });

export function initialAccessState(storage: KeyValueStorage): AccessState {
  const profiles = loadVaultProfiles(storage);
  const initial = initialVaultProfile(storage, profiles);
  return {
    vaultProfiles: profiles,
    profileAvailability: {},
    vaultPath: initial.path,
    resolvedVaultPath: initial.path,
    vaultName: hasStoredVaultProfiles(storage) ? initial.name : '',
    vaultNameError: '',
    password: '',
    passwordRepeat: '',
    passwordShown: false,
    createdVaultPath: '',
    unlockDelaySeconds: 0,
    remoteUnlockDraft: remoteUnlockDraftFromProfile(initial),
    cloudRestoreDraft: emptyCloudRestoreDraft(),
    cloudRestoreVaults: [],
    deviceAuthorization: null,
    totpBindingModal: null,
  };
}

/** What the vault screen shows: its own state and the root's phase, busy state, status and version. */
export type VaultScreenState = AccessState & Pick<RootState, 'phase' | 'isBusy' | 'busyLabel' | 'status' | 'appVersion' | 'lockReason'>;
