// The workspace's record list in Chromium against the real back end: 30 records seeded through the
// host's dispatcher, then sorted, filtered, searched and paged through the page's own controls.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import {
  WIDE_VIEWPORT,
  createAndUnlock,
  eventually,
  worldForSuite,
  invokeOk,
  openPage,
  unlockWith,
} from './support.mjs';

const pad = (n) => String(n).padStart(2, '0');
const titleOf = (i) => `记录 ${pad(i)}`;
// Expiry-like field values: their order is the expires_at order.
const EXPIRING = { 11: '2027-01-01', 3: '2027-02-01', 7: '2027-03-01' };
// Records opened in the list, in this order, for the view_count order (8 three times, 2 twice, 20 once).
const OPENED = [8, 2, 8, 2, 8, 20];
const FAVORITES = [0, 5, 10, 15, 20, 25];

const ok = invokeOk;

const time = (text) => {
  const t = Date.parse(text);
  return Number.isNaN(t) ? 0 : t;
};

describe('workspace record list', () => {
  let host;
  let browser;
  let context;
  let page;
  let password;
  let categories;
  /** The vault's records as the back end holds them, in vault order. */
  let seeded;

  const titles = () => page.locator('.record-title').allTextContents();
  const expectTitles = (expected, what) =>
    eventually(async () => assert.deepEqual(await titles(), expected), what ?? `titles ${expected.join(',')}`);
  const listHeading = (name) => page.getByRole('heading', { name, exact: true });
  const searchBox = () => page.getByRole('searchbox', { name: '全局搜索' });
  const sidebarCategory = (name) =>
    page.getByRole('region', { name: '类目' }).locator('.sidebar-row', { hasText: name }).locator('.nav-item');

  /** The expected order of a sort mode over the records that pass `keep`. */
  function ordered(mode, keep = () => true) {
    const list = seeded.filter(keep);
    const newest = (a, b) => time(b) - time(a);
    const expiry = (r) => {
      const values = Object.entries(r.fields)
        .filter(([k]) => /expire|expiry|renewal/.test(k))
        .map(([, v]) => Date.parse(v))
        .filter((t) => !Number.isNaN(t));
      return values.length ? Math.min(...values) : null;
    };
    const by = {
      latest: (a, b) => newest(a.created_at, b.created_at) || newest(a.updated_at, b.updated_at),
      view_count: (a, b) =>
        b.view_count - a.view_count || newest(a.updated_at, b.updated_at) || newest(a.created_at, b.created_at),
      last_modified: (a, b) => newest(a.updated_at, b.updated_at) || newest(a.created_at, b.created_at),
      expires_at: (a, b) => {
        const [ea, eb] = [expiry(a), expiry(b)];
        if (ea !== null && eb !== null && ea !== eb) return ea - eb;
        if (ea === null && eb !== null) return 1;
        if (ea !== null && eb === null) return -1;
        return newest(a.updated_at, b.updated_at);
      },
    }[mode];
    return [...list].sort(by).map((r) => r.title);
  }

  worldForSuite((world) => ({ host, browser } = world));

  before(async () => {
    ({ context, page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT }));
    ({ password } = await createAndUnlock(page, host));

    const view = await ok(host, 'get_vault_data');
    categories = view.categories.slice(0, 3);
    for (let i = 0; i < 30; i += 1) {
      const category = categories[i % 3];
      const template = view.templates.find((t) => t.id === category.default_template_id) ?? view.templates[0];
      const fields = Object.fromEntries(template.fields.filter((f) => f.required).map((f) => [f.key, `必填 ${i}`]));
      fields.username = `user${pad(i)}@example.com`;
      if (EXPIRING[i]) fields.renewal_date = EXPIRING[i];
      await ok(host, 'add_record', {
        record: {
          category_id: category.id,
          template_id: template.id,
          title: titleOf(i),
          fields,
          favorite: FAVORITES.includes(i),
          tags: i % 4 === 0 ? ['Alpha'] : [],
        },
      });
    }
    const records = (await ok(host, 'get_vault_data')).records;
    const idOf = (i) => records.find((r) => r.title === titleOf(i)).id;
    // One record changed a second later, so last-modified differs from newest-created.
    await new Promise((r) => setTimeout(r, 1100));
    const editable = await ok(host, 'get_record_for_edit', { recordId: idOf(13) });
    await ok(host, 'update_record', { record: { ...editable, tags: ['Changed'] } });
    seeded = (await ok(host, 'get_vault_data')).records;
    assert.equal(seeded.length, 30);

    // The page reads the seeded records at its next unlock (the token leaves the address once read).
    await page.goto(`${host.url}?token=${host.token}`);
    await unlockWith(page, password);
    await listHeading('全部记录').waitFor();
  });

  test('every sort mode orders the whole list, ten to a page', async () => {
    const sort = page.getByLabel('记录排序');
    const pageSize = page.getByLabel('每页条数');
    await pageSize.selectOption('50');
    // Opening a record counts a view (each time the selection moves to it).
    for (const i of OPENED) {
      await page.locator('.record-title', { hasText: titleOf(i) }).click();
    }
    await eventually(async () => {
      seeded = (await ok(host, 'get_vault_data')).records;
      assert.equal(seeded.reduce((n, r) => n + r.view_count, 0), OPENED.length);
    }, 'the views were counted');
    for (const [mode, label] of [
      ['view_count', '查看频率'],
      ['last_modified', '最后修改'],
      ['expires_at', '到期时间'],
      ['latest', '最新'],
    ]) {
      await sort.selectOption({ label });
      await expectTitles(ordered(mode), `order ${mode}`);
    }
    await sort.selectOption({ label: '查看频率' });
    assert.deepEqual((await titles()).slice(0, 3), [titleOf(8), titleOf(2), titleOf(20)]);
    await sort.selectOption({ label: '到期时间' });
    assert.deepEqual((await titles()).slice(0, 3), [titleOf(11), titleOf(3), titleOf(7)]);
    await sort.selectOption({ label: '最后修改' });
    assert.equal((await titles())[0], titleOf(13));
    await sort.selectOption({ label: '最新' });
    await pageSize.selectOption('10');
    await expectTitles(ordered('latest').slice(0, 10));
  });

  test('paging: next pages, the page resets on a sort change but not on an advanced filter change', async () => {
    const all = ordered('latest');
    const next = page.getByRole('button', { name: '下一页', exact: true });
    await next.click();
    await next.click();
    await expectTitles(all.slice(20, 30), 'page 3');
    await page.getByText('第 3 / 3 页').waitFor();

    // An advanced filter that keeps all 30 records keeps page 3.
    await page.getByRole('button', { name: '高级搜索' }).click();
    await page.getByLabel('时间范围').selectOption({ label: '近 30 天' });
    await expectTitles(all.slice(20, 30), 'page 3 kept');
    // One that leaves 10 records shows the last page there is.
    await page.getByLabel('类目范围').selectOption({ label: categories[0].name });
    await expectTitles(ordered('latest', (r) => r.category_id === categories[0].id), 'clamped to the only page');
    await page.getByRole('button', { name: '重置' }).click();
    await expectTitles(all.slice(20, 30), 'page 3 again');

    await page.getByLabel('记录排序').selectOption({ label: '最后修改' });
    await expectTitles(ordered('last_modified').slice(0, 10), 'back to page 1');
    await page.getByLabel('记录排序').selectOption({ label: '最新' });
    await page.keyboard.press('Escape');
  });

  test('category, favorites and recent views', async () => {
    await sidebarCategory(categories[1].name).click();
    await listHeading(categories[1].name).waitFor();
    await expectTitles(ordered('latest', (r) => r.category_id === categories[1].id));

    await page.getByRole('button', { name: '收藏', exact: true }).click();
    await listHeading('收藏').waitFor();
    await expectTitles(ordered('latest', (r) => r.favorite));

    await page.getByRole('button', { name: '最近使用', exact: true }).click();
    await listHeading('最近使用').waitFor();
    await expectTitles(ordered('latest').slice(0, 10));
  });

  test('search: typing elsewhere changes nothing until Enter, then all records are searched', async () => {
    await page.getByRole('button', { name: '收藏', exact: true }).click();
    await listHeading('收藏').waitFor();
    await searchBox().fill('USER17@');
    await expectTitles([], 'no favourite matches while typing');
    await searchBox().press('Enter');
    await listHeading('全部记录').waitFor();
    await expectTitles([titleOf(17)]);

    // Tags match in any case; the search stays while the list is browsed.
    await searchBox().fill('alpha');
    await expectTitles(ordered('latest', (r) => r.tags.includes('Alpha')));
    await searchBox().fill('');
    await expectTitles(ordered('latest').slice(0, 10));
  });

  test('advanced search: custom local-day ranges and an impossible range', async () => {
    const day = (offset) => {
      const d = new Date();
      d.setDate(d.getDate() + offset);
      return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
    };
    const toggle = page.getByRole('button', { name: /^高级搜索/ });
    if (!(await page.getByRole('region', { name: '高级搜索条件' }).isVisible())) await toggle.click();
    await page.getByLabel('时间字段').selectOption({ label: '创建时间' });
    await page.getByLabel('时间范围').selectOption({ label: '自定义时间' });
    const start = page.getByLabel('开始日期');
    const end = page.getByLabel('结束日期');

    await start.fill(day(0));
    await expectTitles(ordered('latest').slice(0, 10), 'from today on');
    await start.fill(day(1));
    await expectTitles([], 'from tomorrow on');
    await start.fill('');
    await end.fill(day(-1));
    await expectTitles([], 'up to yesterday');
    await end.fill(day(0));
    await expectTitles(ordered('latest').slice(0, 10), 'up to today');

    await start.fill(day(1));
    await page.getByRole('alert').filter({ hasText: '开始日期不能晚于结束日期' }).waitFor();
    assert.equal(await start.getAttribute('aria-invalid'), 'true');
    assert.equal(await end.getAttribute('aria-invalid'), 'true');
    assert.ok(await page.getByRole('button', { name: '搜索', exact: true }).isDisabled());
    await expectTitles([], 'nothing matches an impossible range');
    await searchBox().press('Enter');
    assert.ok(await page.getByRole('region', { name: '高级搜索条件' }).isVisible(), 'the panel stays open');
    assert.equal(await toggle.getAttribute('aria-label'), '高级搜索，已启用筛选');

    await page.getByRole('button', { name: '重置' }).click();
    await expectTitles(ordered('latest').slice(0, 10));
    await page.getByRole('button', { name: '搜索', exact: true }).click();
    await eventually(async () => assert.equal(await page.getByRole('region', { name: '高级搜索条件' }).count(), 0), 'panel closed');
  });
});
