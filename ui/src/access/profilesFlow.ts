// Choosing, opening, editing and removing the vault files the vault screen offers.
import { DEFAULT_VAULT_FILE, keyServiceBaseUrl } from '../config';
import {
  defaultRemoteAccountId,
  defaultVaultProfiles,
  findFreeVaultPath,
  initialVaultProfile,
  mergeVaultProfile,
  normalizeVaultProfile,
  rememberLastVaultPath,
  remoteUnlockDraftFromProfile,
  saveVaultProfiles,
  siblingPath,
  vaultFileNameFor,
  type RemoteUnlockDraft,
  type VaultProfile,
} from '../prefs/profiles';
import { text, type AccessContext } from './shared';
import type { CloudRestoreDraft, CloudRestoreVault } from './state';

export const VAULT_FILE_FILTERS = [{ name: 'Tessaryn encrypted vault', extensions: ['enc'] }];
export const RESTORED_VAULT_FILE = '恢复的保险箱.enc';

const withEnc = (path: string) => (/\.enc$/i.test(path) ? path : `${path}.enc`);

export const blankRemoteDraft = (): RemoteUnlockDraft => ({
  enabled: false,
  server_url: keyServiceBaseUrl,
  account_id: '',
  vault_id: '',
  totp_secret: '',
  totp_code: '',
});

