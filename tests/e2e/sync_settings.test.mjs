// The sync settings commands through the test host against the sync service of the fakes: binding
// an authenticator secret made here with its current code, this device's registration and
// credential, the settings as the page sees them (never a token), the status coming back from
// this device's sync state after a lock, and disconnecting.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { E2E_MASTER_PASSWORD, invokeOk, invokeRefused, totp, worldForSuite } from './support.mjs';

describe('sync settings', () => {
  let fakes;
  let host;
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const secret = randomBytes(20);
  const configure = async (account_id, withSecret = true) =>
    invokeOk(host, 'server_sync_configure', {
      config: {
        sync_token: '',
        account_id,
        vault_id: '',
        ...(withSecret ? { totp_secret: secret.toString('base64'), totp_code: totp(secret, await fakes.clock()) } : {}),
      },
    });

  worldForSuite((world) => ({ fakes, host } = world), { fakes: {}, browser: false });
  before(async () => {
    await invokeOk(host, 'create_vault', credentials);
    await invokeOk(host, 'unlock_vault', credentials);
  });

  test('configuring binds the secret, registers this device and answers no token', async () => {
    const answer = await configure('e2e-account');
    assert.equal(answer.account_id, 'e2e-account');
    assert.equal(answer.server_url, fakes.env.TESSARYN_SYNC_URL);
    assert.equal(answer.totp_bound, true);
    assert.equal(answer.backup_upload_token, '');
    assert.equal(answer.device_sync_token, '');
    assert.equal('sync_token' in answer, false);

    const state = await fakes.syncState();
    const account = state.accounts['e2e-account'];
    assert.equal(account.totp_secret_base64, secret.toString('base64'));
    const vault = account.vaults[answer.vault_id];
    assert.equal(vault.devices.length, 1);
    assert.equal(vault.devices[0].platform, 'Linux');

    const entry = `sync-${createHash('sha256').update(answer.vault_id).digest('hex')}.dpapi`;
    assert.ok(existsSync(join(host.root, 'data', 'config', 'device-security', entry)), entry);
    const view = await invokeOk(host, 'get_vault_data');
    assert.equal(view.server_sync.device_sync_token, '');
  });

  test('after a lock the status comes back from this device', async () => {
    const before = (await invokeOk(host, 'server_sync_status')).status;
    assert.notEqual(before, '');
    await invokeOk(host, 'lock_vault');
    await invokeOk(host, 'unlock_vault', credentials);
    const view = await invokeOk(host, 'get_vault_data');
    assert.equal(view.server_sync.status, before);
    assert.equal(view.server_sync.automatic, true);
  });

  test('a wrong code is refused and changes nothing', async () => {
    const answer = await invokeRefused(host, 'server_sync_configure', {
      config: { sync_token: '', account_id: 'other', vault_id: '', totp_secret: secret.toString('base64'), totp_code: '12a456' },
    });
    assert.equal(answer, '自有服务器验证器绑定失败，请检查同步令牌和 6 位验证码');
    assert.equal((await invokeOk(host, 'server_sync_status')).account_id, 'e2e-account');
  });

  test('disconnecting clears the settings; an empty account id is derived from the vault id', async () => {
    const cleared = await invokeOk(host, 'server_sync_disconnect');
    assert.equal(cleared.status, 'not_configured');
    assert.equal(cleared.enabled, false);
    assert.equal(cleared.account_id, '');
    assert.deepEqual(await invokeOk(host, 'server_sync_status'), cleared);

    assert.equal(
      await invokeRefused(host, 'server_sync_configure', { config: { sync_token: '', account_id: '', vault_id: '' } }),
      '请先生成并绑定 Google Authenticator，再输入 6 位验证码',
    );
    await fakes.syncControl('/options', { bootstrap_open: true });
    const answer = await configure('  ');
    const vaultId = (await invokeOk(host, 'get_vault_data')).vault_id;
    assert.equal(answer.account_id, `local-${vaultId.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 12)}`);
  });
});
