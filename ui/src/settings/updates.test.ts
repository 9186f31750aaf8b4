import { describe, expect, it } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { createTestApp } from '../testApp';
import { compareVersions, createUpdateFeature, downloadProgressText, formatByteSize } from './updates';

describe('compareVersions', () => {
  it.each([
    ['0.1.86', '0.1.85', 1],
    ['0.1.85', '0.1.86', -1],
    ['0.1.85', '0.1.85', 0],
    ['0.1.85.0', '0.1.85', 0],
    ['0.1.85', '0.1.85.0.0', 0],
    ['0.1.85.1', '0.1.85', 1],
    ['0.10.0', '0.9.9', 1],
    ['1.x', '1.0', 0],
    ['x.5', '0.4', 1],
    ['1.2a', '1.0', 0],
    ['', '0', 0],
    ['2', '10', -1],
  ])('%s against %s is %i', (left, right, expected) => {
    expect(compareVersions(left, right)).toBe(expected);
  });
});

describe('formatByteSize', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    ['12', '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [10.4 * 1024, '10 KB'],
    [5 * 1024 * 1024 + 200 * 1024, '5.2 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2048 * 1024 ** 3, '2048 GB'],
  ])('%s is %s', (bytes, expected) => {
    expect(formatByteSize(bytes)).toBe(expected);
  });

  it('shows the download line with and without a known total', () => {
    const base = { file_name: 'Tessaryn.run', status: 'downloading', downloaded_bytes: 1536, percent: 37 };
    expect(downloadProgressText({ ...base, total_bytes: 4096 })).toBe('正在下载 Tessaryn.run：37% (1.5 KB / 4.0 KB)');
    expect(downloadProgressText({ ...base, total_bytes: null, percent: null })).toBe('正在下载 Tessaryn.run：0% (1.5 KB)');
    expect(downloadProgressText({ ...base, total_bytes: 0, status: 'verifying' })).toBe('下载完成，正在验证文件签名和完整性...');
  });
});

const DIGEST = 'ab'.repeat(32);

function setup(handlers: Record<string, CommandHandler>) {
  const app = createTestApp({ tessaryn_distribution_channel: () => 'portable', ...handlers });
  const updates = createUpdateFeature(app.root);
  return { ...app, updates };
}

