import { useEffect, useRef } from 'react';
import { Button } from '../components/Button';
import { formatDateTime } from '../state/format';
import type { Root } from '../state/root';
import { useStore } from '../state/useStore';
import { deviceDetails, type TrustedDevicesFeature } from './trustedDevices';

export const DECISION_HINT = '处理前 Linux 会要求系统身份确认；选择错误数字会立即终止申请。';

/** Over the workspace: the first request of a new device that waits for this device's decision. */
export function DeviceDecisionDialog({ root, devices }: { root: Root; devices: TrustedDevicesFeature }) {
  const request = useStore(devices.store, (state) => state.pendingDeviceAuthorizations[0] ?? null);
  const busy = useStore(root.store, (state) => state.isBusy);
  const first = useRef<HTMLButtonElement | null>(null);
  const requestId = request?.request_id;
  useEffect(() => {
    first.current?.focus();
  }, [requestId]);
  if (!request) return null;
  const cooling = request.status === 'cooling_down';
  const choosing = request.status === 'waiting_for_trusted_device';
  const details = deviceDetails(request);
  const decide = devices.onDecideDeviceAuthorization;
  return (
    <div className="modal-backdrop device-decision-backdrop" role="presentation">
      <section className="modal device-decision" role="dialog" aria-modal="true" aria-labelledby="device-decision-title">
        <h2 id="device-decision-title">{cooling ? '新设备正在进行 48 小时丢失恢复' : '新设备正在申请打开此保险箱'}</h2>
        <p className="muted">
          {cooling ? '等待期间任何已授权且已解锁的旧设备都可以拒绝。' : '请确认设备信息，再从三个数字中选择新设备显示的数字。'}
        </p>
        <div className="device-card">
          <strong>{request.device_name}</strong>
          {details !== '' && <span className="muted">{details}</span>}
          <span className="muted">{`公网 IP：${request.public_ip} · 大致地区：${request.approximate_region}`}</span>
          <span className="muted">{`申请时间：${formatDateTime(request.created_at)}`}</span>
        </div>
        {choosing && (
          <div className="button-row device-choices">
            {request.choices.map((choice, index) => (
              <Button
                key={choice}
                ref={index === 0 ? first : undefined}
                variant="primary"
                disabled={busy}
                onClick={() => void decide(request, 'approve', choice)}
              >
                {choice}
              </Button>
            ))}
          </div>
        )}
        <div className="button-row">
          <Button ref={choosing ? undefined : first} variant="danger" disabled={busy} onClick={() => void decide(request, 'reject')}>
            拒绝申请
          </Button>
          <Button disabled={busy} onClick={() => void decide(request, 'not_me')}>
            不是我操作
          </Button>
        </div>
        <p className="muted">{DECISION_HINT}</p>
      </section>
    </div>
  );
}
