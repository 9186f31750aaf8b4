// The password health centre in Chromium against the real back end and the fake range service:
// the local scan on opening, the paged breach check and its cancel, postponing and restoring an
// issue, opening its record and the generator, and the age threshold.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import {
  createAndUnlock,
  eventually,
  invokeOk,
  isPageCommand,
  openPage,
  websiteTarget,
  WIDE_VIEWPORT,
  worldForSuite,
} from './support.mjs';

const SHARED_PASSWORD = 'password1';
const WEEK_MS = 604_800_000;

/** Records added through the host: `shared` of them with the one password, the rest each their own. */
async function addRecords(host, total, shared) {
  const target = await websiteTarget(host);
  for (let i = 0; i < total; i += 1) {
    const title = `站点 ${String(i).padStart(3, '0')}`;
    const password = i < shared ? SHARED_PASSWORD : `Zq8#vL2!mR5@tX9$-${i}`;
    await invokeOk(host, 'add_record', {
      record: {
        ...target,
        title,
        fields: { title, url: `https://host-${i}.example`, username: `user${i}@example.com`, password },
      },
    });
  }
}

/** A page on a fresh vault; `commands` lists the commands it sent, with their arguments. */
async function openVault(all) {
  const { page } = await openPage(all.browser, all.host, { contextOptions: WIDE_VIEWPORT });
  const commands = [];
  page.on('request', (request) => {
    if (isPageCommand(request)) commands.push(JSON.parse(request.postData()));
  });
  await createAndUnlock(page, all.host);
  return { page, commands };
}

const sent = (commands, cmd) => commands.filter((c) => c.cmd === cmd).map((c) => c.args);
const openHealth = (page) => page.getByRole('button', { name: /^密码健康/ }).first().click();
const health = async (host) => (await invokeOk(host, 'get_vault_data')).password_health;
/** The answer of the next breach page the page receives. */
const nextBreachAnswer = (page) =>
  page
    .waitForResponse((r) => isPageCommand(r.request()) && JSON.parse(r.request().postData()).cmd === 'run_password_breach_scan')
    .then((r) => r.json());