describe('checking for updates', () => {
  it.each([
    ['the same version', { latest_version: '0.1.85' }, '当前已是最新版本：0.1.85'],
    ['the same version with an extra .0', { latest_version: 'v0.1.85.0', download_url: 'x', sha256: DIGEST }, '当前已是最新版本：0.1.85'],
    [
      'a newer version with a 63-digit digest',
      { latest_version: 'v0.1.86', download_url: 'https://u/r.run', sha256: DIGEST.slice(1) },
      '检查更新失败：无法连接 Tessaryn 版本服务器，请确认网络可用，或稍后再试。 详情：version metadata incomplete',
    ],
    [
      'a newer version without a download address',
      { latest_version: '0.1.86', download_url: '', sha256: DIGEST },
      '检查更新失败：无法连接 Tessaryn 版本服务器，请确认网络可用，或稍后再试。 详情：version metadata incomplete',
    ],
    [
      'no latest version',
      { latest_version: ' ' },
      '检查更新失败：无法连接 Tessaryn 版本服务器，请确认网络可用，或稍后再试。 详情：missing latest version',
    ],
  ])('%s', async (_name, answer, status) => {
    const app = setup({ check_tessaryn_version: () => answer });
    await app.updates.onCheckForUpdates();
    expect(app.state().status).toBe(status);
    expect(app.state().confirmDialog).toBeNull();
    expect(app.calls('download_tessaryn_update')).toHaveLength(0);
  });

  it.each([
    ['a code of the back end with its HTTP detail', 'version_server_unavailable: 404 Not Found', ''],
    ['a bare code', 'version_response_invalid', ''],
    ['no text', '', ''],
    ['a sentence', '版本服务器维护中', ' 详情：版本服务器维护中'],
  ])('a failed check with %s shows the fixed part and then %j', async (_name, error, detail) => {
    const app = setup({
      check_tessaryn_version: () => {
        throw error;
      },
    });
    await app.updates.onCheckForUpdates();
    expect(app.state().status).toBe(`检查更新失败：无法连接 Tessaryn 版本服务器，请确认网络可用，或稍后再试。${detail}`);
  });

  it('the packaged (store) channel says the system updates it and asks for nothing more', async () => {
    const app = setup({ tessaryn_distribution_channel: () => 'microsoft-store', check_tessaryn_version: () => ({}) });
    await app.updates.onCheckForUpdates();
    expect(app.state().status).toBe(
      '此版本由系统的软件包管理器更新（如“软件更新”或 apt），Tessaryn 不会自行下载更新。',
    );
    expect(app.calls('check_tessaryn_version')).toHaveLength(0);
    expect(app.updates.store.get().distributionChannel).toBe('microsoft-store');
  });

  it.each([
    ['a newer version', '0.1.86', '发现新版本 0.1.86（当前 0.1.85）。当前程序不是便携安装（程序旁没有 TessarynData 文件夹），无法自行替换。请安装新版本的软件包，或换用新的便携版。'],
    ['the same version', '0.1.85', '当前已是最新版本：0.1.85'],
  ])('a copy that cannot replace itself is told so before any download: %s', async (_name, latest, status) => {
    const app = setup({
      tessaryn_distribution_channel: () => 'unmanaged',
      tessaryn_current_version: () => '0.1.85',
      check_tessaryn_version: () => ({ latest_version: latest, download_url: 'https://u/r.run', sha256: DIGEST }),
    });
    await app.updates.onCheckForUpdates();
    expect(app.state().status).toBe(status);
    expect(app.state().confirmDialog).toBeFalsy();
    expect(app.calls('download_tessaryn_update')).toHaveLength(0);
  });

  it('a build without a version server says so instead of blaming the network', async () => {
    const app = setup({
      tessaryn_current_version: () => '0.1.85',
      check_tessaryn_version: () => Promise.reject('version_server_unreachable: network: service address not configured'),
    });
    await app.updates.onCheckForUpdates();
    expect(app.state().status).toBe('检查更新失败：此版本未配置 Tessaryn 版本服务器地址，无法检查更新。');
  });

  it('a newer version is offered, with the server message, and its download reports the back end failure', async () => {
    const app = setup({
      check_tessaryn_version: () => ({
        latest_version: 'V0.1.86',
        download_url: 'https://u/r.run',
        sha256: ` ${DIGEST} `,
        message: '<b>重要</b>',
        force_update: true,
      }),
      download_tessaryn_update: () => {
        throw '更新文件未包含有效签名';
      },
    });
    await app.updates.onCheckForUpdates();
    expect(app.state().status).toBe('发现新版本 0.1.86，确认后将自动下载、替换并重启。');
    const dialog = app.state().confirmDialog!;
    expect(dialog.title).toBe('发现必须更新版本');
    expect(dialog.message).toMatch(/^当前版本 0\.1\.85，服务器最新版本 0\.1\.86。.*\n\n<b>重要<\/b>$/s);
    await app.root.start();
    app.backend.handle('download_tessaryn_update', () => {
      // The download got as far as the check before it was refused.
      app.backend.emit('tessaryn://download-progress', { downloaded_bytes: 20, total_bytes: 20, percent: 100, file_name: 'a', status: 'verifying' });
      throw '更新文件未包含有效签名';
    });
    await dialog.onConfirm();
    expect(app.calls('download_tessaryn_update')).toEqual([{ downloadUrl: 'https://u/r.run', expectedSha256: DIGEST }]);
    expect(app.state().status).toBe('自动更新失败：更新文件未包含有效签名');
    expect(app.updates.store.get().downloadProgress).toBeNull();
    expect(app.state().isBusy).toBe(false);
    // A progress event that arrives after the refusal does not bring the line back.
    app.backend.emit('tessaryn://download-progress', { downloaded_bytes: 20, total_bytes: 20, percent: 100, file_name: 'a', status: 'verifying' });
    expect(app.updates.store.get().downloadProgress).toBeNull();
  });

  it('a successful download names the first twelve digits of its digest', async () => {
    const app = setup({
      check_tessaryn_version: () => ({ latest_version: '0.2', download_url: 'https://u/r.run', sha256: DIGEST }),
      download_tessaryn_update: () => ({ sha256: DIGEST.toUpperCase() }),
    });
    await app.updates.onCheckForUpdates();
    expect(app.state().confirmDialog?.title).toBe('发现新版本');
    await app.state().confirmDialog!.onConfirm();
    expect(app.state().status).toBe(`新版已通过校验，正在替换并重启。SHA256 ${DIGEST.toUpperCase().slice(0, 12)}...`);
  });

  it.each([
    ['microsoft-store', () => 'microsoft-store', 'microsoft-store'],
    ['unmanaged', () => 'unmanaged', 'unmanaged'],
    ['a failure', () => Promise.reject('x'), 'portable'],
  ])('reads the distribution channel at start: %s', async (_name, answer, channel) => {
    const app = createTestApp({ tessaryn_distribution_channel: answer });
    const updates = app.features.updates;
    expect(updates.store.get().distributionChannel).toBe('portable');
    await app.root.start();
    expect(app.calls('tessaryn_distribution_channel')).toHaveLength(1);
    expect(updates.store.get().distributionChannel).toBe(channel);
  });

  it('keeps the last progress the back end sends', async () => {
    const app = setup({});
    await app.root.start();
    app.backend.emit('tessaryn://download-progress', { downloaded_bytes: 10, total_bytes: 20, percent: 50, file_name: 'a', status: 'downloading' });
    expect(app.updates.store.get().downloadProgress).toEqual({
      downloaded_bytes: 10,
      total_bytes: 20,
      percent: 50,
      file_name: 'a',
      status: 'downloading',
    });
  });
});
