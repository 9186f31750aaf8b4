import { test } from 'node:test';
import { createAndUnlock, isPageCommand, launchChromium, openPage, openSyncSection, startFakes, startHost, totp, waitForStatus, WIDE_VIEWPORT, storedBeforeLoad, NO_PAGE_LOCKS } from './support.mjs';
test('probe', async () => {
  const fakes = await startFakes();
  const host = await startHost({ env: fakes.env });
  const browser = await launchChromium();
  const { page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT, beforeLoad: storedBeforeLoad(NO_PAGE_LOCKS) });
  page.on('response', async (r) => { if (isPageCommand(r.request())) console.log('CMD', Date.now() % 100000, r.request().postData().slice(0, 70), (await r.text()).slice(0, 160)); });
  await createAndUnlock(page, host, { name: '家里' });
  console.log('--- open section');
  await openSyncSection(page);
  console.log('STATUS', await page.locator('.status-bar').innerText());
  console.log('--- tick before bind');
  await page.getByRole('checkbox', { name: '开启 Tessaryn 云端自动同步当前加密保险箱' }).click();
  await page.waitForTimeout(800);
  console.log('STATUS', await page.locator('.status-bar').innerText());
  console.log('--- bind');
  const setup = page.waitForResponse((r) => isPageCommand(r.request()) && JSON.parse(r.request().postData()).cmd === 'generate_remote_totp_setup');
  await page.getByRole('button', { name: '生成云同步验证器' }).click();
  const secret = Buffer.from((await (await setup).json()).value.secret_base64, 'base64');
  await page.getByLabel('Google Authenticator 6 位验证码', { exact: true }).fill(totp(secret, await fakes.clock()));
  await page.getByRole('button', { name: '绑定云同步' }).click();
  await waitForStatus(page, '云同步验证器已绑定');
  for (let i = 0; i < 6; i++) { console.log('GRID', Date.now() % 100000, (await page.locator('[data-sync-observability]').innerText()).replace(/\n/g, ' | ')); await page.waitForTimeout(300); }
  console.log('--- save a record');
  await page.getByRole('button', { name: '新增记录' }).first().click().catch((e) => console.log('no button', e.message));
  await browser.close(); await host.stop(); await fakes.stop();
});
