// Automatic sync in Chromium against the real back end and the sync service of the fakes: the
// rounds on the page clock (800 ms after unlocking, then every 15 s, none while the page is
// hidden, one at once when it shows again), a round still running at a lock that changes nothing
// afterwards, and a second device without a common base that ends in a conflict and takes the
// server's version by an explicit choice.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { copyFile, mkdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  NO_PAGE_LOCKS,
  WIDE_VIEWPORT,
  addRecordThroughHost,
  createAndUnlock,
  eventually,
  invokeOk,
  isPageCommand,
  localStorageText,
  openPage,
  openSyncSection,
  fakesHostAndBrowserForSuite,
  startHost,
  storedBeforeLoad,
  totp,
  unlockWith,
  waitForStatus,
} from './support.mjs';


/** Lets a test hide and show the page: the document's visibility as the page reads it. */
async function controllableVisibility(page) {
  await page.addInitScript(() => {
    let state = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => state === 'hidden' });
    window.__setVisibility = (next) => {
      state = next;
      document.dispatchEvent(new Event('visibilitychange'));
    };
  });
}
const setVisibility = (page, state) => page.evaluate((next) => window.__setVisibility(next), state);

describe('automatic sync', () => {
  let fakes;
  let host;
  let browser;
  const secret = randomBytes(20);
  const code = async () => totp(secret, await fakes.clock());
  fakesHostAndBrowserForSuite((started) => ({ fakes, host, browser } = started));

  test('rounds follow the page clock and the page being shown; an answer after a lock changes nothing', async () => {
    const { context, page } = await openPage(browser, host, {
      contextOptions: WIDE_VIEWPORT,
      beforeLoad: async (p, c) => {
        await storedBeforeLoad(NO_PAGE_LOCKS)(p, c);
        await controllableVisibility(p);
        await p.clock.install();
      },
    });
    const answered = [];
    page.on('response', async (response) => {
      if (!isPageCommand(response.request())) return;
      if (JSON.parse(response.request().postData()).cmd === 'server_sync_auto') answered.push((await response.json()).ok);
    });
    try {
      const vault = await createAndUnlock(page, host);
      const settings = await invokeOk(host, 'server_sync_configure', {
        config: { sync_token: '', account_id: 'e2e-rounds', vault_id: '', totp_secret: secret.toString('base64'), totp_code: await code() },
      });
      // The first version goes up now, so nothing is pending when the page opens the vault again.
      await invokeOk(host, 'server_sync_auto', { backupDir: '' });
      const current = `/sync/api/v1/sync/vaults/e2e-rounds/${encodeURIComponent(settings.vault_id)}`;
      const rounds = async () => (await fakes.requests()).filter((r) => r.method === 'GET' && r.path === current).length;
      /** Waits until the fakes saw `count` rounds in all and the page has each answer. */
      const roundsReach = (count, base) =>
        eventually(async () => {
          assert.equal(await rounds(), base.fakes + count);
          assert.equal(answered.length, base.page + count);
        }, `${count} rounds`);

      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      // From here on the page's timers run only when the test moves its clock.
      await page.clock.pauseAt(Date.now() + 60_000);
      await unlockWith(page, vault.password);
      const base = { fakes: await rounds(), page: answered.length };

      await page.clock.runFor(799);
      await page.waitForTimeout(300);
      assert.equal(await rounds(), base.fakes, 'no round before 800 ms');
      await page.clock.runFor(1);
      await roundsReach(1, base);
      await page.clock.runFor(15_000);
      await roundsReach(2, base);
      await page.clock.runFor(15_000);
      await roundsReach(3, base);

      await setVisibility(page, 'hidden');
      await page.clock.runFor(45_000);
      await page.waitForTimeout(300);
      assert.equal(await rounds(), base.fakes + 3, 'no round while hidden');
      await setVisibility(page, 'visible');
      await roundsReach(4, base);

      // A round held at the service while the vault is locked and opened again.
      await openSyncSection(page);
      await page.getByText('失败原因：-').waitFor();
      await fakes.syncControl('/fault', { endpoint: 'vault_get', kind: 'hold', times: 1 });
      await page.clock.runFor(15_000);
      await eventually(async () => assert.equal((await fakes.syncControl('/held?endpoint=vault_get')).held, 1), 'the held round');
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await unlockWith(page, vault.password);
      await fakes.syncControl('/release', { endpoint: 'vault_get' });
      await eventually(async () => assert.ok(answered.length >= base.page + 5), 'the held round to answer');
      await openSyncSection(page);
      await page.getByText('失败原因：-').waitFor();
      await page.getByText('当前状态：已同步').waitFor();
    } finally {
      await context.close();
    }
  });

  test('a copy the lock screen took that does not open is refused at the unlock, and the sync section says so', async () => {
    const device = await startHost({ env: fakes.env });
    const account = 'e2e-refused';
    const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
    const vaultFile = join(device.root, 'data', 'vaults', 'vault.enc');
    let context;
    try {
      await invokeOk(device, 'create_vault', credentials);
      await invokeOk(device, 'unlock_vault', credentials);
      await addRecordThroughHost(device, { title: '本机的记录' });
      const { vault_id: vaultId } = await invokeOk(device, 'server_sync_configure', {
        config: { sync_token: '', account_id: account, vault_id: '', totp_secret: secret.toString('base64'), totp_code: await code() },
      });
      await invokeOk(device, 'server_sync_set_automatic', { enabled: true, totpCode: await code(), backupDir: '' });
      await invokeOk(device, 'lock_vault');

      // The service answers its copy relabelled a few generations up: the lock screen cannot
      // decrypt, so it takes it for a newer version and installs it.
      const synced = JSON.parse(await readFile(vaultFile, 'utf8'));
      const relabelled = JSON.stringify({ ...synced, generation: synced.generation + 3 });
      await fakes.syncControl('/seed', {
        account_id: account,
        vault_id: vaultId,
        file_base64: Buffer.from(relabelled).toString('base64'),
        version_tag: 'relabelled',
        generation: synced.generation + 3,
      });
      const forward = await invokeOk(device, 'server_sync_locked_fast_forward', { vaultPath: 'vault.enc', backupDir: '' });
      assert.equal(forward.status, 'downloaded');

      const opened = await openPage(browser, device, {
        contextOptions: WIDE_VIEWPORT,
        beforeLoad: async (p, c) => {
          await storedBeforeLoad(NO_PAGE_LOCKS)(p, c);
          await p.clock.install();
        },
      });
      context = opened.context;
      const page = opened.page;
      // What the unlock stored is read before a round answers: the page's timers wait for the
      // test, and a round the page starts on its own waits at the service.
      await page.clock.pauseAt(Date.now() + 60_000);
      await fakes.syncControl('/fault', { endpoint: 'vault_get', kind: 'hold', times: 1 });
      await unlockWith(page);
      await page.locator('.record-title', { hasText: '本机的记录' }).waitFor();
      await openSyncSection(page);
      await page.getByText('当前状态：已拒绝云端副本、保留本地文件').waitFor();
    } finally {
      await fakes.syncControl('/clear-faults', {});
      if ((await fakes.syncControl('/held?endpoint=vault_get')).held > 0) await fakes.syncControl('/release', { endpoint: 'vault_get' });
      await context?.close();
      assert.equal(await device.stop(), 0);
    }
  });

  test('a second device without a common base ends in a conflict and takes the server version by choice', async () => {
    const first = await startHost({ env: fakes.env });
    const second = await startHost({ env: fakes.env });
    const account = 'e2e-conflict';
    const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
    const vaultFile = (h) => join(h.root, 'data', 'vaults', 'vault.enc');
    const configure = async (h) =>
      invokeOk(h, 'server_sync_configure', {
        config: { sync_token: '', account_id: account, vault_id: '', totp_secret: secret.toString('base64'), totp_code: await code() },
      });
    let context;
    try {
      // The first device's vault, copied to the second device before it is connected; the first
      // then puts its version on the service.
      await invokeOk(first, 'create_vault', credentials);
      await invokeOk(first, 'unlock_vault', credentials);
      await addRecordThroughHost(first, { title: '共同的记录' });
      await mkdir(join(second.root, 'data', 'vaults'), { recursive: true });
      await copyFile(vaultFile(first), vaultFile(second));
      const { vault_id: vaultId } = await configure(first);
      await invokeOk(first, 'server_sync_set_automatic', { enabled: true, totpCode: await code(), backupDir: '' });

      // The second device opens its copy, changes it and connects it: its first round finds no
      // common base with the service's version.
      const opened = await openPage(browser, second, { contextOptions: WIDE_VIEWPORT, beforeLoad: storedBeforeLoad(NO_PAGE_LOCKS) });
      context = opened.context;
      const page = opened.page;
      await unlockWith(page);
      await addRecordThroughHost(second, { title: '第二台设备的修改' });
      await fakes.syncControl('/options', { bootstrap_open: true });
      await configure(second);
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await unlockWith(page);
      await openSyncSection(page);
      await page.getByText('当前状态：冲突待处理').waitFor();
      const block = page.locator('[data-sync-conflict-actions="explicit"]');
      await block.getByText('需要处理同步冲突').waitFor();
      await block.getByRole('button', { name: '保留本地版本' }).waitFor();
      await block.getByRole('button', { name: '使用云端版本' }).waitFor();
      assert.equal(await page.getByRole('button', { name: '强制覆盖云端' }).count(), 0);
      // The conflict is no sync: the device has still never synced.
      await page.getByText('上次成功同步：-').waitFor();
      await page.getByText('同步校验：-').waitFor();

      const typed = await code();
      await block.getByLabel('处理冲突使用的 Google Authenticator 6 位验证码').fill(typed);
      await block.getByRole('button', { name: '使用云端版本' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('heading', { name: '恢复云端备份' }).waitFor();
      await dialog.getByRole('button', { name: '恢复到本地' }).click();
      await waitForStatus(page, '已强制恢复当前云端版本');

      const served = (await fakes.syncState()).accounts[account].vaults[vaultId].current.sha256_hash;
      const local = createHash('sha256').update(await readFile(vaultFile(second))).digest('hex');
      assert.equal(local, served);
      const stored = await localStorageText(page);
      assert.equal(stored.includes(typed), false, 'local storage holds the code');
      assert.equal(stored.includes(secret.toString('base64')), false, 'local storage holds the authenticator secret');
    } finally {
      await context?.close();
      assert.equal(await second.stop(), 0);
      assert.equal(await first.stop(), 0);
    }
  });
});
