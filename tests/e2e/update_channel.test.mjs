// The software update block as each kind of copy shows it: a packaged copy (updated by the
// system's package manager) offers no check and no download; a copy started from a build folder
// (no portable install beside it) says before any download that it cannot replace itself; a build
// without a version server says its address is not configured.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createAndUnlock, openPage, versionDocument, waitForStatus, worldForSuite } from './support.mjs';

const SYSTEM_UPDATES = '此版本由系统的软件包管理器更新（如“软件更新”或 apt），Tessaryn 不会自行下载更新。';
const CANNOT_REPLACE =
  '当前程序不是便携安装（程序旁没有 TessarynData 文件夹），无法自行替换。请安装新版本的软件包，或换用新的便携版。';

const toUpdates = async (page) => {
  await page.getByRole('button', { name: '设置', exact: true }).first().click();
  await page.locator('.settings-section-header', { has: page.getByText('软件更新', { exact: true }) }).click();
  await page.getByRole('heading', { name: '当前版本 0.1.85' }).waitFor();
};

describe('the update block of a packaged copy', () => {
  let fakes;
  let host;
  let browser;
  worldForSuite((world) => ({ fakes, host, browser } = world), { fakes: { https: true }, hosts: [{ args: ['--packaged'] }] });

  test('says the system updates it and neither checks nor downloads', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await createAndUnlock(page, host);
      await toUpdates(page);
      const block = page.locator('.update-block');
      await block.getByText(SYSTEM_UPDATES).waitFor();
      assert.equal(await page.getByRole('button', { name: '检查更新' }).count(), 0);
      await page.getByRole('button', { name: '查看更新方式' }).click();
      await waitForStatus(page, SYSTEM_UPDATES);
      assert.equal(await page.getByRole('dialog', { name: '发现新版本' }).count(), 0);
      assert.deepEqual(
        (await fakes.requests()).filter((r) => r.path.endsWith('/version') || r.path.startsWith('/updates/')),
        [],
      );
    } finally {
      await context.close();
    }
  });
});

describe('the update block of a copy started from a build folder', () => {
  let fakes;
  let host;
  let browser;
  worldForSuite((world) => ({ fakes, host, browser } = world), { fakes: { https: true } });

  test('says it cannot replace itself, and a newer version is named without a download offer', async () => {
    const path = '/updates/downloads/Tessaryn_0.1.86_portable.run';
    await fakes.script({
      method: 'GET',
      path: '/keys/version',
      answer: { body: versionDocument({ latest_version: '0.1.86', download_url: `${fakes.origin}${path}`, sha256: 'a'.repeat(64) }) },
    });
    const { context, page } = await openPage(browser, host);
    try {
      await createAndUnlock(page, host);
      await toUpdates(page);
      await page.locator('.update-block').getByText(CANNOT_REPLACE).waitFor();
      await page.getByRole('button', { name: '检查更新' }).click();
      await waitForStatus(page, `发现新版本 0.1.86（当前 0.1.85）。${CANNOT_REPLACE}`);
      assert.equal(await page.getByRole('dialog', { name: '发现新版本' }).count(), 0);
      assert.equal(await page.getByRole('button', { name: '下载并自动更新' }).count(), 0);
      assert.equal((await fakes.requests()).filter((r) => r.path === path).length, 0);
      assert.doesNotMatch(await page.locator('.status-bar').innerText(), /更新目标不属于当前 Tessaryn 目录/);
    } finally {
      await context.close();
    }
  });
});

describe('the update block of a build without a version server', () => {
  let host;
  let browser;
  // No fakes: the host has no TESSARYN_*_URL, so the sync and key services keep the build's
  // empty addresses.
  worldForSuite((world) => ({ host, browser } = world));

  test('says the address is not configured instead of blaming the network', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await createAndUnlock(page, host);
      await toUpdates(page);
      await page.getByRole('button', { name: '检查更新' }).click();
      await waitForStatus(page, '检查更新失败：此版本未配置 Tessaryn 版本服务器地址，无法检查更新。');
    } finally {
      await context.close();
    }
  });
});
