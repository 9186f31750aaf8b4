// The new-device request of this device: its status, the recovery when the old devices are lost.
import { errorText } from '../messages/errorText';
import { isSixDigitCode } from '../messages/password';
import { formatDateTime } from '../state/format';
import type { AccessContext } from './shared';
import type { DeviceAuthorization } from './state';

export function createDeviceFlows(
  ctx: AccessContext,
  restore: { continueRestore(): Promise<void> },
  unlock: { continueUnlock(): Promise<void> },
) {
  const { root, get, set } = ctx;
  const { continueRestore } = restore;
  const { continueUnlock } = unlock;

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
      // Approved: the screen the request was made from goes on by itself.
      if (next?.status === 'approved') await (root.store.get().phase === 'unlock' ? continueUnlock() : continueRestore());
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

  return {
    onRefreshDeviceAuthorization,
    onStartLostDeviceAuthorization,
    setTelegramCode,
    onVerifyTelegramDeviceAuthorization,
    onFinalizeDelayedDeviceAuthorization,
    onDropDeviceAuthorization,
  };
}
