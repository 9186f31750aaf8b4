// The server-sync block's actions: the authenticator binding, the automatic switch with its code
// and enable prompts, the check now, the forced upload and download, the server's history and its
// restore. Each sends the code the user typed or the one remembered for ten minutes.
import type { ServerSyncBackupAnswer, ServerSyncOutcome } from '../bridge/commands';
import { errorText } from '../messages/errorText';
import { describeSyncVersion, syncErrorMessage, syncResultMessage, type SyncOperation } from '../messages/mappers';
import { isSixDigitCode } from '../messages/password';
import { defaultRemoteAccountId } from '../prefs/profiles';
import { formatDateTime } from '../state/format';
import type { BusyScope, Root } from '../state/root';
import type { Store } from '../state/store';
import { syncFailureReasonText } from '../state/syncOutcome';
import { normalizeVaultView, text, type VaultView } from '../state/vaultView';
import type { AutomaticSync } from '../background/automaticSync';
import {
  REMEMBERED_TOTP_MS,
  emptyCloudSyncDraft,
  syncTotpCode as codeOf,
  type CloudSyncDraft,
  type RemoteBackup,
  type SyncState,
} from './state';

export const CODE_REQUIRED = '请输入 Google Authenticator 当前 6 位验证码';
export const AUTOMATIC_PENDING_STATUS = 'Tessaryn 云端自动同步已开启、待重试；首次同步暂未完成。';
export const ENABLE_PROMPT_TITLE = '开启 Tessaryn 云端自动同步';
export const ENABLE_PROMPT_STATUS = 'automatic_enable_prompt';
export const BIND_FIRST_STATUS = '请先生成云同步验证器并完成绑定，再开启自动同步';

/** What the block needs from outside the sync feature. */
export interface SyncFlowInputs {
  /** The local backup folder, sent as backupDir. */
  backupDir(): string;
  /** The vault file selected on the vault screen. */
  vaultPath(): string;
  /** Keeps the vault's profile in step with its sync settings. */
  recordProfile(view: VaultView): void;
}

/** Whether the vault has an authenticator the sync service checks codes against. */
export const authenticatorAvailable = (view: VaultView) => view.server_sync.totp_bound || view.remote_unlock.enabled;

/** The sync identity: the remote-unlock ids when the vault has them, else the path's account and the vault's id. */
export function syncIdentity(view: VaultView, vaultPath: string) {
  return {
    accountId: view.remote_unlock.account_id || defaultRemoteAccountId(vaultPath),
    vaultId: view.remote_unlock.vault_id || view.vault_id,
  };
}

/** The enable prompt applies: sync is set up, automatic sync is off and the back end suggests it. */
export const enablePromptApplies = (view: VaultView) =>
  view.server_sync.enabled && !view.server_sync.automatic && view.server_sync.status === ENABLE_PROMPT_STATUS;

const normalizeBackup = (entry: ServerSyncBackupAnswer): RemoteBackup => ({
  id: text(entry.id),
  created_at: text(entry.created_at),
  sha256_hash: text(entry.sha256_hash),
  size_bytes: typeof entry.size_bytes === 'number' ? entry.size_bytes : 0,
  version_tag: text(entry.version_tag),
});

/** The switch failed for a missing or refused code (and not for this device's authorisation). */
function asksForCode(error: unknown): boolean {
  const lower = errorText(error).toLowerCase();
  if (['revoked', 'not_registered', 'device_authorization'].some((part) => lower.includes(part))) return false;
  return ['totp', 'credential_required', 'remote_restore_auth_failed', 'verification_failed'].some((part) => lower.includes(part));
}

