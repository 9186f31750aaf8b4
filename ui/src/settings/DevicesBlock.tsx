import { Button } from '../components/Button';
import { deviceDetails, type AuthorizedDevice, type TrustedDevicesFeature } from '../access/trustedDevices';
import { formatDateTime } from '../state/format';
import type { Root } from '../state/root';
import { useStore } from '../state/useStore';

/** Whether another device of the list carries the same name: the cards then say which is which. */
const sameNameAsAnother = (list: readonly AuthorizedDevice[], device: AuthorizedDevice) =>
  list.some((other) => other !== device && other.device_name.trim() === device.device_name.trim());

/** The first characters of the device's id, enough to tell two devices of one name apart. */
const shortDeviceTag = (id: string) => id.replace(/-/g, '').slice(0, 8).toUpperCase();

/** The vault's authorised devices, kept current by the device poll. */
export function DevicesBlock({ root, devices }: { root: Root; devices: TrustedDevicesFeature }) {
  const list = useStore(devices.store, (state) => state.authorizedDevices);
  const busy = useStore(root.store, (state) => state.isBusy);
  return (
    <div className="settings-group authorized-devices">
      <h3>已授权设备</h3>
      <p className="muted">设备授权按当前保险箱隔离。撤销会立即阻止该设备继续访问云端，但不会远程删除其本地加密副本。</p>
      {list.length === 0 ? (
        <>
          <p className="muted">当前保险箱尚未建立云端设备授权，或设备列表暂时不可用。</p>
          <div className="button-row">
            <Button variant="primary" disabled={busy} onClick={devices.onBootstrapCurrentDeviceAuthorization}>
              登记本机为首台受信任设备
            </Button>
          </div>
        </>
      ) : (
        <ul className="device-cards">
          {list.map((device) => (
            <li key={device.device_id} className="device-card">
              <strong>{device.device_name + (device.is_current ? ' · 当前设备' : '')}</strong>
              {deviceDetails(device) !== '' && <span className="muted">{deviceDetails(device)}</span>}
              {sameNameAsAnother(list, device) && (
                <span className="muted device-tell">{`授权时间：${formatDateTime(device.created_at)} · 设备编号 ${shortDeviceTag(device.device_id)}`}</span>
              )}
              <span className="muted">{`最近 IP：${device.last_public_ip} · ${device.approximate_region}`}</span>
              <span className="muted">{`最近使用：${formatDateTime(device.last_seen_at || device.created_at)}`}</span>
              <Button variant="danger" disabled={busy} onClick={() => devices.onRevokeAuthorizedDevice(device)}>
                {device.is_current ? '退出并撤销本机授权' : '撤销这台设备'}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
