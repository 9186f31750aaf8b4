// The authenticator binding: creating a remote-assisted vault, upgrading the open vault to the
// advanced-security mode, and replacing its authenticator; with the new-name dialog of an upgrade.
import { keyServiceBaseUrl } from '../config';
import { errorText } from '../messages/errorText';
import { totpBindingErrorMessage } from '../messages/mappers';
import { isSixDigitCode, masterPasswordProblem, PASSWORD_REPEAT_MISMATCH } from '../messages/password';
import { defaultRemoteAccountId, recordVaultProfile } from '../prefs/profiles';
import { vaultDisplayLabel } from '../state/labels';
import { normalizeVaultView, type VaultView } from '../state/vaultView';
import { remoteUnlockDraftFromSettings, text, type AccessContext } from './shared';
import type { TotpBindingModal } from './state';

type BindingContext = TotpBindingModal['context'];

const NAME_TAKEN = 'remote_vault_name_occupied';
export const TOTP_REPLACED_LOCAL_FAILED = 'remote_unlock_totp_replaced_local_failed';
export const TOTP_REPLACED_UNSAVED_STATUS = 'Google 验证器已修改，本机设置尚未保存，请稍后重试保存。';

/**
 * The create or upgrade took its first cloud backup: the back end says the backup was saved, or
 * the view already holds a backup with nothing waiting (a first sync that uploaded it says "synced").
 */
export const firstBackupDone = (view: VaultView) =>
  view.server_sync.status === 'backup_saved' || (view.backup_settings.remote.last_backup_at !== '' && !view.backup_settings.remote.pending);

