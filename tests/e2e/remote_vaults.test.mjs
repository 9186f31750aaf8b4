// A remote-assisted vault made and opened from the vault screen against the fake key and sync
// services: the authenticator's code from the URI it shows creates the vault, the next code
// unlocks it again, and the sync service then lists it under its name.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { E2E_MASTER_PASSWORD, launchChromium, openPage, startFakes, startHost, totp, waitForStatus } from './support.mjs';

// The code an authenticator app shows for the URI: its Base32 secret at the fake clock's time.
function authenticatorCode(uri, nowMs) {
  const secret = new URL(uri.replace('otpauth://', 'https://')).searchParams.get('secret');
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  return totp(Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2))), nowMs);
}

describe('a remote-assisted vault from the vault screen', () => {
  let fakes;
  let host;
  let browser;

  before(async () => {
    fakes = await startFakes();
    host = await startHost({ env: fakes.env });
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await fakes?.stop();
  });

  test('created with the authenticator, locked, unlocked with its next code and listed by the server', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await page.locator('.vault-shell:not([data-phase="checking"])').waitFor();
      await page.getByRole('tab', { name: '创建新保险箱' }).click();
      await page.locator('.vault-shell[data-phase="create"]').waitFor();
      await page.getByLabel('保险箱名称').fill('家庭 远程');
      await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.getByLabel('高级安全模式：主密码 + 远程授权密钥').check();
      await page.getByRole('button', { name: '绑定 Google 验证器并创建' }).click();
      const dialog = page.getByRole('dialog', { name: '绑定 Google 验证器并创建保险箱' });
      await dialog.waitFor();
      const uri = await dialog.getByLabel('otpauth URI').inputValue();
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

  test('a refused code and a malformed one answer the restore codes the screen knows', async () => {
    const refused = await host.invoke('list_remote_server_vaults', { accountId: 'nobody', totpCode: '000000' });
    assert.deepEqual([refused.ok, refused.error], [false, 'remote_restore_auth_failed']);
    const malformed = await host.invoke('list_remote_server_vaults', { accountId: 'nobody', totpCode: '12345' });
    assert.deepEqual([malformed.ok, malformed.error], [false, 'remote_restore_failed']);
  });
});