describe('password health centre', () => {
  let all;
  let page;
  let commands;
  const vaultRecords = async () => (await invokeOk(all.host, 'get_vault_data')).records;

  worldForSuite((world) => (all = world), { fakes: { https: true, args: ['--range-breached', `${SHARED_PASSWORD}:42`] } });
  before(async () => {
    ({ page, commands } = await openVault(all));
    await addRecords(all.host, 120, 110);
  });

  test('opening runs the local scan: the score, the severity tiles, the reused count and the scope', async () => {
    await openHealth(page);
    await page.getByText('120 条记录 · 120 个密码字段').waitFor();
    assert.equal(sent(commands, 'run_local_password_health_scan').length, 1);
    assert.match(await page.getByTitle('显示全部待处理问题').innerText(), /^总体评分\s+\d+\s+\S+/);
    for (const label of ['严重', '高风险', '中风险', '低风险']) {
      assert.match(await page.getByTitle(`只显示${label}问题`).innerText(), new RegExp(`^${label}\\s+\\d+$`));
    }
    assert.match(await page.getByTitle('只显示重复密码问题').innerText(), /^重复密码\s+110$/);
    assert.match(await page.getByLabel('凭据泄露检测状态').innerText(), /尚未检查，当前状态未知。/);
  });

  test('the breach check pages through the shrinking scope and finds the shared password', async () => {
    await openHealth(page);
    await page.getByText('120 条记录 · 120 个密码字段').waitFor();
    assert.equal(await page.getByLabel('密码泄露检查范围').inputValue(), 'unchecked');
    // Every text the scanning line shows, as the page draws it.
    await page.evaluate(() => {
      window.__scanTexts = [];
      new MutationObserver(() => {
        for (const line of document.querySelectorAll('[role="status"]')) window.__scanTexts.push(line.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const before = sent(commands, 'run_password_breach_scan').length;
    await page.getByRole('button', { name: '开始检查' }).click();
    const card = page.getByLabel('凭据泄露检测状态');
    await card.getByText('命中 110').waitFor();
    await page.getByRole('button', { name: '开始检查' }).and(page.locator(':enabled')).waitFor();

    const texts = await page.evaluate(() => window.__scanTexts);
    assert.ok(texts.some((t) => /^正在检查密码泄露 [1-9]\d*\/100$/.test(t)), `the first page's progress: ${texts.join(' | ')}`);
    const pages = sent(commands, 'run_password_breach_scan').slice(before);
    // The checked fields leave scope "unchecked", so the second page starts at 0 again.
    assert.deepEqual(
      pages.map((a) => a.request),
      [0, 0].map((offset) => ({ offset, limit: 100, scope: 'unchecked', recordId: '', staleDays: 30 })),
    );
    assert.match(await card.innerText(), /已确认 110 个密码出现在已知泄露密码库中/);
    const stored = await health(all.host);
    assert.equal(stored.breach_results.length, 120);
    assert.equal(stored.breach_results.filter((r) => r.status === 'breached').length, 110);
    assert.match(stored.last_breach_scan_at, /^\d{4}-\d{2}-\d{2}T/);
    assert.doesNotMatch(await page.getByText('最近密码检查').locator('..').innerText(), /尚未执行/);
  });

  test('“7 天后” moves an issue to “已忽略或延后” until a week later; “恢复提醒” brings it back', async () => {
    await openHealth(page);
    await page.getByText('120 条记录 · 120 个密码字段').waitFor();
    await page.getByTitle('只显示重复密码问题').click();
    const first = page.getByRole('article').first();
    const title = await first.getByRole('heading').innerText();
    const typeLabel = (await first.innerText()).split('\n')[1];
    const card = () => page.getByRole('article', { name: title }).filter({ hasText: typeLabel });
    assert.equal(await card().count(), 1);

    const clickedAt = Date.now();
    await first.getByRole('button', { name: '7 天后' }).click();
    await eventually(async () => assert.equal(await card().count(), 0), 'the postponed issue leaves “待处理”');
    const doneAt = Date.now();

    const record = (await vaultRecords()).find((r) => r.title === title);
    const rules = (await health(all.host)).ignored_issues.filter((r) => r.record_id === record.id);
    assert.equal(rules.length, 1);
    const until = Date.parse(rules[0].ignored_until);
    assert.ok(until >= clickedAt + WEEK_MS - 1000 && until <= doneAt + WEEK_MS + 1000, `ignored until ${rules[0].ignored_until}`);

    await page.getByLabel('处理状态').selectOption({ label: '已忽略或延后' });
    const local = new Date(until);
    const date = `${local.getFullYear()}-${String(local.getMonth() + 1).padStart(2, '0')}-${String(local.getDate()).padStart(2, '0')}`;
    await card().getByText(`已忽略 至 ${date}`).waitFor();
    await card().getByRole('button', { name: '恢复提醒' }).click();
    await eventually(async () => assert.equal(await card().count(), 0), 'the restored issue leaves “已忽略或延后”');
    await page.getByLabel('处理状态').selectOption({ label: '待处理' });
    await card().waitFor();
    assert.deepEqual((await health(all.host)).ignored_issues, []);
  });

  test('“查看记录” opens the record in the editor; “生成替换密码” opens the generator for its password', async () => {
    await openHealth(page);
    await page.getByText('120 条记录 · 120 个密码字段').waitFor();
    await page.getByTitle('只显示重复密码问题').click();
    let card = page.getByRole('article').first();
    let title = await card.getByRole('heading').innerText();
    await card.getByRole('button', { name: '查看记录' }).click();
    const editor = page.getByRole('form', { name: '编辑记录' });
    await editor.waitFor();
    assert.equal(await editor.getByLabel('标题').inputValue(), title);

    await openHealth(page);
    await page.getByTitle('只显示重复密码问题').click();
    card = page.getByRole('article').nth(1);
    title = await card.getByRole('heading').innerText();
    await card.getByRole('button', { name: '生成替换密码' }).click();
    const dialog = page.getByRole('dialog', { name: '密码和口令生成器' });
    await dialog.getByText('生成结果仅填入「密码」，不会自动保存记录。').waitFor();
    assert.equal(await editor.getByLabel('标题').inputValue(), title);
    await dialog.getByRole('button', { name: '关闭生成器' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  test('“保存阈值” stores 180 days and runs the scan again', async () => {
    await openHealth(page);
    await page.getByText('120 条记录 · 120 个密码字段').waitFor();
    const save = page.getByRole('button', { name: '保存阈值' });
    assert.equal(await save.isDisabled(), true);
    await page.getByLabel('密码年龄提示阈值').selectOption({ label: '180 天' });
    const scans = sent(commands, 'run_local_password_health_scan').length;
    await save.click();
    await eventually(async () => assert.equal((await health(all.host)).stale_password_days, 180), 'the stored threshold');
    await eventually(() => assert.equal(sent(commands, 'run_local_password_health_scan').length, scans + 1), 'the scan after saving');
    assert.deepEqual(sent(commands, 'save_password_health_settings').at(-1), { stalePasswordDays: 180 });
    await save.and(page.locator(':disabled')).waitFor();
  });
});

describe('password health centre: stopping a check', () => {
  let all;
  let page;
  let commands;

  // Every range answer takes two seconds, so the first page is still running when the test acts.
  worldForSuite((world) => (all = world), { fakes: { https: true, args: ['--range-delay-ms', '2000'] } });
  before(async () => {
    ({ page, commands } = await openVault(all));
    await addRecords(all.host, 3, 0);
  });

  async function startCheck() {
    await openHealth(page);
    await page.getByText('3 条记录 · 3 个密码字段').waitFor();
    // The opening scan has ended (its reload too) once the check can be started.
    await page.getByRole('button', { name: '开始检查' }).and(page.locator(':enabled')).waitFor();
    const answer = nextBreachAnswer(page);
    await page.getByRole('button', { name: '开始检查' }).click();
    // The first field is done: the page is running in the back end, with two fields to go.
    await page.getByText(/^正在检查密码泄露 [12]\/3$/).waitFor();
    // Wrapped, so that awaiting this step does not wait for the page's answer as well.
    return { answer };
  }

  test('“取消” during the first page shows the cancel, gives the buttons back and stores nothing', async () => {
    const { answer } = await startCheck();
    await page.getByRole('button', { name: '取消', exact: true }).click();
    await page.getByRole('alert').getByText('扫描已取消').waitFor();
    assert.equal(await page.getByRole('button', { name: '开始检查' }).isEnabled(), true);
    assert.equal(await page.getByRole('button', { name: '本地检查' }).isEnabled(), true);
    assert.deepEqual(await answer, { ok: false, error: 'breach_scan_cancelled' });
    assert.equal(sent(commands, 'run_password_breach_scan').length, 1);
    assert.deepEqual((await health(all.host)).breach_results, []);
  });

  test('leaving for the records view during a check cancels it and stores nothing', async () => {
    const cancels = sent(commands, 'cancel_password_health_scan').length;
    const pages = sent(commands, 'run_password_breach_scan').length;
    const { answer } = await startCheck();
    await page.getByRole('button', { name: /^全部记录/ }).first().click();
    assert.deepEqual(await answer, { ok: false, error: 'breach_scan_cancelled' });
    assert.equal(sent(commands, 'cancel_password_health_scan').length, cancels + 1);
    assert.equal(sent(commands, 'run_password_breach_scan').length, pages + 1);
    assert.deepEqual((await health(all.host)).breach_results, []);
  });
});
