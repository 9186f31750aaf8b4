import { useEffect, useState } from 'react';
import type { Root } from '../state/root';

export const DEVICE_KEY_IN_KEYRING_TEXT =
  '本机密钥保存在桌面密钥环（Secret Service）中，随登录解锁；复制走主目录的人打不开本机保存的设备密钥和同步令牌。';
export const DEVICE_KEY_IN_FILE_TEXT =
  '未找到桌面密钥环，本机密钥保存在主目录的文件中：解锁前就要用到的机密（设备密钥、同步令牌）只和主目录一样安全，拿到主目录副本的人就能读取。' +
  '使用桌面密钥环（GNOME Keyring 或 KWallet）能更好地保护它们，启用后重新打开 Tessaryn，密钥会自动移入密钥环。';

/**
 * Where the device store's per-user key lives, in the local-security section: the desktop's keyring
 * protects what must open before an unlock; the file road is only as safe as the home folder, and
 * the user should know. Nothing is shown while the answer is outstanding or when it cannot be had.
 */
export function DeviceKeyNote({ root }: { root: Root }) {
  const [storage, setStorage] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    root
      .invoke('device_key_storage_status')
      .then((answer) => live && setStorage(answer))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [root]);
  if (storage !== 'secret_service' && storage !== 'file') return null;
  return (
    <div className="settings-group device-key-storage" data-storage={storage}>
      <h3>本机密钥</h3>
      {storage === 'file' ? (
        <div className="notice is-warning" role="note">
          <p>{DEVICE_KEY_IN_FILE_TEXT}</p>
        </div>
      ) : (
        <p className="muted">{DEVICE_KEY_IN_KEYRING_TEXT}</p>
      )}
    </div>
  );
}
