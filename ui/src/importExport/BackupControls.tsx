// The encrypted-backup controls below the local backup policy: export, restore, the version folder,
// and the versioned backups with their list.
import { Button } from '../components/Button';
import { Pagination, paginateItems } from '../components/pagination';
import { TextField } from '../components/fields';
import type { SettingsFeature } from '../settings/feature';
import { formatByteSize, formatDateTime } from '../state/format';
import type { Root } from '../state/root';
import { useStore } from '../state/useStore';
import type { BackupsFeature } from './backups';
import { shortHash } from './model';

/** A path typed or chosen through the system dialog that the button beside it opens. */
function PathField({
  label,
  hint,
  value,
  onChange,
  onBlur,
  action,
  onAction,
}: {
  label: string;
  hint: string;
  value: string;
  onChange: (value: string) => void;
  onBlur?: () => void;
  action: string;
  onAction: () => Promise<unknown>;
}) {
  return (
    <div className="field-with-action">
      <TextField label={label} hint={hint} value={value} onChange={(event) => onChange(event.target.value)} onBlur={onBlur} />
      <Button onClick={() => void onAction()}>{action}</Button>
    </div>
  );
}

export function BackupControls({ root, backups, settings }: { root: Root; backups: BackupsFeature; settings: SettingsFeature }) {
  const busy = useStore(root.store, (s) => s.isBusy);
  const state = useStore(backups.store, (s) => s);
  const folder = useStore(settings.store, (s) => s.backupVersionDir);
  const pages = paginateItems(state.backupVersions);

  async function chooseFolder() {
    const chosen = await backups.chooseVersionFolder();
    if (chosen !== '') await settings.commitBackupVersionDir(chosen);
  }

  return (
    <div className="backup-controls">
      <PathField
        label="导出到"
        hint="例如 /media/备份盘/Tessaryn/vault-backup.enc"
        value={state.backupExportPath}
        onChange={backups.setExportPath}
        action="选择位置"
        onAction={backups.chooseExportPath}
      />
      <div className="button-row">
        <Button variant="primary" disabled={busy} onClick={() => void backups.exportBackup()}>
          导出备份
        </Button>
      </div>

      <PathField
        label="从备份恢复"
        hint="选择一个此前导出的备份文件"
        value={state.backupRestorePath}
        onChange={backups.setRestorePath}
        action="选择备份"
        onAction={backups.chooseRestorePath}
      />

      <PathField
        label="版本备份目录"
        hint="留空时使用当前 vault 同目录下的 vault-backups 文件夹"
        value={folder}
        onChange={settings.setBackupVersionDir}
        onBlur={() => void settings.commitBackupVersionDir()}
        action="选择目录"
        onAction={chooseFolder}
      />

      <div className="button-row">
        <Button variant="danger" disabled={busy} onClick={backups.restoreBackup}>
          恢复备份
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void backups.createVersion()}>
          创建版本备份
        </Button>
        <Button disabled={busy} onClick={() => void backups.refreshVersions()}>
          刷新版本列表
        </Button>
      </div>

      {state.backupVersions.length === 0 ? (
        <p className="muted">暂无版本备份。创建后会自动保留最近 30 个安全副本。</p>
      ) : (
        <>
          <ul className="list-entries backup-versions" aria-label="本地备份">
            {pages.pagedItems.map((entry) => (
              <li key={entry.path} className="list-entry">
                <div>
                  <div className="entry-title">{formatDateTime(entry.created_at)}</div>
                  <div className="mono">{`${formatByteSize(Number(entry.size_bytes ?? 0))} · ${shortHash(entry.blake3_hash)}`}</div>
                  <div className="muted">{entry.path}</div>
                </div>
                <Button variant="danger" disabled={busy} onClick={() => backups.restoreVersion(entry)}>
                  恢复
                </Button>
              </li>
            ))}
          </ul>
          <Pagination label="本地备份" page={pages.page} totalPages={pages.totalPages} totalItems={pages.totalItems} onPageChange={pages.setPage} />
        </>
      )}
    </div>
  );
}
