// Record list, detail and editor in Chromium against the real back end: reveal, copy with
// clipboard clearing, add, edit with a field the template does not name, delete, restore, purge,
// locked template fields and titles holding markup.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import {
  WIDE_VIEWPORT,
  createAndUnlock,
  worldForSuite,
  openPage,
  waitForStatus,
} from './support.mjs';

const XSS_TITLE = '<img src=x onerror=alert(1)>';

describe('records', () => {
  let host;
  let browser;
  let page;
  const dialogs = [];

  const clipboard = async () => (await (await host.request('/__shell/clipboard')).json()).text;
  const field = (key) => page.locator(`form.record-editor [data-field-key="${key}"]`);
  const detailRow = (key) => page.locator(`.record-detail [data-field-key="${key}"]`);
  const confirmWith = (text) => page.locator('.confirm-dialog').getByRole('button', { name: text, exact: true }).click();
  const rowIdOf = async (title) =>
    page.locator('[data-record-id]').filter({ has: page.locator('.record-title', { hasText: title }) }).first().getAttribute('data-record-id');

  async function addRecord({ title, username = 'me', password = 'S3cret-pass-e2e' }) {
    await page.getByRole('button', { name: '新增记录' }).first().click();
    await field('title').fill(title);
    await field('username').fill(username);
    await field('password').fill(password);
    await page.getByRole('button', { name: '保存记录' }).click();
    await waitForStatus(page, '记录已加密保存');
    await page.locator('.record-detail-title', { hasText: title }).waitFor();
  }

  worldForSuite((world) => ({ host, browser } = world));

  before(async () => {
    ({ page } = await openPage(browser, host, {
      contextOptions: WIDE_VIEWPORT,
      beforeLoad: (_page, context) =>
        context.addInitScript(() => {
          localStorage.setItem('tessaryn_sensitive_reveal_seconds', '15');
          localStorage.setItem('tessaryn_clipboard_clear_seconds', '10');
        }),
    }));
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await createAndUnlock(page, host);
  });


  test('reveal hides again after the chosen time; copy fills the clipboard and clears it, or leaves it when it changed', async () => {
    await addRecord({ title: 'Mail', password: 'hunter2-e2e' });
    const password = detailRow('password');
    await password.getByRole('button', { name: '复制密码' }).click();
    // The copy is done once the status says so; the clipboard is read only then.
    await waitForStatus(page, /已复制，\d+ 秒后清空剪贴板/);
    assert.equal(await clipboard(), 'hunter2-e2e');

    await password.getByRole('button', { name: '显示密码' }).click();
    await confirmWith('显示');
    await password.getByText('hunter2-e2e').waitFor();

    await waitForStatus(page, '剪贴板已清理');
    assert.equal(await clipboard(), '');
    await password.getByText('••••••••').waitFor({ timeout: 20_000 });
    assert.equal(await password.getByText('hunter2-e2e').count(), 0);

    await password.getByRole('button', { name: '复制密码' }).click();
    await waitForStatus(page, /已复制，\d+ 秒后清空剪贴板/);
    assert.equal(await clipboard(), 'hunter2-e2e');
    await host.request('/__shell/clipboard', { method: 'PUT', body: { text: 'copied elsewhere' } });
    await waitForStatus(page, '剪贴板内容已更改，无需清理');
    assert.equal(await clipboard(), 'copied elsewhere');
  });

  test('editing keeps a field the template does not name', async () => {
    const id = await rowIdOf('Mail');
    const stored = await host.invoke('get_record_for_edit', { recordId: id });
    assert.equal(stored.ok, true);
    const seeded = { ...stored.value, fields: { ...stored.value.fields, imported_note: 'from the old manager' } };
    assert.equal((await host.invoke('update_record', { record: seeded })).ok, true);

    await page.getByRole('button', { name: '编辑', exact: true }).click();
    await page.getByText('其他字段').waitFor();
    assert.equal(await field('imported_note').inputValue(), 'from the old manager');
    // A sensitive text area is masked until revealed and offered to no spelling service.
    const recovery = field('recovery_codes');
    assert.equal(await recovery.getAttribute('spellcheck'), 'false');
    assert.equal(await recovery.getAttribute('autocomplete'), 'off');
    assert.match(await recovery.getAttribute('class'), /is-masked/);
    await field('username').fill('someone');
    await page.getByRole('button', { name: '保存修改' }).click();
    await waitForStatus(page, '记录已加密保存');

    const after = await host.invoke('get_record_for_edit', { recordId: id });
    assert.equal(after.value.fields.username, 'someone');
    assert.equal(after.value.fields.imported_note, 'from the old manager');
    assert.equal(after.value.fields.password, 'hunter2-e2e');
  });

  test('a template in use has locked fields', async () => {
    await page.getByRole('button', { name: '模板管理' }).click();
    await page.locator('.template-card', { hasText: '网站登录' }).click();
    await page.getByText('已有 1 条记录使用该模板，可以修改名称和颜色，不能修改字段或删除模板。').waitFor();
    const firstRow = page.locator('.template-field-row').first();
    assert.equal(await firstRow.getByLabel('字段标识').isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: '添加字段' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: '删除模板' }).isDisabled(), true);
    await page.getByRole('button', { name: /^全部记录/ }).first().click();
  });

  test('a title holding markup is text everywhere; delete, restore and purge go through the recycle bin', async () => {
    await addRecord({ title: XSS_TITLE });
    assert.equal(await page.locator('.record-title', { hasText: XSS_TITLE }).count(), 1);
    await page.getByRole('button', { name: '删除', exact: true }).click();
    await page.locator('.confirm-dialog').getByText(`确认将「${XSS_TITLE}」移入回收站？30 天内可以恢复。`).waitFor();
    await confirmWith('删除');
    await waitForStatus(page, '记录已删除');
    assert.equal(await page.locator('.record-title', { hasText: XSS_TITLE }).count(), 0);

    await page.getByRole('button', { name: /回收站/ }).first().click();
    const entry = page.locator('.recycle-bin-view .list-entry', { hasText: XSS_TITLE });
    await entry.getByText(/天后自动清理/).waitFor();
    await entry.getByRole('button', { name: '恢复' }).click();
    await confirmWith('恢复');
    await waitForStatus(page, '记录已恢复');
    await page.locator('.record-detail-title', { hasText: XSS_TITLE }).waitFor();

    await page.getByRole('button', { name: '删除', exact: true }).click();
    await confirmWith('删除');
    await waitForStatus(page, '记录已删除');
    await page.getByRole('button', { name: /回收站/ }).first().click();
    await page.locator('.recycle-bin-view .list-entry', { hasText: XSS_TITLE }).getByRole('button', { name: '永久删除' }).click();
    await confirmWith('永久删除');
    await waitForStatus(page, '记录已永久删除');
    await page.getByText('回收站为空').waitFor();
    const view = await host.invoke('get_vault_data');
    assert.equal(view.value.recycle_bin.length, 0);
    assert.deepEqual(view.value.records.map((r) => r.title), ['Mail']);

    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(dialogs, []);
  });
});
