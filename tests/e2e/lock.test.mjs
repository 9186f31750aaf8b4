// The lock policies in Chromium against the real back end: the idle lock under a controlled
// clock, the focus lock, the emergency lock and the application lock. After every lock no record
// title may be left in the page.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  addRecordThroughHost,
  createAndUnlock,
  worldForSuite,
  openPage,
  storedBeforeLoad,
  unlockWith,
  waitForStatus,
} from './support.mjs';

describe('locks', () => {
  let host;
  let browser;
  let vaultCount = 0;

  worldForSuite((world) => ({ host, browser } = world));


  /** A fresh vault holding one record whose title the workspace shows. */
  async function openVaultWithRecord(page) {
    vaultCount += 1;
    const title = `E2E 记录 ${vaultCount} ${Date.now().toString(36)}`;
    await createAndUnlock(page, host);
    await addRecordThroughHost(host, { title, fields: { username: 'e2e-user' } });
    // The page learns of the record with its next view: lock and unlock again.
    await page.getByRole('button', { name: '锁定', exact: true }).click();
    await unlockWith(page);
    await page.getByText(title).first().waitFor();
    return title;
  }

  async function assertNoTitle(page, title) {
    assert.equal(await page.getByText(title).count(), 0, 'a record title is still in the page');
    assert.ok(!(await page.content()).includes(title), 'a record title is still in the markup');
  }

  const post = (path, body) => host.request(path, { method: 'POST', ...(body ? { body } : {}) });

  test('a new record with only 收藏 ticked: 锁定 asks, and 继续 locks', async () => {
    const { context, page } = await openPage(browser, host, { contextOptions: { viewport: { width: 1400, height: 1100 } } });
    try {
      const title = await openVaultWithRecord(page);
      await page.getByRole('button', { name: '新增记录' }).first().click();
      await page.locator('form.record-editor').getByLabel('收藏').check();
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      const dialog = page.locator('.confirm-dialog');
      await dialog.getByText('内容尚未保存').waitFor();
      // Nothing of such a record is kept as an unfinished record, and the question does not claim it.
      assert.equal(await dialog.getByText('已自动加密保存到未完成记录', { exact: false }).count(), 0);
      await dialog.getByRole('button', { name: '继续' }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await waitForStatus(page, '保险库已锁定');
      await assertNoTitle(page, title);
    } finally {
      await context.close();
    }
  });

  test('the idle lock fires after the idle minutes on the page clock', async () => {
    const { context, page } = await openPage(browser, host, {
      beforeLoad: async (p, c) => {
        await storedBeforeLoad({ tessaryn_idle_lock_minutes: '5', tessaryn_focus_lock_delay_seconds: '0' })(p, c);
        await p.clock.install();
      },
    });
    try {
      const title = await openVaultWithRecord(page);
      // What the opened workspace still has due (a focus moved there counts as input) runs at its
      // own time, not after the jump, where it would start the idle minutes again.
      await page.clock.runFor(1_000);
      await page.clock.fastForward('04:30');
      assert.equal(await page.getByRole('button', { name: '锁定', exact: true }).count(), 1, 'still open before 5 min');
      await page.clock.fastForward('00:45');
      await waitForStatus(page, '已因 5 分钟无操作自动锁定');
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await assertNoTitle(page, title);
    } finally {
      await context.close();
    }
  });

  test('losing the focus with the delay −1 locks at once', async () => {
    const { context, page } = await openPage(browser, host, {
      beforeLoad: storedBeforeLoad({ tessaryn_focus_lock_delay_seconds: '-1' }),
    });
    try {
      const title = await openVaultWithRecord(page);
      await post('/__test/blur');
      await waitForStatus(page, '窗口失去焦点，已自动锁定');
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await assertNoTitle(page, title);
      await post('/__test/focus');
    } finally {
      await context.close();
    }
  });

  test('the emergency shortcut locks fully', async () => {
    const { context, page } = await openPage(browser, host, { beforeLoad: storedBeforeLoad({ tessaryn_focus_lock_delay_seconds: '0' }) });
    try {
      const title = await openVaultWithRecord(page);
      assert.equal((await post('/__test/emergency-lock')).status, 200);
      await waitForStatus(page, '已通过全局紧急快捷键完整锁定');
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await assertNoTitle(page, title);
      // The back end closed the session too.
      assert.equal((await host.invoke('get_vault_data')).ok, false);
    } finally {
      await context.close();
    }
  });

  test('the desktop locking its screen, or the computer going to sleep, locks the vault', async () => {
    const { context, page } = await openPage(browser, host, {
      beforeLoad: storedBeforeLoad({ tessaryn_focus_lock_delay_seconds: '0', tessaryn_idle_lock_minutes: '0' }),
    });
    try {
      for (const [reason, status] of [
        ['session_locked', '系统已锁屏，已自动锁定'],
        ['sleep', '电脑进入睡眠，已自动锁定'],
      ]) {
        const title = await openVaultWithRecord(page);
        // What the desktop shell sends when logind or the screen saver says so.
        assert.equal((await host.request('/__test/emit', { method: 'POST', body: { event: 'tessaryn://desktop-locked', payload: reason } })).status, 200);
        await waitForStatus(page, status);
        await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
        await assertNoTitle(page, title);
        assert.equal((await host.invoke('get_vault_data')).ok, false);
      }
    } finally {
      await context.close();
    }
  });

  test('an application-lock round trip, and the switch to the full verification', async () => {
    const { context, page } = await openPage(browser, host, { beforeLoad: storedBeforeLoad({ tessaryn_focus_lock_delay_seconds: '0' }) });
    try {
      const title = await openVaultWithRecord(page);
      const configured = await host.invoke('configure_app_lock', {
        enabled: true,
        currentPassword: E2E_MASTER_PASSWORD,
        newAppPassword: 'app-lock-e2e-1',
        remoteTotpCode: '',
      });
      assert.equal(configured.ok, true, configured.error);

      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.getByRole('heading', { name: '应用已锁定' }).waitFor();
      await waitForStatus(page, '保险库已锁定，请输入应用锁密码继续');
      await assertNoTitle(page, title);

      await page.getByLabel('应用锁密码').fill('not-the-password');
      await page.getByRole('button', { name: '进入 Tessaryn' }).click();
      await waitForStatus(page, '应用锁密码错误');
      assert.equal(await page.getByLabel('应用锁密码').inputValue(), '');

      await page.getByLabel('应用锁密码').fill('app-lock-e2e-1');
      await page.getByRole('button', { name: '进入 Tessaryn' }).click();
      await waitForStatus(page, '应用锁已解除');
      await page.getByText(title).first().waitFor();

      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.getByRole('button', { name: '改用主密码完整验证' }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await waitForStatus(page, '请使用主密码完成验证');
      await assertNoTitle(page, title);
      assert.equal((await host.invoke('get_vault_data')).ok, false, 'the full verification closed the session');
    } finally {
      await context.close();
    }
  });
});
