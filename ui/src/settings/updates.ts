// The software update block: the channel, the version check, the download with its progress.
import { errorText } from '../messages/errorText';
import { formatByteSize } from '../state/format';
import type { Root } from '../state/root';
import { createStore } from '../state/store';
import { text } from '../state/vaultView';

export { formatByteSize };

/** A back end's snake_case code, alone or before ":" and its detail. */
export const isInternalCode = (text: string) => /^[a-z][a-z0-9]*(_[a-z0-9]+)+(:|$)/.test(text.trim());

/** A build for the distribution's package system: the system delivers its updates. */
export const STORE_CHANNEL = 'microsoft-store';
/** A copy that is neither packaged nor a portable install (e.g. started from a build folder). */
export const UNMANAGED_CHANNEL = 'unmanaged';

export const SYSTEM_UPDATES_TEXT =
  '此版本由系统的软件包管理器更新（如“软件更新”或 apt），Tessaryn 不会自行下载更新。';
export const UNMANAGED_TEXT =
  '当前程序不是便携安装（程序旁没有 TessarynData 文件夹），无法自行替换。请安装新版本的软件包，或换用新的便携版。';
export const NOT_CONFIGURED_TEXT = '检查更新失败：此版本未配置 Tessaryn 版本服务器地址，无法检查更新。';
export const DOWNLOAD_PROGRESS_EVENT = 'tessaryn://download-progress';

/** The last progress of a running download, as the back end sends it. */
export interface DownloadProgress {
  downloaded_bytes: number;
  total_bytes: number | null;
  percent: number | null;
  file_name: string;
  status: string;
}

export interface UpdateState {
  distributionChannel: string;
  downloadProgress: DownloadProgress | null;
}

/** A version text trimmed, without a leading "v" or "V". */
export function normalizeVersion(value: unknown): string {
  return text(value).trim().replace(/^[vV]/, '');
}

/** Compares dotted versions part by part; a part that is no base-10 integer counts as 0. */
export function compareVersions(left: string, right: string): number {
  const parts = (value: string) =>
    value.split('.').map((part) => {
      const trimmed = part.trim();
      return /^\d+$/.test(trimmed) ? Number.parseInt(trimmed, 10) : 0;
    });
  const a = parts(left);
  const b = parts(right);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const difference = (a[i] ?? 0) - (b[i] ?? 0);
    if (difference !== 0) return difference < 0 ? -1 : 1;
  }
  return 0;
}

/** The line under the progress bar. */
export function downloadProgressText(progress: DownloadProgress): string {
  if (progress.status === 'verifying') return '下载完成，正在验证文件签名和完整性...';
  if (progress.status === 'restarting') return '验证完成，正在替换当前程序并重新启动...';
  const total = progress.total_bytes ? ` / ${formatByteSize(progress.total_bytes)}` : '';
  return `正在下载 ${progress.file_name}：${progress.percent ?? 0}% (${formatByteSize(progress.downloaded_bytes)}${total})`;
}

function normalizeProgress(payload: unknown): DownloadProgress | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const fields = payload as Record<string, unknown>;
  const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
  return {
    downloaded_bytes: count(fields.downloaded_bytes) ?? 0,
    total_bytes: count(fields.total_bytes),
    percent: count(fields.percent),
    file_name: text(fields.file_name),
    status: text(fields.status),
  };
}

// The back end's refusal of a service whose address the build left empty.
const NOT_CONFIGURED = 'service address not configured';

const isSha256 = (value: string) => /^[0-9a-fA-F]{64}$/.test(value);

class CheckFailure extends Error {}