export function createSyncFlows(root: Root, store: Store<SyncState>, automatic: AutomaticSync, inputs: SyncFlowInputs) {
  const view = () => root.store.get().vaultView;

  // ---- the codes ----

  const forgetTotpCode = () => store.set({ rememberedTotp: { code: '', expiresAt: 0 } });
  const setCloudSyncDraft = (change: Partial<CloudSyncDraft>) =>
    store.set((state) => ({ cloudSyncDraft: { ...state.cloudSyncDraft, ...change } }));
  /** The code to send; an expired remembered code is dropped on the way. */
  function syncTotpCode(): string {
    const state = store.get();
    const now = Date.now();
    if (state.rememberedTotp.code !== '' && now >= state.rememberedTotp.expiresAt) forgetTotpCode();
    return codeOf(store.get(), now);
  }
  /** Keeps an accepted code for ten minutes and empties the field. */
  function rememberTotpCode(code: string) {
    const trimmed = code.trim();
    if (trimmed === '') return;
    store.set((state) => ({
      rememberedTotp: { code: trimmed, expiresAt: Date.now() + REMEMBERED_TOTP_MS },
      cloudSyncDraft: { ...state.cloudSyncDraft, totpCode: '' },
    }));
  }

  /** The code for an action that needs one; empty (with the status shown) when there is no usable one. */
  function requiredCode(): string {
    const code = syncTotpCode();
    if (isSixDigitCode(code)) return code;
    root.setStatus(CODE_REQUIRED);
    return '';
  }

  const clearReason = () => store.set({ syncFailureReason: '' });
  /** A failed sync call: its short reason kept, its message shown. */
  function showFailure(error: unknown, operation: SyncOperation) {
    store.set({ syncFailureReason: syncFailureReasonText(error) });
    root.setStatus(syncErrorMessage(error, operation));
  }
  /** A call with the code changed the vault: the code kept, the view reloaded, the answer's message shown. */
  async function changedWithCode(code: string, answer: { message?: string } | null, fallback: string) {
    rememberTotpCode(code);
    await root.reloadVaultView();
    clearReason();
    root.setStatus(text(answer?.message) || fallback);
  }
  /** The view after a failure, or the one held when even the reload fails. */
  const reloadAfterFailure = () => root.reloadVaultView().catch(() => view());

  /** The account the vault syncs under: the one it is bound to, else the one a binding would use. */
  const syncAccountName = () => view().server_sync.account_id || syncIdentity(view(), inputs.vaultPath()).accountId;

  // ---- the authenticator ----

  async function generateAuthenticator(): Promise<void> {
    await root.runBusy('正在生成云同步验证器...', async () => {
      try {
        const { accountId } = syncIdentity(view(), inputs.vaultPath());
        const setup = (await root.invoke('generate_remote_totp_setup', { accountLabel: accountId || 'Tessaryn', issuer: 'Tessaryn' })) ?? {};
        setCloudSyncDraft({
          totpSecret: text(setup.secret_base64),
          qrSvg: text(setup.qr_svg),
          otpauthUri: text(setup.otpauth_uri),
          bindCode: '',
        });
        root.setStatus('请扫码绑定云同步验证器，然后输入 6 位验证码完成绑定');
      } catch (error) {
        showFailure(error, 'bind');
      }
    });
  }

  async function bindAuthenticator(): Promise<void> {
    const { totpSecret, bindCode } = store.get().cloudSyncDraft;
    if (totpSecret === '' || bindCode.trim() === '') {
      root.setStatus('请先生成云同步验证器并输入 6 位验证码');
      return;
    }
    await root.runBusy('正在绑定云同步验证器...', async () => {
      try {
        const { accountId, vaultId } = syncIdentity(view(), inputs.vaultPath());
        const settings = await root.invoke('server_sync_configure', {
          config: { sync_token: '', account_id: accountId, vault_id: vaultId, totp_secret: totpSecret, totp_code: bindCode },
        });
        const serverSync = normalizeVaultView({ server_sync: settings }).server_sync;
        root.store.set((state) => ({ vaultView: { ...state.vaultView, server_sync: serverSync } }));
        inputs.recordProfile(view());
        setCloudSyncDraft({ bindCode: '', totpSecret: '', qrSvg: '', otpauthUri: '' });
        // A reason left by an attempt before the binding is no longer true; a binding that
        // switched automatic sync on makes its first upload now rather than at the next tick.
        clearReason();
        await automatic.runAutomaticSync({ force: true });
        root.setStatus('云同步验证器已绑定');
      } catch (error) {
        showFailure(error, 'bind');
      }
    });
  }

  // ---- the automatic switch ----

  /** Switches and checks the stored state; fails with `automatic_sync_state_not_confirmed` when it did not take. */
  async function setAutomatic(enabled: boolean, code: string): Promise<void> {
    const answer = await root.invoke('server_sync_set_automatic', { enabled, totpCode: code, backupDir: inputs.backupDir() });
    if (code !== '') forgetTotpCode();
    const reloaded = await root.reloadVaultView();
    if (reloaded.server_sync.automatic !== enabled) throw new Error('automatic_sync_state_not_confirmed');
    clearReason();
    root.setStatus(text(answer?.message) || (enabled ? 'Tessaryn 云端跨平台同步已开启' : 'Tessaryn 云端跨平台同步已关闭'));
  }

  /** Answers whether the switch counts as done (a dialog that asked for it may close). */
  async function switchAutomatic(enabled: boolean): Promise<boolean> {
    // Nothing to switch on before the vault is bound: the binding below comes first, and no
    // authenticator code is involved yet.
    if (enabled && !view().server_sync.enabled) {
      root.setStatus(BIND_FIRST_STATUS);
      return false;
    }
    const code = syncTotpCode();
    let done = false;
    const label = enabled ? '正在开启 Tessaryn 云端跨平台同步...' : '正在关闭 Tessaryn 云端跨平台同步...';
    await root.runBusy(label, async () => {
      try {
        await setAutomatic(enabled, code);
        done = true;
        return;
      } catch (error) {
        const reloaded = await reloadAfterFailure();
        store.set({ syncFailureReason: syncFailureReasonText(error) });
        if (enabled && reloaded.server_sync.automatic) {
          root.setStatus(AUTOMATIC_PENDING_STATUS);
          done = true;
          return;
        }
        const message = syncErrorMessage(error, 'bind');
        root.setStatus(message);
        if (!enabled) return;
        if (asksForCode(error)) {
          root.closeConfirm();
          openCodePrompt();
          done = true;
        } else {
          offerEnablePrompt(reloaded, message);
        }
      }
    });
    return done;
  }

  function openCodePrompt() {
    root.setFormDialog({
      title: ENABLE_PROMPT_TITLE,
      message: '当前设备缺少可用的受限同步凭据，请输入 Google Authenticator 当前 6 位验证码。验证码只用于本次凭据换取，不会长期保存。',
      confirmText: '验证并开启',
      fields: [{ key: 'totpCode', label: 'Google Authenticator 当前 6 位验证码', value: '', required: true, type: 'password' }],
      onConfirm: async (values) => {
        const code = (values.totpCode ?? '').trim();
        if (!isSixDigitCode(code)) {
          root.setFormDialog((current) => current && { ...current, error: CODE_REQUIRED });
          return false;
        }
        let closes = false;
        await root.runBusy('正在验证并开启 Tessaryn 云端跨平台同步...', async () => {
          try {
            await setAutomatic(true, code);
            closes = true;
          } catch (error) {
            const reloaded = await reloadAfterFailure();
            store.set({ syncFailureReason: syncFailureReasonText(error) });
            if (reloaded.server_sync.automatic) {
              root.setStatus(AUTOMATIC_PENDING_STATUS);
              closes = true;
              return;
            }
            const message = syncErrorMessage(error, 'bind');
            root.setStatus(message);
            root.setFormDialog((current) => current && { ...current, error: message });
          }
        });
        return closes;
      },
    });
  }

  /** Offers to switch automatic sync on, when the vault is set up for it and it is off. */
  function offerEnablePrompt(current: VaultView, lastError = '') {
    if (!enablePromptApplies(current)) return;
    root.openConfirm({
      title: ENABLE_PROMPT_TITLE,
      message:
        '当前 Linux 设备已完成云端授权。是否现在开启自动同步？如果受限凭据仍需更新，下一步会提示输入当前 Google 验证码。' +
        (lastError ? ` 上次尝试未完成：${lastError}` : ''),
      confirmText: '一键开启自动同步',
      onConfirm: () => switchAutomatic(true),
    });
  }

  // ---- check now ----

  const checkNow = () =>
    root.runBusy('正在检查 Tessaryn 云端跨平台版本...', () => automatic.runAutomaticSync({ showMessage: true, force: true }));

  // ---- uploads ----

  function forceUpload() {
    const code = requiredCode();
    if (code === '') return;
    root.openConfirm({
      title: '保留 Linux 本地版本',
      message: '将把当前 Linux 保险箱作为新的云端 current.enc。现有云端历史仍会保留，并会重新建立三端共同同步基线。',
      confirmText: '保留本地版本',
      tone: 'danger',
      onConfirm: () =>
        root.runBusy('正在强制覆盖云端...', async () => {
          try {
            const answer = await root.invoke('server_sync_upload', { force: true, totpCode: code });
            await changedWithCode(code, answer, '云同步上传完成');
          } catch (error) {
            showFailure(error, 'force_upload');
          }
        }),
    });
  }

  async function saveServerVersion(): Promise<void> {
    const code = syncTotpCode();
    if (code !== '' && !isSixDigitCode(code)) {
      root.setStatus(CODE_REQUIRED);
      return;
    }
    await root.runBusy('正在创建远程历史版本...', async (scope) => {
      try {
        const answer = (await root.invoke('server_sync_upload_backup', { totpCode: code })) ?? {};
        rememberTotpCode(code);
        await root.reloadVaultView();
        clearReason();
        await refreshHistory(code, scope);
        root.setStatus(
          answer.schema_rollout_waiting === true
            ? '新同步协议等待放行；远程版本已继续使用兼容同步创建'
            : `远程版本备份已创建：${formatDateTime(text(answer.created_at))}`,
        );
      } catch (error) {
        store.set({ syncFailureReason: syncFailureReasonText(error) });
        if (errorText(error).includes('sync_schema_read_only')) await root.reloadVaultView().catch(() => {});
        root.setStatus(syncErrorMessage(error, 'backup'));
      }
    });
  }

  // ---- the server's history ----

  /** Reads the history with the given code (else the one typed or remembered); a failure empties it. */
  async function refreshHistory(given?: string, scope?: BusyScope): Promise<void> {
    const code = (given ?? syncTotpCode()).trim();
    await root.runBusy(
      '正在刷新远程历史版本...',
      async () => {
        try {
          const list = (await root.invoke('server_sync_list_backups', { totpCode: code })) ?? [];
          rememberTotpCode(code);
          const remoteBackups = (Array.isArray(list) ? list : []).map(normalizeBackup);
          store.set({ remoteBackups });
          root.setStatus(remoteBackups.length > 0 ? `已加载 ${remoteBackups.length} 个远程历史版本` : '远程暂无历史版本');
        } catch (error) {
          store.set({ remoteBackups: [] });
          root.setStatus(syncErrorMessage(error, 'list'));
        }
      },
      scope,
    );
  }

  /** Opening the section: a vault never bound has no server history to read, and no error to show. */
  async function refreshHistoryOnOpen(): Promise<void> {
    if (!view().server_sync.enabled) return;
    await refreshHistory();
  }

  function restoreVersion(backup: RemoteBackup) {
    const code = requiredCode();
    if (code === '') return;
    root.openConfirm({
      title: '恢复远程历史版本',
      message: `将恢复 ${formatDateTime(backup.created_at)} 的远程历史版本。本地当前文件会先创建版本备份。`,
      confirmText: '恢复此版本',
      tone: 'danger',
      onConfirm: () =>
        root.runBusy('正在恢复远程历史版本...', async () => {
          try {
            const answer = await root.invoke('server_sync_download_backup', {
              backupId: backup.id,
              backupDir: inputs.backupDir(),
              totpCode: code,
            });
            await changedWithCode(code, answer, '远程历史版本已恢复');
          } catch (error) {
            showFailure(error, 'restore');
          }
        }),
    });
  }

  // ---- the current version ----

  /** "下载当前云端" (forced: "使用云端版本", "强制恢复本地"). */
  async function downloadCurrent(force: boolean): Promise<void> {
    const code = requiredCode();
    if (code === '') return;
    const info = await root.runBusy('正在检查当前云端版本...', async (): Promise<ServerSyncOutcome | null> => {
      try {
        const answer = (await root.invoke('server_sync_current_info', { totpCode: code })) ?? {};
        rememberTotpCode(code);
        const description = describeSyncVersion(answer);
        const local = text(answer.local_hash);
        const remote = text(answer.remote_hash);
        if (local !== '' && remote !== '' && local.toLowerCase() === remote.toLowerCase()) {
          root.setStatus(`本地已经是当前云端版本，无需下载，也不会重复覆盖。${description}`);
          return null;
        }
        root.setStatus(`准备下载当前云端版本：${description}`);
        return answer;
      } catch (error) {
        showFailure(error, 'download');
        return null;
      }
    });
    if (!info) return;
    const description = describeSyncVersion(info);
    root.openConfirm({
      title: force ? '恢复云端备份' : '下载云端备份',
      message: force
        ? `将用当前云端版本覆盖本地保险箱，本地文件会先创建版本备份。\n\n${description}`
        : `将下载当前云端 current.enc。历史版本不会自动选择，如需恢复某个历史版本，请在下方列表点击“恢复此版本”。如果本地已经是同一份数据，会拒绝重复覆盖。\n\n${description}`,
      confirmText: force ? '恢复到本地' : '下载',
      ...(force ? { tone: 'danger' as const } : {}),
      onConfirm: () =>
        root.runBusy(force ? '正在强制恢复当前云端版本...' : '正在下载当前云端版本...', async () => {
          root.setStatus(force ? '正在恢复云端版本，请稍候...' : '正在下载当前云端版本，请稍候...');
          try {
            const outcome = (await root.invoke('server_sync_download', { force, backupDir: inputs.backupDir(), totpCode: code })) ?? {};
            await changedWithCode(code, outcome, '云同步下载完成');
            // The outcome's own sentence first, then what now lies on disk.
            setTimeout(() => root.setStatus(syncResultMessage(outcome, force ? '已强制恢复当前云端版本' : '已下载当前云端版本')), 0);
          } catch (error) {
            showFailure(error, force ? 'force_download' : 'download');
          }
        }),
    });
  }

  /** Everything typed or held for the open vault goes with it. */
  const reset = () =>
    store.set({ cloudSyncDraft: emptyCloudSyncDraft(), rememberedTotp: { code: '', expiresAt: 0 }, remoteBackups: [], syncFailureReason: '', overwrittenNotices: [] });

  return {
    syncAccountName,
    setCloudSyncDraft,
    syncTotpCode,
    rememberTotpCode,
    forgetTotpCode,
    generateAuthenticator,
    bindAuthenticator,
    switchAutomatic,
    offerEnablePrompt,
    checkNow,
    forceUpload,
    saveServerVersion,
    refreshHistory,
    refreshHistoryOnOpen,
    restoreVersion,
    downloadCurrent,
    reset,
  };
}

export type SyncFlows = ReturnType<typeof createSyncFlows>;
