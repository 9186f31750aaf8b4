import { windowsHelloAvailabilityText, windowsHelloErrorMessage } from '../messages/mappers';
import { errorText, failureDetail } from '../messages/errorText';
import { isSixDigitCode } from '../messages/password';
import { waitAgainStatus, waitSeconds } from '../state/countdown';
import type { Root } from '../state/root';
import type { Store } from '../state/store';

export const APP_LOCK_WAIT_PREFIX = 'app_lock_wait:';

/** The wait carried by an "app_lock_wait:" error; 0 when there is none. */
export function appLockWaitFromError(text: string): number {
  const at = text.indexOf(APP_LOCK_WAIT_PREFIX);
  if (at < 0) return 0;
  const match = /^\s*(\d+)/.exec(text.slice(at + APP_LOCK_WAIT_PREFIX.length));
  return match ? Number(match[1]) : 0;
}

export interface PasswordDraft {
  currentPassword: string;
  newPassword: string;
  confirmPassword: string;
  totpCode: string;
}

export const emptyPasswordDraft = (): PasswordDraft => ({
  currentPassword: '',
  newPassword: '',
  confirmPassword: '',
  totpCode: '',
});

/** The lock feature's own state: the application-lock screen and the lock settings form. */
export interface LockState {
  appLockPassword: string;
  appLockDelaySeconds: number;
  appLockDraft: PasswordDraft;
  windowsHelloAvailability: string;
}

/** The wait message of a refused application-lock password; 0 seconds gives the plain one. */
export const appLockFailureStatus = (seconds: number) =>
  seconds > 0 ? `应用锁密码错误，请等待 ${seconds} 秒后再试` : '应用锁密码错误';

/** The flows of the application-lock screen and of the lock settings. */
export function createAppLockFlows(root: Root, store: Store<LockState>) {
  const get = store.get;
  const set = store.set;

  /** The application-lock password was entered. */
  async function onSubmit(): Promise<void> {
    const { appLockDelaySeconds, appLockPassword } = get();
    if (appLockDelaySeconds > 0) {
      root.setStatus(waitAgainStatus(appLockDelaySeconds));
      return;
    }
    if (appLockPassword === '') {
      root.setStatus('请输入应用锁密码');
      return;
    }
    await root.runBusy('正在解除应用锁...', async () => {
      try {
        const answer = await root.invoke('unlock_app_lock', { appPassword: appLockPassword });
        // The lock may have been taken over meanwhile (emergency lock): never reopen then.
        if (root.store.get().phase !== 'app_locked') return;
        root.applyOpenedVault(answer);
        set({ appLockPassword: '', appLockDelaySeconds: 0 });
        root.store.set({ phase: 'unlocked', status: '应用锁已解除', lockReason: '' });
      } catch (error) {
        let wait = appLockWaitFromError(errorText(error));
        if (wait === 0) wait = waitSeconds(await root.invoke('app_lock_delay_remaining').catch(() => 0));
        set({ appLockPassword: '', appLockDelaySeconds: wait });
        root.setStatus(appLockFailureStatus(wait));
      }
    });
  }

  /** "改用主密码完整验证": the session is closed and the vault screen asks for the master password. */
  const onFullUnlock = () => root.performLock('请使用主密码完成验证', true);

  const onPasswordChange = (appLockPassword: string) => set({ appLockPassword });

  /** Switches the application lock on (or changes its password) with true, off with false. */
  async function onConfigureAppLock(enable: boolean): Promise<void> {
    const draft = get().appLockDraft;
    const view = root.store.get().vaultView;
    if (draft.currentPassword === '') {
      root.setStatus('请输入当前主密码');
      return;
    }
    if (view.remote_unlock.enabled && !isSixDigitCode(draft.totpCode)) {
      root.setStatus('高级安全保险箱需要输入 Google Authenticator 当前 6 位验证码');
      return;
    }
    if (enable) {
      if (draft.newPassword.length < 6 || draft.newPassword.length > 64) {
        root.setStatus('应用锁密码需要 6 至 64 位');
        return;
      }
      if (draft.newPassword !== draft.confirmPassword) {
        root.setStatus('两次输入的应用锁密码不一致');
        return;
      }
      if (draft.newPassword === draft.currentPassword) {
        root.setStatus('应用锁密码不能与主密码相同');
        return;
      }
    }
    const wasEnabled = view.app_lock.enabled;
    await root.runBusy(enable ? '正在保存应用锁设置...' : '正在关闭应用锁...', async () => {
      try {
        const answer = await root.invoke('configure_app_lock', {
          enabled: enable,
          currentPassword: draft.currentPassword,
          newAppPassword: enable ? draft.newPassword : '',
          remoteTotpCode: draft.totpCode,
        });
        const enabled = answer?.enabled === true;
        set({ appLockDraft: emptyPasswordDraft() });
        root.store.set((state) => ({
          vaultView: { ...state.vaultView, app_lock: { enabled } },
          status: enable
            ? wasEnabled
              ? '应用锁密码已修改'
              : '应用锁已启用，下次锁定后使用二级密码进入'
            : '应用锁已关闭，之后锁定将恢复完整验证',
        }));
      } catch (error) {
        root.setStatus(failureDetail(error) || '应用锁设置失败');
      }
    });
  }

  /** Switching the Windows Hello requirement; refused, and left off, where Windows Hello is unavailable. */
  async function onWindowsHelloRequiredChange(wanted: boolean): Promise<void> {
    const availability = get().windowsHelloAvailability;
    if (availability !== 'available') {
      root.setStatus(windowsHelloAvailabilityText(availability));
      if (root.store.get().preferences.windowsHelloRequired) root.setPreference('windowsHelloRequired', false);
      return;
    }
    await root.runBusy('等待 Windows Hello 确认...', async () => {
      try {
        await root.invoke('verify_windows_hello');
        root.setPreference('windowsHelloRequired', wanted);
        root.setStatus(wanted ? '已启用 Windows Hello 解锁确认' : '已关闭 Windows Hello 解锁确认');
      } catch (error) {
        root.setStatus(windowsHelloErrorMessage(error));
      }
    });
  }

  const setAppLockDraft = (change: Partial<PasswordDraft>) => set({ appLockDraft: { ...get().appLockDraft, ...change } });

  return { onSubmit, onFullUnlock, onPasswordChange, onConfigureAppLock, onWindowsHelloRequiredChange, setAppLockDraft };
}

export type AppLockFlows = ReturnType<typeof createAppLockFlows>;
