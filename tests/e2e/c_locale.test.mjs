// The program under the C locale, as a bare environment starts it (no LANG or LC_* at all): a
// vault in a folder and under a file name of Chinese characters is created, unlocked, locked and
// opened again from the page, a record with a Chinese title keeps it, and a plaintext export and an
// encrypted backup land in the Chinese folders asked for. Character handling must not hang on
// the process locale anywhere on that road.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  addRecordThroughHost,
  E2E_MASTER_PASSWORD,
  invokeOk,
  openPage,
  startWorld,
  unlockWith,
} from './support.mjs';

const TITLE = '招商银行 网上银行（个人）';

test('under the C locale a vault at a Chinese path keeps its Chinese texts and writes files under Chinese names', async () => {
  const world = await startWorld({ hosts: [{ env: { LANG: 'C', LC_ALL: 'C', LANGUAGE: '' } }] });
  const { host, browser } = world;
  try {
    const folder = join(host.root, '我的资料');
    mkdirSync(folder);
    const vaultPath = join(folder, '家庭保险箱.enc');
    const { context, page } = await openPage(browser, host);
    await page.locator('.vault-shell[data-phase="create"]').waitFor();
    await page.getByLabel('保险箱名称').fill('家庭保险箱');
    await page.getByLabel('保险箱文件保存位置').fill(vaultPath);
    await page.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
    await page.getByLabel('确认主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
    await page.locator('form.vault-form button[type="submit"]').click();
    await unlockWith(page);
    assert.deepEqual(readdirSync(folder).filter((n) => n.endsWith('.enc')), ['家庭保险箱.enc']);

    await addRecordThroughHost(host, { title: TITLE });
    await page.getByRole('button', { name: '锁定', exact: true }).click();
    await unlockWith(page);
    await page.getByText(TITLE).first().waitFor();

    const exportPath = join(folder, '导出 记录.csv');
    await invokeOk(host, 'export_plaintext_csv', {
      exportPath,
      currentPassword: E2E_MASTER_PASSWORD,
      remoteTotpCode: '',
      confirmExportAll: true,
    });
    assert.ok(readFileSync(exportPath, 'utf8').includes(TITLE), 'the export holds the title as UTF-8');
    // A backup's name keeps only ASCII letters, digits, "_" and "-" of the vault's stem; the folder
    // is the user's.
    const backup = await invokeOk(host, 'create_versioned_backup', { backupDir: join(folder, '备份') });
    assert.deepEqual(readdirSync(join(folder, '备份')), [backup.path.split('/').pop()]);
    assert.ok(backup.path.startsWith(join(folder, '备份', 'vault-')), backup.path);
    await context.close();
  } finally {
    await world.stop();
  }
});
