import { Button } from '../components/Button';
import { TextField } from '../components/fields';
import { formatDateTime } from '../state/format';
import type { AccessFeature } from './feature';
import { DEVICE_APPROVAL_INSTRUCTION, DEVICE_APPROVED_UNLOCK, type VaultScreenState } from './state';

/** The new-device request of this device, by its status (unlock and restore mode). */
export function DeviceAuthorizationCard({
  mode,
  state,
  flows,
}: {
  mode: 'unlock' | 'restore';
  state: VaultScreenState;
  flows: AccessFeature;
}) {
  const request = state.deviceAuthorization;
  if (!request) return null;
  const unlock = mode === 'unlock';
  const busy = state.isBusy;
  const heading = unlock ? (request.newDevice ? '新设备需要授权' : '本机需要重新授权') : '新设备安全确认';
  return (
    <section className="device-authorization-card" aria-label={heading}>
      <h3>{heading}</h3>
      <p className="muted">
        {unlock
          ? request.newDevice
            ? '这台 Linux 设备还没有获得此保险箱的授权（例如从其他电脑复制来的保险箱文件）。旧设备必须解锁保险箱后才能确认；确认后这里会自动继续解锁。'
            : '此 Linux 设备已被移除或凭据已失效。旧设备必须解锁保险箱后才能确认；确认后这里会自动继续解锁。'
          : '旧设备必须先解锁对应保险箱，才会看到并处理这次申请。'}
      </p>
      {request.status === 'waiting_for_trusted_device' && (
        <>
          <p className="matching-number">{request.matching_number}</p>
          <p>
            {unlock ? DEVICE_APPROVAL_INSTRUCTION : '请在任意一台已授权并已解锁的旧设备上，从三个数字中选择这一项。'}
          </p>
          {unlock && (
            <TextField
              label="Google Authenticator 6 位验证码（旧设备丢失恢复）"
              maxLength={6}
              inputMode="numeric"
              value={state.cloudRestoreDraft.totpCode}
              disabled={busy}
              onChange={(event) => flows.setCloudRestoreDraft({ totpCode: event.target.value })}
            />
          )}
          <div className="button-row">
            <Button disabled={busy} onClick={() => void flows.onRefreshDeviceAuthorization()}>
              检查确认结果
            </Button>
            <Button disabled={busy} onClick={() => void flows.onStartLostDeviceAuthorization('telegram')}>
              旧设备丢失 · Telegram
            </Button>
            <Button disabled={busy} onClick={() => void flows.onStartLostDeviceAuthorization('delayed_48h')}>
              {unlock ? '全部丢失 · 等待 48 小时' : '旧设备和 Telegram 均丢失 · 等待 48 小时'}
            </Button>
          </div>
        </>
      )}
      {request.status === 'waiting_for_telegram' && (
        <>
          <TextField
            label="Telegram 6 位安全验证码"
            maxLength={6}
            inputMode="numeric"
            value={request.telegramCode}
            disabled={busy}
            onChange={(event) => flows.setTelegramCode(event.target.value.replace(/[^0-9]/g, ''))}
          />
          <Button disabled={busy} onClick={() => void flows.onVerifyTelegramDeviceAuthorization()}>
            验证新设备
          </Button>
        </>
      )}
      {request.status === 'cooling_down' && (
        <>
          <p>{`安全等待结束时间：${formatDateTime(request.recovery_available_at ?? '')}`}</p>
          <Button disabled={busy} onClick={() => void flows.onFinalizeDelayedDeviceAuthorization()}>
            等待结束后完成认证
          </Button>
        </>
      )}
      {request.status === 'approved' && (
        <p>{unlock ? DEVICE_APPROVED_UNLOCK : '新设备授权已完成，请继续恢复并解锁。'}</p>
      )}
      {(request.status === 'rejected' || request.status === 'expired') && (
        <Button disabled={busy} onClick={flows.onDropDeviceAuthorization}>
          {unlock ? '重新发起申请' : '重新发起新设备申请'}
        </Button>
      )}
    </section>
  );
}
