import type { PasswordDraft } from '../lock/appLock';
import { errorText } from '../messages/errorText';
import { telegramTestErrorMessage } from '../messages/mappers';
import { isSixDigitCode, masterPasswordProblem } from '../messages/password';
import type { BusyScope, Root } from '../state/root';
import type { Store } from '../state/store';
import {
  normalizeBackupTarget,
  type BackupTarget,
  type NotificationSettings,
  type VaultView,
} from '../state/vaultView';
import { emptyPasswordDraft } from '../lock/appLock';
import type { SettingsHooks, SettingsState } from './state';

export const TELEGRAM_TEST_MESSAGE = 'Tessaryn 提醒：服务器 AWS Tokyo 将于 2026-08-01 到期，请检查续费。';
export const PASSWORD_CHANGED_STATUS = '主密码已修改，当前保险库已用新主密码重新加密';

export type BackupSettings = VaultView['backup_settings'];

/** A failure of a step of the master-password change that carries its own message. */
class StepFailure extends Error {}

const withSafeMode = (settings: NotificationSettings): NotificationSettings => ({
  ...settings,
  telegram_message_safe_mode: true,
});

/** Both Telegram members are filled in (after trimming). */
export const telegramConfigured = (settings: NotificationSettings) =>
  settings.telegram_bot_token.trim() !== '' && settings.telegram_chat_id.trim() !== '';

