// Restoring a vault from the server: finding it, restoring it, and going on once this device was
// authorised. An authenticator code the server already saw is never sent again.
import { isSixDigitCode } from '../messages/password';
import { cloudRestoreErrorMessage } from '../messages/mappers';
import { errorText } from '../messages/errorText';
import { remoteUnlockDraftFromSettings, text, type AccessContext } from './shared';
import { emptyCloudRestoreDraft, type CloudRestoreVault } from './state';

export const NOT_REMOTE_ASSISTED_STATUS =
  '这个名字下是未开启高级安全模式的同步保险箱，只有高级安全保险箱能从云端恢复。请把原电脑上的 .enc 文件复制到这台电脑，在“打开本地保险箱”中选择该文件，用原主密码解锁。';

export function createRestoreFlows(ctx: AccessContext) {
  const { root, get, set, vaultExists, enterWorkspace, sendLoginNotification, showWait, startDeviceAuthorization } = ctx;

  // Authenticator codes the server already saw; it refuses a code used twice.
  let lastLookup: { accountId: string; code: string } | null = null;
  let lastRestoreAttempt: { vaultId: string; code: string } | null = null;
  let continuing = false;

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
        if (vaults.length > 0 && !(await heldByKeyService(name))) {
          // A plain synced vault: its key never went to the key service, so no device can be
          // authorised to restore it. Its file opens anywhere with the master password.
          set({ cloudRestoreVaults: [], cloudRestoreDraft: draft });
          root.setStatus(NOT_REMOTE_ASSISTED_STATUS);
          return;
        }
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

  /** Whether the key service holds a remote-assisted vault of that name; an unclear answer lets the restore be tried. */
  async function heldByKeyService(accountId: string): Promise<boolean> {
    try {
      const status = (await root.invoke('remote_vault_name_status', { accountId })) ?? {};
      return status.occupied === true || status.available !== true;
    } catch {
      return true;
    }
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
    const otherwise = cloudRestoreErrorMessage(error, 'restore');
    await showWait((seconds) => (seconds > 0 ? `恢复失败，请等待 ${seconds} 秒后再试` : otherwise));
  }

  async function onCloudRestoreSubmit() {
    if (root.store.get().isBusy) return;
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

  return { onListCloudRestoreVaults, onCloudRestoreSubmit, continueRestore };
}
