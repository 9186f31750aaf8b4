// The open vault's trusted devices: the lists the background poll keeps, this device's decision on
// another device's request, revoking a device, registering this one as the first, and what
// happens when this device learns that it was revoked.
import { startDeviceListPoll, vaultIdsOf, type PageVisibility, type VaultIds } from '../background/deviceLists';
import type { JsonObject } from '../bridge/commands';
import { errorText } from '../messages/errorText';
import { deviceRevocationErrorMessage } from '../messages/mappers';
import type { Root } from '../state/root';
import { createStore } from '../state/store';
import { text, texts } from '../state/vaultView';

export interface AuthorizedDevice {
  device_id: string;
  device_name: string;
  platform: string;
  device_model: string;
  app_version: string;
  last_public_ip: string;
  approximate_region: string;
  created_at: string;
  last_seen_at: string;
  is_current: boolean;
}

export interface PendingDeviceAuthorization {
  request_id: string;
  status: string;
  created_at: string;
  expires_at: string;
  device_name: string;
  platform: string;
  device_model: string;
  app_version: string;
  public_ip: string;
  approximate_region: string;
  choices: string[];
}

export type DeviceDecision = 'approve' | 'reject' | 'not_me';

export interface TrustedDevicesState {
  authorizedDevices: AuthorizedDevice[];
  pendingDeviceAuthorizations: PendingDeviceAuthorization[];
}

/**
 * "${platform} · ${device_model} · 版本 ${app_version}" of what the key service knows of a device;
 * parts it does not know are left out (a vault's creator registers with its name only).
 */
export function deviceDetails(device: Pick<AuthorizedDevice, 'platform' | 'device_model' | 'app_version'>): string {
  const version = device.app_version.trim();
  return [device.platform.trim(), device.device_model.trim(), version === '' ? '' : `版本 ${version}`]
    .filter((part) => part !== '')
    .join(' · ');
}

export function normalizeAuthorizedDevice(raw: JsonObject): AuthorizedDevice {
  return {
    device_id: text(raw.device_id),
    device_name: text(raw.device_name),
    platform: text(raw.platform),
    device_model: text(raw.device_model),
    app_version: text(raw.app_version),
    last_public_ip: text(raw.last_public_ip),
    approximate_region: text(raw.approximate_region),
    created_at: text(raw.created_at),
    last_seen_at: text(raw.last_seen_at),
    is_current: raw.is_current === true,
  };
}

export function normalizePendingAuthorization(raw: JsonObject): PendingDeviceAuthorization {
  const numbers = Array.isArray(raw.choices) ? raw.choices.map((choice) => (typeof choice === 'number' ? String(choice) : choice)) : [];
  return {
    request_id: text(raw.request_id),
    status: text(raw.status),
    created_at: text(raw.created_at),
    expires_at: text(raw.expires_at),
    device_name: text(raw.device_name),
    platform: text(raw.platform),
    device_model: text(raw.device_model),
    app_version: text(raw.app_version),
    public_ip: text(raw.public_ip),
    approximate_region: text(raw.approximate_region),
    choices: texts(numbers),
  };
}

export const DEVICE_REVOKED_STATUS = '本机设备授权已被撤销，保险箱已锁定。请在其他已授权设备上确认两位数字后重新解锁。';
export const DEVICE_REVOKED_OFFLINE_STATUS = '本机设备授权已被撤销，保险箱已锁定。请检查网络后重新发起新设备申请。';

export interface TrustedDevicesDeps {
  /** Starts this device's new-device request on the vault screen. */
  startDeviceAuthorization(accountId: string, vaultId: string): Promise<void>;
  visibility?: PageVisibility;
}

const empty = (): TrustedDevicesState => ({ authorizedDevices: [], pendingDeviceAuthorizations: [] });

