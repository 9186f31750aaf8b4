// A second device as a user sets it up, from the page, on test hosts (each its own data folder,
// HOME and XDG folders) against one set of fakes: device A creates a vault and switches
// automatic sync on from the settings; the user copies A's vault.enc to device B, opens it there
// through the file picker, B asks to be authorised, A picks B's number in its decision dialog, B
// unlocks and switches sync on without a conflict, and each sees the other's edit. The second
// case: both edited before B switched sync on, so B meets the conflict; each of its two choices
// (taken by two joining devices) ends with the devices equal and nothing lost.
import assert from 'node:assert/strict';
import { copyFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  addRecordThroughHost,
  createAndUnlock,
  E2E_MASTER_PASSWORD,
  eventually,
  invokeOk,
  isPageCommand,
  NO_PAGE_LOCKS,
  openPage,
  openSyncSection,
  startHost,
  storedBeforeLoad,
  totp,
  unlockWith,
  waitForStatus,
  WIDE_VIEWPORT,
  worldForSuite,
} from './support.mjs';

const AUTOMATIC_BOX = '开启 Tessaryn 云端自动同步当前加密保险箱';
const CONFLICT_CODE_FIELD = '处理冲突使用的 Google Authenticator 6 位验证码';
const CONFLICT_NOTICE = '需要处理同步冲突';

