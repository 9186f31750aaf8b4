// The settings feature's own state and what it tells the features around it.
import type { PasswordDraft } from '../lock/appLock';
import type { NotificationSettings } from '../state/vaultView';

export interface SettingsState {
  passwordChangeDraft: PasswordDraft;
  /** A copy of the vault's notification settings being edited. */
  telegramDraft: NotificationSettings;
  /** The local backup folder, as the vault's backup settings last gave it. */
  backupVersionDir: string;
}

export interface SettingsHooks {
  /** The backup settings were saved (the folder may have changed). */
  afterBackupSettingsSaved?: () => unknown;
  /** The vault file selected on the vault screen (the open vault's while one is open). */
  vaultPath?: () => string;
}
