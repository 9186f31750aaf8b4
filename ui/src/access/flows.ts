import { DEFAULT_VAULT_FILE, keyServiceBaseUrl } from '../config';
import { errorText } from '../messages/errorText';
import { cloudRestoreErrorMessage, totpBindingErrorMessage, windowsHelloErrorMessage } from '../messages/mappers';
import { isSixDigitCode, masterPasswordProblem } from '../messages/password';
import {
  defaultRemoteAccountId,
  defaultVaultProfiles,
  findFreeVaultPath,
  initialVaultProfile,
  mergeVaultProfile,
  normalizeVaultProfile,
  recordVaultProfile,
  rememberLastVaultPath,
  remoteUnlockDraftFromProfile,
  saveVaultProfiles,
  siblingPath,
  vaultFileNameFor,
  vaultProfileId,
  type RemoteUnlockDraft,
  type VaultProfile,
} from '../prefs/profiles';
import { formatDateTime } from '../state/format';
import { vaultDisplayLabel } from '../state/labels';
import {
  emptyCloudRestoreDraft,
  type CloudRestoreVault,
  type DeviceAuthorization,
  type Phase,
  type Root,
  type TotpBindingModal,
} from '../state/root';
import type { RemoteUnlockView, VaultView } from '../state/vaultView';

export const VAULT_FILE_FILTERS = [{ name: 'Tessaryn encrypted vault', extensions: ['enc'] }];
export const RESTORED_VAULT_FILE = '恢复的保险箱.enc';
export const NAME_MAX_LENGTH = 64;

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const withEnc = (path: string) => (/\.enc$/i.test(path) ? path : `${path}.enc`);

export function remoteUnlockDraftFromSettings(settings: RemoteUnlockView, vaultPath: string): RemoteUnlockDraft {
  return {
    enabled: settings.enabled,
    server_url: keyServiceBaseUrl,
    account_id: settings.account_id || defaultRemoteAccountId(vaultPath),
    vault_id: settings.vault_id,
    totp_secret: '',
    totp_code: '',
  };
}

const blankRemoteDraft = (): RemoteUnlockDraft => ({
  enabled: false,
  server_url: keyServiceBaseUrl,
  account_id: '',
  vault_id: '',
  totp_secret: '',
  totp_code: '',
});

/** Where the vault screen moves the focus (the name field after a refused name). */
export interface AccessFocus {
  focusName(): void;
}

