// The unfinished-record autosave across a lock: an edit becomes a draft, survives locking,
// is resumed and, once saved, is gone.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  WIDE_VIEWPORT,
  createAndUnlock,
  worldForSuite,
  openPage,
  waitForStatus,
} from './support.mjs';

describe('drafts', () => {
  let host;
  let browser;
  let page;

  const field = (key) => page.locator(`form.record-editor [data-field-key="${key}"]`);
  const drafts = async () => (await host.invoke('get_vault_data')).value.drafts;

  worldForSuite((world) => ({ host, browser } = world));

  before(async () => {
    ({ page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT }));
    await createAndUnlock(page, host);
  });


  test('edit, wait, a draft appears; lock, unlock, resume, save: the draft is gone', async () => {
    await page.getByRole('button', { name: '新增记录' }).first().click();
    await field('title').fill('Bank');
    await field('username').fill('first');
    await page.getByRole('button', { name: '保存记录' }).click();
    await waitForStatus(page, '记录已加密保存');
    assert.deepEqual(await drafts(), []);

    await page.getByRole('button', { name: '编辑', exact: true }).click();
    await field('username').fill('second');
    await waitForStatus(page, '未完成内容已加密保存');
    const [draft] = await drafts();
    assert.equal(draft.title, 'Bank');
    assert.equal(draft.fields.username, 'second');

    // Leaving with the edit open says it was kept as a draft, which is now true.
    await page.getByRole('button', { name: '锁定', exact: true }).click();
    await page.locator('.confirm-dialog').getByText('当前记录尚未正式保存，已自动加密保存到未完成记录。', { exact: false }).waitFor();
    await page.locator('.confirm-dialog').getByRole('button', { name: '继续' }).click();
    await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
    await page.locator('form.vault-form input[type="password"]').first().fill(E2E_MASTER_PASSWORD);
    await page.locator('form.vault-form button[type="submit"]').click();
    await page.getByRole('button', { name: '锁定', exact: true }).waitFor();

    await page.getByRole('button', { name: /未完成/ }).first().click();
    const entry = page.locator('.drafts-view .list-entry', { hasText: 'Bank' });
    await entry.getByText(/· 来自已有记录/).waitFor();
    await entry.getByRole('button', { name: '继续编辑' }).click();
    await waitForStatus(page, '未完成内容已恢复到编辑器');
    assert.equal(await field('username').inputValue(), 'second');
    await page.getByRole('button', { name: '保存修改' }).click();
    await waitForStatus(page, '记录已加密保存');

    assert.deepEqual(await drafts(), []);
    const view = (await host.invoke('get_vault_data')).value;
    assert.equal(view.records.length, 1);
    assert.equal(view.records[0].fields.username, 'second');
    await page.getByRole('button', { name: /未完成/ }).first().click();
    await page.getByText('暂无未完成记录').waitFor();
  });
});