/** The settings screen's handlers: master password, Telegram and the backup policies. */
export function createSettingsFlows(root: Root, store: Store<SettingsState>, hooks: SettingsHooks = {}) {
  const view = () => root.store.get().vaultView;

  const setPasswordChangeDraft = (change: Partial<PasswordDraft>) =>
    store.set({ passwordChangeDraft: { ...store.get().passwordChangeDraft, ...change } });
  const setTelegramDraft = (change: Partial<NotificationSettings>) =>
    store.set({ telegramDraft: { ...store.get().telegramDraft, ...change } });

  // ---- master password ----

  /** The first problem of the form, in the order the user meets them; empty when it may be sent. */
  function passwordChangeProblem(draft: PasswordDraft, remote: boolean): string {
    if (draft.currentPassword === '' || draft.newPassword === '' || draft.confirmPassword === '') {
      return '请完整填写当前主密码和新主密码';
    }
    if (draft.newPassword !== draft.confirmPassword) return '两次输入的新主密码不一致';
    const problem = masterPasswordProblem(draft.newPassword);
    if (problem) return problem;
    if (remote && !isSixDigitCode(draft.totpCode)) {
      return '当前保险箱启用了高级安全模式，修改主密码需要输入 Google Authenticator 6 位验证码';
    }
    return '';
  }

  async function onChangeMasterPassword(): Promise<void> {
    if (root.store.get().isBusy) return;
    const draft = store.get().passwordChangeDraft;
    const remote = view().remote_unlock.enabled;
    const problem = passwordChangeProblem(draft, remote);
    if (problem) {
      root.setStatus(problem);
      return;
    }
    const reencrypting = remote ? '正在验证并重新加密保险箱...' : '正在重新加密保险箱...';
    // Not through runBusy: the label changes between the steps, and the flag is held throughout.
    root.setBusy(true, reencrypting);
    root.setStatus('正在修改主密码，请不要重复点击或关闭软件。');
    try {
      if (view().server_sync.automatic) {
        // Re-keying over changes another device has not merged yet would strand them.
        root.setBusy(true, '正在确认其他设备没有待合并修改...');
        const outcome = await root.invoke('server_sync_auto', { backupDir: store.get().backupVersionDir });
        const status = outcome?.status ?? '';
        if (status === 'coalesced') throw new StepFailure('后台同步仍在处理，请稍候再修改主密码');
        if (status === 'conflict') throw new StepFailure('其他设备仍有无法安全确认的修改，请先完成同步后再修改主密码');
        if (status === 'downloaded' || status === 'merged') await root.reloadVaultView();
        root.setBusy(true, reencrypting);
      }
      await root.invoke('change_master_password', {
        currentPassword: draft.currentPassword,
        newPassword: draft.newPassword,
        remoteTotpCode: draft.totpCode,
      });
      store.set({ passwordChangeDraft: emptyPasswordDraft() });
      root.setStatus(PASSWORD_CHANGED_STATUS);
    } catch (error) {
      root.setStatus(errorText(error) || '主密码修改失败，请确认当前主密码正确');
    } finally {
      root.setBusy(false);
    }
  }

  // ---- Telegram ----

  /** Saves the draft (safe mode forced); answers whether it was saved. */
  async function saveTelegramSettings(): Promise<boolean> {
    try {
      const saved = await root.invoke('save_notification_settings', {
        settings: { ...withSafeMode(store.get().telegramDraft) },
      });
      store.set({ telegramDraft: withSafeMode({ ...store.get().telegramDraft, ...(saved as Partial<NotificationSettings>) }) });
      await root.reloadVaultView();
      root.setStatus('Telegram 设置已加密保存');
      return true;
    } catch {
      root.setStatus('Telegram 设置保存失败');
      return false;
    }
  }

  const saveUnderBusy = (scope?: BusyScope) => root.runBusy('正在保存 Telegram 设置...', () => saveTelegramSettings(), scope);

  async function onTelegramSubmit(): Promise<void> {
    const draft = store.get().telegramDraft;
    if (!(telegramConfigured(draft) && view().remote_unlock.enabled)) {
      await saveUnderBusy();
      return;
    }
    // The recovery channel of an advanced vault follows the saved settings: bound first, saved after.
    root.setFormDialog({
      title: '保存 Telegram 设置',
      message: '请输入当前 Google 验证码。保存后会自动更新旧设备丢失恢复通道，无需再次单独绑定。',
      confirmText: '验证并保存',
      fields: [{ key: 'totpCode', label: 'Google Authenticator 当前 6 位验证码', value: '', required: true, type: 'password' }],
      onConfirm: async (values) => {
        const current = store.get().telegramDraft;
        try {
          await root.invoke('bind_device_recovery_telegram', {
            botToken: current.telegram_bot_token,
            chatId: current.telegram_chat_id,
            totpCode: values.totpCode ?? '',
          });
        } catch {
          root.setStatus('Telegram 设置保存失败，请检查 Google 验证码、Bot 配置和网络');
          return false;
        }
        if (!(await saveTelegramSettings())) return false;
        root.setStatus('Telegram 设置已加密保存，恢复验证已绑定');
        return true;
      },
    });
  }

  async function onTelegramTest(): Promise<void> {
    const draft = store.get().telegramDraft;
    if (!telegramConfigured(draft)) {
      root.setStatus('请先填写 Telegram Bot Token 和 Chat ID，再发送测试消息');
      return;
    }
    await root.runBusy('正在发送 Telegram 测试消息...', async () => {
      try {
        const answer = await root.invoke('test_telegram_safe_message', {
          settings: { ...withSafeMode(draft) },
          message: TELEGRAM_TEST_MESSAGE,
        });
        root.setStatus(typeof answer === 'string' ? answer : '');
      } catch (error) {
        root.setStatus(telegramTestErrorMessage(error));
        return;
      }
      // A test never saves by itself; the user decides.
      root.openConfirm({
        title: 'Telegram 测试成功',
        message: '安全测试消息已成功发送。是否将当前 Bot Token、Chat ID 和提醒开关加密保存到保险箱？',
        confirmText: '保存设置',
        onConfirm: () => saveUnderBusy(),
      });
    });
  }

  // ---- backup policies ----

  async function onBackupSettingsChange(settings: BackupSettings): Promise<void> {
    let stored = false;
    await root.runBusy('正在保存自动备份设置...', async () => {
      try {
        const saved = await root.invoke('save_backup_settings', { settings: { ...settings } });
        const local = normalizeBackupTarget(saved.local);
        const remote = normalizeBackupTarget(saved.remote);
        root.store.set((state) => ({
          vaultView: { ...state.vaultView, backup_settings: { ...state.vaultView.backup_settings, local, remote } },
        }));
        store.set({ backupVersionDir: local.backup_dir });
        root.setStatus('自动备份设置已加密保存');
        stored = true;
      } catch {
        root.setStatus('自动备份设置保存失败');
      }
    });
    // The quiet list refresh runs after the busy mark is gone, so the next change is not refused.
    if (stored) void hooks.afterBackupSettingsSaved?.();
  }

  const setBackupVersionDir = (backupVersionDir: string) => store.set({ backupVersionDir });

  /** The folder field was left: a folder other than the stored one is saved with the policy. */
  async function commitBackupVersionDir(folder = store.get().backupVersionDir): Promise<void> {
    const settings = view().backup_settings;
    if (folder === settings.local.backup_dir) return;
    store.set({ backupVersionDir: folder });
    await onBackupSettingsChange({ ...settings, local: { ...settings.local, backup_dir: folder } });
    // Refused or failed: the field shows the folder in force again, which the list and new backups use.
    const stored = view().backup_settings.local.backup_dir;
    if (store.get().backupVersionDir !== stored) store.set({ backupVersionDir: stored });
  }

  /** The policy of one target changed: the whole settings are saved with it in place. */
  const onBackupTargetChange = (member: 'local' | 'remote', target: BackupTarget) =>
    onBackupSettingsChange({ ...view().backup_settings, [member]: target });

  return {
    setPasswordChangeDraft,
    setTelegramDraft,
    onChangeMasterPassword,
    onTelegramSubmit,
    onTelegramTest,
    onBackupSettingsChange,
    onBackupTargetChange,
    setBackupVersionDir,
    commitBackupVersionDir,
  };
}
