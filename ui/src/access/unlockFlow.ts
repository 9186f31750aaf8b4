// Creating a vault, unlocking one with the master password (and the remote key service), and the
// key service's health check.
import { keyServiceBaseUrl, syncServiceBaseUrl } from '../config';
import { errorText } from '../messages/errorText';
import { OLDER_KEY_HEADER, windowsHelloErrorMessage } from '../messages/mappers';
import { masterPasswordProblem, PASSWORD_REPEAT_MISMATCH } from '../messages/password';
import { mergeVaultProfile, recordVaultProfile, saveVaultProfiles, vaultProfileId } from '../prefs/profiles';
import { waitAgainStatus } from '../state/countdown';
import { vaultDisplayLabel } from '../state/labels';
import { remoteUnlockDraftFromSettings, type AccessContext } from './shared';
import { DEVICE_APPROVAL_INSTRUCTION, DEVICE_APPROVED_UNLOCK } from './state';

/** The message of a refused master password, with the wait the back end imposes (none at 0). */
export const unlockFailureText = (seconds: number) =>
  seconds > 0 ? `密码错误或保险库损坏，请等待 ${seconds} 秒后再试` : '密码错误或保险库损坏';

const DEVICE_REFUSED = 'remote_restore_device_not_authorized:';

/** Whether a device refusal at unlock says this device was never authorised for the vault. */
export function refusalIsNewDevice(error: string): boolean {
  const at = error.indexOf(DEVICE_REFUSED);
  if (at < 0) return false;
  try {
    return (JSON.parse(error.slice(at + DEVICE_REFUSED.length)) as Record<string, unknown>).new_device === true;
  } catch {
    return false;
  }
}

/** The sync ids a device refusal at unlock names after its code ({account_id, vault_id} as JSON); null without them. */
export function refusedSyncIds(error: string): { accountId: string; vaultId: string } | null {
  const at = error.indexOf(DEVICE_REFUSED);
  if (at < 0) return null;
  try {
    const detail = JSON.parse(error.slice(at + DEVICE_REFUSED.length)) as Record<string, unknown>;
    const accountId = typeof detail.account_id === 'string' ? detail.account_id.trim() : '';
    const vaultId = typeof detail.vault_id === 'string' ? detail.vault_id.trim() : '';
    return accountId !== '' && vaultId !== '' ? { accountId, vaultId } : null;
  } catch {
    return null;
  }
}

