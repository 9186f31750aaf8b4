// The page's start against the real back end: first start, stored preferences and profiles, the
// window setting pushed at start, and what local storage may hold.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  addRecordThroughHost,
  createAndUnlock,
  worldForSuite,
  localStorageText,
  openPage,
  storedBeforeLoad,
  unlockWith,
} from './support.mjs';

describe('foundation', () => {
  let host;
  let browser;

  worldForSuite((world) => ({ host, browser } = world));


  test('a first start shows the create phase with the profile "新保险箱"', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await page.locator('.vault-shell[data-phase="create"]').waitFor();
      await page.getByRole('heading', { level: 2, name: '创建本地保险库' }).waitFor();
      // The profile list belongs to the open tab, which stays there with no vault file yet.
      assert.equal(await page.locator('.profile-card').count(), 0);
      await page.getByRole('tab', { name: '打开本地保险箱' }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await page.getByRole('button', { name: '选择本地保险箱文件' }).waitFor();
      await page.getByText('新保险箱', { exact: true }).waitFor();
      await page.getByText('未找到文件，将创建新保险库').waitFor();
      // Shown only: the list is stored once a vault is really created or opened.
      assert.equal(await page.evaluate(() => localStorage.getItem('corvelune_vault_profiles')), null);
    } finally {
      await context.close();
    }
  });

  test('malformed stored profiles show the single profile "默认保险库"; idle "7" reads back as 5', async () => {
    const { context, page } = await openPage(browser, host, {
      beforeLoad: storedBeforeLoad({ corvelune_vault_profiles: '[{"path":', tessaryn_idle_lock_minutes: '7' }),
    });
    try {
      await page.locator('.vault-shell[data-phase="create"]').waitFor();
      await page.getByRole('tab', { name: '打开本地保险箱' }).click();
      await page.getByText('默认保险库', { exact: true }).waitFor();
      assert.equal(await page.locator('.profile-card').count(), 1);
      await page.getByText('vault.enc', { exact: true }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('tessaryn_idle_lock_minutes')), '5');
    } finally {
      await context.close();
    }
  });

  test('the stored close-to-tray setting is pushed to the back end at start', async () => {
    const closeRequest = async () => (await host.request('/__test/close-request', { method: 'POST' })).json();
    const { context, page } = await openPage(browser, host, {
      beforeLoad: storedBeforeLoad({ tessaryn_close_to_tray: 'false' }),
    });
    try {
      await page.locator('.vault-shell:not([data-phase="checking"])').waitFor();
      // The host starts with close to tray on (the window would hide); the page turned it off.
      assert.deepEqual(await closeRequest(), { outcome: 'close-requested' });
      // With nothing unsaved, the page then quits through the back end.
      const deadline = Date.now() + 10_000;
      while (!(await (await host.request('/__shell/window')).json()).quitRequested) {
        assert.ok(Date.now() < deadline, 'the page never asked to quit');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    } finally {
      await context.close();
    }
    const { context: second, page: again } = await openPage(browser, host);
    try {
      await again.locator('.vault-shell:not([data-phase="checking"])').waitFor();
      assert.deepEqual(await closeRequest(), { outcome: 'hidden' });
    } finally {
      await second.close();
    }
  });

  test('local storage never holds the master password or a field value', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await createAndUnlock(page, host);
      const before = await localStorageText(page);
      assert.ok(before.includes('corvelune_vault_profiles='), 'the created vault was recorded');
      await addRecordThroughHost(host, {
        title: 'E2E 网银',
        fields: { username: 'e2e-user-value-1', password: 'e2e-field-secret-1', notes: 'e2e-note-value-1' },
      });
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      const locked = await localStorageText(page);
      await unlockWith(page);
      const reopened = await localStorageText(page);
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      for (const [when, text] of Object.entries({ before, locked, reopened, relocked: await localStorageText(page) })) {
        for (const secret of [E2E_MASTER_PASSWORD, 'e2e-user-value-1', 'e2e-field-secret-1', 'e2e-note-value-1']) {
          assert.ok(!text.includes(secret), `local storage holds ${secret} ${when}`);
        }
        for (const line of text.split('\n')) {
          assert.match(line, /^(tessaryn_|corvelune_vault_)/, `unexpected key ${when}: ${line.split('=')[0]}`);
        }
      }
    } finally {
      await context.close();
    }
  });
});
