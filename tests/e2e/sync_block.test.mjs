// The server-sync block of the settings screen in Chromium, against the real back end and the
// sync service of the fakes: the server's history with its pages and a restore, codes refused
// before anything is sent, the current version that is already on disk, and the automatic
// switch with its code prompt. No code typed or remembered ever reaches local storage.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { describe, test } from 'node:test';
import {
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
  statusShowing,
  worldForSuite,
  storedBeforeLoad,
  totp,
  unlockWith,
  untilIdle,
  waitForStatus,
} from './support.mjs';

const CODE_FIELD = '恢复、下载或覆盖时使用的 Google Authenticator 6 位验证码';
const CODE_REQUIRED = '请输入 Google Authenticator 当前 6 位验证码';

describe('the server-sync block', () => {
  let fakes;
  let host;
  let browser;
  const secret = randomBytes(20);
  const code = async () => totp(secret, await fakes.clock());
  const codesSeen = [];

  worldForSuite((world) => ({ fakes, host, browser } = world), { fakes: {} });

  /**
   * A fresh vault unlocked in a new page, bound to the fakes' sync service under `account`
   * through the back end, and opened again so the page shows the binding. Answers the page, its
   * context, the commands the page sent, a wait for every one of them to be answered, and the
   * vault's sync ids.
   */
  async function boundVault(account, { clock = false } = {}) {
    const commands = [];
    // Commands still waiting for their answer; watched from before the page loads, so an answer
    // is never met without its request.
    const unanswered = new Set();
    const watchCommands = (p) => {
      p.on('request', (request) => {
        if (!isPageCommand(request)) return;
        commands.push(JSON.parse(request.postData()).cmd);
        unanswered.add(request);
      });
      const answered = (request) => unanswered.delete(request);
      p.on('requestfinished', answered);
      p.on('requestfailed', answered);
    };
    const { context, page } = await openPage(browser, host, {
      contextOptions: WIDE_VIEWPORT,
      beforeLoad: async (p, c) => {
        watchCommands(p);
        await storedBeforeLoad(NO_PAGE_LOCKS)(p, c);
        if (clock) await p.clock.install();
      },
    });
    const settled = () => eventually(() => assert.equal(unanswered.size, 0), 'the page\'s commands answered');
    const vault = await createAndUnlock(page, host);
    const typed = await code();
    codesSeen.push(typed);
    const settings = await invokeOk(host, 'server_sync_configure', {
      config: { sync_token: '', account_id: account, vault_id: '', totp_secret: secret.toString('base64'), totp_code: typed },
    });
    await page.getByRole('button', { name: '锁定', exact: true }).click();
    await unlockWith(page, vault.password);
    return { context, page, commands, settled, vault, vaultId: settings.vault_id };
  }

  /** Switches automatic sync off in the page, so no background round runs during the test. */
  async function switchAutomaticOff(page) {
    const box = page.getByRole('checkbox', { name: '开启 Tessaryn 云端自动同步当前加密保险箱' });
    const switchedOff = statusShowing(page, 'Tessaryn 云端跨平台同步已关闭');
    // A round that begins as the box is clicked disables it and takes the click: the box stays
    // ticked, and the user clicks it again once the round is done.
    await eventually(async () => {
      await untilIdle(page);
      if (await box.isChecked()) await box.click();
      await switchedOff.waitFor({ timeout: 5000 });
    }, 'automatic sync to be switched off');
  }

  const typeCode = async (page, label = CODE_FIELD) => {
    const typed = await code();
    codesSeen.push(typed);
    await page.getByLabel(label).fill(typed);
    return typed;
  };

  async function assertNoCodeStored(page) {
    const stored = await localStorageText(page);
    for (const seen of codesSeen) assert.equal(stored.includes(seen), false, `local storage holds the code ${seen}`);
    assert.equal(stored.includes(secret.toString('base64')), false, 'local storage holds the authenticator secret');
  }

  test('eleven server versions show on two pages; one is restored after a confirmation; no code, no request', async () => {
    const { context, page, vaultId } = await boundVault('e2e-history', { clock: true });
    try {
      // No automatic round adds a version of its own from here on.
      await openSyncSection(page);
      // The section names the server this vault syncs with.
      await page.getByText(`同步服务器：${new URL(fakes.env.TESSARYN_SYNC_URL).host}`, { exact: true }).waitFor();
      await switchAutomaticOff(page);
      // Eleven versions on the service (the first automatic round may have left one), each with one record more.
      const versions = async () => (await fakes.syncState()).accounts['e2e-history'].vaults[vaultId].backups.length;
      for (let i = 1; (await versions()) < 11; i += 1) {
        await addRecordThroughHost(host, { title: `第 ${i} 条` });
        await invokeOk(host, 'server_sync_upload_backup', { totpCode: await code() });
      }
      await typeCode(page);
      await page.getByRole('button', { name: '刷新远程历史' }).click();
      await waitForStatus(page, '已加载 11 个远程历史版本');
      const list = page.getByRole('list', { name: '远程备份' });
      assert.equal(await list.getByRole('listitem').count(), 10);
      await page.getByText('1 / 2 · 共 11 条').waitFor();
      // Each entry's times local, its size in KB: no timestamp text, no byte count.
      const localTime = '\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d';
      for (const entry of await list.getByRole('listitem').allInnerTexts()) {
        assert.match(entry, new RegExp(`^${localTime}\\n\\d+(\\.\\d)? KB · [0-9a-f]{12}\\n${localTime}\\n`), entry);
        assert.doesNotMatch(entry, /\d\dZ|bytes/, entry);
      }
      await page.getByRole('button', { name: '下一页远程备份' }).click();
      await page.getByText('2 / 2 · 共 11 条').waitFor();
      assert.equal(await list.getByRole('listitem').count(), 1);
      await page.getByRole('button', { name: '上一页远程备份' }).click();

      // The last of the first page is never the newest version, which the vault file already is.
      await list.getByRole('button', { name: '恢复此版本' }).last().click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('heading', { name: '恢复远程历史版本' }).waitFor();
      await dialog.getByRole('button', { name: '恢复此版本' }).click();
      await waitForStatus(page, '已恢复选中的远程历史版本');

      // The code used is remembered for ten minutes; after that, nothing goes out without one.
      await page.clock.fastForward('10:30');
      const before = (await fakes.requests()).length;
      await list.getByRole('button', { name: '恢复此版本' }).first().click();
      await waitForStatus(page, CODE_REQUIRED);
      assert.equal(await page.getByRole('dialog').count(), 0);
      // (The pending-backup retry may upload meanwhile; no version is read.)
      const backupReads = (await fakes.requests()).slice(before).filter((r) => r.method === 'GET' && /\/backups\/[^/]+$/.test(r.path));
      assert.deepEqual(backupReads.map((r) => r.path), []);
      await assertNoCodeStored(page);
    } finally {
      await context.close();
    }
  });

  test('a vault never bound: its section opens with no error and names its account; ticking automatic sync asks for the binding', async () => {
    const { context, page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT, beforeLoad: storedBeforeLoad(NO_PAGE_LOCKS) });
    const commands = [];
    page.on('request', (request) => isPageCommand(request) && commands.push(JSON.parse(request.postData()).cmd));
    try {
      await createAndUnlock(page, host);
      await openSyncSection(page);
      // The account is the open file's stem, the name a binding registers.
      const account = /^同步账号：(.+)$/.exec(await page.getByText(/^同步账号：/).innerText())[1];
      assert.equal((await invokeOk(host, 'vault_exists', { vaultPath: `${account}.enc` })), true, account);
      await page.getByText(`绑定后此保险箱以同步账号“${account}”同步；在新电脑上从云端恢复时输入这个名字。`).waitFor();
      assert.equal(commands.includes('server_sync_list_backups'), false);
      assert.doesNotMatch(await page.locator('.status-bar').innerText(), /授权|失败/);

      await page.getByRole('checkbox', { name: '开启 Tessaryn 云端自动同步当前加密保险箱' }).click();
      await waitForStatus(page, '请先生成云同步验证器并完成绑定，再开启自动同步');
      assert.doesNotMatch(await page.locator('.status-bar').innerText(), /绑定失败|验证码/);
      assert.equal(await page.getByRole('checkbox', { name: '开启 Tessaryn 云端自动同步当前加密保险箱' }).isChecked(), false);
      assert.equal(await page.getByRole('dialog').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('a record saved from the page on a synced vault says its remote version was backed up', async () => {
    const { context, page, vaultId } = await boundVault('e2e-save');
    try {
      const versions = async () => (await fakes.syncState()).accounts['e2e-save'].vaults[vaultId].backups.length;
      const before = await versions();
      await page.getByRole('button', { name: '新增记录' }).first().click();
      await page.locator('form.record-editor [data-field-key="title"]').fill('同步后的新记录');
      await page.locator('form.record-editor [data-field-key="password"]').fill('S3cret-pass-e2e');
      await page.getByRole('button', { name: '保存记录' }).click();
      await waitForStatus(page, '记录已加密保存；远程版本已自动备份');
      assert.doesNotMatch(await page.locator('.status-bar').innerText(), /待网络恢复/);
      assert.ok((await versions()) > before, 'the service holds a new version');
    } finally {
      await context.close();
    }
  });

  test('the current version already on disk, its digest in other letter case, is not downloaded again', async () => {
    const { context, page, commands, settled } = await boundVault('e2e-current');
    try {
      await openSyncSection(page);
      await switchAutomaticOff(page);
      await invokeOk(host, 'server_sync_upload', { force: false, totpCode: await code() });
      // The service may write its digest in capitals: the page compares digests without case.
      await page.route('**/__ipc/invoke', async (route) => {
        if (JSON.parse(route.request().postData()).cmd !== 'server_sync_current_info') return route.continue();
        const response = await route.fetch();
        const answer = await response.json();
        if (answer.ok) answer.value.remote_hash = answer.value.remote_hash.toUpperCase();
        return route.fulfill({ response, json: answer });
      });
      await typeCode(page);
      // An automatic round begun before the switch went off may still be uploading (and then
      // pruning the server's old versions): the count starts once it has answered.
      await settled();
      const before = (await fakes.requests()).length;
      await page.getByRole('button', { name: '下载当前云端' }).click();
      await waitForStatus(page, '本地已经是当前云端版本，无需下载，也不会重复覆盖。current.enc');
      assert.equal(await page.getByRole('dialog').count(), 0);
      assert.equal(commands.includes('server_sync_download'), false);
      // Only the version's details were read: one read of the current file, nothing written.
      const sent = (await fakes.requests()).slice(before).filter((r) => r.path.startsWith('/sync/'));
      assert.ok(sent.every((r) => r.method === 'GET'), JSON.stringify(sent.map((r) => `${r.method} ${r.path}`)));
      await assertNoCodeStored(page);
    } finally {
      await context.close();
    }
  });

  test('switching on: a refused authorisation names itself; a missing credential asks for the code, which turns sync on', async () => {
    const { context, page } = await boundVault('e2e-switch');
    const box = page.getByRole('checkbox', { name: '开启 Tessaryn 云端自动同步当前加密保险箱' });
    // The back end's refusals for a device the service no longer knows and for a device without
    // its sync credential, given once each in its place; every other call reaches it.
    const refusals = [];
    await page.route('**/__ipc/invoke', async (route) => {
      const { cmd } = JSON.parse(route.request().postData());
      if (cmd !== 'server_sync_set_automatic' || refusals.length === 0) return route.continue();
      return route.fulfill({ json: { ok: false, error: refusals.shift() } });
    });
    try {
      await openSyncSection(page);
      assert.equal(await box.isChecked(), true);
      await switchAutomaticOff(page);
      await page.getByText('当前状态：自动同步已关闭').waitFor();

      refusals.push('device_authorization_device_not_registered');
      await typeCode(page);
      await box.click();
      await waitForStatus(page, '本设备授权已失效，需要重新走两位数字授权后才能开启自动同步。');
      assert.equal(await page.getByRole('dialog').count(), 0);
      assert.equal(await box.isChecked(), false);

      refusals.push('device_sync_credential_required');
      await page.getByLabel(CODE_FIELD).fill('');
      await box.click();
      const prompt = page.getByRole('dialog', { name: '开启 Tessaryn 云端自动同步' });
      await prompt.getByText('当前设备缺少可用的受限同步凭据').waitFor();
      const typed = await code();
      codesSeen.push(typed);
      await prompt.getByLabel('Google Authenticator 当前 6 位验证码').fill(typed);
      await prompt.getByRole('button', { name: '验证并开启' }).click();
      await eventually(async () => assert.equal(await page.getByRole('dialog').count(), 0), 'the code prompt to close');
      await page.getByText('当前状态：已同步').waitFor();
      assert.equal(await box.isChecked(), true);
      assert.equal((await invokeOk(host, 'server_sync_status')).automatic, true);
      await assertNoCodeStored(page);
    } finally {
      await context.close();
    }
  });

  test('a conflict found by a download stays a conflict while the page would retry every minute', async () => {
    const { context, page, commands, settled, vaultId } = await boundVault('e2e-conflict-stays', { clock: true });
    try {
      await openSyncSection(page);
      await switchAutomaticOff(page);
      await settled();
      // Another device's version on the service, and a change here since the last sync.
      await fakes.syncControl('/seed', {
        account_id: 'e2e-conflict-stays',
        vault_id: vaultId,
        file_base64: Buffer.from('{"elsewhere":true}').toString('base64'),
        version_tag: 'elsewhere',
        generation: 40,
      });
      await addRecordThroughHost(host, { title: '本机未同步的修改' });
      await typeCode(page);
      await page.getByRole('button', { name: '下载当前云端' }).click();
      const confirm = page.getByRole('dialog', { name: '下载云端备份' });
      await confirm.getByRole('button', { name: '下载', exact: true }).click();
      const conflictNotice = page.getByRole('alert').filter({ hasText: '需要处理同步冲突' });
      await conflictNotice.waitFor();
      await settled();
      const retriesBefore = commands.filter((c) => c === 'retry_pending_remote_backup').length;

      // Three minutes on the page clock: the retry would have run three times.
      await page.clock.runFor(3 * 60_000);
      await settled();
      assert.equal(commands.filter((c) => c === 'retry_pending_remote_backup').length, retriesBefore);
      // Still asked to choose: the notice and its two choices, nothing "to retry".
      await conflictNotice.waitFor();
      await conflictNotice.getByRole('button', { name: '保留本地版本' }).waitFor();
      await conflictNotice.getByRole('button', { name: '使用云端版本' }).waitFor();
      assert.equal(await page.getByText(/待重试|等待补传/).count(), 0);
      assert.equal((await invokeOk(host, 'server_sync_status')).status, 'conflict');
    } finally {
      await context.close();
    }
  });
});
