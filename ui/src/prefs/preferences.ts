import { readKey, writeKey, type KeyValueStorage } from './storage';

export const PREF_KEYS = {
  idleLockMinutes: 'tessaryn_idle_lock_minutes',
  focusLockDelaySeconds: 'tessaryn_focus_lock_delay_seconds',
  minimizeAutoLock: 'corvelune_vault_minimize_auto_lock',
  closeToTray: 'tessaryn_close_to_tray',
  screenCaptureProtection: 'tessaryn_screen_capture_protection_v2',
  windowsHelloRequired: 'tessaryn_windows_hello_required',
  sensitiveRevealSeconds: 'tessaryn_sensitive_reveal_seconds',
  clipboardClearDelaySeconds: 'tessaryn_clipboard_clear_seconds',
  showEmptyCategories: 'tessaryn_show_empty_categories',
  showEmptyRecordFields: 'tessaryn_show_empty_record_fields',
  sidebarWidth: 'tessaryn_sidebar_width',
  lastSelectedVaultPath: 'tessaryn_last_selected_vault_path',
  vaultProfiles: 'corvelune_vault_profiles',
} as const;

export const IDLE_LOCK_CHOICES = [0, 5, 10, 15, 30] as const;
export const REVEAL_SECONDS_CHOICES = [15, 30, 60] as const;
export const CLIPBOARD_SECONDS_CHOICES = [10, 30, 60] as const;
export const SIDEBAR_WIDTH = { min: 220, max: 460, default: 280 } as const;

export interface Preferences {
  idleLockMinutes: number;
  focusLockDelaySeconds: number;
  closeToTray: boolean;
  screenCaptureProtection: boolean;
  windowsHelloRequired: boolean;
  sensitiveRevealSeconds: number;
  clipboardClearDelaySeconds: number;
  showEmptyCategories: boolean;
  showEmptyRecordFields: boolean;
}

/** The stored text as a number; absent or blank text is not a number (Number("") would be 0). */
function storedNumber(text: string | null): number {
  return text === null || text.trim() === '' ? Number.NaN : Number(text);
}

/** A choice list: the stored number when it is one of the allowed values, else the fallback. */
export function readChoicePreference(
  storage: KeyValueStorage,
  key: string,
  choices: readonly number[],
  fallback: number,
): number {
  const value = storedNumber(readKey(storage, key));
  return choices.includes(value) ? value : fallback;
}

/** True unless the stored text is "false". */
const readDefaultOn = (storage: KeyValueStorage, key: string) => readKey(storage, key) !== 'false';
/** False unless the stored text is "true". */
const readDefaultOff = (storage: KeyValueStorage, key: string) => readKey(storage, key) === 'true';

export function readFocusLockDelay(storage: KeyValueStorage): number {
  const value = storedNumber(readKey(storage, PREF_KEYS.focusLockDelaySeconds));
  if (Number.isInteger(value) && value >= -1 && value <= 3600) return value;
  // Older versions kept only an on/off switch for locking on minimise.
  return readKey(storage, PREF_KEYS.minimizeAutoLock) === 'false' ? 0 : 10;
}

export function readPreferences(storage: KeyValueStorage): Preferences {
  return {
    idleLockMinutes: readChoicePreference(storage, PREF_KEYS.idleLockMinutes, IDLE_LOCK_CHOICES, 5),
    focusLockDelaySeconds: readFocusLockDelay(storage),
    closeToTray: readDefaultOn(storage, PREF_KEYS.closeToTray),
    screenCaptureProtection: readDefaultOff(storage, PREF_KEYS.screenCaptureProtection),
    windowsHelloRequired: readDefaultOff(storage, PREF_KEYS.windowsHelloRequired),
    sensitiveRevealSeconds: readChoicePreference(storage, PREF_KEYS.sensitiveRevealSeconds, REVEAL_SECONDS_CHOICES, 30),
    clipboardClearDelaySeconds: readChoicePreference(
      storage,
      PREF_KEYS.clipboardClearDelaySeconds,
      CLIPBOARD_SECONDS_CHOICES,
      30,
    ),
    showEmptyCategories: readDefaultOn(storage, PREF_KEYS.showEmptyCategories),
    showEmptyRecordFields: readDefaultOff(storage, PREF_KEYS.showEmptyRecordFields),
  };
}

/** Writes one preference in its stored form. */
export function writePreference<K extends keyof Preferences>(
  storage: KeyValueStorage,
  name: K,
  value: Preferences[K],
): void {
  writeKey(storage, PREF_KEYS[name], String(value));
  if (name === 'focusLockDelaySeconds') {
    writeKey(storage, PREF_KEYS.minimizeAutoLock, value === 0 ? 'false' : 'true');
  }
}

export function writePreferences(storage: KeyValueStorage, prefs: Preferences): void {
  for (const name of Object.keys(prefs) as Array<keyof Preferences>) writePreference(storage, name, prefs[name]);
}

export function readSidebarWidth(storage: KeyValueStorage): number {
  const value = storedNumber(readKey(storage, PREF_KEYS.sidebarWidth));
  if (!Number.isFinite(value)) return SIDEBAR_WIDTH.default;
  return Math.min(SIDEBAR_WIDTH.max, Math.max(SIDEBAR_WIDTH.min, value));
}

export function writeSidebarWidth(storage: KeyValueStorage, width: number): void {
  writeKey(storage, PREF_KEYS.sidebarWidth, String(Math.round(width)));
}
