// The vault screen against the fake key service: the service check shows its answer, a free name
// leads to the authenticator's QR code, a taken one is refused before any authenticator is made.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { E2E_MASTER_PASSWORD, openPage, waitForStatus, worldForSuite } from './support.mjs';

describe('the key service from the vault screen', () => {
  let fakes;
  let host;
  let browser;

  worldForSuite((world) => ({ fakes, host, browser } = world), { fakes: {} });
  before(() => fakes.seedKeyVault({ account_id: '已占用', vault_id: 'v-1' }));

  const openCreate = async (page, name) => {
    await page.getByRole('tab', { name: '创建新保险箱' }).click();
    await page.locator('.vault-shell[data-phase="create"]').waitFor();
    await page.getByLabel('保险箱名称').fill(name);
    await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
    await page.getByLabel('确认主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
    await page.getByLabel('高级安全模式：主密码 + 远程授权密钥').check();
    await page.getByRole('button', { name: '绑定 Google 验证器并创建' }).click();
  };

  test('checking the remote service shows what it answered', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      // The screen settles on creating a vault first: a box ticked before that is drawn anew.
      await page.locator('.vault-shell[data-phase="create"]').waitFor();
      await page.getByLabel('高级安全模式：主密码 + 远程授权密钥').first().check();
      await page.getByRole('button', { name: '检查远程服务' }).click();
      await waitForStatus(page, '远程服务 ok；安全模块已就绪；enabled');
      const asked = (await fakes.requests()).filter((r) => r.path === '/keys/health');
      assert.equal(asked.length, 1);
    } finally {
      await context.close();
    }
  });

  test('a free name gets a new authenticator with its QR code', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await openCreate(page, '  家庭保险箱 ');
      const dialog = page.getByRole('dialog', { name: '绑定 Google 验证器并创建保险箱' });
      await dialog.waitFor();
      await waitForStatus(page, '请用 Google Authenticator 扫码或复制 URI，然后输入 6 位验证码完成绑定');
      const uri = await dialog.getByLabel('otpauth URI').inputValue();
      assert.match(uri, /^otpauth:\/\/totp\/Tessaryn:%E5%AE%B6%E5%BA%AD%E4%BF%9D%E9%99%A9%E7%AE%B1\?secret=[A-Z2-7]{32}&issuer=Tessaryn&algorithm=SHA1&digits=6&period=30$/);
      const qr = dialog.getByRole('img', { name: 'Google Authenticator 绑定二维码' });
      await qr.waitFor();
      assert.ok((await qr.evaluate((img) => img.naturalWidth)) >= 220, 'the QR picture is drawn at least 220 px wide');
      const checked = (await fakes.requests()).filter((r) => r.path === '/keys/api/v1/vaults/name/check');
      assert.deepEqual(JSON.parse(checked.at(-1).body), { account_id: '家庭保险箱' });
      await dialog.getByRole('button', { name: '取消' }).click();
    } finally {
      await context.close();
    }
  });

  test('a taken name is refused before an authenticator is made', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await openCreate(page, '已占用');
      await waitForStatus(page, '该保险箱名字已被占用，请更换保险箱名字后再创建或升级');
      assert.equal(await page.getByRole('dialog').count(), 0);
    } finally {
      await context.close();
    }
  });
});