/** The flows of the vault screen: choosing, opening, creating, unlocking and restoring vaults. */
export function createAccessFlows(root: Root, focus: AccessFocus = { focusName: () => {} }) {
  const get = root.store.get;
  const set = root.store.set;
  const storage = root.storage;

  // Authenticator codes the server already saw; it refuses a code used twice.
  let lastLookup: { accountId: string; code: string } | null = null;
  let lastRestoreAttempt: { vaultId: string; code: string } | null = null;
  let continuing = false;

  const vaultExists = async (path: string) => (await root.invoke('vault_exists', { vaultPath: path })) === true;

  // ---- editing ----

  function setVaultName(name: string) {
    set({
      vaultName: name,
      vaultNameError: '',
      remoteUnlockDraft: { ...get().remoteUnlockDraft, account_id: name.trim() },
    });
  }
  const setPassword = (password: string) => set({ password });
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

  function setCloudRestoreDraft(change: Partial<{ vaultName: string; vaultId: string; totpCode: string }>) {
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

  // ---- entering the workspace ----

  function enterWorkspace(answer: unknown, message: string | ((view: VaultView) => string), name: string): VaultView {
    const view = root.applyOpenedVault(answer);
    const { vaultPath, vaultProfiles } = get();
    const profiles = recordVaultProfile(storage, vaultProfiles, vaultPath, {
      name,
      remoteUnlock: view.remote_unlock,
      serverSync: view.server_sync,
    });
    set({
      vaultProfiles: profiles,
      unlockDelaySeconds: 0,
      password: '',
      deviceAuthorization: null,
      status: typeof message === 'function' ? message(view) : message,
      phase: 'unlocked',
    });
    return view;
  }

  async function sendLoginNotification() {
    try {
      const answer = text(await root.invoke('send_login_telegram_notification'));
      if (answer !== '' && answer !== 'Telegram 登录提醒未开启') root.setStatus(answer);
    } catch {
      root.setStatus('Telegram 登录提醒发送失败，请检查设置');
    }
  }

  // ---- choosing vault files ----

  async function onSelectVaultProfile(profile: VaultProfile) {
    rememberLastVaultPath(storage, profile.path);
    set({
      vaultPath: profile.path,
      vaultName: profile.name,
      vaultNameError: '',
      password: '',
      remoteUnlockDraft: remoteUnlockDraftFromProfile(profile),
    });
    await root.refreshVaultState(profile.path);
  }

  async function freePath(path: string) {
    return findFreeVaultPath(path, get().vaultProfiles, vaultExists);
  }

  async function onSetMode(mode: 'create' | 'unlock' | 'restore') {
    set({ status: '', password: '' });
    if (mode === 'unlock') {
      const profile = initialVaultProfile(storage, get().vaultProfiles);
      set({ phase: 'unlock' });
      await onSelectVaultProfile(profile);
      return;
    }
    set({ phase: mode });
    if (mode === 'create') set({ vaultName: '', vaultNameError: '', remoteUnlockDraft: blankRemoteDraft() });
    let path: string;
    try {
      const base = text(await root.invoke('default_vault_path'));
      if (base === '') throw new Error('no default vault path');
      path = await freePath(mode === 'restore' ? siblingPath(base, RESTORED_VAULT_FILE) : base);
    } catch {
      path = mode === 'restore' ? RESTORED_VAULT_FILE : DEFAULT_VAULT_FILE;
    }
    if (get().phase === mode) set({ vaultPath: path, resolvedVaultPath: path });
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
      phase: 'unlock',
      remoteUnlockDraft: remoteUnlockDraftFromProfile(saved),
    });
    await root.refreshVaultState(path);
    root.setStatus('已导入本地保险箱文件，请输入对应主密码解锁。');
  }

  // ---- creating ----

  function refuseName(error: string, status: string) {
    set({ vaultNameError: error, status });
    focus.focusName();
  }

  /** The checks before a new vault is made; answers false (with the status shown) when one fails. */
  async function checkNewVault(): Promise<boolean> {
    const { vaultName, vaultPath, vaultProfiles, password } = get();
    const name = vaultName.trim();
    if (name === '') {
      refuseName('请输入保险箱名称。这个名称会作为以后恢复保险箱的依据之一。', '请先填写保险箱名称');
      return false;
    }
    const pathId = vaultProfileId(vaultPath);
    if (vaultProfiles.some((p) => p.id !== pathId && p.name.trim().toLowerCase() === name.toLowerCase())) {
      refuseName('该保险箱名称已在本机使用，请换一个名称。', '保险箱名称重复');
      return false;
    }
    if (vaultPath.trim() === '') {
      root.setStatus('请选择保险库文件的保存位置');
      return false;
    }
    try {
      if (await vaultExists(vaultPath)) {
        root.setStatus('所选位置已经存在保险箱文件。为避免覆盖，请更换文件名或保存位置。');
        return false;
      }
    } catch {
      root.setStatus('无法确认保存位置是否可用，请重新选择保存位置');
      return false;
    }
    const problem = masterPasswordProblem(password);
    if (problem !== '') {
      root.setStatus(problem);
      return false;
    }
    return true;
  }

  async function createVault() {
    if (!(await checkNewVault())) return;
    const { remoteUnlockDraft: draft, vaultPath, password, vaultName } = get();
    if (draft.enabled && draft.totp_secret === '') {
      root.setStatus('请先生成 Google Authenticator 绑定，再输入 6 位验证码创建高级安全保险库');
      return;
    }
    root.setBusy(true, '正在创建并加密保险库...');
    set({ status: '' });
    try {
      if (draft.enabled) {
        const answer = await root.invoke('create_remote_assisted_vault', {
          password,
          vaultPath,
          serverUrl: keyServiceBaseUrl,
          accountId: draft.account_id || vaultName.trim(),
          totpSecret: draft.totp_secret,
          totpCode: draft.totp_code,
        });
        const view = enterWorkspace(answer, '高级安全保险库已创建并解锁', vaultName.trim());
        set({ remoteUnlockDraft: remoteUnlockDraftFromSettings(view.remote_unlock, vaultPath) });
        return;
      }
      await root.invoke('create_vault', { password, vaultPath });
      const profiles = recordVaultProfile(storage, get().vaultProfiles, vaultPath, { name: vaultName.trim() });
      set({ vaultProfiles: profiles, password: '', status: '保险库已创建', phase: 'unlock' });
    } catch {
      root.setStatus('创建保险库失败');
    } finally {
      root.setBusy(false);
    }
  }

  // ---- unlocking ----

  /** The ids a new-device request of the selected vault is made with. */
  function requestIdentity() {
    const { vaultProfiles, vaultPath, remoteUnlockDraft: draft } = get();
    const profile = vaultProfiles.find((p) => p.path === vaultPath);
    return {
      accountId: profile?.server_sync_account_id || profile?.remote_unlock_account_id || draft.account_id,
      vaultId: profile?.server_sync_vault_id || profile?.remote_unlock_vault_id || draft.vault_id,
    };
  }

  /** Starts a new-device request; fails with `device_authorization_identity_missing` without the ids. */
  async function startDeviceAuthorization(accountId: string, vaultId: string): Promise<void> {
    const account = accountId.trim();
    const vault = vaultId.trim();
    if (account === '' || vault === '') throw new Error('device_authorization_identity_missing');
    const answer = (await root.invoke<Record<string, unknown>>('begin_device_authorization', {
      serverUrl: keyServiceBaseUrl,
      accountId: account,
      vaultId: vault,
    })) ?? {};
    set({
      cloudRestoreDraft: { ...get().cloudRestoreDraft, vaultName: account, vaultId: vault },
      deviceAuthorization: {
        request_id: text(answer.request_id),
        matching_number: String(answer.matching_number ?? ''),
        expires_at: text(answer.expires_at),
        status: 'waiting_for_trusted_device',
        telegramCode: '',
        lostMode: '',
      },
    });
  }

  function unlockFailureStatus(error: string): string | null {
    if (error.includes('remote_restore_auth_failed')) return 'Google Authenticator 验证码错误或已失效，请使用当前验证码重试。';
    if (error.includes('remote_unlock_unavailable') || error.includes('remote_unlock_challenge_unavailable'))
      return '云端安全服务暂时不可用，本地加密保险箱未受影响，请稍后重试。';
    if (error.includes('remote_restore_rate_limited')) return '安全验证尝试过多，请等待服务端限制解除后再试。';
    if (error.includes('remote_unlock_release_input_invalid')) return '请输入当前有效的 Google Authenticator 6 位验证码。';
    if (error.includes('remote_unlock_release_rejected') || error.includes('remote_unlock_release_invalid'))
      return '云端安全服务未能完成分片验证，本地加密保险箱未受影响，请稍后重试。';
    if (error.includes('保险箱版本回滚')) return error;
    return null;
  }

  async function remainingUnlockWait(): Promise<number> {
    const answer = await root.invoke('unlock_delay_remaining').catch(() => 0);
    return typeof answer === 'number' && answer > 0 ? Math.floor(answer) : 0;
  }

  async function unlockVault() {
    const { unlockDelaySeconds, remoteUnlockDraft: draft } = get();
    if (unlockDelaySeconds > 0) {
      root.setStatus(`请等待 ${unlockDelaySeconds} 秒后再试`);
      return;
    }
    if (draft.enabled && (draft.account_id.trim() === '' || draft.vault_id.trim() === '')) {
      root.setStatus('当前密码箱没有保存远程授权身份，请选择创建高级安全保险库时保存的密码箱入口');
      return;
    }
    try {
      if (get().preferences.windowsHelloRequired) {
        root.setBusy(true, '等待 Windows Hello 确认...');
        root.setStatus('请在 Windows 安全窗口中确认身份');
        try {
          await root.invoke('verify_windows_hello');
        } catch (error) {
          root.setStatus(windowsHelloErrorMessage(error));
          return;
        }
      }
      root.setBusy(true, '正在解锁保险库...');
      set({ status: '' });
      const { password, vaultPath } = get();
      try {
        const answer = draft.enabled
          ? await root.invoke('unlock_remote_assisted_vault', {
              password,
              vaultPath,
              serverUrl: keyServiceBaseUrl,
              accountId: draft.account_id,
              vaultId: draft.vault_id,
              totpCode: draft.totp_code,
            })
          : await root.invoke('unlock_vault', { password, vaultPath });
        const name = vaultDisplayLabel(get().vaultProfiles, vaultPath, get().vaultName);
        const view = enterWorkspace(
          answer,
          (opened) =>
            opened.server_sync.status === 'automatic_enable_prompt'
              ? '当前 Windows 设备已完成云端授权，请确认是否开启自动同步。'
              : '保险库已解锁',
          name,
        );
        set({
          remoteUnlockDraft: {
            ...get().remoteUnlockDraft,
            vault_id: view.remote_unlock.vault_id || get().remoteUnlockDraft.vault_id,
            totp_code: '',
          },
        });
        await sendLoginNotification();
      } catch (error) {
        const message = errorText(error);
        if (message.includes('remote_restore_device_not_authorized')) {
          const { accountId, vaultId } = requestIdentity();
          try {
            await startDeviceAuthorization(accountId, vaultId);
            root.setStatus(
              '本设备授权已被撤销，需要重新授权后才能解锁。新设备申请已发送，请在一台已授权且已解锁的旧设备上确认两位数字。',
            );
          } catch {
            root.setStatus('本设备授权已被撤销，需要重新授权后才能解锁。暂时无法发起申请，请检查网络后重试。');
          }
          return;
        }
        const known = unlockFailureStatus(message);
        if (known !== null) {
          root.setStatus(known);
          return;
        }
        const wait = await remainingUnlockWait();
        set({
          unlockDelaySeconds: wait,
          status: wait > 0 ? `密码错误或保险库损坏，请等待 ${wait} 秒后再试` : '密码错误或保险库损坏',
        });
      }
    } finally {
      root.setBusy(false);
    }
  }

  /** The create-and-unlock form's submit. */
  async function onSubmit() {
    if (get().isBusy) return;
    const phase: Phase = get().phase;
    if (phase === 'create') await createVault();
    else if (phase === 'unlock') await unlockVault();
  }

  // ---- the new-device request ----

  const mergeAuthorization = (answer: unknown) => {
    const current = get().deviceAuthorization;
    if (!current) return null;
    const fields = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
    const next: DeviceAuthorization = { ...current };
    for (const key of ['status', 'recovery_method', 'recovery_available_at', 'expires_at', 'handled_at'] as const) {
      if (typeof fields[key] === 'string') next[key] = fields[key] as string;
    }
    set({ deviceAuthorization: next });
    return next;
  };

  function requestReady(): { vaultId: string } | null {
    const vaultId = get().cloudRestoreDraft.vaultId.trim();
    return get().deviceAuthorization && vaultId !== '' ? { vaultId } : null;
  }

  const cooldownStatus = (at: string | undefined) => `48 小时安全等待已开始，可在 ${formatDateTime(at ?? '')} 后完成授权`;

  async function onRefreshDeviceAuthorization() {
    const ready = requestReady();
    if (!ready) return;
    try {
      const answer = await root.invoke('device_authorization_status', { vaultId: ready.vaultId });
      const next = mergeAuthorization(answer);
      if (next?.status === 'approved') await continueRestore();
      else if (next?.status === 'rejected') root.setStatus('新设备申请已被拒绝或数字选择错误，请重新发起申请');
      else if (next?.status === 'cooling_down') root.setStatus(cooldownStatus(next.recovery_available_at));
    } catch {
      root.setStatus('暂时无法查询新设备申请状态，请稍后重试');
    }
  }

  async function onStartLostDeviceAuthorization(method: 'telegram' | 'delayed_48h') {
    const ready = requestReady();
    if (!ready) return;
    const code = get().cloudRestoreDraft.totpCode;
    if (!isSixDigitCode(code)) {
      root.setStatus('已绑定 Google 验证器的保险箱必须先输入当前 6 位验证码，才能发起旧设备丢失恢复');
      return;
    }
    const telegram = method === 'telegram';
    await root.runBusy(telegram ? '正在发送 Telegram 安全验证码...' : '正在启动 48 小时安全等待...', async () => {
      try {
        const answer = await root.invoke('start_lost_device_recovery', {
          vaultId: ready.vaultId,
          method,
          totpCode: code.trim(),
        });
        const next = mergeAuthorization(answer);
        if (next) set({ deviceAuthorization: { ...next, lostMode: method } });
        root.setStatus(
          telegram ? '验证码已发送到此前绑定的 Telegram，请输入后完成新设备认证' : cooldownStatus(next?.recovery_available_at),
        );
      } catch {
        root.setStatus(
          telegram ? 'Telegram 恢复启动失败，请检查验证码、绑定状态和网络' : '48 小时恢复启动失败，请检查 Google 验证码和网络',
        );
      }
    });
  }

  const setTelegramCode = (telegramCode: string) => {
    const current = get().deviceAuthorization;
    if (current) set({ deviceAuthorization: { ...current, telegramCode } });
  };

  async function onVerifyTelegramDeviceAuthorization() {
    const ready = requestReady();
    const code = get().deviceAuthorization?.telegramCode ?? '';
    if (!ready || !isSixDigitCode(code)) {
      root.setStatus('请输入 Telegram 收到的 6 位验证码');
      return;
    }
    await root.runBusy('正在验证 Telegram 安全验证码...', async () => {
      try {
        const answer = await root.invoke('verify_device_recovery_telegram', { vaultId: ready.vaultId, code: code.trim() });
        const next = mergeAuthorization(answer);
        if (next) set({ deviceAuthorization: { ...next, telegramCode: '' } });
        root.setStatus('新设备已通过 Telegram 获得授权，请继续恢复并解锁');
      } catch {
        root.setStatus('Telegram 验证失败，本次申请已安全终止，请重新发起');
      }
    });
  }

  async function onFinalizeDelayedDeviceAuthorization() {
    const ready = requestReady();
    if (!ready) return;
    await root.runBusy('正在完成 48 小时新设备认证...', async () => {
      try {
        const answer = await root.invoke('finalize_delayed_device_recovery', {
          vaultId: ready.vaultId,
          totpCode: get().cloudRestoreDraft.totpCode.trim(),
        });
        mergeAuthorization(answer);
        root.setStatus('48 小时恢复认证完成，请继续恢复并解锁');
      } catch (error) {
        root.setStatus(errorText(error).includes('waiting_period') ? '48 小时安全等待尚未结束' : '无法完成恢复认证，请检查验证码和网络');
      }
    });
  }

  /** "重新发起申请": a rejected or expired request is dropped and its card goes away. */
  const onDropDeviceAuthorization = () => set({ deviceAuthorization: null });

  // ---- restoring from the server ----

  async function onListCloudRestoreVaults() {
    const { vaultName, totpCode } = get().cloudRestoreDraft;
    const name = vaultName.trim();
    const code = totpCode.trim();
    if (name === '') {
      root.setStatus('请先填写保险箱名字');
      return;
    }
    if (!isSixDigitCode(code)) {
      root.setStatus('请输入 Google Authenticator 当前 6 位验证码');
      return;
    }
    if (lastLookup && lastLookup.accountId === name && lastLookup.code === code) {
      root.setStatus('这个验证码已用于查找云端保险箱。请等待 Google Authenticator 显示下一组验证码后再继续。');
      return;
    }
    await root.runBusy('正在查找云端保险箱...', async () => {
      root.setStatus('正在查找云端保险箱...');
      try {
        const answer = await root.invoke('list_remote_server_vaults', { accountId: name, totpCode: code });
        lastLookup = { accountId: name, code };
        const vaults = (Array.isArray(answer) ? answer : [])
          .filter((entry): entry is Record<string, unknown> => typeof entry === 'object' && entry !== null)
          .map((entry) => ({
            vault_id: text(entry.vault_id),
            account_id: text(entry.account_id),
            updated_at: text(entry.updated_at),
            size_bytes: typeof entry.size_bytes === 'number' ? entry.size_bytes : 0,
            version_tag: text(entry.version_tag),
            sha256_hash: text(entry.sha256_hash),
          }));
        const draft = { ...get().cloudRestoreDraft, totpCode: '' };
        if (vaults.length === 1) Object.assign(draft, { vaultName: vaults[0].account_id, vaultId: vaults[0].vault_id });
        set({ cloudRestoreVaults: vaults, cloudRestoreDraft: draft });
        root.setStatus(
          vaults.length === 0
            ? '没有找到可恢复的保险箱'
            : `找到 ${vaults.length} 个可恢复保险箱。请选择一个，并等待 Google Authenticator 显示下一组验证码后恢复。`,
        );
      } catch (error) {
        set({ cloudRestoreVaults: [] });
        root.setStatus(cloudRestoreErrorMessage(error, 'lookup'));
      }
    });
  }

  async function restoreCall(vault: CloudRestoreVault, code: string) {
    const { password, vaultPath, cloudRestoreDraft } = get();
    lastRestoreAttempt = { vaultId: vault.vault_id, code };
    const answer = await root.invoke('restore_remote_server_vault', {
      password,
      vaultPath,
      accountId: cloudRestoreDraft.vaultName.trim(),
      vaultId: vault.vault_id,
      syncTotpCode: code,
      remoteTotpCode: code,
    });
    const view = enterWorkspace(answer, '已从云端恢复保险箱并解锁', cloudRestoreDraft.vaultName.trim());
    set({
      remoteUnlockDraft: remoteUnlockDraftFromSettings(view.remote_unlock, vaultPath),
      cloudRestoreDraft: emptyCloudRestoreDraft(),
      cloudRestoreVaults: [],
      deviceAuthorization: null,
    });
    lastLookup = null;
    lastRestoreAttempt = null;
    await sendLoginNotification();
  }

  async function restoreFailed(error: unknown) {
    const message = errorText(error);
    if (message.includes('remote_restore_network_unavailable')) lastRestoreAttempt = null;
    const wait = await remainingUnlockWait();
    set({ unlockDelaySeconds: wait });
    root.setStatus(wait > 0 ? `恢复失败，请等待 ${wait} 秒后再试` : cloudRestoreErrorMessage(error, 'restore'));
  }

  async function onCloudRestoreSubmit() {
    if (get().isBusy) return;
    if (get().deviceAuthorization?.status === 'approved') {
      await continueRestore();
      return;
    }
    const { vaultPath, cloudRestoreDraft, password, cloudRestoreVaults } = get();
    if (vaultPath.trim() === '') {
      root.setStatus('请选择恢复后的保险箱保存位置');
      return;
    }
    try {
      if (await vaultExists(vaultPath)) {
        root.setStatus('恢复位置已经存在保险箱文件。为避免覆盖，请选择新的文件名或保存位置。');
        return;
      }
    } catch {
      root.setStatus('无法确认恢复位置是否可用，请重新选择保存位置');
      return;
    }
    const name = cloudRestoreDraft.vaultName.trim();
    const code = cloudRestoreDraft.totpCode.trim();
    if (name === '') {
      root.setStatus('请填写保险箱名字。创建高级安全保险箱时使用的名字，就是换电脑恢复时的依据。');
      return;
    }
    if (password === '') {
      root.setStatus('请填写主密码');
      return;
    }
    if (!isSixDigitCode(code)) {
      root.setStatus('请输入 Google Authenticator 当前 6 位验证码');
      return;
    }
    if (lastLookup && lastLookup.accountId === name && lastLookup.code === code) {
      root.setStatus('查找时使用的验证码不能再次用于恢复。请等待 Google Authenticator 显示下一组验证码。');
      return;
    }
    const vault = cloudRestoreVaults.find((v) => v.vault_id === cloudRestoreDraft.vaultId && v.account_id === name);
    if (!vault) {
      root.setStatus(
        cloudRestoreVaults.length === 0
          ? '请先使用当前验证码查找云端保险箱，再从结果中选择要恢复的保险箱。'
          : '请先从列表中选择要恢复的保险箱。',
      );
      return;
    }
    if (lastRestoreAttempt && lastRestoreAttempt.vaultId === vault.vault_id && lastRestoreAttempt.code === code) {
      root.setStatus('这个验证码已用于一次恢复尝试。请等待 Google Authenticator 显示下一组验证码后重试。');
      return;
    }
    root.setBusy(true, '正在从云端恢复保险箱...');
    root.setStatus('正在从云端恢复最新可用版本...');
    try {
      await restoreCall(vault, code);
    } catch (error) {
      if (errorText(error).includes('remote_restore_device_not_authorized')) {
        lastRestoreAttempt = null;
        const vaultId = get().cloudRestoreDraft.vaultId || get().cloudRestoreVaults[0]?.vault_id || '';
        if (vaultId === '') {
          root.setStatus('请先选择需要恢复的保险箱');
          return;
        }
        try {
          await startDeviceAuthorization(name, vaultId);
          root.setStatus('新设备申请已发送。请在一台已授权且已解锁的旧设备上确认下方两位数字。');
        } catch {
          root.setStatus('无法发起新设备申请，请检查网络后重试');
        }
        return;
      }
      await restoreFailed(error);
    } finally {
      root.setBusy(false);
    }
  }

  /** After the trusted device approved: the restore runs again with the next code (one at a time). */
  async function continueRestore() {
    if (continuing) return;
    const { cloudRestoreDraft, cloudRestoreVaults, password } = get();
    const vault = cloudRestoreVaults.find((v) => v.vault_id === cloudRestoreDraft.vaultId);
    const code = cloudRestoreDraft.totpCode.trim();
    if (!vault || password === '' || !isSixDigitCode(code)) {
      root.setStatus('新设备已获授权。请保留主密码，并输入当前有效的下一组 Google 验证码后继续恢复。');
      return;
    }
    continuing = true;
    root.setBusy(true, '设备已授权，正在继续恢复并解锁...');
    root.setStatus('设备已授权，正在自动继续恢复并解锁...');
    try {
      await restoreCall(vault, code);
    } catch (error) {
      await restoreFailed(error);
    } finally {
      continuing = false;
      root.setBusy(false);
    }
  }

  // ---- removing a profile ----

  function onRemoveVaultProfile(profile: VaultProfile) {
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
        const left = get().vaultProfiles.filter((entry) => entry.id !== profile.id);
        const profiles = saveVaultProfiles(storage, left.length > 0 ? left : defaultVaultProfiles());
        const wasSelected = get().vaultPath === profile.path;
        set({ vaultProfiles: profiles });
        if (wasSelected) {
          const next = profiles[0]?.path ?? DEFAULT_VAULT_FILE;
          set({ vaultPath: next, password: '', vaultName: profiles[0]?.name ?? '' });
          await root.refreshVaultState(next);
        }
        root.setStatus(`已从本机列表移除「${profile.name}」，加密文件和云端数据均未删除`);
        return true;
      },
    });
  }

  // ---- the key service ----

  async function onCheckRemoteUnlockServer() {
    await root.runBusy('正在检查远程服务...', async () => {
      root.setStatus('');
      try {
        const answer = ((await root.invoke('remote_unlock_server_health', { serverUrl: keyServiceBaseUrl })) ?? {}) as Record<
          string,
          unknown
        >;
        const ready = answer.server_storage_configured === true ? '已就绪' : '未就绪';
        root.setStatus(`远程服务 ${String(answer.status ?? '')}；安全模块${ready}；${String(answer.remote_unlock ?? '')}`);
      } catch {
        root.setStatus('远程服务暂不可用，请稍后重试');
      }
    });
  }

  // ---- the authenticator binding of a new remote-assisted vault ----

  async function onGenerateRemoteTotpSetup() {
    const { vaultName, password } = get();
    const accountId = vaultName.trim();
    if (accountId === '') {
      refuseName('请先填写保险箱名称，再绑定 Google 验证器。', '请先填写保险箱名称');
      return;
    }
    const problem = masterPasswordProblem(password);
    if (problem !== '') {
      root.setStatus(problem);
      return;
    }
    await root.runBusy('正在生成 Google 验证器绑定...', async () => {
      root.setStatus('');
      try {
        const status = (await root.invoke<Record<string, unknown> | null>('remote_vault_name_status', { accountId })) ?? {};
        if (status.available !== true || status.occupied === true) throw new Error('remote_vault_name_occupied');
        const setup = ((await root.invoke('generate_remote_totp_setup', { accountLabel: accountId, issuer: 'Tessaryn' })) ??
          {}) as Record<string, unknown>;
        const modal: TotpBindingModal = {
          context: 'create',
          accountId,
          setup: {
            secret_base64: text(setup.secret_base64),
            otpauth_uri: text(setup.otpauth_uri),
            qr_svg: text(setup.qr_svg),
          },
          currentCode: '',
          newCode: '',
          masterPassword: '',
        };
        set({
          remoteUnlockDraft: { ...get().remoteUnlockDraft, account_id: accountId, totp_secret: modal.setup.secret_base64 },
          totpBindingModal: modal,
        });
        root.setStatus('请用 Google Authenticator 扫码或复制 URI，然后输入 6 位验证码完成绑定');
      } catch (error) {
        root.setStatus(
          errorText(error).includes('remote_vault_name_occupied')
            ? '该保险箱名字已被占用，请更换保险箱名字后再创建或升级'
            : '生成 Google Authenticator 绑定失败',
        );
      }
    });
  }

  const setBindingCode = (newCode: string) => {
    const modal = get().totpBindingModal;
    if (modal) set({ totpBindingModal: { ...modal, newCode } });
  };
  // The authenticator seed goes with the dialog: a cancelled binding leaves no copy in the draft.
  const closeTotpBinding = () =>
    set({ totpBindingModal: null, remoteUnlockDraft: { ...get().remoteUnlockDraft, totp_secret: '' } });

  async function onConfirmTotpBinding() {
    const modal = get().totpBindingModal;
    if (!modal || modal.context !== 'create') return;
    if (!isSixDigitCode(modal.newCode)) {
      root.setStatus('请输入新的 6 位 Google 验证码');
      return;
    }
    await root.runBusy('正在验证 Google 验证器...', async () => {
      root.setStatus('');
      const { password, vaultPath, vaultName, remoteUnlockDraft: draft } = get();
      try {
        const answer = await root.invoke('create_remote_assisted_vault', {
          password,
          vaultPath,
          serverUrl: keyServiceBaseUrl,
          accountId: draft.account_id || vaultName.trim() || defaultRemoteAccountId(vaultPath),
          totpSecret: modal.setup.secret_base64,
          totpCode: modal.newCode.trim(),
        });
        const view = enterWorkspace(
          answer,
          (opened) =>
            opened.server_sync.status === 'backup_saved'
              ? '高级安全保险库已创建，首份云端备份已完成'
              : '高级安全保险库已创建，首份云端备份暂未完成，将在网络恢复后自动重试',
          vaultName.trim(),
        );
        set({ remoteUnlockDraft: remoteUnlockDraftFromSettings(view.remote_unlock, vaultPath), totpBindingModal: null });
      } catch (error) {
        root.setStatus(totpBindingErrorMessage(error));
      }
    });
  }

  return {
    setVaultName,
    setPassword,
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
    onSubmit,
    startDeviceAuthorization,
    onRefreshDeviceAuthorization,
    onStartLostDeviceAuthorization,
    setTelegramCode,
    onVerifyTelegramDeviceAuthorization,
    onFinalizeDelayedDeviceAuthorization,
    onDropDeviceAuthorization,
    onListCloudRestoreVaults,
    onCloudRestoreSubmit,
    onRemoveVaultProfile,
    onCheckRemoteUnlockServer,
    onGenerateRemoteTotpSetup,
    setBindingCode,
    closeTotpBinding,
    onConfirmTotpBinding,
    refreshVaultState: root.refreshVaultState,
  };
}

export type AccessFlows = ReturnType<typeof createAccessFlows>;
