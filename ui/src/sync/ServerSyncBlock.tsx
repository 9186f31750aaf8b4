// The server-sync block of the settings screen: the automatic switch, the sync state, the conflict
// choice, the authenticator binding, the explicit uploads and downloads and the server's history.
import { useEffect, useState } from 'react';
import { qrImageSource } from '../access/TotpBindingDialog';
import { Button } from '../components/Button';
import { TextField } from '../components/fields';
import { Pagination, paginateItems } from '../components/pagination';
import { shortHash } from '../importExport/model';
import { formatByteSize, formatDateTime } from '../state/format';
import type { Root } from '../state/root';
import { automaticSyncStatusLabel, syncOutcomeReason } from '../state/syncOutcome';
import { useStore } from '../state/useStore';
import type { VaultView } from '../state/vaultView';
import type { SyncFeature } from './feature';
import { authenticatorAvailable, ENABLE_PROMPT_STATUS } from './flows';
import { rememberedSecondsLeft, type SyncState } from './state';

/** The time now, read again every second while `ticking`. */
function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);
  return ticking ? now : Date.now();
}

/** "9分05秒", or "42秒" under a minute. */
export const remainingText = (seconds: number) =>
  seconds >= 60 ? `${Math.floor(seconds / 60)}分${String(seconds % 60).padStart(2, '0')}秒` : `${seconds}秒`;

/** What "下次自动重试：" shows. */
export function nextRetryText(view: VaultView, state: SyncState, now: number): string {
  const automatic = view.server_sync.automatic;
  const waiting = view.backup_settings.remote.pending || state.syncFailureReason !== '';
  if (!automatic || !waiting || state.nextAutomaticSyncAt <= 0) return '-';
  const seconds = Math.max(0, Math.ceil((state.nextAutomaticSyncAt - now) / 1000));
  return seconds === 0 ? '即将重试' : `${seconds} 秒`;
}

/** The host (and a port that is not the default) of the service a vault is bound to, or ''. */
export function serviceHost(url: string): string {
  try {
    return url ? new URL(url).host : '';
  } catch {
    return '';
  }
}

const TIMESTAMP_TAG = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/;

/** A history entry's version tag, in local time when it is the uploader's timestamp; else the tag or the id as they are. */
export const versionTagText = (backup: { version_tag: string; id: string }) =>
  TIMESTAMP_TAG.test(backup.version_tag) ? formatDateTime(backup.version_tag) : backup.version_tag || backup.id;

function SyncStatusGrid({ view, state, now }: { view: VaultView; state: SyncState; now: number }) {
  const sync = view.server_sync;
  const reason = sync.automatic ? state.syncFailureReason : syncOutcomeReason(sync.status);
  return (
    <div className="status-grid sync-status-grid" data-sync-observability="safe">
      <p>{`当前状态：${automaticSyncStatusLabel(sync.status, sync.automatic)}`}</p>
      <p>{`上次成功同步：${sync.last_sync_at ? formatDateTime(sync.last_sync_at) : '-'}`}</p>
      <p>{`失败原因：${reason || '-'}`}</p>
      <p>{`下次自动重试：${nextRetryText(view, state, now)}`}</p>
    </div>
  );
}

