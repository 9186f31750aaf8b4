// The import and export centre and the encrypted-backup controls of the settings screen, in
// Chromium against the real back end, with the file dialogs answered through the host: the masked
// preview, the duplicate decisions with the dry run and the transactional import, the plaintext
// export, and versioned backups with an export and a restore that ends on the unlock screen.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, isAbsolute, join } from 'node:path';
import { describe, test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  WIDE_VIEWPORT,
  createAndUnlock,
  eventually,
  worldForSuite,
  isPageCommand,
  openPage,
  unlockWith,
  waitForStatus,
} from './support.mjs';

const RISK = '我了解明文文件风险，并确认当前环境安全';
const EXPORT_CONFIRM = '我确认要导出当前保险箱的全部明文记录';
const CSV_PASSWORDS = ['Shop-pass-e2e-91', 'Mail-pass-e2e-27', 'News-pass-e2e-55'];
const SEEDED_PASSWORD = 'Seeded-pass-e2e-3';

/** A Chrome export of three logins, padded past one kilobyte; "Shop" shares the seeded user name. */
function chromeCsv() {
  const pad = 'x'.repeat(400);
  return [
    'name,url,username,password,note',
    `Shop,https://shop.example/login,alice@example.com,${CSV_PASSWORDS[0]},${pad}`,
    `Mail,https://mail.example/,bob@example.com,${CSV_PASSWORDS[1]},${pad}`,
    `News,https://news.example/,carol@example.com,${CSV_PASSWORDS[2]},${pad}`,
    '',
  ].join('\n');
}

