// A remote-assisted vault made and opened from the vault screen against the fake key and sync
// services: the authenticator's code from the URI it shows creates the vault, the next code
// unlocks it again, and the sync service then lists it under its name.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { randomBytes } from 'node:crypto';
import { E2E_MASTER_PASSWORD, worldForSuite, openPage, openRemoteBinding, totp, waitForStatus } from './support.mjs';
import { authenticatorCode } from './totp.mjs';

describe('a remote-assisted vault from the vault screen', () => {
  let fakes;
  let host;
  let browser;
  let uriOfFirst = '';
  worldForSuite((world) => ({ fakes, host, browser } = world), { fakes: {} });

  test('created with the authenticator, locked, unlocked with its next code and listed by the server', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      const { dialog, uri } = await openRemoteBinding(page, '家庭 远程');
      uriOfFirst = uri;
      await dialog.getByLabel('新 Google 验证器 6 位验证码').fill(authenticatorCode(uri, await fakes.clock()));
      await dialog.getByRole('button', { name: '验证并创建' }).click();
      await waitForStatus(page, '高级安全保险库已创建');
      await page.getByRole('button', { name: '锁定', exact: true }).waitFor();
      const inits = (await fakes.requests()).filter((r) => r.path === '/keys/api/v1/vaults/init');
      assert.equal(inits.length, 1);

      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await fakes.advanceClock(30000);
      await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.getByLabel('Google Authenticator 6 位验证码').first().fill(authenticatorCode(uri, await fakes.clock()));
      await page.locator('form.vault-form button[type="submit"]').click();
      await page.getByRole('button', { name: '锁定', exact: true }).waitFor();
      const releases = (await fakes.requests()).filter((r) => r.path === '/keys/api/v1/vaults/unlock/release');
      assert.equal(releases.length, 1);

      const listed = await host.invoke('list_remote_server_vaults', {
        accountId: ' 家庭 远程 ',
        totpCode: authenticatorCode(uri, await fakes.clock()),
      });
      assert.equal(listed.ok, true, JSON.stringify(listed));
      assert.equal(listed.value.length, 1);
      assert.equal(listed.value[0].account_id, '家庭 远程');
      const asked = (await fakes.requests()).filter((r) => r.path.endsWith('/vaults') && r.method === 'GET');
      assert.equal(asked.at(-1).path, '/sync/api/v1/sync/accounts/%E5%AE%B6%E5%BA%AD%20%E8%BF%9C%E7%A8%8B/vaults');
    } finally {
      await context.close();
    }
  });

  test('a refused code, an unknown name and a malformed code answer the restore codes the screen knows', async () => {
    // A code other than the current one of the vault the test above made.
    const current = Number(authenticatorCode(uriOfFirst, await fakes.clock()));
    const wrong = String((current + 1) % 1_000_000).padStart(6, '0');
    const refused = await host.invoke('list_remote_server_vaults', { accountId: '家庭 远程', totpCode: wrong });
    assert.deepEqual([refused.ok, refused.error], [false, 'remote_restore_auth_failed']);
    const unknown = await host.invoke('list_remote_server_vaults', { accountId: 'nobody', totpCode: '000000' });
    assert.deepEqual([unknown.ok, unknown.error], [false, 'remote_restore_not_found']);
    const malformed = await host.invoke('list_remote_server_vaults', { accountId: 'nobody', totpCode: '12345' });
    assert.deepEqual([malformed.ok, malformed.error], [false, 'remote_restore_failed']);
  });

  test('the restore tab tells an unknown name from a wrong code, and sends a plain synced vault to its file', async () => {
    // A vault synced under an account of its own without the advanced mode: the key service never held its key.
    const secret = randomBytes(20);
    const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'plain-synced.enc' };
    await host.invoke('lock_vault');
    for (const [cmd, args] of [['create_vault', credentials], ['unlock_vault', credentials]]) assert.equal((await host.invoke(cmd, args)).ok, true, cmd);
    const config = { sync_token: '', account_id: 'e2e-plain', vault_id: '', totp_secret: secret.toString('base64') };
    const bound = await host.invoke('server_sync_configure', { config: { ...config, totp_code: totp(secret, await fakes.clock()) } });
    assert.equal(bound.ok, true, JSON.stringify(bound));
    await fakes.advanceClock(30000);
    const uploaded = await host.invoke('server_sync_upload', { force: false, totpCode: totp(secret, await fakes.clock()) });
    assert.equal(uploaded.ok, true, JSON.stringify(uploaded));
    assert.equal((await host.invoke('lock_vault')).ok, true);
    await fakes.advanceClock(30000);

    const { context, page } = await openPage(browser, host);
    try {
      await page.locator('.vault-shell:not([data-phase="checking"])').waitFor();
      await page.getByRole('tab', { name: '从云端恢复保险箱' }).click();
      await page.locator('.vault-shell[data-phase="restore"]').waitFor();
      const lookUp = async (name, code) => {
        await page.getByLabel('保险箱名字').fill(name);
        await page.getByLabel('Google Authenticator 6 位验证码').fill(code);
        await page.getByRole('button', { name: '查找云端保险箱' }).click();
      };
      await lookUp('没有这个名字', '123456');
      await waitForStatus(page, '云端没有以这个名字同步的保险箱。请核对保险箱名字：它是原电脑“Tessaryn 云端跨平台同步”中显示的同步账号。');

      await lookUp('e2e-plain', totp(secret, await fakes.clock()));
      await waitForStatus(page, '只有高级安全保险箱能从云端恢复');
      assert.match(await page.locator('.status-bar').innerText(), /在“打开本地保险箱”中选择该文件/);
      // Nothing is offered to restore, so no device request can start.
      assert.equal(await page.getByText(/^大小：/).count(), 0);
    } finally {
      await context.close();
    }
  });
});