export function ServerSyncBlock({ root, sync }: { root: Root; sync: SyncFeature }) {
  const busy = useStore(root.store, (s) => s.isBusy);
  const view = useStore(root.store, (s) => s.vaultView);
  const state = useStore(sync.store, (s) => s);
  const serverSync = view.server_sync;
  const advanced = view.remote_unlock.enabled;
  const hasAuthenticator = authenticatorAvailable(view);
  const conflict = serverSync.status === 'conflict';
  const waiting = serverSync.automatic && (view.backup_settings.remote.pending || state.syncFailureReason !== '');
  const remembered = state.rememberedTotp.code !== '' && state.rememberedTotp.expiresAt > Date.now();
  const now = useNow((waiting && state.nextAutomaticSyncAt > 0) || remembered);
  const secondsLeft = rememberedSecondsLeft(state, now);
  const codePlaceholder = secondsLeft > 0 ? '已授权，10 分钟内可留空' : '输入当前 6 位验证码';
  const pages = paginateItems(state.remoteBackups);
  const draft = state.cloudSyncDraft;
  const noCode = busy || !hasAuthenticator;

  const codeField = (label: string) => (
    <TextField
      label={label}
      maxLength={6}
      value={draft.totpCode}
      placeholder={codePlaceholder}
      disabled={busy}
      onChange={(event) => sync.setCloudSyncDraft({ totpCode: event.target.value })}
    />
  );

  // The local copy replaces the server's, or the server's the local one.
  const forcedChoices = (upload: string, download: string) => (
    <div className="button-row">
      <Button variant="danger" disabled={noCode} onClick={sync.forceUpload}>
        {upload}
      </Button>
      <Button variant="danger" disabled={noCode} onClick={() => void sync.downloadCurrent(true)}>
        {download}
      </Button>
    </div>
  );

  return (
    <section className="server-sync-block" aria-label="Tessaryn 云端同步">
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={serverSync.automatic}
          disabled={busy}
          onChange={(event) => void sync.switchAutomatic(event.target.checked)}
        />
        开启 Tessaryn 云端自动同步当前加密保险箱
      </label>
      <p className="field-hint">
        尚未授权的设备首次开启需要当前 6 位验证码换取受限设备凭据；已经授权的设备可直接开启。验证码不会长期保存；设备凭据只能读取当前加密保险箱，自动上传使用独立受限写入凭据。
      </p>

      {serverSync.status === ENABLE_PROMPT_STATUS && !serverSync.automatic && (
        <div className="notice is-warning">
          <p>
            <strong>此保险箱已连接 Tessaryn 云端同步</strong>
          </p>
          <p>当前 Linux 设备尚未开启自动同步。可直接尝试启用；仅在缺少受限设备凭据时才会要求当前 Google 验证码。</p>
          <div className="button-row">
            <Button variant="primary" disabled={busy} onClick={() => void sync.switchAutomatic(true)}>
              一键开启自动同步
            </Button>
          </div>
        </div>
      )}

      <SyncStatusGrid view={view} state={state} now={now} />
      <div className="status-grid sync-compact-grid">
        <p>{`验证器：${advanced ? '使用高级安全登录验证器' : serverSync.totp_bound ? '已绑定' : '未绑定'}`}</p>
        <p>{`同步校验：${shortHash(serverSync.last_sync_hash) || '-'}`}</p>
        <p>{`同步账号：${sync.syncAccountName() || '-'}`}</p>
        {serviceHost(serverSync.server_url) && <p>{`同步服务器：${serviceHost(serverSync.server_url)}`}</p>}
      </div>

      {conflict && (
        <div className="notice is-danger" role="alert" data-sync-conflict-actions="explicit">
          <p>
            <strong>需要处理同步冲突</strong>
          </p>
          <p>本机与其他设备的修改缺少可安全自动合并的共同状态。请输入当前 Google 验证码，再明确选择保留 Linux 本地版本或使用云端版本。</p>
          {codeField('处理冲突使用的 Google Authenticator 6 位验证码')}
          {forcedChoices('保留本地版本', '使用云端版本')}
          <p className="muted">使用云端版本前会先创建本地加密版本备份；选择任一版本后会重建共同同步基线。</p>
        </div>
      )}

      {state.overwrittenNotices.length > 0 && (
        <div className="notice is-warning" role="status" aria-label="同步时保留的旧版本" data-sync-overwritten="kept">
          <p>
            <strong>同步时保留的旧版本</strong>
          </p>
          {state.overwrittenNotices.map((notice, index) => (
            <p key={index}>{notice}</p>
          ))}
          <p className="muted">在回收站中标有“（同步时保留的旧版本）”的记录里可以找到原值，需要时可复制或恢复。</p>
          <div className="button-row">
            <Button onClick={() => sync.store.set({ overwrittenNotices: [] })}>知道了</Button>
          </div>
        </div>
      )}

      {advanced && !serverSync.totp_bound && <p className="muted">当前保险箱已使用高级安全登录验证器，云同步会使用同一个 6 位验证码。</p>}

      {!advanced && !serverSync.totp_bound && (
        <div className="sync-binding">
          <p className="field-hint">{`绑定后此保险箱以同步账号“${sync.syncAccountName()}”同步；在新电脑上从云端恢复时输入这个名字。`}</p>
          <div className="button-row">
            <Button variant="primary" disabled={busy} onClick={() => void sync.generateAuthenticator()}>
              生成云同步验证器
            </Button>
          </div>
          {draft.qrSvg !== '' && (
            <>
              <img className="totp-qr" src={qrImageSource(draft.qrSvg)} alt="Google Authenticator 绑定二维码" />
              {draft.otpauthUri !== '' && (
                <>
                  <p className="muted">用 Google Authenticator 扫码，或复制 URI 手动添加。</p>
                  <TextField label="otpauth URI" readOnly value={draft.otpauthUri} />
                  <Button
                    disabled={busy}
                    onClick={() => void root.copySecret(draft.otpauthUri).then((copied) => copied || root.setStatus('复制失败'))}
                  >
                    复制 URI
                  </Button>
                </>
              )}
              <TextField
                label="Google Authenticator 6 位验证码"
                maxLength={6}
                value={draft.bindCode}
                disabled={busy}
                onChange={(event) => sync.setCloudSyncDraft({ bindCode: event.target.value })}
              />
              <div className="button-row">
                <Button disabled={busy} onClick={() => void sync.bindAuthenticator()}>
                  绑定云同步
                </Button>
              </div>
            </>
          )}
        </div>
      )}

      {!conflict && codeField('恢复、下载或覆盖时使用的 Google Authenticator 6 位验证码')}
      {secondsLeft > 0 && (
        <p className="muted">{`本次恢复授权剩余 ${remainingText(secondsLeft)}。在倒计时结束前，下载、恢复和覆盖无需重复输入验证码。`}</p>
      )}
      <p className="muted">保存远程版本与刷新历史无需验证码；下载、恢复和覆盖仍需验证。有修改就备份会在新增、编辑、删除记录后立即追加远程版本。</p>

      <div className="button-row">
        <Button variant="primary" disabled={busy || !serverSync.automatic} onClick={() => void sync.checkNow()}>
          立即检查跨平台同步
        </Button>
        <Button disabled={noCode} onClick={() => void sync.saveServerVersion()}>
          保存远程版本
        </Button>
        <Button disabled={noCode} onClick={() => void sync.refreshHistory()}>
          刷新远程历史
        </Button>
        <Button disabled={noCode} onClick={() => void sync.downloadCurrent(false)}>
          下载当前云端
        </Button>
      </div>
      {!conflict && forcedChoices('强制覆盖云端', '强制恢复本地')}

      {state.remoteBackups.length === 0 ? (
        <p className="muted">暂无远程历史版本。保存远程版本后会显示在这里。</p>
      ) : (
        <>
          <ul className="list-entries remote-backups" aria-label="远程备份">
            {pages.pagedItems.map((backup) => (
              <li key={backup.id} className="list-entry">
                <div>
                  <div className="entry-title">{formatDateTime(backup.created_at)}</div>
                  <div className="mono">{`${formatByteSize(backup.size_bytes)} · ${shortHash(backup.sha256_hash)}`}</div>
                  <div className="muted">{versionTagText(backup)}</div>
                </div>
                <Button variant="danger" disabled={noCode} onClick={() => sync.restoreVersion(backup)}>
                  恢复此版本
                </Button>
              </li>
            ))}
          </ul>
          <Pagination label="远程备份" page={pages.page} totalPages={pages.totalPages} totalItems={pages.totalItems} onPageChange={pages.setPage} />
        </>
      )}
    </section>
  );
}