export function createBindingFlows(ctx: AccessContext) {
  const { root, get, set, storage, refuseName, enterWorkspace } = ctx;

  const displayName = () => {
    const { vaultProfiles, vaultPath, vaultName } = get();
    return vaultDisplayLabel(vaultProfiles, vaultPath, vaultName);
  };

  /** Whether the key service already holds a vault of that name; an unclear answer counts as taken. */
  async function nameTaken(accountId: string): Promise<boolean> {
    const status = (await root.invoke('remote_vault_name_status', { accountId })) ?? {};
    return status.available !== true || status.occupied === true;
  }

  /** Asks for the authenticator secret and opens the binding dialog for it. */
  async function openBinding(context: BindingContext, accountId: string) {
    const setup = ((await root.invoke('generate_remote_totp_setup', { accountLabel: accountId, issuer: 'Tessaryn' })) ??
      {}) as Record<string, unknown>;
    const modal: TotpBindingModal = {
      context,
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
  }

  const bindingFailure = (error: unknown) =>
    errorText(error).includes(NAME_TAKEN)
      ? '该保险箱名字已被占用，请更换保险箱名字后再创建或升级'
      : '生成 Google Authenticator 绑定失败';

  /** The upgrade's name is taken: a new, unique one is asked for and checked before the binding opens. */
  function askNewName(taken: string) {
    root.setFormDialog({
      title: '保险箱名称已被占用',
      message: `云端已经存在名为“${taken}”的保险箱。请输入新的唯一名称，验证通过后才能继续升级。`,
      confirmText: '验证名称并继续',
      fields: [{ key: 'vaultName', label: '新的保险箱名称', value: '', required: true, placeholder: '请输入容易记住的唯一名称' }],
      onConfirm: async (values) => {
        const accountId = (values.vaultName ?? '').trim();
        const error = await root.runBusy('正在生成 Google 验证器绑定...', async () => {
          try {
            if (await nameTaken(accountId)) return '该名称也已被占用，请换一个名称后重试。';
          } catch {
            return '暂时无法验证该名称，请检查网络后重试。';
          }
          try {
            await openBinding('upgrade', accountId);
            return '';
          } catch (failure) {
            root.setStatus(bindingFailure(failure));
            return bindingFailure(failure);
          }
        });
        if (error === '') return true;
        if (error !== undefined) root.setFormDialog((current) => current && { ...current, error });
        return false;
      },
    });
  }

  async function prepareBinding(context: BindingContext, accountId: string) {
    await root.runBusy('正在生成 Google 验证器绑定...', async () => {
      root.setStatus('');
      try {
        if (context !== 'replace' && (await nameTaken(accountId))) {
          if (context === 'create') throw new Error(NAME_TAKEN);
          askNewName(accountId);
          root.setStatus('该保险箱名称已被占用，请输入新的恢复名称后继续升级');
          return;
        }
        await openBinding(context, accountId);
      } catch (error) {
        root.setStatus(bindingFailure(error));
      }
    });
  }

  /** From the vault screen: the binding that creates a new remote-assisted vault. */
  async function onGenerateRemoteTotpSetup() {
    const { vaultName, password, passwordRepeat } = get();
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
    if (passwordRepeat !== password) {
      root.setStatus(PASSWORD_REPEAT_MISMATCH);
      return;
    }
    await prepareBinding('create', accountId);
  }

  /** From the settings: upgrade the open vault, or replace its authenticator when it is already remote-assisted. */
  async function onRemoteUnlockBind() {
    if (root.store.get().vaultView.remote_unlock.enabled) {
      const accountId = get().remoteUnlockDraft.account_id || displayName() || defaultRemoteAccountId(get().vaultPath);
      await prepareBinding('replace', accountId);
    } else {
      await prepareBinding('upgrade', displayName());
    }
  }

  const changeModal = (change: Partial<Pick<TotpBindingModal, 'newCode' | 'currentCode' | 'masterPassword'>>) => {
    const modal = get().totpBindingModal;
    if (modal) set({ totpBindingModal: { ...modal, ...change } });
  };
  const setBindingCode = (newCode: string) => changeModal({ newCode });
  const setBindingCurrentCode = (currentCode: string) => changeModal({ currentCode });
  const setBindingPassword = (masterPassword: string) => changeModal({ masterPassword });

  // The authenticator seed and the typed password go with the dialog: nothing of them stays in the draft.
  const closeTotpBinding = () =>
    set({ totpBindingModal: null, remoteUnlockDraft: { ...get().remoteUnlockDraft, totp_secret: '' } });

  /** The open vault's new settings: the view, its profile and the draft, then the dialog closes. */
  function applyRemoteView(answer: unknown, name: string): VaultView {
    // The records are the same: the selection stays.
    const view = normalizeVaultView(answer);
    root.store.set({ vaultView: view });
    const { vaultPath, vaultProfiles } = get();
    const profiles = recordVaultProfile(storage, vaultProfiles, vaultPath, {
      name,
      remoteUnlock: view.remote_unlock,
      serverSync: view.server_sync,
    });
    set({
      vaultProfiles: profiles,
      remoteUnlockDraft: remoteUnlockDraftFromSettings(view.remote_unlock, vaultPath),
      totpBindingModal: null,
    });
    return view;
  }

  async function confirmCreate(modal: TotpBindingModal) {
    const { password, vaultPath, vaultName, remoteUnlockDraft: draft } = get();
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
        firstBackupDone(opened)
          ? '高级安全保险库已创建，首份云端备份已完成'
          : '高级安全保险库已创建，首份云端备份暂未完成，将在网络恢复后自动重试',
      vaultName.trim(),
    );
    set({ remoteUnlockDraft: remoteUnlockDraftFromSettings(view.remote_unlock, vaultPath), totpBindingModal: null });
  }

  async function confirmUpgrade(modal: TotpBindingModal) {
    const answer = await root.invoke('enable_remote_unlock_for_current_vault', {
      currentPassword: modal.masterPassword,
      serverUrl: keyServiceBaseUrl,
      accountId: modal.accountId,
      totpSecret: modal.setup.secret_base64,
      totpCode: modal.newCode.trim(),
    });
    const view = applyRemoteView(answer, modal.accountId);
    set({ vaultName: modal.accountId });
    root.setStatus(
      firstBackupDone(view)
        ? '当前保险箱已升级为高级安全模式，首份云端备份已完成'
        : '高级安全模式已启用，首份云端备份暂未完成，将在网络恢复后自动重试',
    );
  }

  async function confirmReplace(modal: TotpBindingModal) {
    try {
      const answer = await root.invoke('replace_remote_unlock_totp', {
        serverUrl: keyServiceBaseUrl,
        currentTotpCode: modal.currentCode.trim(),
        newTotpSecret: modal.setup.secret_base64,
        newTotpCode: modal.newCode.trim(),
      });
      applyRemoteView(answer, displayName());
      root.setStatus('Google 验证器已修改');
    } catch (error) {
      if (!errorText(error).includes(TOTP_REPLACED_LOCAL_FAILED)) throw error;
      // The key service already holds the new authenticator: the old one no longer works, so the
      // dialog must not invite another try with it.
      closeTotpBinding();
      await root.reloadVaultView().catch(() => {});
      root.setStatus(TOTP_REPLACED_UNSAVED_STATUS);
    }
  }

  async function onConfirmTotpBinding() {
    const modal = get().totpBindingModal;
    if (!modal) return;
    if (!isSixDigitCode(modal.newCode)) {
      root.setStatus('请输入新的 6 位 Google 验证码');
      return;
    }
    if (modal.context === 'upgrade' && modal.masterPassword === '') {
      root.setStatus('请输入当前主密码后再升级');
      return;
    }
    if (modal.context === 'replace' && !isSixDigitCode(modal.currentCode)) {
      root.setStatus('请输入当前 Google 验证器的 6 位验证码');
      return;
    }
    await root.runBusy('正在验证 Google 验证器...', async () => {
      root.setStatus('');
      try {
        if (modal.context === 'create') await confirmCreate(modal);
        else if (modal.context === 'upgrade') await confirmUpgrade(modal);
        else await confirmReplace(modal);
      } catch (error) {
        root.setStatus(totpBindingErrorMessage(error));
      }
    });
  }

  return {
    onGenerateRemoteTotpSetup,
    onRemoteUnlockBind,
    setBindingCode,
    setBindingCurrentCode,
    setBindingPassword,
    closeTotpBinding,
    onConfirmTotpBinding,
  };
}
