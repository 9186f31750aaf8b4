// Remote-assisted vaults as a user meets them, against the fake key and sync services: created
// through the binding dialog, locked and opened with the next code, an open local vault upgraded
// from the settings (its taken name replaced first) and its authenticator replaced; the update
// block's check and a refused download; a profile whose file is gone.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  becomeVisible,
  createAndUnlock,
  E2E_MASTER_PASSWORD,
  eventually,
  openEvents,
  openPage,
  openRemoteBinding,
  queuePresence,
  requestRestore as requestRestoreOf,
  startHost,
  storedBeforeLoad,
  testHostPath,
  unlockWith,
  waitForStatus,
  WIDE_VIEWPORT,
  worldForSuite,
  versionDocument,
} from './support.mjs';
import { authenticatorCode } from './totp.mjs';

const CLIPBOARD_SECONDS = 'tessaryn_clipboard_clear_seconds';
const PROFILES = 'corvelune_vault_profiles';

const clipboardOf = async (host) => (await (await host.request('/__shell/clipboard')).json()).text;
const toSettings = (page) => page.getByRole('button', { name: '设置', exact: true }).first().click();
const openSection = (page, title) =>
  page.locator('.settings-section-header', { has: page.getByText(title, { exact: true }) }).click();

describe('remote-assisted vaults', () => {
  let fakes;
  let host;
  let browser;
  worldForSuite((world) => ({ fakes, host, browser } = world), { fakes: {} });
  // The authenticator of the vault the first test creates; the second device restores it.
  let travelUri = '';

  test('created through the binding dialog, locked, and opened again with the next code', async () => {
    const { context, page } = await openPage(browser, host, { beforeLoad: storedBeforeLoad({ [CLIPBOARD_SECONDS]: '10' }) });
    try {
      const { dialog, uri } = await openRemoteBinding(page, '旅行 远程');
      const qr = dialog.getByRole('img', { name: 'Google Authenticator 绑定二维码' });
      assert.ok((await qr.getAttribute('src')).startsWith('data:image/svg+xml;charset=utf-8,'));
      travelUri = uri;

      // The copied URI is a secret: it leaves the clipboard after the chosen delay.
      await dialog.getByRole('button', { name: '复制 URI' }).click();
      await waitForStatus(page, /已复制，\d+ 秒后清空剪贴板/);
      assert.equal(await clipboardOf(host), uri);
      await waitForStatus(page, '剪贴板已清理');
      assert.equal(await clipboardOf(host), '');

      const code = dialog.getByLabel('新 Google 验证器 6 位验证码');
      await code.fill('12345');
      await dialog.getByRole('button', { name: '验证并创建' }).click();
      await waitForStatus(page, '请输入新的 6 位 Google 验证码');
      assert.equal((await fakes.requests()).filter((r) => r.path === '/keys/api/v1/vaults/init').length, 0);

      await code.fill(authenticatorCode(uri, await fakes.clock()));
      await dialog.getByRole('button', { name: '验证并创建' }).click();
      await waitForStatus(page, /^高级安全保险库已创建，首份云端备份(已完成|暂未完成，将在网络恢复后自动重试)$/);
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();

      await fakes.advanceClock(30_000);
      await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.getByLabel('Google Authenticator 6 位验证码').first().fill(authenticatorCode(uri, await fakes.clock()));
      await page.locator('form.vault-form button[type="submit"]').click();
      await page.getByRole('button', { name: '锁定', exact: true }).waitFor();
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
    } finally {
      await context.close();
    }
  });

  test('a second device looks the vault up and may not restore with the lookup code', async () => {
    const second = await startHost({ env: fakes.env });
    const { context, page } = await openPage(browser, second);
    try {
      await page.locator('.vault-shell:not([data-phase="checking"])').waitFor();
      await page.getByRole('tab', { name: '从云端恢复保险箱' }).click();
      await page.locator('.vault-shell[data-phase="restore"]').waitFor();
      assert.ok(travelUri, 'the vault of the first test exists');
      const code = authenticatorCode(travelUri, await fakes.clock());
      await page.getByLabel('保险箱名字').fill('旅行 远程');
      await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.getByLabel('Google Authenticator 6 位验证码').fill(code);
      await page.getByRole('button', { name: '查找云端保险箱' }).click();
      await page.getByRole('list', { name: '云端保险箱' }).getByText('旅行 远程').waitFor();

      const before = (await fakes.requests()).length;
      await page.getByLabel('Google Authenticator 6 位验证码').fill(code);
      await page.getByRole('button', { name: '恢复并解锁' }).click();
      await waitForStatus(page, '查找时使用的验证码不能再次用于恢复。');
      assert.equal((await fakes.requests()).length, before);
      assert.equal(await page.locator('.vault-shell[data-phase="restore"]').count(), 1);
    } finally {
      await context.close();
      await second.stop();
    }
  });

  test('an open local vault upgraded from the settings under a new name, then its authenticator replaced', async () => {
    const other = await startHost({ env: fakes.env });
    const { context, page } = await openPage(browser, other);
    try {
      await createAndUnlock(page, other, { name: '书房' });
      await fakes.seedKeyVault({ account_id: '书房' });
      await toSettings(page);
      await openSection(page, '高级解锁保护');
      await page.getByLabel('启用高级安全模式：主密码 + 远程授权密钥').click();

      const rename = page.getByRole('dialog', { name: '保险箱名称已被占用' });
      await rename.getByText('云端已经存在名为“书房”的保险箱。').waitFor();
      await rename.getByLabel('新的保险箱名称').fill('书房 升级');
      await rename.getByRole('button', { name: '验证名称并继续' }).click();

      const upgrade = page.getByRole('dialog', { name: '绑定 Google 验证器并升级保险箱' });
      const firstUri = await upgrade.getByLabel('otpauth URI').inputValue();
      await upgrade.getByLabel('当前主密码').fill(E2E_MASTER_PASSWORD);
      await upgrade.getByLabel('新 Google 验证器 6 位验证码').fill(authenticatorCode(firstUri, await fakes.clock()));
      await upgrade.getByRole('button', { name: '验证并升级' }).click();
      await waitForStatus(page, /^(当前保险箱已升级为高级安全模式|高级安全模式已启用)，首份云端备份/);
      await upgrade.waitFor({ state: 'detached' });
      const view = await other.invoke('get_vault_data');
      assert.equal(view.value.remote_unlock.enabled, true);
      assert.equal(view.value.remote_unlock.account_id, '书房 升级');

      await fakes.advanceClock(30_000);
      await page.getByRole('button', { name: '修改 Google 验证器' }).click();
      const replace = page.getByRole('dialog', { name: '修改 Google 验证器' });
      const secondUri = await replace.getByLabel('otpauth URI').inputValue();
      assert.notEqual(secondUri, firstUri);
      await replace.getByLabel('当前 Google 验证器 6 位验证码').fill(authenticatorCode(firstUri, await fakes.clock()));
      await replace.getByLabel('新 Google 验证器 6 位验证码').fill(authenticatorCode(secondUri, await fakes.clock()));
      await replace.getByRole('button', { name: '验证并修改' }).click();
      await waitForStatus(page, 'Google 验证器已修改');
      await replace.waitFor({ state: 'detached' });

      // The new authenticator opens the vault; the old one no longer would.
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await fakes.advanceClock(30_000);
      await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.getByLabel('Google Authenticator 6 位验证码').first().fill(authenticatorCode(secondUri, await fakes.clock()));
      await page.locator('form.vault-form button[type="submit"]').click();
      await page.getByRole('button', { name: '锁定', exact: true }).waitFor();
    } finally {
      await context.close();
      await other.stop();
    }
  });

  test('a profile whose vault file was deleted goes after a plain confirmation', async () => {
    const kept = (await host.invoke('default_vault_path')).value;
    const gone = kept.replace(/[^/]+$/, '已删除的保险箱.enc');
    const profiles = [
      { id: gone, name: '已删除', path: gone, updated_at: '2025-01-01T00:00:00Z' },
      { id: kept, name: '留下', path: kept, updated_at: '2025-01-01T00:00:00Z' },
    ];
    const { context, page } = await openPage(browser, host, { beforeLoad: storedBeforeLoad({ [PROFILES]: JSON.stringify(profiles) }) });
    try {
      // The selected profile's file is gone, so the page starts on the create form; the profiles
      // are listed on the open tab.
      await page.locator('.vault-shell[data-phase="create"]').waitFor();
      await page.getByRole('tab', { name: '打开本地保险箱' }).click();
      await page.getByText('未找到文件，将创建新保险库').first().waitFor();
      await page.getByRole('button', { name: '移除 已删除' }).click();
      const confirm = page.getByRole('dialog', { name: '移除密码箱' });
      await confirm.getByText(gone).waitFor();
      assert.equal(await confirm.getByLabel('主密码').count(), 0);
      await confirm.getByRole('button', { name: '移除', exact: true }).click();
      await waitForStatus(page, '已从本机列表移除「已删除」，加密文件和云端数据均未删除');
      assert.equal(await page.getByRole('button', { name: '移除 已删除' }).count(), 0);
    } finally {
      await context.close();
    }
  });

  test('the update block reports an installed latest version and refuses incomplete metadata', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await createAndUnlock(page, host);
      await toSettings(page);
      await openSection(page, '软件更新');
      await page.getByRole('heading', { name: '当前版本 0.1.85' }).waitFor();
      const cases = [
        [{ latest_version: '0.1.85' }, '当前已是最新版本：0.1.85'],
        [
          { latest_version: 'v0.1.86', download_url: `${fakes.env.TESSARYN_UPDATE_URL}/downloads/x.run`, sha256: 'a'.repeat(63) },
          /^检查更新失败：无法连接 Tessaryn 版本服务器，请确认网络可用，或稍后再试。 详情：version metadata incomplete$/,
        ],
      ];
      for (const [fields, status] of cases) {
        await fakes.script({ method: 'GET', path: '/keys/version', answer: { body: versionDocument(fields) } });
        await page.getByRole('button', { name: '检查更新' }).click();
        await waitForStatus(page, status);
      }
      assert.equal((await fakes.requests()).filter((r) => r.path.startsWith('/updates/downloads/')).length, 0);
    } finally {
      await context.close();
    }
  });
});