describe('a second device', () => {
  let fakes;
  let browser;
  let world;
  worldForSuite(
    (started) => {
      world = started;
      ({ fakes, browser } = started);
    },
    { fakes: {}, hosts: [] },
  );

  // The hosts the tests start end with the suite, before Chromium.
  const newHost = async () => {
    const host = await startHost({ env: fakes.env });
    world.onStop(() => host.stop());
    return host;
  };
  const newPage = (host) =>
    openPage(browser, host, { contextOptions: WIDE_VIEWPORT, beforeLoad: storedBeforeLoad(NO_PAGE_LOCKS) });
  const codeOf = async (secret) => totp(secret, await fakes.clock());
  const titlesOf = async (host) => (await invokeOk(host, 'get_vault_data')).records.map((r) => r.title).sort();
  const vaultFileOf = async (host) => (await invokeOk(host, 'resolved_vault_path', { vaultPath: 'vault.enc' }));

  /** The page's sync section binds an authenticator it generated; answers the secret the QR code holds. */
  async function bindFromPage(page) {
    await openSyncSection(page);
    const setup = page.waitForResponse(
      (response) => isPageCommand(response.request()) && JSON.parse(response.request().postData()).cmd === 'generate_remote_totp_setup',
    );
    await page.getByRole('button', { name: '生成云同步验证器' }).click();
    const secret = Buffer.from((await (await setup).json()).value.secret_base64, 'base64');
    await page.getByRole('img', { name: 'Google Authenticator 绑定二维码' }).waitFor();
    // Beside the QR code, the same secret as a URI to copy into an authenticator that cannot scan.
    assert.match(await page.getByLabel('otpauth URI').inputValue(), /^otpauth:\/\/totp\/.*[?&]secret=[A-Z2-7]+/);
    await page.getByRole('button', { name: '复制 URI' }).waitFor();
    await page.getByLabel('Google Authenticator 6 位验证码', { exact: true }).fill(await codeOf(secret));
    await page.getByRole('button', { name: '绑定云同步' }).click();
    await waitForStatus(page, '云同步验证器已绑定');
    return secret;
  }

  /** Ticks the automatic box in the open sync section (binding may have), typing the code when the page asks for it. */
  async function switchOn(page, secret) {
    const box = page.getByRole('checkbox', { name: AUTOMATIC_BOX });
    if (!(await box.isChecked())) await box.click();
    const prompt = page.getByRole('dialog', { name: '开启 Tessaryn 云端自动同步' });
    await eventually(async () => {
      if (await prompt.getByLabel('Google Authenticator 当前 6 位验证码').isVisible()) {
        await prompt.getByLabel('Google Authenticator 当前 6 位验证码').fill(await codeOf(secret));
        await prompt.getByRole('button', { name: '验证并开启' }).click();
      }
      assert.equal(await page.getByRole('checkbox', { name: AUTOMATIC_BOX }).isChecked(), true);
      assert.equal(await page.getByRole('dialog').count(), 0);
    }, 'automatic sync switched on');
  }

  /** A device's page runs its automatic round now (a window focus is one of its triggers). */
  const nudge = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

  /** Device A: a vault made on the page with two records, bound and synced automatically from its settings. */
  async function deviceA() {
    const host = await newHost();
    const { context, page } = await newPage(host);
    await createAndUnlock(page, host, { name: '家里' });
    for (const title of ['共同-网银', '共同-邮箱']) await addRecordThroughHost(host, { title });
    const secret = await bindFromPage(page);
    await switchOn(page, secret);
    const { vault_id: vaultId, account_id: account } = await invokeOk(host, 'server_sync_status');
    await eventually(async () => {
      const served = (await fakes.syncState()).accounts[account]?.vaults[vaultId]?.current;
      assert.ok(served, `A has uploaded its vault: ${JSON.stringify(await invokeOk(host, 'server_sync_status'))} ${JSON.stringify(Object.keys((await fakes.syncState()).accounts ?? {}))}`);
    }, 'A\'s first upload');
    return { host, context, page, secret, vaultId, account };
  }

  /** The user's copy of a device's vault.enc, put where B keeps its files. */
  async function copyVault(from, to) {
    const folder = join(to.root, 'usb');
    await mkdir(folder, { recursive: true });
    const path = join(folder, 'vault.enc');
    await copyFile(await vaultFileOf(from), path);
    return path;
  }

  /** B opens the copied file from the open tab of a device that has no vault yet. */
  async function openCopy(host, page, path) {
    await page.locator('.vault-shell[data-phase="create"]').waitFor();
    await page.getByRole('tab', { name: '打开本地保险箱' }).click();
    await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
    await host.request('/__shell/dialog-answers', { method: 'POST', body: { kind: 'open', answer: path } });
    await page.getByRole('button', { name: '选择本地保险箱文件' }).click();
    await waitForStatus(page, '已导入本地保险箱文件，请输入对应主密码解锁。');
  }

  /** B asks to be authorised, A picks B's number, B unlocks into the workspace. */
  async function authorise(a, b) {
    await b.page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
    await b.page.locator('form.vault-form button[type="submit"]').click();
    // A copied file on a device that never had it: told it needs authorising, not that it was removed.
    await waitForStatus(b.page, '这台设备第一次打开此保险箱，需要由已授权的设备确认后才能解锁。新设备申请已发送，请在一台已授权且已解锁的旧设备上确认两位数字。');
    const card = b.page.getByRole('region', { name: '新设备需要授权' });
    await card.getByText('请在一台已授权且已解锁的旧设备上确认两位数字。').waitFor();
    assert.equal(await b.page.getByText(/已被撤销|已被移除/).count(), 0);
    const number = (await b.page.locator('.device-authorization-card .matching-number').innerText()).trim();
    assert.match(number, /^\d{2}$/);

    // A's device list runs again whenever its page is shown; the request waits for its decision.
    await a.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    const decision = a.page.getByRole('dialog', { name: '新设备正在申请打开此保险箱' });
    await decision.waitFor();
    assert.match(await decision.innerText(), /申请时间：\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/);
    await a.host.request('/__test/presence', { method: 'POST', body: { answer: 'confirm' } });
    await decision.getByRole('button', { name: number, exact: true }).click();
    await eventually(async () => assert.equal(await decision.count(), 0), 'A\'s decision dialog to close');

    // B notices the approval by itself and unlocks with the password it still holds.
    await b.page.getByRole('button', { name: '锁定', exact: true }).waitFor();
    await waitForStatus(b.page, '当前 Linux 设备已完成云端授权，请确认是否开启自动同步。');
  }

  test('A creates and syncs; B opens the copy, is authorised by A, switches sync on without a conflict; each sees the other\'s edit', async () => {
    const a = await deviceA();
    const bHost = await newHost();
    const b = { host: bHost, ...(await newPage(bHost)) };
    try {
      await openCopy(b.host, b.page, await copyVault(a.host, b.host));
      await authorise(a, b);

      // The offer after the unlock switches automatic sync on; the copy is A's content, so no conflict.
      const offer = b.page.getByRole('dialog', { name: '开启 Tessaryn 云端自动同步' });
      await offer.getByRole('button', { name: '一键开启自动同步' }).click();
      await eventually(async () => assert.equal(await b.page.getByRole('dialog').count(), 0), 'the offer to close');
      await openSyncSection(b.page);
      assert.equal(await b.page.getByRole('checkbox', { name: AUTOMATIC_BOX }).isChecked(), true);
      assert.equal(await b.page.getByText(CONFLICT_NOTICE).count(), 0, 'B meets no conflict');
      await b.page.getByText('当前状态：已同步').waitFor();
      assert.deepEqual(await titlesOf(b.host), await titlesOf(a.host));

      // Each device's edit reaches the other's record list within a round or two.
      await addRecordThroughHost(b.host, { title: 'B-新记录' });
      await addRecordThroughHost(a.host, { title: 'A-新记录' });
      for (const page of [a.page, b.page]) await page.getByRole('button', { name: /^全部记录/ }).first().click();
      await eventually(async () => {
        await nudge(b.page);
        await nudge(a.page);
        for (const page of [a.page, b.page])
          for (const title of ['A-新记录', 'B-新记录'])
            assert.ok(await page.locator('.record-title', { hasText: title }).count(), `${title} on a page`);
      }, 'each device to show the other\'s record');
      assert.deepEqual(await titlesOf(a.host), await titlesOf(b.host));
    } finally {
      await a.context.close();
      await b.context.close();
    }
  });

  test('both edited before B joined: B meets the conflict, and each choice ends with the devices equal and nothing lost', async () => {
    const a = await deviceA();
    // Two joiners, each with a copy of A's file as it is now: one takes the cloud's version, the
    // other keeps its own.
    const joiners = [];
    for (const choice of ['使用云端版本', '保留本地版本']) {
      const host = await newHost();
      joiners.push({ host, choice, path: await copyVault(a.host, host) });
    }
    try {
      await addRecordThroughHost(a.host, { title: 'A-加入前' });
      await eventually(async () => {
        await nudge(a.page);
        const served = await invokeOk(a.host, 'server_sync_current_info', { totpCode: await codeOf(a.secret) });
        assert.equal(served.remote_hash, served.local_hash);
      }, 'A\'s edit uploaded');

      for (const joiner of joiners) {
        const { context, page } = await newPage(joiner.host);
        const b = { host: joiner.host, context, page };
        try {
          await openCopy(b.host, page, joiner.path);
          await authorise(a, b);
          // Not yet: the joiner edits its copy first.
          await page.getByRole('dialog', { name: '开启 Tessaryn 云端自动同步' }).getByRole('button', { name: '取消' }).click();
          await addRecordThroughHost(b.host, { title: `${joiner.choice}-加入前` });
          await page.getByRole('button', { name: '锁定', exact: true }).click();
          await unlockWith(page);
          await page.getByRole('dialog', { name: '开启 Tessaryn 云端自动同步' }).getByRole('button', { name: '取消' }).click();
          await openSyncSection(page);
          await switchOn(page, a.secret);
          await page.getByText(CONFLICT_NOTICE).waitFor();
          const before = { local: await titlesOf(b.host), cloud: await titlesOf(a.host) };

          await page.getByLabel(CONFLICT_CODE_FIELD).fill(await codeOf(a.secret));
          await page.getByRole('button', { name: joiner.choice }).click();
          await page
            .getByRole('dialog')
            .getByRole('button', { name: joiner.choice === '使用云端版本' ? '恢复到本地' : '保留本地版本' })
            .click();
          await eventually(
            async () =>
              assert.equal(await page.getByText(CONFLICT_NOTICE).count(), 0, `status: ${await page.locator('.status-bar').innerText()}`),
            `the conflict to clear after "${joiner.choice}"`,
          );

          // Both devices hold the chosen content once each has had its round.
          const chosen = joiner.choice === '使用云端版本' ? before.cloud : before.local;
          await eventually(async () => {
            await nudge(a.page);
            await nudge(page);
            assert.deepEqual(await titlesOf(b.host), await titlesOf(a.host));
          }, 'the devices to be equal');
          assert.deepEqual(await titlesOf(a.host), chosen);
          // Nothing is lost: the version not chosen stays recoverable, the local one as the
          // versioned backup made before the cloud's replaced it, the cloud's in the server history.
          if (joiner.choice === '使用云端版本') {
            const backups = await invokeOk(b.host, 'list_encrypted_backups', { backupDir: '' });
            assert.ok(backups.length >= 1, 'a local backup before the download');
          } else {
            const history = await invokeOk(b.host, 'server_sync_list_backups', { totpCode: '' });
            assert.ok(history.length >= 1, 'the replaced cloud version kept in the history');
          }
        } finally {
          await context.close();
        }
      }
    } finally {
      await a.context.close();
    }
  });
});
