import { describe, expect, it } from 'vitest';
import {
  PREF_KEYS,
  readPreferences,
  readSidebarWidth,
  writePreference,
  writePreferences,
  type Preferences,
} from './preferences';

function storageWith(entries: Record<string, string>) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
  };
}

const read = <K extends keyof Preferences>(name: K, entries: Record<string, string>) =>
  readPreferences(storageWith(entries))[name];

describe('readPreferences', () => {
  it('gives every default on an empty storage', () => {
    expect(readPreferences(storageWith({}))).toEqual({
      idleLockMinutes: 5,
      focusLockDelaySeconds: 10,
      closeToTray: true,
      screenCaptureProtection: false,
      windowsHelloRequired: false,
      sensitiveRevealSeconds: 30,
      clipboardClearDelaySeconds: 30,
      showEmptyCategories: true,
      showEmptyRecordFields: false,
    });
  });

  it.each([
    ['0', 0],
    ['15', 15],
    ['30', 30],
    ['7', 5],
    ['', 5],
    ['  ', 5],
    ['abc', 5],
    ['-5', 5],
  ])('idle lock minutes %j reads as %d', (stored, expected) => {
    expect(read('idleLockMinutes', { [PREF_KEYS.idleLockMinutes]: stored })).toBe(expected);
  });

  it.each([
    [{ tessaryn_focus_lock_delay_seconds: '-1' }, -1],
    [{ tessaryn_focus_lock_delay_seconds: '0' }, 0],
    [{ tessaryn_focus_lock_delay_seconds: '3600' }, 3600],
    [{ tessaryn_focus_lock_delay_seconds: '2.5', corvelune_vault_minimize_auto_lock: 'false' }, 0],
    [{ tessaryn_focus_lock_delay_seconds: '3601', corvelune_vault_minimize_auto_lock: 'false' }, 0],
    [{ corvelune_vault_minimize_auto_lock: 'false' }, 0],
    [{ corvelune_vault_minimize_auto_lock: 'true' }, 10],
    [{ tessaryn_focus_lock_delay_seconds: '-2' }, 10],
    [{ tessaryn_focus_lock_delay_seconds: '' }, 10],
    [{}, 10],
  ])('focus delay from %j is %d', (entries, expected) => {
    expect(read('focusLockDelaySeconds', entries)).toBe(expected);
  });

  it.each([
    ['sensitiveRevealSeconds', PREF_KEYS.sensitiveRevealSeconds, '45', 30],
    ['sensitiveRevealSeconds', PREF_KEYS.sensitiveRevealSeconds, '15', 15],
    ['sensitiveRevealSeconds', PREF_KEYS.sensitiveRevealSeconds, '60', 60],
    ['clipboardClearDelaySeconds', PREF_KEYS.clipboardClearDelaySeconds, '10', 10],
    ['clipboardClearDelaySeconds', PREF_KEYS.clipboardClearDelaySeconds, '15', 30],
  ] as const)('%s %j reads as %d', (name, key, stored, expected) => {
    expect(read(name, { [key]: stored })).toBe(expected);
  });

  it.each([
    ['closeToTray', PREF_KEYS.closeToTray, 'false', false],
    ['closeToTray', PREF_KEYS.closeToTray, 'no', true],
    ['screenCaptureProtection', PREF_KEYS.screenCaptureProtection, 'true', true],
    ['screenCaptureProtection', PREF_KEYS.screenCaptureProtection, 'TRUE', false],
    ['windowsHelloRequired', PREF_KEYS.windowsHelloRequired, 'true', true],
    ['showEmptyCategories', PREF_KEYS.showEmptyCategories, 'false', false],
    ['showEmptyRecordFields', PREF_KEYS.showEmptyRecordFields, 'true', true],
    ['showEmptyRecordFields', PREF_KEYS.showEmptyRecordFields, '1', false],
  ] as const)('%s %j reads as %s', (name, key, stored, expected) => {
    expect(read(name, { [key]: stored })).toBe(expected);
  });

  it('reads a storage that throws as empty', () => {
    const throwing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(readPreferences(throwing).idleLockMinutes).toBe(5);
    expect(() => writePreference(throwing, 'idleLockMinutes', 10)).not.toThrow();
  });
});

describe('writing preferences', () => {
  it('normalises the stored form and writes the old focus switch beside the delay', () => {
    const storage = storageWith({
      tessaryn_idle_lock_minutes: '7',
      tessaryn_focus_lock_delay_seconds: '2.5',
      corvelune_vault_minimize_auto_lock: 'false',
    });
    writePreferences(storage, readPreferences(storage));
    expect(Object.fromEntries(storage.map)).toEqual({
      tessaryn_idle_lock_minutes: '5',
      tessaryn_focus_lock_delay_seconds: '0',
      corvelune_vault_minimize_auto_lock: 'false',
      tessaryn_close_to_tray: 'true',
      tessaryn_screen_capture_protection_v2: 'false',
      tessaryn_windows_hello_required: 'false',
      tessaryn_sensitive_reveal_seconds: '30',
      tessaryn_clipboard_clear_seconds: '30',
      tessaryn_show_empty_categories: 'true',
      tessaryn_show_empty_record_fields: 'false',
    });
  });

  it.each([
    [-1, 'true'],
    [0, 'false'],
    [30, 'true'],
  ])('a focus delay of %d writes the old switch %s', (delay, expected) => {
    const storage = storageWith({});
    writePreference(storage, 'focusLockDelaySeconds', delay);
    expect(storage.map.get(PREF_KEYS.focusLockDelaySeconds)).toBe(String(delay));
    expect(storage.map.get(PREF_KEYS.minimizeAutoLock)).toBe(expected);
  });
});

describe('readSidebarWidth', () => {
  it.each([
    [undefined, 280],
    ['wide', 280],
    ['', 280],
    ['300', 300],
    ['100', 220],
    ['999', 460],
  ])('%j reads as %d', (stored, expected) => {
    expect(readSidebarWidth(storageWith(stored === undefined ? {} : { [PREF_KEYS.sidebarWidth]: stored }))).toBe(expected);
  });
});