describe('updating a portable copy', () => {
  let fakes;
  let folder;
  let host;
  let browser;

  // A portable layout: the program with its TessarynData folder beside it.
  const portableCopy = async () => {
    folder = await mkdtemp(join(tmpdir(), 'tessaryn-portable-'));
    const binary = join(folder, 'tessaryn-test-host');
    await copyFile(testHostPath(), binary);
    await mkdir(join(folder, 'TessarynData'), { mode: 0o700 });
    return { binary, args: ['--data-root', join(folder, 'TessarynData')] };
  };
  worldForSuite((world) => ({ fakes, host, browser } = world), { fakes: { https: true }, hosts: [portableCopy] });
  after(async () => {
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  test('an unsigned release is downloaded, checked and refused, and the program keeps running', async () => {
    const release = Buffer.from('an unsigned release\n'.repeat(64));
    const sha256 = createHash('sha256').update(release).digest('hex');
    const path = '/updates/downloads/Tessaryn_0.1.86_portable.run';
    await fakes.script({
      method: 'GET',
      path: '/keys/version',
      answer: { body: versionDocument({ latest_version: '0.1.86', download_url: `${fakes.origin}${path}`, sha256 }) },
    });
    await fakes.script({ method: 'GET', path, answer: { body: release.toString('utf8'), content_type: 'application/octet-stream' } });

    const { context, page } = await openPage(browser, host);
    try {
      await createAndUnlock(page, host);
      await toSettings(page);
      await openSection(page, '软件更新');
      await page.getByRole('button', { name: '检查更新' }).click();
      const offer = page.getByRole('dialog', { name: '发现新版本' });
      await offer.getByText('当前版本 0.1.85，服务器最新版本 0.1.86。', { exact: false }).waitFor();
      const seen = page.evaluate(
        () =>
          new Promise((resolve) => {
            // Every text the progress line shows, until the download has been refused.
            const texts = [];
            const observer = new MutationObserver(() => {
              const line = document.querySelector('.update-progress [role="status"]');
              if (line && texts.at(-1) !== line.textContent) texts.push(line.textContent);
              if (document.querySelector('.status-bar')?.textContent?.startsWith('自动更新失败')) {
                observer.disconnect();
                resolve(texts);
              }
            });
            observer.observe(document.body, { subtree: true, childList: true, characterData: true });
          }),
      );
      const events = await openEvents(host, 'tessaryn://download-progress');
      await offer.getByRole('button', { name: '下载并自动更新' }).click();
      // A build with the signer's key refuses the file as unsigned; one built without a key (the
      // test builds) can verify no file at all. Either way nothing is installed.
      await waitForStatus(page, /^自动更新失败：(更新文件未包含有效签名|无法验证更新签名)$/);
      const statuses = [];
      while (statuses.at(-1) !== 'verifying') statuses.push((await events.take(1))[0].status);
      await events.close();
      assert.equal(statuses[0], 'starting');
      assert.ok(statuses.includes('downloading'), statuses.join(' '));
      // The check of a file this small ends within a frame or two of its start: the page may take
      // the refusal in the same render as the checking text, and then never shows that text.
      const texts = await seen;
      const downloading = texts.at(-1) === '下载完成，正在验证文件签名和完整性...' ? texts.slice(0, -1) : texts;
      assert.ok(downloading.length > 0, texts.join(' | '));
      assert.ok(downloading.every((text) => text.startsWith('正在下载 Tessaryn_0.1.86_portable.run：')), texts.join(' | '));
      assert.equal((await fakes.requests()).filter((r) => r.path === path).length, 1);
      // The refusal takes the progress line away: no full bar saying the file is being checked.
      await eventually(async () => assert.equal(await page.locator('.update-progress').count(), 0), 'the progress line gone');
      // No quit was asked for: the program still answers.
      assert.equal((await host.invoke('tessaryn_current_version')).value, '0.1.85');
    } finally {
      await context.close();
    }
  });

  test('a version server that answers 404 is reported without the back end\'s code', async () => {
    await fakes.script({ method: 'GET', path: '/keys/version', answer: { status: 404, body: 'Not Found' } });
    const { context, page } = await openPage(browser, host);
    try {
      await unlockWith(page); // the vault the test above created
      await toSettings(page);
      await openSection(page, '软件更新');
      await page.getByRole('button', { name: '检查更新' }).click();
      await waitForStatus(page, '检查更新失败：无法连接 Tessaryn 版本服务器，请确认网络可用，或稍后再试。');
      assert.doesNotMatch(await page.locator('.status-bar').innerText(), /version_server|404/);
    } finally {
      await context.close();
    }
  });
});

describe('trusted devices across two hosts', () => {
  let fakes;
  let a;
  let b;
  let browser;
  let pageA;
  let pageB;
  let uri = '';
  const contexts = [];

  const code = async () => authenticatorCode(uri, await fakes.clock());
  const newPage = async (host) => {
    const opened = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT });
    contexts.push(opened.context);
    return opened.page;
  };

  /** The restore tab of a new device, up to the request its trusted device must confirm. */
  const requestRestore = (page) =>
    requestRestoreOf(page, '客厅', {
      lookupCode: code,
      restoreCode: async () => {
        await fakes.advanceClock(30_000);
        return code();
      },
    });

  worldForSuite(
    (world) => {
      ({ fakes, hosts: [a, b], browser } = world);
      world.onStop(async () => {
        for (const context of contexts) await context.close();
      });
    },
    { fakes: {}, hosts: [{}, {}] },
  );
  before(async () => {
    pageA = await newPage(a);
    let dialog;
    ({ dialog, uri } = await openRemoteBinding(pageA, '客厅'));
    await dialog.getByLabel('新 Google 验证器 6 位验证码').fill(await code());
    await dialog.getByRole('button', { name: '验证并创建' }).click();
    await waitForStatus(pageA, '高级安全保险库已创建');
  });

  test('B restores after A confirms the number B shows; a wrong number ends another request', async () => {
    pageB = await newPage(b);
    const number = await requestRestore(pageB);
    assert.match(number, /^\d{2}$/);

    await becomeVisible(pageA);
    const decision = pageA.getByRole('dialog', { name: '新设备正在申请打开此保险箱' });
    await decision.getByText('处理前 Linux 会要求系统身份确认；选择错误数字会立即终止申请。').waitFor();
    const choices = await decision.locator('.device-choices button').allInnerTexts();
    assert.equal(choices.length, 3);
    assert.ok(choices.includes(number), `${choices} holds ${number}`);
    await queuePresence(a, 'confirm');
    await decision.getByRole('button', { name: number, exact: true }).click();
    await waitForStatus(pageA, '新设备申请已确认，其他旧设备无需再处理');
    await decision.waitFor({ state: 'detached' });
    await waitForStatus(pageB, '已从云端恢复保险箱并解锁');
    await pageB.getByRole('button', { name: '锁定', exact: true }).waitFor();

    // A third device, and a number it does not show.
    const c = await startHost({ env: fakes.env });
    try {
      const pageC = await newPage(c);
      const shown = await requestRestore(pageC);
      await becomeVisible(pageA);
      await decision.locator('.device-choices button').first().waitFor();
      const wrong = (await decision.locator('.device-choices button').allInnerTexts()).find((n) => n !== shown);
      assert.match(wrong, /^\d{2}$/);
      await queuePresence(a, 'confirm');
      await decision.getByRole('button', { name: wrong, exact: true }).click();
      await waitForStatus(pageA, /^(未能处理新设备申请；数字错误会立即终止本次申请|新设备申请已确认，其他旧设备无需再处理)$/);
      await pageC.getByRole('button', { name: '重新发起新设备申请' }).waitFor();
    } finally {
      await c.stop();
    }
  });

  test('A revokes B: at its next device poll B is locked, its record and copied value gone', async () => {
    assert.ok(pageB, 'B restored the vault');
    await pageB.getByRole('button', { name: '新增记录' }).first().click();
    await pageB.locator('form.record-editor [data-field-key="title"]').fill('B 的网银');
    await pageB.locator('form.record-editor [data-field-key="password"]').fill('b-secret-e2e');
    await pageB.getByRole('button', { name: '保存记录' }).click();
    await waitForStatus(pageB, '记录已加密保存');
    await pageB.locator('.record-detail [data-field-key="password"]').getByRole('button', { name: '复制密码' }).click();
    await waitForStatus(pageB, /已复制/);
    assert.equal(await clipboardOf(b), 'b-secret-e2e');

    await becomeVisible(pageA);
    await toSettings(pageA);
    await openSection(pageA, '登录历史与设备');
    // Both cards in local time; the creator's card leaves out what the service does not know of it.
    const cards = pageA.locator('.device-card');
    await eventually(async () => assert.equal(await cards.count(), 2), 'A\'s two device cards');
    for (const card of await cards.allInnerTexts()) {
      assert.match(card, /最近使用：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/, card);
      assert.doesNotMatch(card, /\d{13}|· ·|^ *·|· *$/m, card);
    }
    await pageA.getByRole('button', { name: '撤销这台设备' }).click();
    const form = pageA.getByRole('dialog', { name: /^撤销设备「/ });
    await form.getByLabel('当前主密码').fill(E2E_MASTER_PASSWORD);
    await fakes.advanceClock(30_000);
    await form.getByLabel('Google Authenticator 当前验证码（已绑定时必填）').fill(await code());
    await queuePresence(a, 'confirm');
    await form.getByRole('button', { name: '验证并撤销' }).click();
    await waitForStatus(pageA, /^已撤销设备「.*」；未删除任何本地或云端加密保险箱文件$/);

    await becomeVisible(pageB);
    await waitForStatus(pageB, '本机设备授权已被撤销，保险箱已锁定。');
    await pageB.locator('.vault-shell[data-phase="unlock"]').waitFor();
    assert.equal(await pageB.getByText('B 的网银').count(), 0);
    assert.equal(await clipboardOf(b), '');
  });
});
