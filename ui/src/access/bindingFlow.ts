// The authenticator binding that creates a remote-assisted vault.
import { keyServiceBaseUrl } from '../config';
import { errorText } from '../messages/errorText';
import { totpBindingErrorMessage } from '../messages/mappers';
import { isSixDigitCode, masterPasswordProblem } from '../messages/password';
import { defaultRemoteAccountId } from '../prefs/profiles';
import { remoteUnlockDraftFromSettings, text, type AccessContext } from './shared';
import type { TotpBindingModal } from './state';

export function createBindingFlows(ctx: AccessContext) {
  const { root, get, set, refuseName, enterWorkspace } = ctx;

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
        const status = (await root.invoke('remote_vault_name_status', { accountId })) ?? {};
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

  return { onGenerateRemoteTotpSetup, setBindingCode, closeTotpBinding, onConfirmTotpBinding };
}
