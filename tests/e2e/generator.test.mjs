// The password and passphrase generator against the real back end: it fills an editor field
// without saving, and its number fields only ever send whole numbers.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { WIDE_VIEWPORT, createAndUnlock, worldForSuite, openPage } from './support.mjs';

describe('generator', () => {
  let host;
  let browser;
  let page;

  const dialog = () => page.getByRole('dialog', { name: '密码和口令生成器' });
  const records = async () => (await host.invoke('get_vault_data')).value.records;

  worldForSuite((world) => ({ host, browser } = world));

  before(async () => {
    ({ page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT }));
    await createAndUnlock(page, host);
  });


  test('fills the password field of the editor without saving the record; a fraction becomes a whole number', async () => {
    await page.getByRole('button', { name: '新增记录' }).first().click();
    await page.locator('form.record-editor [data-field-key="title"]').fill('Shop');
    await page.locator('form.record-editor').getByRole('button', { name: '生成' }).click();
    await dialog().getByText('生成结果仅填入「密码」，不会自动保存记录。').waitFor();
    // It opens with a password already made.
    await dialog().getByText(/估算熵值 [\d.]+ bits/).waitFor();
    await dialog().getByRole('button', { name: '重新生成', exact: true }).waitFor();

    const length = dialog().getByLabel('长度（8-256）');
    await length.fill('12.5');
    assert.equal(await length.inputValue(), '12');
    await dialog().getByRole('button', { name: '生成', exact: true }).click();
    await dialog().getByText(/估算熵值 [\d.]+ bits/).waitFor();
    const result = dialog().getByRole('textbox', { name: '生成结果' });
    assert.doesNotMatch(await result.inputValue(), /[A-Za-z0-9]/, 'masked until shown');
    await dialog().getByRole('button', { name: '显示生成结果' }).click();
    const value = await result.inputValue();
    assert.equal(value.length, 12);

    await dialog().getByRole('button', { name: '填入当前字段' }).click();
    await dialog().waitFor({ state: 'detached' });
    assert.equal(await page.locator('form.record-editor [data-field-key="password"]').inputValue(), value);
    assert.deepEqual(await records(), []);
  });

  test('an emptied count shows the back end’s range message, not an argument error', async () => {
    await page.getByRole('button', { name: '密码生成器' }).click();
    await dialog().getByRole('tab', { name: '随机口令' }).click();
    const words = dialog().getByLabel('单词数量（3-12）');
    await words.fill('');
    await dialog().getByRole('button', { name: '生成', exact: true }).click();
    const alert = dialog().getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.innerText(), /口令单词数量必须在 3 至 12 之间/);
    await words.fill('4.9');
    assert.equal(await words.inputValue(), '4');
    await dialog().getByRole('button', { name: '生成', exact: true }).click();
    await dialog().getByText(/估算熵值/).waitFor();
    await dialog().getByRole('button', { name: '关闭生成器' }).click();
    await dialog().waitFor({ state: 'detached' });
  });
});
