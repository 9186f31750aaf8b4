import { DEFAULT_VAULT_FILE, keyServiceBaseUrl, syncServiceBaseUrl } from '../config';
import { PREF_KEYS } from './preferences';
import { readKey, writeKey, type KeyValueStorage } from './storage';

/** One vault file known to this device. Only these fields are ever stored. */
export interface VaultProfile {
  id: string;
  name: string;
  path: string;
  updated_at: string;
  remote_unlock_enabled: boolean;
  remote_unlock_server_url: string;
  remote_unlock_account_id: string;
  remote_unlock_vault_id: string;
  server_sync_enabled: boolean;
  server_sync_server_url: string;
  server_sync_account_id: string;
  server_sync_vault_id: string;
}

/** The parts of a vault's remote-unlock or sync settings that a profile records. */
export interface ProfileServiceSettings {
  enabled?: unknown;
  account_id?: unknown;
  vault_id?: unknown;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const nowIso = () => new Date().toISOString();

export const vaultProfileId = (path: string) => path.trim().toLowerCase();

/** Last path component (either separator) without a final ".enc"; "保险库" when nothing is left. */
export function vaultDisplayName(path: string): string {
  const last = path.split(/[\\/]/).pop() ?? '';
  return last.replace(/\.enc$/i, '') || '保险库';
}

export function defaultRemoteAccountId(path: string): string {
  return vaultDisplayName(path || DEFAULT_VAULT_FILE).trim() || 'vault';
}

// Characters Windows refuses in file names, and the control characters; the vault files must
// stay portable between the platforms.
const forbiddenInFileName = /[<>:"/\\|?*\u0000-\u001f]/g;

export function vaultFileNameFor(name: string): string {
  const base = name.trim().replace(forbiddenInFileName, '_').replace(/\.+$/, '').trim();
  return `${base || 'vault'}.enc`;
}

export function numberedVaultPath(path: string, n: number): string {
  return /\.enc$/i.test(path) ? path.replace(/\.enc$/i, `-${n}.enc`) : `${path}-${n}.enc`;
}

export function siblingPath(path: string, fileName: string): string {
  const cut = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return cut < 0 ? fileName : path.slice(0, cut + 1) + fileName;
}

export function normalizeVaultProfile(value: unknown): VaultProfile {
  const raw = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const path = text(raw.path).trim() || DEFAULT_VAULT_FILE;
  return {
    id: text(raw.id) || vaultProfileId(path),
    name: text(raw.name) || vaultDisplayName(path),
    path,
    updated_at: text(raw.updated_at) || nowIso(),
    remote_unlock_enabled: raw.remote_unlock_enabled === true,
    remote_unlock_server_url: text(raw.remote_unlock_server_url),
    remote_unlock_account_id: text(raw.remote_unlock_account_id),
    remote_unlock_vault_id: text(raw.remote_unlock_vault_id),
    server_sync_enabled: raw.server_sync_enabled === true,
    server_sync_server_url: text(raw.server_sync_server_url),
    server_sync_account_id: text(raw.server_sync_account_id),
    server_sync_vault_id: text(raw.server_sync_vault_id),
  };
}

export function defaultVaultProfiles(): VaultProfile[] {
  return [normalizeVaultProfile({ name: '默认保险库', path: DEFAULT_VAULT_FILE })];
}

/** Normalises a list; entries that are not objects are dropped, an empty result is the default list. */
function normalizeList(list: readonly unknown[]): VaultProfile[] {
  const profiles = list
    .filter((entry) => typeof entry === 'object' && entry !== null && !Array.isArray(entry))
    .map(normalizeVaultProfile)
    .filter((profile) => profile.path !== '');
  return profiles.length > 0 ? profiles : defaultVaultProfiles();
}

export function loadVaultProfiles(storage: KeyValueStorage): VaultProfile[] {
  const stored = readKey(storage, PREF_KEYS.vaultProfiles);
  if (stored === null) return defaultVaultProfiles();
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return defaultVaultProfiles();
  }
  return Array.isArray(parsed) ? normalizeList(parsed) : defaultVaultProfiles();
}

export function hasStoredVaultProfiles(storage: KeyValueStorage): boolean {
  return (readKey(storage, PREF_KEYS.vaultProfiles) ?? '') !== '';
}

export function initialVaultProfile(storage: KeyValueStorage, profiles: readonly VaultProfile[]): VaultProfile {
  const last = vaultProfileId(readKey(storage, PREF_KEYS.lastSelectedVaultPath) ?? '');
  return profiles.find((profile) => profile.id === last) ?? profiles[0] ?? defaultVaultProfiles()[0];
}

export function saveVaultProfiles(storage: KeyValueStorage, profiles: readonly unknown[]): VaultProfile[] {
  const list = normalizeList(profiles);
  writeKey(storage, PREF_KEYS.vaultProfiles, JSON.stringify(list));
  return list;
}

export function mergeVaultProfile(profiles: readonly VaultProfile[], profile: unknown): VaultProfile[] {
  const next = normalizeVaultProfile(profile);
  const index = profiles.findIndex((entry) => entry.id === next.id);
  if (index < 0) return [...profiles, next];
  return profiles.map((entry, i) => (i === index ? { ...entry, ...next } : entry));
}

/** Stores a non-empty trimmed path as the last selected one; answers the trimmed path. */
export function rememberLastVaultPath(storage: KeyValueStorage, path: string): string {
  const trimmed = path.trim();
  if (trimmed !== '') writeKey(storage, PREF_KEYS.lastSelectedVaultPath, trimmed);
  return trimmed;
}

export interface RecordProfileOptions {
  name?: string;
  remoteUnlock?: ProfileServiceSettings;
  serverSync?: ProfileServiceSettings;
}

/** Records a vault that was created, unlocked, restored or opened; answers the saved list. */
export function recordVaultProfile(
  storage: KeyValueStorage,
  profiles: readonly VaultProfile[],
  path: string,
  options: RecordProfileOptions = {},
): VaultProfile[] {
  rememberLastVaultPath(storage, path);
  const remote = options.remoteUnlock ?? {};
  const sync = options.serverSync ?? {};
  const remoteOn = remote.enabled === true;
  const syncOn = sync.enabled === true;
  const profile: VaultProfile = {
    id: vaultProfileId(path),
    name: options.name ?? vaultDisplayName(path),
    path,
    updated_at: nowIso(),
    remote_unlock_enabled: remoteOn,
    remote_unlock_server_url: remoteOn ? keyServiceBaseUrl : '',
    remote_unlock_account_id: text(remote.account_id),
    remote_unlock_vault_id: text(remote.vault_id),
    server_sync_enabled: syncOn,
    server_sync_server_url: syncOn ? syncServiceBaseUrl : '',
    server_sync_account_id: text(sync.account_id),
    server_sync_vault_id: text(sync.vault_id),
  };
  return saveVaultProfiles(storage, mergeVaultProfile(profiles, profile));
}

/**
 * The first of the path and its numbered variants 2..100 that no profile uses and no vault file
 * occupies; the last candidate when all are taken. A failing existence check reaches the caller.
 */
export async function findFreeVaultPath(
  path: string,
  profiles: readonly VaultProfile[],
  vaultExists: (path: string) => Promise<boolean>,
): Promise<string> {
  const used = new Set(profiles.map((profile) => profile.id));
  let candidate = path;
  for (let n = 1; n <= 100; n += 1) {
    candidate = n === 1 ? path : numberedVaultPath(path, n);
    if (!used.has(vaultProfileId(candidate)) && !(await vaultExists(candidate))) return candidate;
  }
  return candidate;
}

/** The advanced-security inputs of the vault screen. Held in memory only, never stored. */
export interface RemoteUnlockDraft {
  enabled: boolean;
  server_url: string;
  account_id: string;
  vault_id: string;
  totp_secret: string;
  totp_code: string;
}

export function remoteUnlockDraftFromProfile(profile: VaultProfile): RemoteUnlockDraft {
  return {
    enabled: profile.remote_unlock_enabled,
    server_url: keyServiceBaseUrl,
    account_id: profile.remote_unlock_account_id || profile.name || defaultRemoteAccountId(profile.path),
    vault_id: profile.remote_unlock_vault_id,
    totp_secret: '',
    totp_code: '',
  };
}
