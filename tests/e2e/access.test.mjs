// The vault screen against the real back end: create and unlock, opening a .enc file, removing a
// profile, the remote screens (no key service answers here: the mapped texts show), and the
// unlock throttle with its countdown, after which the right password unlocks.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  createAndUnlock,
  worldForSuite,
  openPage,
  waitForStatus,
} from './support.mjs';

describe('vault access', () => {
  let host;
  let browser;

  // The key and sync services at a loopback port where nothing listens: services that do not
  // answer (the build itself configures none).
  const absent = 'https://127.0.0.1:1';
  worldForSuite((world) => ({ host, browser } = world), {
    hosts: [{ env: { TESSARYN_KEY_SERVICE_URL: `${absent}/keys`, TESSARYN_SYNC_URL: `${absent}/sync` } }],
  });


  const submit = (page) => page.locator('form.vault-form button[type="submit"]');

  test('create, then unlock, reaches the workspace; locking returns to the unlock mode', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      const { name } = await createAndUnlock(page, host);
      await waitForStatus(page, '保险库已解锁');
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await waitForStatus(page, '保险库已锁定');
      // The created vault is the selected, recorded profile.
      await page.locator('.profile-card.is-active', { hasText: name }).waitFor();
      await page.locator('.profile-card.is-active', { hasText: '文件存在' }).waitFor();
    } finally {
      await context.close();
    }
  });

  test('an .enc file opened from the dialog becomes a profile; removal keeps the mapped error', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      // vault.enc exists from the first test: a fresh page lands in unlock mode on it.
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      const path = await page.getByLabel('当前保险箱保存路径').inputValue();
      assert.match(path, /vault\.enc$/);
      const copied = path.replace(/vault\.enc$/, 'vault-copy.enc');
      const { copyFile } = await import('node:fs/promises');
      await copyFile(path, copied);
      await host.request('/__shell/dialog-answers', { method: 'POST', body: { kind: 'open', answer: copied } });
      await page.getByRole('button', { name: '选择本地保险箱文件' }).click();
      await waitForStatus(page, '已导入本地保险箱文件，请输入对应主密码解锁。');
      await page.locator('.profile-card.is-active', { hasText: 'vault-copy' }).waitFor();
      const dialogs = await (await host.request('/__shell/dialogs')).json();
      assert.deepEqual(dialogs.at(-1).filters, [{ name: 'Tessaryn encrypted vault', extensions: ['enc'] }]);
      assert.ok(
        (await page.evaluate(() => localStorage.getItem('corvelune_vault_profiles'))).includes('vault-copy.enc'),
      );

      await page.getByRole('button', { name: '移除 vault-copy' }).click();
      const dialog = page.getByRole('dialog', { name: '验证后移除密码箱' });
      // (A wrong password here would count in the unlock throttle the last test starts from.)
      await dialog.getByLabel('主密码').fill(E2E_MASTER_PASSWORD);
      await dialog.getByRole('button', { name: '验证并移除' }).click();
      await waitForStatus(page, '已从本机列表移除「vault-copy」，加密文件和云端数据均未删除');
      assert.equal(await page.locator('.profile-card').count(), 1);
      assert.equal(await page.locator('.profile-card', { hasText: 'vault-copy' }).count(), 0);
      // Only the list entry goes: the file stays.
      const { access } = await import('node:fs/promises');
      await access(copied);
    } finally {
      await context.close();
    }
  });

  test('the remote screens show their mapped errors while no key service answers', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await page.getByLabel('高级安全模式：主密码 + 远程授权密钥').check();
      await page.getByRole('button', { name: '检查远程服务' }).click();
      await waitForStatus(page, '远程服务暂不可用，请稍后重试');

      await page.getByRole('tab', { name: '从云端恢复保险箱' }).click();
      await page.locator('.vault-shell[data-phase="restore"]').waitFor();
      // The restore tab proposes a free file beside the default vault.
      await page.waitForFunction(() => [...document.querySelectorAll('input')].some((i) => /恢复的保险箱\.enc$/.test(i.value)));
      assert.match(await page.getByLabel('恢复后的保险箱保存位置').inputValue(), /\/vaults\/恢复的保险箱\.enc$/);
      await page.getByLabel('保险箱名字').fill('家庭');
      await page.getByLabel('Google Authenticator 6 位验证码').fill('123456');
      await page.getByRole('button', { name: '查找云端保险箱' }).click();
      await waitForStatus(page, '无法连接云端恢复服务。请确认网络可用，稍后再试。');

      await page.getByRole('tab', { name: '创建新保险箱' }).click();
      await page.locator('.vault-shell[data-phase="create"]').waitFor();
      await page.getByLabel('保险箱名称').fill('远程保险箱');
      await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.getByLabel('确认主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.getByLabel('高级安全模式：主密码 + 远程授权密钥').check();
      assert.ok(await submit(page).isDisabled(), 'a remote vault is created through the binding only');
      await page.getByRole('button', { name: '绑定 Google 验证器并创建' }).click();
      await waitForStatus(page, '生成 Google Authenticator 绑定失败');
      assert.equal(await page.getByRole('dialog').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('five wrong passwords show the wait counting down in the button and the status; then the right one unlocks at once', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      for (let i = 1; i <= 5; i += 1) {
        await page.getByLabel('主密码', { exact: true }).fill(`wrong-password-${i}`);
        await submit(page).click();
        if (i < 5) await waitForStatus(page, '密码错误或保险库损坏');
      }
      await waitForStatus(page, /密码错误或保险库损坏，请等待 \d+ 秒后再试/);
      const button = submit(page);
      assert.ok(await button.isDisabled());
      const first = Number(/等待 (\d+) 秒/.exec(await button.innerText())[1]);
      assert.ok(first > 20 && first <= 30, `the wait starts near 30 s, not ${first}`);
      await page.waitForFunction(
        (start) => {
          const match = /等待 (\d+) 秒/.exec(document.querySelector('form.vault-form button[type="submit"]').textContent);
          return match && Number(match[1]) <= start - 2;
        },
        first,
      );
      assert.ok(await button.isDisabled());
      assert.equal(
        await page.locator('.status-bar.is-error').count(),
        1,
        'the status bar shows the wait as an error',
      );
      // The status line and the button show one count.
      const counts = await page.evaluate(() => [
        /等待 (\d+) 秒/.exec(document.querySelector('form.vault-form button[type="submit"]').textContent)?.[1],
        /请等待 (\d+) 秒/.exec(document.querySelector('.status-bar').textContent)?.[1],
      ]);
      assert.equal(counts[0], counts[1], `button and status line disagree: ${counts}`);

      // The moment 解锁 is offered again, the right password unlocks.
      await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.waitForFunction(() => {
        const submit = document.querySelector('form.vault-form button[type="submit"]');
        return !submit.disabled && submit.textContent.trim() === '解锁';
      });
      await button.click();
      await page.getByRole('button', { name: '锁定', exact: true }).waitFor();
      await waitForStatus(page, '保险库已解锁');
    } finally {
      await context.close();
    }
  });
});