export function createUpdateFeature(root: Root) {
  const store = createStore<UpdateState>({ distributionChannel: 'portable', downloadProgress: null });
  const stops: Array<() => void> = [];
  // Set by a refused download until the next one starts: a progress event still on its way when
  // the refusal arrived must not bring the progress line back.
  let refused = false;

  root.onStart(async () => {
    // The channel decides the section's texts before any check runs ("portable" when unknown).
    const channel = await root.invoke('tessaryn_distribution_channel').then(text, () => '');
    store.set({ distributionChannel: channel || 'portable' });
  });
  root.onStart(() => {
    stops.push(
      root.subscribeEvent(DOWNLOAD_PROGRESS_EVENT, (payload) => {
        const progress = normalizeProgress(payload);
        if (progress && !refused) store.set({ downloadProgress: progress });
      }),
    );
  });

  async function download(downloadUrl: string, expectedSha256: string) {
    refused = false;
    store.set({ downloadProgress: null });
    await root.runBusy('正在下载并更新 Tessaryn...', async () => {
      try {
        const answer = await root.invoke('download_tessaryn_update', { downloadUrl, expectedSha256 });
        root.setStatus(`新版已通过校验，正在替换并重启。SHA256 ${text(answer?.sha256).slice(0, 12)}...`);
      } catch (error) {
        // A refused update never leaves its progress line (a full bar, "正在验证…") behind.
        refused = true;
        store.set({ downloadProgress: null });
        root.setStatus(`自动更新失败：${errorText(error) || '请检查网络后重试'}`);
      }
    });
  }

  async function onCheckForUpdates() {
    root.setStatus('正在检查更新...');
    await root.runBusy('正在检查软件更新...', async () => {
      try {
        const channel = text(await root.invoke('tessaryn_distribution_channel'));
        store.set({ distributionChannel: channel });
        if (channel === STORE_CHANNEL) {
          root.setStatus(SYSTEM_UPDATES_TEXT);
          return;
        }
        const installed = normalizeVersion(await root.invoke('tessaryn_current_version'));
        if (installed === '') throw new CheckFailure('missing installed version');
        root.store.set({ appVersion: installed });
        const info = (await root.invoke('check_tessaryn_version')) ?? {};
        const latest = normalizeVersion(info.latest_version);
        if (latest === '') throw new CheckFailure('missing latest version');
        if (compareVersions(latest, installed) <= 0) {
          root.setStatus(`当前已是最新版本：${installed}`);
          return;
        }
        const downloadUrl = text(info.download_url);
        const sha256 = text(info.sha256).trim();
        if (downloadUrl === '' || !isSha256(sha256)) throw new CheckFailure('version metadata incomplete');
        if (channel === UNMANAGED_CHANNEL) {
          // This copy could never be replaced: say so, and how to update, before any download.
          root.setStatus(`发现新版本 ${latest}（当前 ${installed}）。${UNMANAGED_TEXT}`);
          return;
        }
        root.setStatus(`发现新版本 ${latest}，确认后将自动下载、替换并重启。`);
        const note = text(info.message);
        root.openConfirm({
          title: info.force_update === true ? '发现必须更新版本' : '发现新版本',
          message:
            `当前版本 ${installed}，服务器最新版本 ${latest}。下载并校验完成后，Tessaryn 会自动关闭、替换当前程序并重新启动。保险箱和本地配置不会被删除。` +
            (note ? `\n\n${note}` : ''),
          confirmText: '下载并自动更新',
          onConfirm: () => download(downloadUrl, sha256),
        });
      } catch (error) {
        if (errorText(error).includes(NOT_CONFIGURED)) {
          root.setStatus(NOT_CONFIGURED_TEXT);
          return;
        }
        // The page's own reasons are shown; a code of the back end (with its HTTP detail) is not.
        const detail = isInternalCode(errorText(error)) ? '' : errorText(error);
        root.setStatus(
          `检查更新失败：无法连接 Tessaryn 版本服务器，请确认网络可用，或稍后再试。${detail ? ` 详情：${detail}` : ''}`,
        );
      }
    });
  }

  return {
    store,
    onCheckForUpdates,
    dispose() {
      for (const stop of stops.splice(0)) stop();
    },
  };
}

export type UpdateFeature = ReturnType<typeof createUpdateFeature>;
