import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { keyServiceBaseUrl, syncServiceBaseUrl } from '../config';
import { PREF_KEYS } from './preferences';
import {
  defaultRemoteAccountId,
  findFreeVaultPath,
  hasStoredVaultProfiles,
  initialVaultProfile,
  loadVaultProfiles,
  mergeVaultProfile,
  normalizeVaultProfile,
  numberedVaultPath,
  recordVaultProfile,
  remoteUnlockDraftFromProfile,
  saveVaultProfiles,
  siblingPath,
  vaultDisplayName,
  vaultFileNameFor,
} from './profiles';

function storageWith(entries: Record<string, string> = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
  };
}

const NOW = '2025-03-01T08:00:00.000Z';
beforeEach(() => {
  vi.useFakeTimers({ now: new Date(NOW) });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('path helpers', () => {
  it.each([
    ['C:\\Users\\me\\Work.ENC', 'Work'],
    ['/home/me/vaults/personal.enc', 'personal'],
    ['vault.enc', 'vault'],
    ['notes.txt', 'notes.txt'],
    ['/home/me/.enc', '保险库'],
    ['', '保险库'],
  ])('vaultDisplayName(%j) = %j', (path, name) => {
    expect(vaultDisplayName(path)).toBe(name);
  });

  it.each([
    ['', 'vault'],
    ['/x/ Team .enc', 'Team'],
    ['/x/.enc', '保险库'],
    ['/x/   .enc', 'vault'],
  ])('defaultRemoteAccountId(%j) = %j', (path, id) => {
    expect(defaultRemoteAccountId(path)).toBe(id);
  });

  it.each([
    ['  我的:工作/保险箱?  ', '我的_工作_保险箱_.enc'],
    ['a<b>c"d\\e|f*g', 'a_b_c_d_e_f_g.enc'],
    ['tab\there', 'tab_here.enc'],
    ['name...', 'name.enc'],
    ['...', 'vault.enc'],
    ['   ', 'vault.enc'],
  ])('vaultFileNameFor(%j) = %j', (name, file) => {
    expect(vaultFileNameFor(name)).toBe(file);
  });

  it.each([
    ['vault.enc', 2, 'vault-2.enc'],
    ['C:\\v\\Work.ENC', 3, 'C:\\v\\Work-3.enc'],
    ['/v/plain', 2, '/v/plain-2.enc'],
  ])('numberedVaultPath(%j, %d) = %j', (path, n, out) => {
    expect(numberedVaultPath(path, n)).toBe(out);
  });

  it.each([
    ['/home/me/vault.enc', '恢复的保险箱.enc', '/home/me/恢复的保险箱.enc'],
    ['C:\\data/x\\vault.enc', 'a.enc', 'C:\\data/x\\a.enc'],
    ['vault.enc', 'a.enc', 'a.enc'],
  ])('siblingPath(%j, %j) = %j', (path, file, out) => {
    expect(siblingPath(path, file)).toBe(out);
  });
});

describe('normalizeVaultProfile', () => {
  it('fills the gaps from the path and keeps only the profile fields', () => {
    expect(normalizeVaultProfile({ path: '  /v/Work.enc ', remote_unlock_enabled: 'yes', password: 'x', extra: 1 })).toEqual({
      id: '/v/work.enc',
      name: 'Work',
      path: '/v/Work.enc',
      updated_at: NOW,
      remote_unlock_enabled: false,
      remote_unlock_server_url: '',
      remote_unlock_account_id: '',
      remote_unlock_vault_id: '',
      server_sync_enabled: false,
      server_sync_server_url: '',
      server_sync_account_id: '',
      server_sync_vault_id: '',
    });
  });

  it('keeps stored values and reads an empty path as vault.enc', () => {
    const profile = normalizeVaultProfile({ id: 'mine', name: '工作', path: '', updated_at: 'then', server_sync_enabled: true });
    expect(profile).toMatchObject({ id: 'mine', name: '工作', path: 'vault.enc', updated_at: 'then', server_sync_enabled: true });
  });
});

describe('loadVaultProfiles', () => {
  it.each([
    ['absent', undefined],
    ['not JSON', '[{'],
    ['an object', '{"path":"/v/a.enc"}'],
    ['an empty list', '[]'],
    ['a list of junk', '[1, "x", null, []]'],
  ])('gives the default list when the key is %s', (_name, stored) => {
    const storage = storageWith(stored === undefined ? {} : { [PREF_KEYS.vaultProfiles]: stored });
    const profiles = loadVaultProfiles(storage);
    expect(profiles).toHaveLength(1);
    expect(profiles[0]).toMatchObject({ name: '默认保险库', path: 'vault.enc', id: 'vault.enc', remote_unlock_enabled: false });
  });

  it('normalises stored entries', () => {
    const storage = storageWith({ [PREF_KEYS.vaultProfiles]: JSON.stringify([{ path: '/v/A.enc' }, 7, { path: '/v/b.enc', name: 'B' }]) });
    expect(loadVaultProfiles(storage).map((p) => [p.id, p.name])).toEqual([
      ['/v/a.enc', 'A'],
      ['/v/b.enc', 'B'],
    ]);
  });

  it.each([
    [undefined, false],
    ['', false],
    ['[]', true],
  ])('hasStoredVaultProfiles with %j is %s', (stored, expected) => {
    expect(hasStoredVaultProfiles(storageWith(stored === undefined ? {} : { [PREF_KEYS.vaultProfiles]: stored }))).toBe(expected);
  });
});

describe('initialVaultProfile', () => {
  const profiles = [normalizeVaultProfile({ path: '/v/a.enc' }), normalizeVaultProfile({ path: '/v/B.enc' })];
  it.each([
    [' /V/b.ENC ', '/v/B.enc'],
    ['/v/unknown.enc', '/v/a.enc'],
    [undefined, '/v/a.enc'],
  ])('last path %j selects %j', (last, path) => {
    const storage = storageWith(last === undefined ? {} : { [PREF_KEYS.lastSelectedVaultPath]: last });
    expect(initialVaultProfile(storage, profiles).path).toBe(path);
  });

  it('falls back to the default profile for an empty list', () => {
    expect(initialVaultProfile(storageWith(), []).name).toBe('默认保险库');
  });
});

describe('saving and merging', () => {
  it('saveVaultProfiles writes the default list for an empty one', () => {
    const storage = storageWith();
    expect(saveVaultProfiles(storage, [])[0].name).toBe('默认保险库');
    expect(JSON.parse(storage.map.get(PREF_KEYS.vaultProfiles)!)[0].path).toBe('vault.enc');
  });

  it('mergeVaultProfile replaces the entry with the same id and appends otherwise', () => {
    const list = [normalizeVaultProfile({ path: '/v/a.enc', name: 'A' }), normalizeVaultProfile({ path: '/v/b.enc' })];
    const merged = mergeVaultProfile(list, { path: '/V/A.enc', name: 'A2' });
    expect(merged.map((p) => [p.id, p.name])).toEqual([
      ['/v/a.enc', 'A2'],
      ['/v/b.enc', 'b'],
    ]);
    expect(mergeVaultProfile(list, { path: '/v/c.enc' })).toHaveLength(3);
  });

  it('recordVaultProfile remembers the path and stores the services with their base addresses', () => {
    const storage = storageWith();
    const saved = recordVaultProfile(storage, [], '/v/Work.enc', {
      name: '工作',
      remoteUnlock: { enabled: true, account_id: 'work', vault_id: 'v-1', totp_secret: 'SECRET' } as never,
      serverSync: { enabled: false, account_id: 'ignored-when-off?', vault_id: 'v-1' },
    });
    expect(storage.map.get(PREF_KEYS.lastSelectedVaultPath)).toBe('/v/Work.enc');
    expect(saved).toEqual([
      {
        id: '/v/work.enc',
        name: '工作',
        path: '/v/Work.enc',
        updated_at: NOW,
        remote_unlock_enabled: true,
        remote_unlock_server_url: keyServiceBaseUrl,
        remote_unlock_account_id: 'work',
        remote_unlock_vault_id: 'v-1',
        server_sync_enabled: false,
        server_sync_server_url: '',
        server_sync_account_id: 'ignored-when-off?',
        server_sync_vault_id: 'v-1',
      },
    ]);
    expect(storage.map.get(PREF_KEYS.vaultProfiles)).not.toContain('SECRET');
    const synced = recordVaultProfile(storage, saved, '/v/Work.enc', { serverSync: { enabled: true } });
    expect(synced[0]).toMatchObject({ name: 'Work', server_sync_server_url: syncServiceBaseUrl, remote_unlock_enabled: false });
  });
});

describe('findFreeVaultPath', () => {
  const profiles = [normalizeVaultProfile({ path: '/v/Vault.enc' })];

  it('skips paths used by a profile or by an existing file', async () => {
    const existing = new Set(['/v/vault-2.enc']);
    const exists = vi.fn(async (path: string) => existing.has(path));
    expect(await findFreeVaultPath('/v/vault.enc', profiles, exists)).toBe('/v/vault-3.enc');
    expect(exists.mock.calls.map(([p]) => p)).toEqual(['/v/vault-2.enc', '/v/vault-3.enc']);
  });

  it('answers the last candidate when every one is taken', async () => {
    expect(await findFreeVaultPath('/v/x.enc', [], async () => true)).toBe('/v/x-100.enc');
  });

  it('lets a failing check reach the caller', async () => {
    await expect(findFreeVaultPath('/v/x.enc', [], async () => Promise.reject('保险库状态不可用'))).rejects.toBe('保险库状态不可用');
  });
});

describe('remoteUnlockDraftFromProfile', () => {
  it.each([
    [{ path: '/v/a.enc', name: 'N', remote_unlock_account_id: 'acct' }, 'acct'],
    [{ path: '/v/a.enc', name: 'N' }, 'N'],
  ])('takes the account id from %j', (raw, account) => {
    const draft = remoteUnlockDraftFromProfile(normalizeVaultProfile(raw));
    expect(draft).toMatchObject({ account_id: account, server_url: keyServiceBaseUrl, totp_secret: '', totp_code: '' });
  });
});