export function createTrustedDevicesFeature(root: Root, deps: TrustedDevicesDeps) {
  const store = createStore<TrustedDevicesState>(empty());
  const stops: Array<() => void> = [];
  // The revoked handling runs once per unlocked period.
  let revokedHandled = false;

  stops.push(
    root.store.subscribe((state, previous) => {
      if (state.phase === 'unlocked' && previous.phase !== 'unlocked') revokedHandled = false;
    }),
    root.onLockReset(() => store.set(empty())),
  );

  /** The back end has closed the session: the page ends the vault as every lock does, then asks again. */
  async function onDeviceRevoked(ids: VaultIds) {
    if (revokedHandled) return;
    revokedHandled = true;
    await root.returnToUnlock('');
    try {
      await deps.startDeviceAuthorization(ids.accountId, ids.vaultId);
      root.setStatus(DEVICE_REVOKED_STATUS);
    } catch {
      root.setStatus(DEVICE_REVOKED_OFFLINE_STATUS);
    }
  }

  root.onStart(() => {
    stops.push(
      startDeviceListPoll(
        root,
        {
          onLists: (authorized, pending) =>
            store.set({
              authorizedDevices: authorized.map(normalizeAuthorizedDevice),
              pendingDeviceAuthorizations: pending.map(normalizePendingAuthorization),
            }),
          onRevoked: (ids) => void onDeviceRevoked(ids),
        },
        deps.visibility,
      ),
    );
  });

  const withoutRequest = (requestId: string) =>
    store.set({
      pendingDeviceAuthorizations: store.get().pendingDeviceAuthorizations.filter((entry) => entry.request_id !== requestId),
    });

  async function onDecideDeviceAuthorization(request: PendingDeviceAuthorization, decision: DeviceDecision, selectedNumber = '') {
    await root.runBusy('正在进行本机身份确认并处理新设备申请...', async () => {
      try {
        await root.invoke('decide_device_authorization', {
          requestId: request.request_id,
          decision,
          selectedNumber: decision === 'approve' ? selectedNumber : '',
        });
        withoutRequest(request.request_id);
        root.setStatus(decision === 'approve' ? '新设备申请已确认，其他旧设备无需再处理' : '新设备申请已拒绝并终止');
      } catch (error) {
        // The next poll brings the request back if the key service still holds it open.
        withoutRequest(request.request_id);
        root.setStatus(
          errorText(error).includes('already_handled')
            ? '这次申请已由另一台受信任设备处理'
            : '未能处理新设备申请；数字错误会立即终止本次申请',
        );
      }
    });
  }

  function onRevokeAuthorizedDevice(device: AuthorizedDevice) {
    const name = device.device_name;
    const current = device.is_current;
    root.setFormDialog({
      title: `撤销设备「${name}」`,
      message:
        '撤销后，这台设备的云端与同步授权立即失效；已存在于该设备上的本地加密副本无法远程删除。它再次连接时必须按新设备流程重新认证。',
      confirmText: '验证并撤销',
      fields: [
        { key: 'masterPassword', label: '当前主密码', value: '', required: true, type: 'password' },
        { key: 'totpCode', label: 'Google Authenticator 当前验证码（已绑定时必填）', value: '', required: false, type: 'password' },
      ],
      onConfirm: async (values) => {
        root.setFormDialog((dialog) => dialog && { ...dialog, error: '' });
        root.setStatus(current ? `正在验证并退出并撤销设备「${name}」...` : `正在验证并撤销设备「${name}」...`);
        const masterPassword = values.masterPassword ?? '';
        const totpCode = (values.totpCode ?? '').trim();
        try {
          if (current) await root.invoke('revoke_current_device', { masterPassword, totpCode });
          else await root.invoke('revoke_authorized_device', { targetDeviceId: device.device_id, masterPassword, totpCode });
        } catch (error) {
          const message = deviceRevocationErrorMessage(error);
          root.setFormDialog((dialog) => dialog && { ...dialog, error: message });
          root.setStatus(message);
          return false;
        }
        if (current) {
          // This device's session is over: everything of the vault leaves the page, as on every lock.
          root.setFormDialog(null);
          await root.returnToUnlock(`已退出并撤销设备「${name}」；未删除任何本地或云端加密保险箱文件`);
          return true;
        }
        store.set({ authorizedDevices: store.get().authorizedDevices.filter((entry) => entry.device_id !== device.device_id) });
        root.setStatus(`已撤销设备「${name}」；未删除任何本地或云端加密保险箱文件`);
        return true;
      },
    });
  }

  function onBootstrapCurrentDeviceAuthorization() {
    root.setFormDialog({
      title: '启用当前保险箱的设备安全管理',
      message: '只用于首次登记当前受信任设备。保险箱已有受信任设备时，不能用验证码直接登记，必须由旧设备确认。',
      confirmText: '验证并登记本机',
      fields: [{ key: 'totpCode', label: 'Google Authenticator 当前 6 位验证码', value: '', required: true, type: 'password' }],
      onConfirm: async (values) => {
        try {
          await root.invoke('bootstrap_current_device_authorization', { totpCode: (values.totpCode ?? '').trim() });
          const devices = await root.invoke('list_authorized_devices');
          store.set({
            authorizedDevices: (Array.isArray(devices) ? devices : []).map((entry) => normalizeAuthorizedDevice(entry)),
          });
          root.setStatus('当前设备已登记为这个保险箱的第一台受信任设备');
          return true;
        } catch (error) {
          const message = errorText(error).includes('existing_devices_require_approval')
            ? '这个保险箱已有受信任设备，本机必须按新设备申请流程获得确认'
            : '设备登记失败，请检查验证码和网络';
          root.setFormDialog((dialog) => dialog && { ...dialog, error: message });
          root.setStatus(message);
          return false;
        }
      },
    });
  }

  return {
    store,
    onDeviceRevoked,
    onDecideDeviceAuthorization,
    onRevokeAuthorizedDevice,
    onBootstrapCurrentDeviceAuthorization,
    /** The vault's ids on the services, for the revoked handling of other loops. */
    vaultIds: () => vaultIdsOf(root.store.get()),
    dispose() {
      for (const stop of stops.splice(0)) stop();
    },
  };
}

export type TrustedDevicesFeature = ReturnType<typeof createTrustedDevicesFeature>;
