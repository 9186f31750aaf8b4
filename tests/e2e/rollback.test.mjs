// The vault screen when someone who can write the vault's folder put an older copy of the vault
// file back and removed the folder's version records: the unlock refuses it and the page says
// what was found and what to do, and the file stays as it was.
import assert from 'node:assert/strict';
import { copyFile, readFile, rm } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  addRecordThroughHost,
  createAndUnlock,
  openPage,
  unlockWith,
  waitForStatus,
  worldForSuite,
} from './support.mjs';

const REFUSED =
  '此保险库在本机的版本记录（保险库文件夹中的 .tessaryn-security）已被删除，而现在的保险库文件比本机上次写入的版本旧，已拒绝打开。请通过“恢复备份”明确恢复所需版本。';

describe('a vault file put back behind the device', () => {
  let host;
  let browser;

  worldForSuite((world) => ({ host, browser } = world));

  const lock = async (page) => {
    await page.getByRole('button', { name: '锁定', exact: true }).click();
    await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
  };

  test('an older copy with the anchor folder removed is refused with the reason on the unlock screen', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await createAndUnlock(page, host);
      await lock(page);
      const path = await page.getByLabel('当前保险箱保存路径').inputValue();
      const older = join(dirname(path), 'older-copy.bin');
      await copyFile(path, older);
      await unlockWith(page);
      await addRecordThroughHost(host, { title: '后来的记录' });
      await lock(page);

      await rm(join(dirname(path), '.tessaryn-security'), { recursive: true, force: true });
      await copyFile(older, path);
      const putBack = await readFile(path);
      await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.locator('form.vault-form button[type="submit"]').click();
      await waitForStatus(page, REFUSED);
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      assert.deepEqual(await readFile(path), putBack, 'the file stays as it was');
    } finally {
      await context.close();
    }
  });
});