export function createUnlockFlows(ctx: AccessContext) {
  const { root, get, set, storage, refuseName, vaultExists, enterWorkspace, sendLoginNotification, showWait, startDeviceAuthorization } = ctx;

  // ---- creating ----


  /** The checks before a new vault is made; answers false (with the status shown) when one fails. */
  async function checkNewVault(): Promise<boolean> {
    const { vaultName, vaultPath, vaultProfiles, password, passwordRepeat } = get();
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
    // A typo in the only copy of the master password would lock the user out for good.
    if (passwordRepeat !== password) {
      root.setStatus(PASSWORD_REPEAT_MISMATCH);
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
    root.setStatus('');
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
      set({ vaultProfiles: profiles, password: '', passwordRepeat: '', passwordShown: false, createdVaultPath: vaultPath });
      root.store.set({ status: '保险库已创建', phase: 'unlock' });
    } catch {
      root.setStatus('创建保险库失败');
    } finally {
      root.setBusy(false);
    }
  }

  // ---- unlocking ----

  /**
   * The ids a new-device request of the selected vault is made with. A refusal that names the
   * sync connection (a copy opened on a new device has a profile without ids) is kept in the
   * profile first, so the request, and the next attempt, use the ids the back end checked.
   */
  function requestIdentity(refusal: string) {
    const named = refusedSyncIds(refusal);
    if (named) {
      const { vaultProfiles, vaultPath } = get();
      const known = vaultProfiles.find((p) => p.path === vaultPath);
      const profiles = saveVaultProfiles(
        storage,
        mergeVaultProfile(vaultProfiles, {
          ...(known ?? { path: vaultPath, name: get().vaultName }),
          server_sync_enabled: true,
          server_sync_server_url: syncServiceBaseUrl,
          server_sync_account_id: named.accountId,
          server_sync_vault_id: named.vaultId,
        }),
      );
      set({ vaultProfiles: profiles });
    }
    const { vaultProfiles, vaultPath, remoteUnlockDraft: draft } = get();
    const profile = vaultProfiles.find((p) => p.path === vaultPath);
    return {
      accountId: profile?.server_sync_account_id || profile?.remote_unlock_account_id || draft.account_id,
      vaultId: profile?.server_sync_vault_id || profile?.remote_unlock_vault_id || draft.vault_id,
    };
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
    // A vault file refused as put back, or damaged beside an older copy: the text says what was
    // found and what to do; no password can help.
    if (error.includes('已拒绝打开')) return error;
    // Not a wrong password: the file carries a key header from before a master-password change.
    if (error.includes(OLDER_KEY_HEADER)) return error;
    // Not a wrong password: a lock-page sync run is replacing the file; the text says to try again.
    if (error.includes('云端同步正在更新此保险库文件')) return error;
    return null;
  }


  async function unlockVault() {
    const { unlockDelaySeconds, remoteUnlockDraft: draft } = get();
    if (unlockDelaySeconds > 0) {
      root.setStatus(waitAgainStatus(unlockDelaySeconds));
      return;
    }
    if (draft.enabled && (draft.account_id.trim() === '' || draft.vault_id.trim() === '')) {
      root.setStatus('当前密码箱没有保存远程授权身份，请选择创建高级安全保险库时保存的密码箱入口');
      return;
    }
    try {
      if (root.store.get().preferences.windowsHelloRequired) {
        root.setBusy(true, '等待 Windows Hello 确认...');
        root.setStatus('请在系统身份确认窗口中确认身份');
        try {
          await root.invoke('verify_windows_hello');
        } catch (error) {
          root.setStatus(windowsHelloErrorMessage(error));
          return;
        }
      }
      root.setBusy(true, '正在解锁保险库...');
      root.setStatus('');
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
              ? '当前 Linux 设备已完成云端授权，请确认是否开启自动同步。'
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
          const newDevice = refusalIsNewDevice(message);
          const { accountId, vaultId } = requestIdentity(message);
          const why = newDevice
            ? '这台设备第一次打开此保险箱，需要由已授权的设备确认后才能解锁。'
            : '本设备授权已被撤销，需要重新授权后才能解锁。';
          try {
            await startDeviceAuthorization(accountId, vaultId, newDevice);
            root.setStatus(`${why}新设备申请已发送，${DEVICE_APPROVAL_INSTRUCTION}`);
          } catch {
            root.setStatus(`${why}暂时无法发起申请，请检查网络后重试。`);
          }
          return;
        }
        const known = unlockFailureStatus(message);
        if (known !== null) {
          root.setStatus(known);
          return;
        }
        await showWait(unlockFailureText);
      }
    } finally {
      root.setBusy(false);
    }
  }

  /** The create-and-unlock form's submit. */
  async function onSubmit() {
    if (root.store.get().isBusy) return;
    const { phase } = root.store.get();
    if (phase === 'create') await createVault();
    else if (phase === 'unlock') await unlockVault();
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

  /** The request of this device was approved: the unlock goes on by itself with the password kept. */
  async function continueUnlock() {
    if (root.store.get().isBusy) return;
    if (get().password === '') {
      root.setStatus(DEVICE_APPROVED_UNLOCK);
      return;
    }
    root.setStatus('设备已授权，正在自动解锁...');
    await unlockVault();
  }

  return { onSubmit, onCheckRemoteUnlockServer, continueUnlock };
}
