// The encrypted-backup controls of the local-backup section: export and restore of a copy of the
// vault file, versioned backups in the backup folder and their list, which also follows record
// saves and deletes and policy saves without a word on the status line.
import type { BackupEntryAnswer } from '../bridge/commands';
import { siblingPath } from '../prefs/profiles';
import { errorText } from '../messages/errorText';
import { OLDER_KEY_HEADER } from '../messages/mappers';
import type { Root } from '../state/root';
import { createStore } from '../state/store';
import { text } from '../state/vaultView';
import { BACKUP_FILE_FILTERS, backupExportName, shortHash } from './model';

export interface BackupsState {
  backupExportPath: string;
  /** The user chose or typed the export path; until then it follows the open vault's folder. */
  exportPathChosen: boolean;
  backupRestorePath: string;
  backupVersions: BackupEntryAnswer[];
}

export interface BackupsDeps {
  /** The backup folder in force (the settings' field, empty for the vault's own vault-backups). */
  folder: () => string;
  /** The open vault's file, as the access screens resolved it. */
  vaultPath: () => string;
  /** The time the page started, for the default export name. */
  startedAt?: Date;
  now?: () => Date;
}

export function createBackupsFeature(root: Root, deps: BackupsDeps) {
  const now = deps.now ?? (() => new Date());
  const startName = backupExportName(deps.startedAt ?? now());
  // A default name alone would land in the program's working folder: it goes beside the vault.
  const besideVault = (name: string) => {
    const vault = deps.vaultPath().trim();
    return vault === '' ? name : siblingPath(vault, name);
  };
  const blank = (): BackupsState => ({
    backupExportPath: besideVault(startName),
    exportPathChosen: false,
    backupRestorePath: '',
    backupVersions: [],
  });
  const store = createStore<BackupsState>(blank());
  const get = store.get;
  const set = store.set;
  // Bumped by every lock: a list that was asked for under the previous vault is not shown.
  let generation = 0;

  async function listFor(folder: string): Promise<BackupEntryAnswer[]> {
    const answer = await root.invoke('list_encrypted_backups', { backupDir: folder });
    return Array.isArray(answer) ? answer : [];
  }

  /** Reads the list again for the folder in force; a failure keeps the list as it was. */
  async function refreshQuietly(): Promise<void> {
    const asked = generation;
    try {
      const versions = await listFor(deps.folder());
      if (asked === generation) set({ backupVersions: versions });
    } catch {
      // Quiet by design: the list is a convenience beside the save that triggered it.
    }
  }

  const refreshVersions = () =>
    root.runBusy('正在刷新本地备份列表...', async () => {
      try {
        set({ backupVersions: await listFor(deps.folder()) });
      } catch {
        root.setStatus('无法读取备份版本');
      }
    });

  const setExportPath = (backupExportPath: string) => set({ backupExportPath, exportPathChosen: true });
  const setRestorePath = (backupRestorePath: string) => set({ backupRestorePath });

  async function chooseExportPath() {
    const typed = get().backupExportPath.trim();
    let answer: unknown;
    try {
      answer = await root.invoke('shell:save_dialog', {
        title: '选择备份导出位置',
        defaultPath: typed || besideVault(backupExportName(now())),
        filters: BACKUP_FILE_FILTERS,
      });
    } catch {
      root.setStatus('无法打开备份导出文件选择窗口');
      return;
    }
    const path = text(answer);
    if (path !== '') setExportPath(path);
  }

  async function chooseRestorePath() {
    let answer: unknown;
    try {
      answer = await root.invoke('shell:open_dialog', { title: '选择备份文件', multiple: false, filters: BACKUP_FILE_FILTERS });
    } catch {
      root.setStatus('无法打开备份恢复文件选择窗口');
      return;
    }
    const path = text(Array.isArray(answer) ? answer[0] : answer);
    if (path !== '') setRestorePath(path);
  }

  /** Asks for the backup folder; answers the chosen folder, or empty when none was chosen. */
  async function chooseVersionFolder(): Promise<string> {
    try {
      const answer = await root.invoke('shell:open_dialog', { title: '选择版本备份目录', multiple: false, directory: true, filters: [] });
      return text(Array.isArray(answer) ? answer[0] : answer);
    } catch {
      root.setStatus('无法打开版本备份目录选择窗口');
      return '';
    }
  }

  async function exportBackup() {
    const backupPath = get().backupExportPath.trim();
    if (backupPath === '') {
      root.setStatus('请填写备份导出路径');
      return;
    }
    await root.runBusy('正在导出加密备份...', async () => {
      try {
        const entry = await root.invoke('export_encrypted_backup', { backupPath });
        root.setStatus(`备份已导出：${Number(entry?.size_bytes ?? 0)} bytes，hash ${shortHash(entry?.blake3_hash)}`);
      } catch {
        root.setStatus('备份导出失败');
      }
    });
  }

  /** Restores one backup file over the open vault and, on success, leaves through the one lock reset. */
  function restoreFrom(backupPath: string, request: { title: string; message: string; busy: string; done: string }) {
    root.openConfirm({
      title: request.title,
      message: request.message,
      confirmText: '恢复并锁定',
      tone: 'danger',
      onConfirm: () =>
        root.runBusy(request.busy, async () => {
          let entry: BackupEntryAnswer;
          try {
            entry = await root.invoke('restore_encrypted_backup', { backupPath, vaultPath: deps.vaultPath() });
          } catch (error) {
            // A backup under a key header from before a master-password change: the text says which to take.
            const failure = errorText(error);
            root.setStatus(failure.includes(OLDER_KEY_HEADER) ? failure : '恢复失败：请选择有效备份');
            return;
          }
          // The back end locked the vault: everything the page still holds of it goes, the
          // clipboard, reveal timers and remembered codes included.
          await root.returnToUnlock(`${request.done}：hash ${shortHash(entry?.blake3_hash)}，请重新解锁`);
        }),
    });
  }

  function restoreBackup() {
    const backupPath = get().backupRestorePath.trim();
    if (backupPath === '') {
      root.setStatus('请填写备份恢复路径');
      return;
    }
    restoreFrom(backupPath, {
      title: '恢复备份',
      message: '将用所选备份替换当前保险箱，并立即锁定。此操作不可撤销，请确认已保存当前数据。',
      busy: '正在恢复本地备份...',
      done: '已恢复备份',
    });
  }

  function restoreVersion(entry: BackupEntryAnswer) {
    const backupPath = text(entry.path);
    set({ backupRestorePath: backupPath });
    restoreFrom(backupPath, {
      title: '恢复备份版本',
      message: '将用选中的备份替换当前保险箱，并立即锁定。此操作不可撤销。',
      busy: '正在恢复本地备份版本...',
      done: '已恢复备份版本',
    });
  }

  const createVersion = () =>
    root.runBusy('正在创建本地版本备份...', async () => {
      let entry: BackupEntryAnswer;
      try {
        entry = await root.invoke('create_versioned_backup', { backupDir: deps.folder() });
      } catch {
        root.setStatus('创建加密版本备份失败');
        return;
      }
      await refreshQuietly();
      root.setStatus(`已创建加密版本备份：${Number(entry?.size_bytes ?? 0)} bytes，hash ${shortHash(entry?.blake3_hash)}`);
    });

  const stops = [
    root.onLockReset(() => {
      generation += 1;
      set(blank());
    }),
    // An unchosen export path follows the vault that was opened.
    root.store.subscribe((state, previous) => {
      if (state.phase === 'unlocked' && previous.phase !== 'unlocked' && !get().exportPathChosen) {
        set({ backupExportPath: besideVault(startName) });
      }
    }),
  ];

  return {
    store,
    refreshQuietly,
    refreshVersions,
    setExportPath,
    setRestorePath,
    chooseExportPath,
    chooseRestorePath,
    chooseVersionFolder,
    exportBackup,
    restoreBackup,
    restoreVersion,
    createVersion,
    dispose() {
      for (const stop of stops.splice(0)) stop();
    },
  };
}

export type BackupsFeature = ReturnType<typeof createBackupsFeature>;