export function createProfileFlows(ctx: AccessContext) {
  const { root, get, set, storage, vaultExists, refreshVaultState } = ctx;

  // ---- editing ----

  function setVaultName(name: string) {
    set({
      vaultName: name,
      vaultNameError: '',
      remoteUnlockDraft: { ...get().remoteUnlockDraft, account_id: name.trim() },
    });
  }
  const setPassword = (password: string) => set({ password });
  const setPasswordRepeat = (passwordRepeat: string) => set({ passwordRepeat });
  const togglePasswordShown = () => set({ passwordShown: !get().passwordShown });
  const setVaultPath = (vaultPath: string) => set({ vaultPath });
  const setRemoteDraft = (change: Partial<RemoteUnlockDraft>) =>
    set({ remoteUnlockDraft: { ...get().remoteUnlockDraft, ...change } });

  function setRemoteEnabled(enabled: boolean) {
    const draft = get().remoteUnlockDraft;
    setRemoteDraft({
      enabled,
      server_url: keyServiceBaseUrl,
      account_id: draft.account_id || defaultRemoteAccountId(get().vaultPath),
    });
  }

  function setCloudRestoreDraft(change: Partial<CloudRestoreDraft>) {
    const next = { ...get().cloudRestoreDraft, ...change };
    if (change.vaultName !== undefined && change.vaultName !== get().cloudRestoreDraft.vaultName) {
      set({ cloudRestoreDraft: { ...next, vaultId: '' }, cloudRestoreVaults: [] });
      return;
    }
    set({ cloudRestoreDraft: next });
  }

  function chooseCloudRestoreVault(vault: CloudRestoreVault) {
    set({ cloudRestoreDraft: { ...get().cloudRestoreDraft, vaultName: vault.account_id, vaultId: vault.vault_id } });
  }

  // ---- choosing vault files ----

  async function onSelectVaultProfile(profile: VaultProfile, check: { keepUnlock?: boolean } = {}) {
    rememberLastVaultPath(storage, profile.path);
    set({
      vaultPath: profile.path,
      vaultName: profile.name,
      vaultNameError: '',
      password: '',
      remoteUnlockDraft: remoteUnlockDraftFromProfile(profile),
    });
    await refreshVaultState(profile.path, check);
  }

  async function freePath(path: string) {
    return findFreeVaultPath(path, get().vaultProfiles, vaultExists);
  }

  async function onSetMode(mode: 'create' | 'unlock' | 'restore') {
    set({ password: '' });
    root.store.set({ status: '', lockReason: '' });
    if (mode === 'unlock') {
      const profile = initialVaultProfile(storage, get().vaultProfiles);
      root.store.set({ phase: 'unlock' });
      // A device without a vault yet: the user came to open a file they brought.
      await onSelectVaultProfile(profile, { keepUnlock: true });
      return;
    }
    root.store.set({ phase: mode });
    if (mode === 'create') set({ vaultName: '', vaultNameError: '', remoteUnlockDraft: blankRemoteDraft() });
    let path: string;
    try {
      const base = text(await root.invoke('default_vault_path'));
      if (base === '') throw new Error('no default vault path');
      path = await freePath(mode === 'restore' ? siblingPath(base, RESTORED_VAULT_FILE) : base);
    } catch {
      path = mode === 'restore' ? RESTORED_VAULT_FILE : DEFAULT_VAULT_FILE;
    }
    if (root.store.get().phase === mode) set({ vaultPath: path, resolvedVaultPath: path });
  }

  async function chooseSavePath(options: {
    title: string;
    defaultPath: string;
    taken: string;
    chosen: string;
    failed: string;
  }) {
    let answer: unknown;
    try {
      answer = await root.invoke('shell:save_dialog', {
        title: options.title,
        defaultPath: options.defaultPath,
        filters: VAULT_FILE_FILTERS,
      });
    } catch {
      root.setStatus(options.failed);
      return;
    }
    const picked = text(answer).trim();
    if (picked === '') return;
    const path = withEnc(picked);
    try {
      if (await vaultExists(path)) {
        root.setStatus(options.taken);
        return;
      }
    } catch {
      root.setStatus(options.failed);
      return;
    }
    set({ vaultPath: path, resolvedVaultPath: path });
    root.setStatus(options.chosen);
  }

  const onSelectVaultSavePath = () =>
    chooseSavePath({
      title: '选择保险箱保存位置',
      defaultPath: get().vaultPath || vaultFileNameFor(get().vaultName),
      taken: '所选位置已经存在保险箱文件。为避免覆盖，请更换文件名或保存位置。',
      chosen: '已选择保险箱保存位置',
      failed: '无法打开保存位置选择窗口',
    });

  const onSelectCloudRestorePath = () =>
    chooseSavePath({
      title: '选择恢复后的保险箱保存位置',
      defaultPath: get().vaultPath || RESTORED_VAULT_FILE,
      taken: '恢复位置已经存在保险箱文件。为避免覆盖，请选择新的文件名或保存位置。',
      chosen: '已选择恢复后的保险箱保存位置',
      failed: '无法打开恢复位置选择窗口',
    });

  async function onImportVaultFile() {
    let answer: unknown;
    try {
      answer = await root.invoke('shell:open_dialog', { multiple: false, filters: VAULT_FILE_FILTERS });
    } catch {
      root.setStatus('无法打开本地保险箱文件选择窗口');
      return;
    }
    const path = text(Array.isArray(answer) ? answer[0] : answer).trim();
    if (path === '') return;
    const profile = normalizeVaultProfile({ path });
    const profiles = saveVaultProfiles(storage, mergeVaultProfile(get().vaultProfiles, profile));
    rememberLastVaultPath(storage, path);
    const saved = profiles.find((entry) => entry.id === profile.id) ?? profile;
    set({
      vaultProfiles: profiles,
      vaultPath: path,
      vaultName: saved.name,
      vaultNameError: '',
      password: '',
      remoteUnlockDraft: remoteUnlockDraftFromProfile(saved),
    });
    root.store.set({ phase: 'unlock' });
    await refreshVaultState(path);
    root.setStatus('已导入本地保险箱文件，请输入对应主密码解锁。');
  }


  // ---- removing a profile ----

  /** Takes the profile off the list (never its file); the next one is selected when it was. */
  async function dropProfile(profile: VaultProfile) {
    const left = get().vaultProfiles.filter((entry) => entry.id !== profile.id);
    const profiles = saveVaultProfiles(storage, left.length > 0 ? left : defaultVaultProfiles());
    const wasSelected = get().vaultPath === profile.path;
    set({ vaultProfiles: profiles });
    if (wasSelected) {
      const next = profiles[0]?.path ?? DEFAULT_VAULT_FILE;
      set({ vaultPath: next, password: '', vaultName: profiles[0]?.name ?? '' });
      await refreshVaultState(next);
    }
    root.setStatus(`已从本机列表移除「${profile.name}」，加密文件和云端数据均未删除`);
  }

  async function onRemoveVaultProfile(profile: VaultProfile) {
    // A file that is gone cannot prove the password, so its entry could never be removed; a
    // check that fails asks for the password as usual.
    if (!(await vaultExists(profile.path).catch(() => true))) {
      root.openConfirm({
        title: '移除密码箱',
        message: `「${profile.name}」的保险箱文件已不存在：${profile.path}\n只会移除本机列表入口，不会删除云端数据。`,
        confirmText: '移除',
        onConfirm: () => dropProfile(profile),
      });
      return;
    }
    const remote = profile.remote_unlock_enabled;
    root.setFormDialog({
      title: '验证后移除密码箱',
      message: remote
        ? `请输入「${profile.name}」的主密码和当前 Google Authenticator 验证码。只会移除本机列表入口，不会删除加密文件或云端数据。`
        : `请输入「${profile.name}」的主密码。只会移除本机列表入口，不会删除加密文件或云端数据。`,
      confirmText: '验证并移除',
      fields: [
        { key: 'password', label: '主密码', value: '', required: true, type: 'password', placeholder: '请输入该保险箱的主密码' },
        ...(remote
          ? [
              {
                key: 'totpCode',
                label: 'Google Authenticator 验证码',
                value: '',
                required: true,
                placeholder: '请输入当前 6 位验证码',
              },
            ]
          : []),
      ],
      onConfirm: async (values) => {
        try {
          await root.invoke('verify_vault_profile_removal', {
            password: values.password ?? '',
            vaultPath: profile.path,
            remoteUnlockEnabled: remote,
            accountId: profile.remote_unlock_account_id,
            vaultId: profile.remote_unlock_vault_id,
            totpCode: remote ? (values.totpCode ?? '').trim() : '',
          });
        } catch {
          root.setFormDialog((current) =>
            current && {
              ...current,
              error: remote ? '主密码或 Google Authenticator 验证码不正确，无法移除。' : '主密码不正确，无法移除。',
            },
          );
          return false;
        }
        await dropProfile(profile);
        return true;
      },
    });
  }

  return {
    setVaultName,
    setPassword,
    setPasswordRepeat,
    togglePasswordShown,
    setVaultPath,
    setRemoteDraft,
    setRemoteEnabled,
    setCloudRestoreDraft,
    chooseCloudRestoreVault,
    onSelectVaultProfile,
    onSetMode,
    onSelectVaultSavePath,
    onSelectCloudRestorePath,
    onImportVaultFile,
    onRemoveVaultProfile,
  };
}