describe('import and export centre', () => {
  let host;
  let browser;
  let fileCount = 0;

  worldForSuite((world) => ({ host, browser } = world));

  const clipboard = async () => (await (await host.request('/__shell/clipboard')).json()).text;
  const answerDialog = (kind, answer) => host.request('/__shell/dialog-answers', { method: 'POST', body: { kind, answer } });
  const header = (page, title) => page.locator('.settings-section-header', { has: page.getByText(title, { exact: true }) });
  const confirmWith = (page, text) => page.locator('.confirm-dialog').getByRole('button', { name: text, exact: true }).click();
  const editorField = (page, key) => page.locator(`form.record-editor [data-field-key="${key}"]`);

  function writeFile(name, content) {
    const dir = join(host.root, 'files');
    mkdirSync(dir, { recursive: true });
    fileCount += 1;
    const path = join(dir, `${fileCount}-${name}`);
    writeFileSync(path, content);
    return path;
  }

  /** A page on a fresh vault, with the names of the commands it sends and the answers it got. */
  async function openVault() {
    const { context, page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT });
    const commands = [];
    const answers = [];
    page.on('request', (request) => {
      if (isPageCommand(request)) commands.push(JSON.parse(request.postData()).cmd);
    });
    page.on('response', async (response) => {
      if (!isPageCommand(response.request())) return;
      const cmd = JSON.parse(response.request().postData()).cmd;
      answers.push({ cmd, answer: await response.json().catch(() => null) });
    });
    await createAndUnlock(page, host);
    return { context, page, commands, answers };
  }

  async function addRecord(page, { title, username, url = '', password }) {
    await page.getByRole('button', { name: '全部记录' }).first().click();
    await page.getByRole('button', { name: '新增记录' }).first().click();
    await editorField(page, 'title').fill(title);
    await editorField(page, 'username').fill(username);
    if (url) await editorField(page, 'url').fill(url);
    await editorField(page, 'password').fill(password);
    await page.getByRole('button', { name: '保存记录' }).click();
    await waitForStatus(page, '记录已加密保存');
    await page.locator('.record-detail-title', { hasText: title }).waitFor();
  }

  async function openSection(page, title) {
    await page.getByRole('button', { name: '设置', exact: true }).first().click();
    await header(page, title).click();
    assert.equal(await header(page, title).getAttribute('aria-expanded'), 'true');
  }

  async function previewFile(page, path, source) {
    if (source) await page.getByLabel('导入来源').selectOption({ label: source });
    await answerDialog('open', path);
    await page.getByRole('button', { name: '选择本地文件' }).click();
  }

  const exportField = (page) => page.getByLabel('导出到');

  test('one section at a time; opening the backup section twice lists the versions once', async () => {
    const { context, page, commands } = await openVault();
    try {
      await openSection(page, '本地安全备份');
      await page.getByText('暂无版本备份。创建后会自动保留最近 30 个安全副本。').waitFor();
      await header(page, '本地安全备份').click();
      assert.equal(await page.locator('.settings-section-body').count(), 0);
      assert.equal(commands.filter((c) => c === 'list_encrypted_backups').length, 1);

      await header(page, '导入、导出与迁移').click();
      await page.getByText('导出文件通常包含明文密码').waitFor();
      await header(page, '本地安全备份').click();
      await page.getByRole('button', { name: '创建版本备份' }).waitFor();
      assert.equal(await page.locator('.settings-section-body').count(), 1);
      assert.equal(await page.getByText('导出文件通常包含明文密码').count(), 0);
      // Leaving the import centre forgets the back end's import session.
      assert.ok(commands.includes('clear_import_preview'));
    } finally {
      await context.close();
    }
  });

  test('a Chrome file previews masked; a source change clears it; a GBK file is refused', async () => {
    const { context, page, commands } = await openVault();
    try {
      await addRecord(page, { title: 'Old shop', username: 'alice@example.com', url: 'https://old.example/', password: SEEDED_PASSWORD });
      await openSection(page, '导入、导出与迁移');
      const choose = page.getByRole('button', { name: '选择本地文件' });
      assert.equal(await choose.isDisabled(), true);
      await page.getByRole('checkbox', { name: RISK }).check();
      assert.equal(await choose.isEnabled(), true);

      const csv = writeFile('chrome.csv', chromeCsv());
      await previewFile(page, csv);
      await page.getByText('字段映射', { exact: true }).waitFor();
      const summary = page.getByLabel('预览统计');
      const cell = (label) => summary.locator('.summary-cell', { has: page.getByText(label, { exact: true }) }).locator('dd');
      assert.equal(await cell('原始记录').innerText(), '3');
      assert.equal(await cell('可导入').innerText(), '3');
      assert.equal(await cell('无效').innerText(), '0');
      assert.equal(await cell('编码').innerText(), 'UTF-8');
      assert.equal(await cell('文件大小').innerText(), `${(statSync(csv).size / 1024).toFixed(1)} KB`);
      await page.getByText(/^shop\.example · a•+m$/).waitFor();
      assert.equal(await page.getByLabel('password 目标字段').inputValue(), 'password');
      const markup = await page.content();
      for (const secret of [...CSV_PASSWORDS, SEEDED_PASSWORD]) assert.ok(!markup.includes(secret), 'a password is in the page');

      await page.getByLabel('导入来源').selectOption({ label: '通用 CSV' });
      assert.equal(await page.getByText('字段映射', { exact: true }).count(), 0);
      await eventually(() => assert.ok(commands.includes('clear_import_preview')), 'the session to be cleared');

      const gbk = writeFile(
        'gbk.csv',
        Buffer.concat([Buffer.from('name,url,username,password\n'), Buffer.from([0xc3, 0xfb, 0xb3, 0xc6]), Buffer.from(',https://a.example,u,p\n')]),
      );
      await previewFile(page, gbk, 'Chrome CSV');
      await page.getByRole('alert').filter({ hasText: '文件编码无法安全识别，请导出为 UTF-8、UTF-8 BOM 或 UTF-16。' }).waitFor();
      assert.equal(await page.getByText('字段映射', { exact: true }).count(), 0);
    } finally {
      await context.close();
    }
  });

  test('duplicates: merge on a conflict is refused, keep_both imports with a recovery point beside the vault', async () => {
    const { context, page, answers } = await openVault();
    try {
      await addRecord(page, { title: 'Old shop', username: 'alice@example.com', url: 'https://old.example/', password: SEEDED_PASSWORD });
      await openSection(page, '本地安全备份');
      const vaultDir = dirname(await exportField(page).inputValue());
      await openSection(page, '导入、导出与迁移');
      await page.getByRole('checkbox', { name: RISK }).check();
      await previewFile(page, writeFile('chrome.csv', chromeCsv()));
      await page.getByText('字段映射', { exact: true }).waitFor();

      const dryRun = page.getByRole('button', { name: '执行 dry-run' });
      const importButton = page.getByRole('button', { name: '确认并事务导入' });
      await dryRun.click();
      const row = page.getByLabel('Shop 重复项处理');
      await row.waitFor();
      await page.getByText('匹配现有：Old shop · 用户名相同但网站不同').waitFor();
      await row.selectOption('merge');
      await dryRun.click();
      await page.getByText('仍有敏感字段冲突，请改为跳过、覆盖或保留两份后重新 dry-run。').waitFor();
      assert.equal(await importButton.isDisabled(), true);

      await page.getByLabel('Shop 重复项处理').selectOption('keep_both');
      assert.equal(await importButton.isDisabled(), true, 'a changed decision needs a new dry run');
      await dryRun.click();
      await page.getByText('dry-run 完成，候选数据校验通过，可以确认导入。').waitFor();
      await importButton.click();
      await page.getByText('导入完成', { exact: true }).waitFor();
      await page.getByText('Chrome CSV：成功 3，跳过 0，无效 0。').waitFor();

      const executed = answers.find((a) => a.cmd === 'execute_import');
      const recovery = executed.answer.value.recovery_point;
      assert.equal(dirname(recovery), join(vaultDir, 'vault-backups'));
      assert.ok(existsSync(recovery), 'the recovery point is on disk');

      await page.getByRole('button', { name: '全部记录' }).first().click();
      for (const title of ['Shop', 'Mail', 'News', 'Old shop']) await page.locator('.record-title', { hasText: title }).first().waitFor();
      assert.equal(await page.locator('.record-title', { hasText: /^Shop$/ }).count(), 1);

      // A new preview whose source is then changed: its session is gone in the back end too.
      await openSection(page, '导入、导出与迁移');
      await page.getByRole('checkbox', { name: RISK }).check();
      await previewFile(page, writeFile('chrome.csv', chromeCsv()));
      await page.getByText('字段映射', { exact: true }).waitFor();
      const previews = answers.filter((a) => a.cmd === 'prepare_import_preview');
      const sessionId = previews[previews.length - 1].answer.value.session_id;
      await page.getByLabel('导入来源').selectOption({ label: 'Firefox CSV' });
      await eventually(async () => {
        const stale = await host.invoke('dry_run_import', { request: { session_id: sessionId } });
        assert.deepEqual(stale, { ok: false, error: 'import_session_expired' });
      }, 'the old session to be refused');
    } finally {
      await context.close();
    }
  });

  test('the plaintext export needs the confirmation and the password, and writes a 0600 file', async () => {
    const { context, page } = await openVault();
    try {
      await addRecord(page, { title: 'Exported', username: 'dave@example.com', password: 'Export-pass-e2e-4' });
      await openSection(page, '导入、导出与迁移');
      const exportButton = page.getByRole('button', { name: '选择路径并导出明文 CSV' });
      const password = page.getByLabel('再次输入主密码');
      assert.equal(await exportButton.isDisabled(), true);
      await password.fill('wrong-password');
      assert.equal(await exportButton.isDisabled(), true, 'not without the confirmation');
      await page.getByRole('checkbox', { name: EXPORT_CONFIRM }).check();
      assert.equal(await exportButton.isEnabled(), true);

      const target = join(host.root, 'files', `export-${Date.now().toString(36)}.csv`);
      mkdirSync(dirname(target), { recursive: true });
      await answerDialog('save', target);
      await exportButton.click();
      await page.getByRole('alert').filter({ hasText: '当前主密码不正确' }).waitFor();
      assert.equal(existsSync(target), false);

      await password.fill(E2E_MASTER_PASSWORD);
      await answerDialog('save', target);
      await exportButton.click();
      await page.getByText('已导出 1 条记录。该文件包含明文敏感数据，请在使用后安全删除。').waitFor();
      assert.equal(statSync(target).mode & 0o777, 0o600);
      assert.ok(readFileSync(target, 'utf8').includes('Export-pass-e2e-4'));
      assert.equal(await password.inputValue(), '');
      assert.equal(await page.getByRole('checkbox', { name: EXPORT_CONFIRM }).isChecked(), false);
      const dialogs = await (await host.request('/__shell/dialogs')).json();
      assert.deepEqual(dialogs.at(-1).filters, [{ name: 'CSV', extensions: ['csv'] }]);
      assert.equal(dialogs.at(-1).defaultPath, 'Tessaryn-export.csv');
    } finally {
      await context.close();
    }
  });

  test('versions and an export beside the vault; restoring one locks, empties the clipboard and brings it back', async () => {
    const { context, page } = await openVault();
    try {
      await addRecord(page, { title: 'Before backup', username: 'erin@example.com', password: 'Before-pass-e2e-6' });
      await openSection(page, '本地安全备份');

      // The default export path lies in the vault's own folder and the export is its copy.
      const exportPath = await exportField(page).inputValue();
      assert.ok(isAbsolute(exportPath), exportPath);
      assert.match(exportPath, /\/vault-backup-\d{4}(-\d{2}){5}\.enc$/);
      await page.getByRole('button', { name: '导出备份' }).click();
      await waitForStatus(page, /^备份已导出：\d+ bytes，hash [0-9a-f]{12}$/);
      const exported = readFileSync(exportPath);
      const vaultDir = dirname(exportPath);
      const vaults = readdirSync(vaultDir).filter((n) => n.endsWith('.enc') && !n.startsWith('vault-backup-'));
      assert.ok(vaults.some((n) => readFileSync(join(vaultDir, n)).equals(exported)), 'the export is a copy of the vault file beside it');

      await page.getByRole('button', { name: '创建版本备份' }).click();
      await waitForStatus(page, /^已创建加密版本备份：\d+ bytes，hash [0-9a-f]{12}$/);
      const versionRow = page.locator('.backup-versions .list-entry');
      await versionRow.first().waitFor();
      assert.match(await versionRow.first().innerText(), /\d+(\.\d)? (B|KB|MB) · [0-9a-f]{12}/);

      await addRecord(page, { title: 'After backup', username: 'frank@example.com', password: 'After-pass-e2e-8' });
      await page.locator('.record-detail [data-field-key="password"]').getByRole('button', { name: '复制密码' }).click();
      await waitForStatus(page, /已复制，\d+ 秒后清空剪贴板/);
      assert.equal(await clipboard(), 'After-pass-e2e-8');

      await openSection(page, '本地安全备份');
      await page.locator('.backup-versions .list-entry').first().getByRole('button', { name: '恢复' }).click();
      await page.locator('.confirm-dialog').getByText('恢复备份版本').waitFor();
      await confirmWith(page, '恢复并锁定');
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await waitForStatus(page, /^已恢复备份版本：hash [0-9a-f]{12}，请重新解锁$/);
      const markup = await page.content();
      for (const title of ['Before backup', 'After backup']) assert.ok(!markup.includes(title), `${title} is still in the page`);
      assert.equal(await clipboard(), '');

      await unlockWith(page);
      await page.getByRole('button', { name: '全部记录' }).first().click();
      await page.locator('.record-title', { hasText: 'Before backup' }).first().waitFor();
      assert.equal(await page.locator('.record-title', { hasText: 'After backup' }).count(), 0);
    } finally {
      await context.close();
    }
  });
});
