// What a new user meets, in Chromium against the test host: the master password asked twice with
// its rule and strength, the next step after creating, the reason of a lock kept on the lock
// screen, a custom password field kept secret, imported records' provenance as one line, the
// import's further columns ignored by default, the health centre's score card in words, the
// template editor in words, the detail pane following the search, and no Windows Hello on Linux.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  WIDE_VIEWPORT,
  createAndUnlock,
  invokeOk,
  openPage,
  storedBeforeLoad,
  unlockWith,
  waitForStatus,
  worldForSuite,
} from './support.mjs';

describe('a new user', () => {
  let host;
  let browser;
  let fileCount = 0;

  worldForSuite((world) => ({ host, browser } = world));

  const header = (page, title) => page.locator('.settings-section-header', { has: page.getByText(title, { exact: true }) });
  const answerDialog = (kind, answer) => host.request('/__shell/dialog-answers', { method: 'POST', body: { kind, answer } });

  /** The page learns of what the host changed with its next view: lock and unlock again. */
  async function reopen(page) {
    await page.getByRole('button', { name: '锁定', exact: true }).click();
    await unlockWith(page);
  }

  test('creating a vault asks for the master password twice, with its rule, strength and show button, then says to unlock', async () => {
    const { context, page } = await openPage(browser, host);
    try {
      await page.locator('.vault-shell[data-phase="create"]').waitFor();
      await page.getByLabel('保险箱名称').fill('第一个保险箱');
      await page.getByText(/^主密码要求：至少 12 个字符/).waitFor();
      const password = page.getByLabel('主密码', { exact: true });
      const repeat = page.getByLabel('确认主密码', { exact: true });
      await password.fill('short');
      await page.getByText('强度：较弱').waitFor();
      await page.getByText('主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。').waitFor();
      await password.fill(E2E_MASTER_PASSWORD);
      await page.getByText('强度：很强').waitFor();
      assert.equal(await password.getAttribute('type'), 'password');
      await page.getByRole('button', { name: '显示主密码' }).click();
      assert.equal(await password.getAttribute('type'), 'text');
      assert.equal(await repeat.getAttribute('type'), 'text');
      await page.getByRole('button', { name: '隐藏主密码' }).click();
      assert.equal(await password.getAttribute('type'), 'password');

      // A typo in the second entry stops the creation.
      await repeat.fill(`${E2E_MASTER_PASSWORD}x`);
      await page.getByText('两次输入的主密码不一致，请重新输入确认主密码。').first().waitFor();
      await page.getByRole('button', { name: '创建', exact: true }).click();
      await waitForStatus(page, '两次输入的主密码不一致，请重新输入确认主密码。');
      await page.locator('.vault-shell[data-phase="create"]').waitFor();

      await repeat.fill(E2E_MASTER_PASSWORD);
      await page.getByRole('button', { name: '创建', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await page.getByRole('note').filter({ hasText: '下一步：输入刚才设置的主密码，点击“解锁”进入保险箱。' }).waitFor();
      await unlockWith(page);
    } finally {
      await context.close();
    }
  });

  test('the lock screen keeps saying why it locked, long after the status line would have cleared', async () => {
    const { context, page } = await openPage(browser, host, {
      beforeLoad: async (p, c) => {
        await storedBeforeLoad({ tessaryn_idle_lock_minutes: '5', tessaryn_focus_lock_delay_seconds: '0' })(p, c);
        await p.clock.install();
      },
    });
    try {
      await createAndUnlock(page, host);
      await page.clock.runFor(1_000);
      await page.clock.fastForward('05:15');
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      const reason = page.getByLabel('锁定原因');
      await reason.getByText('已因 5 分钟无操作自动锁定').waitFor();
      await page.clock.runFor(60_000);
      assert.equal(await reason.innerText(), '已因 5 分钟无操作自动锁定');
      assert.match(await page.locator('.status-bar').innerText(), /已因 5 分钟无操作自动锁定/);
      // Unlocking is the user moving on: the reason goes.
      await unlockWith(page);
      assert.equal(await page.getByLabel('锁定原因').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('a custom template field of type 密码 is masked with show and copy, and search does not find its value', async () => {
    const { context, page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT });
    try {
      await createAndUnlock(page, host);
      const template = await invokeOk(host, 'add_template', {
        template: {
          name: '门禁卡',
          type: 'custom',
          color: '#4F6DF5',
          fields: [
            { key: 'title', label: '标题', field_type: 'text', sensitive: false, required: true, placeholder: '', options: [], sort_order: 0 },
            { key: 'door_code', label: '门禁密码', field_type: 'password', sensitive: false, required: false, placeholder: '', options: [], sort_order: 1 },
            { key: 'place', label: '地点', field_type: 'text', sensitive: false, required: false, placeholder: '', options: [], sort_order: 2 },
          ],
        },
      });
      const view = await invokeOk(host, 'get_vault_data');
      await invokeOk(host, 'add_record', {
        record: {
          category_id: view.categories[0].id,
          template_id: template.id,
          title: '公司大门',
          fields: { title: '公司大门', door_code: 'door-9137-e2e', place: '三楼' },
        },
      });
      await reopen(page);
      await page.locator('[data-record-id]', { hasText: '公司大门' }).first().click();
      const row = page.locator('.record-detail [data-field-key="door_code"]');
      await row.getByText('••••••••').waitFor();
      await row.getByRole('button', { name: '显示门禁密码' }).waitFor();
      await row.getByRole('button', { name: '复制门禁密码' }).waitFor();
      assert.ok(!(await page.content()).includes('door-9137-e2e'), 'the value is not in the page');

      const search = page.getByLabel('全局搜索');
      await search.fill('door-9137');
      await search.press('Enter');
      await page.getByText('请选择或新增一条记录').waitFor();
      assert.equal(await page.locator('[data-record-id]', { hasText: '公司大门' }).count(), 0);
      // The detail followed the search: the record it no longer lists is not shown.
      assert.equal(await page.locator('.record-detail-title', { hasText: '公司大门' }).count(), 0);
      await search.fill('三楼');
      await search.press('Enter');
      await page.locator('[data-record-id]', { hasText: '公司大门' }).first().waitFor();
    } finally {
      await context.close();
    }
  });

  test('an imported CSV: further columns start on 忽略, rows name their template, and a record shows where it came from in one line', async () => {
    const { context, page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT });
    try {
      await createAndUnlock(page, host);
      const dir = join(host.root, 'newcomer-files');
      mkdirSync(dir, { recursive: true });
      fileCount += 1;
      const file = join(dir, `${fileCount}-chrome.csv`);
      writeFileSync(file, 'name,url,username,password,note,group,remark\nMail,https://mail.example,ann,Mail-pass-e2e-11,,Work,noise\n');
      await page.getByRole('button', { name: '设置', exact: true }).first().click();
      await header(page, '导入、导出与迁移').click();
      await page.getByRole('checkbox', { name: '我了解明文文件风险，并确认当前环境安全' }).check();
      await answerDialog('open', file);
      await page.getByRole('button', { name: '选择本地文件' }).click();
      await page.getByText('字段映射', { exact: true }).waitFor();
      assert.equal(await page.getByLabel('remark 目标字段').inputValue(), 'ignore');
      assert.equal(await page.getByLabel('group 目标字段').inputValue(), 'folder');
      await page.getByText(/CSV 中无法识别的列默认忽略/).waitFor();
      await page.getByText('目标模板：网站登录').first().waitFor();
      assert.equal(await page.getByText('目标：website').count(), 0);

      await page.getByRole('button', { name: '执行 dry-run' }).click();
      await page.getByText('dry-run 完成，候选数据校验通过，可以确认导入。').waitFor();
      // A change of the plan after the dry run says the dry run must run again.
      await page.getByLabel('同类重复项默认处理').selectOption({ label: '保留两份' });
      await page.getByText('导入设置已更改，上次的 dry-run 结果已失效。请重新执行 dry-run 后再确认导入。').waitFor();
      await page.getByRole('button', { name: '执行 dry-run' }).click();
      await page.getByText('dry-run 完成，候选数据校验通过，可以确认导入。').waitFor();
      await page.getByRole('button', { name: '确认并事务导入' }).click();
      await page.getByText('导入完成', { exact: true }).waitFor();

      const imported = (await invokeOk(host, 'get_vault_data')).records.find((r) => r.title === 'Mail');
      assert.equal(imported.fields.import_source, 'Chrome CSV');
      assert.ok(imported.fields.import_file_hash, 'the provenance is still stored');
      assert.equal(imported.fields.import_remark, undefined, 'the ignored column did not come in');

      await page.getByRole('button', { name: /^全部记录/ }).first().click();
      await page.locator('[data-record-id]', { hasText: 'Mail' }).first().click();
      await page.locator('.record-detail').getByText('来源：从“Chrome CSV”导入 · 文件夹：Work').waitFor();
      const detail = await page.locator('.record-detail').innerText();
      for (const raw of ['import_file_hash', 'import_source', 'import_source_id', 'import_folder']) assert.ok(!detail.includes(raw), raw);
      await page.getByRole('button', { name: '编辑', exact: true }).click();
      const editor = await page.locator('form.record-editor').innerText();
      for (const raw of ['import_file_hash', 'import_source', 'import_folder']) assert.ok(!editor.includes(raw), `the editor offers no ${raw} field`);
    } finally {
      await context.close();
    }
  });

  test('settings and templates speak the user’s words: no Windows Hello, template types by name, the saved template stays', async () => {
    const { context, page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT });
    try {
      await createAndUnlock(page, host);
      await page.getByRole('button', { name: '设置', exact: true }).first().click();
      await header(page, '本地安全').click();
      await page.getByText('全局紧急锁定快捷键：Ctrl + Shift + L').waitFor();
      assert.equal(await page.getByText(/Windows Hello/).count(), 0);

      await page.getByRole('button', { name: '模板管理' }).first().click();
      await page.getByRole('button', { name: '新增', exact: true }).click();
      // The label wraps the select, so its name also holds the option shown.
      const type = page.getByRole('combobox', { name: /^类型/ });
      assert.equal(await type.inputValue(), 'custom');
      await type.selectOption({ label: '服务器' });
      assert.equal(await page.getByLabel('字段标识').first().getAttribute('placeholder'), '字段标识（英文，如 username）');
      await page.getByLabel('模板名称').fill('我的主机');
      await page.getByRole('button', { name: '保存模板' }).click();
      await waitForStatus(page, '模板已保存');
      assert.equal(await page.getByLabel('模板名称').inputValue(), '我的主机');
      await page.getByRole('heading', { name: '编辑模板' }).waitFor();
    } finally {
      await context.close();
    }
  });
});
