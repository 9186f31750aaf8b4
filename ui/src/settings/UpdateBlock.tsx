import { Button } from '../components/Button';
import type { Root } from '../state/root';
import { useStore } from '../state/useStore';
import { STORE_CHANNEL, SYSTEM_UPDATES_TEXT, UNMANAGED_CHANNEL, UNMANAGED_TEXT, downloadProgressText, type UpdateFeature } from './updates';

export function UpdateBlock({ root, updates }: { root: Root; updates: UpdateFeature }) {
  const appVersion = useStore(root.store, (s) => s.appVersion);
  const busy = useStore(root.store, (s) => s.isBusy);
  const channel = useStore(updates.store, (s) => s.distributionChannel);
  const progress = useStore(updates.store, (s) => s.downloadProgress);
  const store = channel === STORE_CHANNEL;
  const unmanaged = channel === UNMANAGED_CHANNEL;
  return (
    <div className="settings-group update-block">
      <h3>{`当前版本 ${appVersion}`}</h3>
      <p className="muted">
        {store
          ? SYSTEM_UPDATES_TEXT
          : unmanaged
            ? UNMANAGED_TEXT
            : '发现新版后会自动下载、校验、替换当前程序并重新启动；更新前建议先创建一次本地安全备份。'}
      </p>
      <div className="button-row">
        <Button variant={store ? 'secondary' : 'primary'} disabled={busy} onClick={() => void updates.onCheckForUpdates()}>
          {store ? '查看更新方式' : '检查更新'}
        </Button>
      </div>
      {progress && (
        <div className="update-progress">
          <div className="progress-track" aria-hidden="true">
            <div className="progress-fill" style={{ width: `${progress.percent ?? 100}%` }} />
          </div>
          <p className="muted" role="status">
            {downloadProgressText(progress)}
          </p>
        </div>
      )}
    </div>
  );
}
