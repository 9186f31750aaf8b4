// The sidebar's project and category lists in Chromium against the real back end: the dialogs,
// the refusal of deleting a category in use, and drag ordering that survives a reload.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import {
  WIDE_VIEWPORT,
  addRecordThroughHost,
  createAndUnlock,
  eventually,
  worldForSuite,
  openPage,
  unlockWith,
  waitForStatus,
} from './support.mjs';

describe('sidebar categories and projects', () => {
  let host;
  let browser;
  let context;
  let page;
  let password;

  const categoriesRegion = () => page.getByRole('region', { name: '类目' });
  const projectsRegion = () => page.getByRole('region', { name: '项目' });
  const rowNames = (region) => region.locator('.sidebar-row .nav-label').allTextContents();
  const row = (region, name) => region.locator('.sidebar-row').filter({ has: page.getByText(name, { exact: true }) });
  const dialog = () => page.getByRole('dialog');

  worldForSuite((world) => ({ host, browser } = world));

  before(async () => {
    ({ context, page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT }));
    ({ password } = await createAndUnlock(page, host));
    // A record in the first category; the page sees it with its next reload of the vault view.
    await addRecordThroughHost(host, { title: '占用类目的记录' });
  });

  test('a new category comes from its dialog; the reload shows the counts', async () => {
    await categoriesRegion().getByRole('button', { name: '新增类目' }).click();
    await dialog().getByRole('heading', { name: '新增类目' }).waitFor();
    await dialog().getByLabel('类目名称').fill('  公司资料二  ');
    await dialog().getByRole('button', { name: '恢复默认图标' }).click();
    assert.equal(await dialog().getByLabel('类目图标').inputValue(), 'building');
    await dialog().getByRole('button', { name: '创建类目' }).click();
    await waitForStatus(page, '类目已创建');
    await row(categoriesRegion(), '公司资料二').waitFor();
    const names = await rowNames(categoriesRegion());
    assert.equal(names.at(-1), '公司资料二');
    // The reload after the command brought in the seeded record.
    await eventually(
      async () => assert.equal(await row(categoriesRegion(), '全部记录').locator('.nav-count').textContent(), '1'),
      'the count of all records',
    );
    assert.equal(await row(categoriesRegion(), names[1]).locator('.nav-count').textContent(), '1');
    assert.equal(await row(categoriesRegion(), '公司资料二').locator('.nav-count').count(), 0);
  });

  test('deleting a category in use shows 只能删除空类目 and keeps it; an empty one goes', async () => {
    const first = (await rowNames(categoriesRegion()))[1];
    await row(categoriesRegion(), first).locator('.nav-item').click();
    await page.getByRole('heading', { name: first, exact: true }).waitFor();
    await categoriesRegion().getByRole('button', { name: '管理' }).click();
    await row(categoriesRegion(), first).getByTitle('删除空类目').click();
    await page.getByRole('dialog').getByText(`确认删除空类目「${first}」？此操作不可撤销。`).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: '删除' }).click();
    await waitForStatus(page, '只能删除空类目');
    await row(categoriesRegion(), first).waitFor();
    // The filter stays on the category.
    await page.getByRole('heading', { name: first, exact: true }).waitFor();

    await row(categoriesRegion(), '公司资料二').getByTitle('删除空类目').click();
    await page.getByRole('dialog').getByRole('button', { name: '删除' }).click();
    await waitForStatus(page, '类目已删除');
    await eventually(async () => assert.equal(await row(categoriesRegion(), '公司资料二').count(), 0), 'row gone');
    await page.getByRole('heading', { name: '全部记录', exact: true }).waitFor();
  });

  test('dragging the first category onto the third saves the order, and it survives a reload', async () => {
    const before = (await rowNames(categoriesRegion())).slice(1);
    const [a, b, c, ...rest] = before;
    const handle = categoriesRegion().getByRole('button', { name: `拖动类目 ${a} 排序` });
    const from = await handle.boundingBox();
    const to = await row(categoriesRegion(), c).boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
    await page.mouse.up();
    await waitForStatus(page, '类目顺序已保存');
    const expected = [b, c, a, ...rest];
    await eventually(async () => assert.deepEqual((await rowNames(categoriesRegion())).slice(1), expected), 'new order');

    // A drop outside every row sends nothing.
    const moved = categoriesRegion().getByRole('button', { name: `拖动类目 ${b} 排序` });
    const box = await moved.boundingBox();
    await page.mouse.move(box.x + 2, box.y + 2);
    await page.mouse.down();
    await page.mouse.move(900, 500, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual((await rowNames(categoriesRegion())).slice(1), expected);

    await page.goto(`${host.url}?token=${host.token}`);
    await unlockWith(page, password);
    await eventually(async () => assert.deepEqual((await rowNames(categoriesRegion())).slice(1), expected), 'order after reload');
  });

  test('a new project becomes the filter; editing renames it; an empty one can be deleted', async () => {
    await page.getByRole('button', { name: '设置', exact: true }).first().click();
    await projectsRegion().getByRole('button', { name: '新增项目' }).click();
    await dialog().getByLabel('项目名称').fill('官网改版');
    await dialog().getByLabel('项目说明').fill('客户 A');
    await dialog().getByRole('button', { name: '创建项目' }).click();
    await waitForStatus(page, '项目已创建');
    await page.getByRole('heading', { name: '官网改版', exact: true }).first().waitFor();
    assert.ok(await row(projectsRegion(), '官网改版').locator('.nav-item').evaluate((el) => el.classList.contains('is-active')));

    await projectsRegion().getByRole('button', { name: '管理' }).click();
    await row(projectsRegion(), '官网改版').getByTitle('编辑项目').click();
    assert.equal(await dialog().getByLabel('项目说明').inputValue(), '客户 A');
    await dialog().getByLabel('项目名称').fill('官网 2.0');
    await dialog().getByRole('button', { name: '保存项目' }).click();
    await waitForStatus(page, '项目已更新');
    await row(projectsRegion(), '官网 2.0').waitFor();

    await row(projectsRegion(), '官网 2.0').getByTitle('删除空项目').click();
    await page.getByRole('dialog').getByText('确认删除空项目「官网 2.0」？此操作不可撤销。').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: '删除' }).click();
    await waitForStatus(page, '项目已删除');
    await eventually(async () => assert.deepEqual(await rowNames(projectsRegion()), []), 'no project left');
  });
});
