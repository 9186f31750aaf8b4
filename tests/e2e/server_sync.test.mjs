// The server sync commands through the test host against the sync service of the fakes: the
// automatic switch with its first sync, a manual upload, the current version and a download,
// the server's backups (upload, list, restore, retry, prune), and the memory-only upload refused
// for a vault opened from its file.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { before, describe, test } from 'node:test';
import {
  addRecordThroughHost,
  E2E_MASTER_PASSWORD,
  invokeOk,
  invokeRefused,
  totp,
  worldForSuite,
} from './support.mjs';

describe('server sync', () => {
  let fakes;
  let host;
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const secret = randomBytes(20);
  const code = async () => totp(secret, await fakes.clock());
  const served = async () => {
    const state = await fakes.syncState();
    const vaultId = (await invokeOk(host, 'server_sync_status')).vault_id;
    return state.accounts['e2e-sync'].vaults[vaultId];
  };

  worldForSuite((world) => ({ fakes, host } = world), { fakes: {}, browser: false });
  before(async () => {
    await invokeOk(host, 'create_vault', credentials);
    await invokeOk(host, 'unlock_vault', credentials);
    await invokeOk(host, 'server_sync_configure', {
      config: {
        sync_token: '',
        account_id: 'e2e-sync',
        vault_id: '',
        totp_secret: secret.toString('base64'),
        totp_code: await code(),
      },
    });
  });

  test('switching automatic sync on sends the first version; off keeps the server copy', async () => {
    const on = await invokeOk(host, 'server_sync_set_automatic', { enabled: true, totpCode: await code(), backupDir: '' });
    assert.equal(on.status, 'uploaded');
    assert.equal(on.message, '已建立当前保险箱的首个跨平台加密版本');
    assert.equal((await served()).current.sha256_hash, on.local_hash);

    const off = await invokeOk(host, 'server_sync_set_automatic', { enabled: false, totpCode: '', backupDir: '' });
    assert.equal(off.status, 'disabled');
    assert.equal(off.message, 'Tessaryn 云端跨平台同步已关闭；云端密文和历史版本不会被删除');
    assert.equal((await invokeOk(host, 'server_sync_status')).automatic, false);
    assert.ok((await served()).current);
  });

  test('a change goes up by hand; the current version and a download then agree with it', async () => {
    await addRecordThroughHost(host, { title: '手动上传' });
    const uploaded = await invokeOk(host, 'server_sync_upload', { force: false, totpCode: await code() });
    assert.equal(uploaded.message, '已上传本地加密 vault.enc 到自有服务器');

    const info = await invokeOk(host, 'server_sync_current_info', { totpCode: await code() });
    assert.equal(info.status, 'current');
    assert.equal(info.message, '当前云端版本信息已读取');
    assert.equal(info.remote_hash, info.local_hash);

    const download = await invokeOk(host, 'server_sync_download', { force: false, backupDir: '', totpCode: await code() });
    assert.equal(download.status, 'unchanged');
    assert.equal(download.message, '本地已经是当前云端版本，已拒绝重复覆盖');
  });

  test('server backups: kept, listed, an older one restored, the restore retried up, old ones pruned', async () => {
    const first = await invokeOk(host, 'server_sync_upload_backup', { totpCode: await code() });
    await addRecordThroughHost(host, { title: '备份之后' });
    const second = await invokeOk(host, 'server_sync_upload_backup', { totpCode: await code() });
    const listed = await invokeOk(host, 'server_sync_list_backups', { totpCode: await code() });
    const ids = listed.map((b) => b.id);
    assert.ok(ids.includes(first.id) && ids.includes(second.id), JSON.stringify(ids));

    const restored = await invokeOk(host, 'server_sync_download_backup', {
      backupId: first.id,
      backupDir: '',
      totpCode: await code(),
    });
    assert.equal(restored.status, 'restored_backup');
    assert.equal(restored.message, '已恢复选中的远程历史版本');
    const titles = (await invokeOk(host, 'get_vault_data')).records.map((r) => r.title);
    assert.equal(titles.includes('备份之后'), false);

    // Automatic sync is off and the restore is an on-change backup still to make.
    assert.equal(await invokeOk(host, 'retry_pending_remote_backup'), 'synced');
    assert.equal((await served()).current.sha256_hash, (await invokeOk(host, 'server_sync_current_info', { totpCode: await code() })).local_hash);

    const deleted = await invokeOk(host, 'server_sync_delete_old_backups', { keepLatest: 1, totpCode: await code() });
    assert.equal(deleted, ids.length);
    assert.equal((await served()).backups.length, 1);
  });

  test('a vault opened from its file is not a memory-only session', async () => {
    assert.equal(
      await invokeRefused(host, 'server_sync_upload_remote_session', { force: false, totpCode: await code() }),
      '当前不是远程临时会话',
    );
  });
});
