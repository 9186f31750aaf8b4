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
  worldForSuite,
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
  worldForSuite((world) => ({ fakes, host, browser } = world), { fakes: {} });

  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const vaultFileOf = (h) => join(h.root, 'data', 'vaults', 'vault.enc');
  const configure = async (h, account) =>
    invokeOk(h, 'server_sync_configure', {
      config: { sync_token: '', account_id: account, vault_id: '', totp_secret: secret.toString('base64'), totp_code: await code() },
    });
  /**
   * `first` creates the vault with one record, `second` gets a copy of its file before it is
   * connected (a copy of a connected vault opens only on a device the key service knows), and
   * `first` then puts its version on the service. Answers the sync settings.
   */
  const createdWithCopyFor = async (first, second, account) => {
    await invokeOk(first, 'create_vault', credentials);
    await invokeOk(first, 'unlock_vault', credentials);
    await addRecordThroughHost(first, { title: '共同的记录' });
    await mkdir(join(second.root, 'data', 'vaults'), { recursive: true });
    await copyFile(vaultFileOf(first), vaultFileOf(second));
    const settings = await configure(first, account);
    await invokeOk(first, 'server_sync_set_automatic', { enabled: true, totpCode: await code(), backupDir: '' });
    return settings;
  };

  /**
   * The page of `device` on a paused clock, which never sees the window take the focus or come
   * online, and the service holding the next fetch: what an unlock there stores is read before a
   * round answers, since the page's timers wait for the test and a round the page starts on its
   * own waits at the service. The lock screen's first run (due 800 ms after it shows) has run
   * and answered before the service holds anything, so it never waits there with the file.
   */
  const pausedPage = async (device) => {
    const lockScreenRuns = { asked: 0, answered: 0 };
    const isLockScreenRun = (request) => isPageCommand(request) && JSON.parse(request.postData()).cmd === 'server_sync_locked_fast_forward';
    const opened = await openPage(browser, device, {
      contextOptions: WIDE_VIEWPORT,
      beforeLoad: async (p, c) => {
        await storedBeforeLoad(NO_PAGE_LOCKS)(p, c);
        await p.addInitScript(() => {
          for (const type of ['focus', 'online']) window.addEventListener(type, (event) => event.stopImmediatePropagation(), true);
        });
        p.on('request', (r) => {
          if (isLockScreenRun(r)) lockScreenRuns.asked += 1;
        });
        p.on('response', (r) => {
          if (isLockScreenRun(r.request())) lockScreenRuns.answered += 1;
        });
        await p.clock.install();
      },
    });
    await opened.page.locator('.vault-shell[data-phase="unlock"]').waitFor();
    await opened.page.clock.pauseAt(Date.now() + 60_000);
    await opened.page.clock.runFor(1_000);
    await eventually(() => assert.ok(lockScreenRuns.asked >= 1 && lockScreenRuns.answered === lockScreenRuns.asked), 'the lock screen’s first run');
    await fakes.syncControl('/fault', { endpoint: 'vault_get', kind: 'hold', times: 1 });
    return opened;
  };
  /** The fetch the service holds goes on, and no fault is left for the next round. */
  const releaseTheService = async () => {
    await fakes.syncControl('/clear-faults', {});
    if ((await fakes.syncControl('/held?endpoint=vault_get')).held > 0) await fakes.syncControl('/release', { endpoint: 'vault_get' });
  };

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
    const vaultFile = vaultFileOf(device);
    let context;
    let page;
    try {
      await invokeOk(device, 'create_vault', credentials);
      await invokeOk(device, 'unlock_vault', credentials);
      await addRecordThroughHost(device, { title: '本机的记录' });
      const { vault_id: vaultId } = await configure(device, 'e2e-refused');
      await invokeOk(device, 'server_sync_set_automatic', { enabled: true, totpCode: await code(), backupDir: '' });
      await invokeOk(device, 'lock_vault');

      // The service answers its copy relabelled a few generations up: the lock screen cannot
      // decrypt, so it takes it for a newer version and installs it.
      const synced = JSON.parse(await readFile(vaultFile, 'utf8'));
      const relabelled = JSON.stringify({ ...synced, generation: synced.generation + 3 });
      await fakes.syncControl('/seed', {
        account_id: 'e2e-refused',
        vault_id: vaultId,
        file_base64: Buffer.from(relabelled).toString('base64'),
        version_tag: 'relabelled',
        generation: synced.generation + 3,
      });
      const forward = await invokeOk(device, 'server_sync_locked_fast_forward', { vaultPath: 'vault.enc', backupDir: '' });
      assert.equal(forward.status, 'downloaded');

      ({ context, page } = await pausedPage(device));
      await unlockWith(page);
      await page.locator('.record-title', { hasText: '本机的记录' }).waitFor();
      await openSyncSection(page);
      await page.getByText('当前状态：已拒绝云端副本、保留本地文件').waitFor();
    } finally {
      await releaseTheService();
      await context?.close();
      assert.equal(await device.stop(), 0);
    }
  });

  test('a copy the lock screen took that never saw this device’s upload is put back at the unlock and merged by the next round', async () => {
    const other = await startHost({ env: fakes.env });
    const device = await startHost({ env: fakes.env });
    const account = 'e2e-sibling';
    const titlesOf = async (h) => (await invokeOk(h, 'get_vault_data')).records.map((r) => r.title).sort();
    let context;
    let page;
    try {
      // Two devices of one vault in step with the service.
      await createdWithCopyFor(other, device, account);
      await fakes.syncControl('/options', { bootstrap_open: true });
      await invokeOk(device, 'unlock_vault', credentials);
      await configure(device, account);
      const on = await invokeOk(device, 'server_sync_set_automatic', { enabled: true, totpCode: await code(), backupDir: '' });
      if (on.status !== 'unchanged') await invokeOk(device, 'server_sync_download', { force: true, backupDir: '', totpCode: await code() });
      assert.equal((await invokeOk(device, 'server_sync_auto', { backupDir: '' })).status, 'unchanged');

      // This device uploads its record; the other device's round, which fetched the copy before
      // that upload, uploads its own two records over it unseen.
      await addRecordThroughHost(device, { title: '本机上传的记录' });
      assert.equal((await invokeOk(device, 'server_sync_auto', { backupDir: '' })).status, 'uploaded');
      await addRecordThroughHost(other, { title: '另一台设备的记录' });
      await addRecordThroughHost(other, { title: '另一台设备的第二条' });
      await fakes.syncControl('/fault', { endpoint: 'vault_get', kind: 'older_generation', times: 1 });
      assert.equal((await invokeOk(other, 'server_sync_auto', { backupDir: '' })).status, 'uploaded');

      // Locked, this device fast-forwards to that copy, which lacks its record.
      await invokeOk(device, 'lock_vault');
      const forward = await invokeOk(device, 'server_sync_locked_fast_forward', { vaultPath: 'vault.enc', backupDir: '' });
      assert.equal(forward.status, 'downloaded');

      ({ context, page } = await pausedPage(device));
      await unlockWith(page);
      await page.locator('.record-title', { hasText: '本机上传的记录' }).waitFor();
      assert.equal(await page.locator('.record-title', { hasText: '另一台设备的记录' }).count(), 0);
      await openSyncSection(page);
      await page.getByText('当前状态：保留本地修改、待合并云端副本').waitFor();

      // The page's round merges the two copies; the other device then takes the merge.
      await releaseTheService();
      await page.clock.runFor(1_000);
      await page.getByText('当前状态：已同步').waitFor();
      await page.getByRole('button', { name: '全部记录' }).first().click();
      await page.locator('.record-title', { hasText: '另一台设备的第二条' }).waitFor();
      await page.locator('.record-title', { hasText: '本机上传的记录' }).waitFor();
      await invokeOk(other, 'server_sync_auto', { backupDir: '' });
      const all = ['共同的记录', '另一台设备的第二条', '另一台设备的记录', '本机上传的记录'].sort();
      assert.deepEqual(await titlesOf(other), all);
      assert.deepEqual(await titlesOf(device), all);
      const served = (await fakes.syncState()).accounts[account].vaults[(await invokeOk(device, 'server_sync_status')).vault_id].current.sha256_hash;
      for (const h of [device, other]) assert.equal(createHash('sha256').update(await readFile(vaultFileOf(h))).digest('hex'), served);
    } finally {
      await releaseTheService();
      await context?.close();
      assert.equal(await device.stop(), 0);
      assert.equal(await other.stop(), 0);
    }
  });

  test('a second device without a common base ends in a conflict and takes the server version by choice', async () => {
    const first = await startHost({ env: fakes.env });
    const second = await startHost({ env: fakes.env });
    const account = 'e2e-conflict';
    let context;
    try {
      // The first device's vault, copied to the second device before it is connected; the first
      // then puts its version on the service.
      const { vault_id: vaultId } = await createdWithCopyFor(first, second, account);

      // The second device opens its copy, changes it and connects it: its first round finds no
      // common base with the service's version.
      const opened = await openPage(browser, second, { contextOptions: WIDE_VIEWPORT, beforeLoad: storedBeforeLoad(NO_PAGE_LOCKS) });
      context = opened.context;
      const page = opened.page;
      await unlockWith(page);
      await addRecordThroughHost(second, { title: '第二台设备的修改' });
      await fakes.syncControl('/options', { bootstrap_open: true });
      await configure(second, account);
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
      const local = createHash('sha256').update(await readFile(vaultFileOf(second))).digest('hex');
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

  test('the same field saved on two devices: the device whose edit lost is told which record and field, and finds the old value in the recycle bin', async () => {
    // The first device's clock runs an hour ahead, so its edit is the newer one and stays.
    const first = await startHost({ env: fakes.env, args: ['--clock-offset-ms', String(3_600_000)] });
    const second = await startHost({ env: fakes.env });
    const account = 'e2e-overwritten';
    let context;
    const retitle = async (host, title) => {
      const { records } = await invokeOk(host, 'get_vault_data');
      const id = records.find((r) => r.title.startsWith('共同的记录')).id;
      const stored = await invokeOk(host, 'get_record_for_edit', { recordId: id });
      await invokeOk(host, 'update_record', { record: { ...stored, title, fields: { ...stored.fields, title } } });
    };
    try {
      const { vault_id: vaultId } = await createdWithCopyFor(first, second, account);
      // The second device joins: its switched-on copy takes the service's version once.
      await fakes.syncControl('/options', { bootstrap_open: true });
      await invokeOk(second, 'unlock_vault', credentials);
      await configure(second, account);
      const on = await invokeOk(second, 'server_sync_set_automatic', { enabled: true, totpCode: await code(), backupDir: '' });
      if (on.status !== 'unchanged') await invokeOk(second, 'server_sync_download', { force: true, backupDir: '', totpCode: await code() });
      await invokeOk(second, 'lock_vault');

      const opened = await openPage(browser, second, { contextOptions: WIDE_VIEWPORT, beforeLoad: storedBeforeLoad(NO_PAGE_LOCKS) });
      context = opened.context;
      const page = opened.page;
      await unlockWith(page);
      // Both devices rename the record before either has the other's name.
      await retitle(second, '名称-本机');
      // Its round uploads it (or one the page started meanwhile does): the service then holds its file.
      const servedHash = async () => (await fakes.syncState()).accounts[account].vaults[vaultId].current.sha256_hash;
      const fileHash = async () => createHash('sha256').update(await readFile(vaultFileOf(second))).digest('hex');
      await eventually(async () => {
        await invokeOk(second, 'server_sync_auto', { backupDir: '' });
        assert.equal(await servedHash(), await fileHash());
      }, 'the second device’s upload');
      await retitle(first, '名称-另一台');
      assert.equal((await invokeOk(first, 'server_sync_auto', { backupDir: '' })).status, 'merged');

      // The second device's next round takes the merged version and says what it replaced.
      const told = '同步时「名称-另一台」的「标题」被另一台设备的修改覆盖，原值已保存到回收站。';
      await eventually(async () => {
        await page.evaluate(() => window.dispatchEvent(new Event('online')));
        await page.locator('.record-title', { hasText: '名称-另一台' }).waitFor({ timeout: 2000 });
      }, 'the merged version on the second device');
      await openSyncSection(page);
      const notice = page.getByRole('status', { name: '同步时保留的旧版本' });
      await notice.getByText(told).waitFor();
      const { recycle_bin: bin } = await invokeOk(second, 'get_vault_data');
      assert.deepEqual(bin.map((e) => e.record.title), ['名称-本机（同步时保留的旧版本）']);
      await notice.getByRole('button', { name: '知道了' }).click();
      assert.equal(await page.getByRole('status', { name: '同步时保留的旧版本' }).count(), 0);
      // The device whose edit stayed was told nothing.
      assert.equal((await invokeOk(first, 'server_sync_auto', { backupDir: '' })).notices, undefined);
    } finally {
      await context?.close();
      assert.equal(await second.stop(), 0);
      assert.equal(await first.stop(), 0);
    }
  });
});
