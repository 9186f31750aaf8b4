// The browser-integration panel of the settings screen and the capture dialog in Chromium against
// the test host: registration installs the real browser host, which the extension simulator then
// drives as a browser would; the extension package comes from the fakes' update host.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { before, describe, test } from 'node:test';
import {
  addRecordThroughHost,
  createAndUnlock,
  eventually,
  extensionSimReport,
  invokeOk,
  testHostPath,
  openPage,
  WIDE_VIEWPORT,
  worldForSuite,
} from './support.mjs';

const DEFAULT_ID = 'kbfknibhbpbibhgidichaojddakgdakm';
const FOREIGN_ID = 'pppppppppppppppppppppppppppppppp';
const HOSTILE_TITLE = '<img src=x onerror="window.__x=1">';
// A tiny package: the download only checks the ZIP signature and the digest it was given.
const PACKAGE = 'PK\u0003\u0004tessaryn-extension-e2e';
const PACKAGE_DIGEST = createHash('sha256').update(Buffer.from(PACKAGE, 'utf8')).digest('hex').toUpperCase();
const PACKAGE_PATH = '/updates/downloads/Tessaryn-browser-extension.zip';

describe('browser integration panel and capture dialog', () => {
  let fakes;
  let host;
  let browser;
  let page;
  let context;
  // The browser host that registering installed.
  let hostProgram;

  worldForSuite(
    (world) => {
      ({ fakes, host, browser } = world);
      world.onStop(() => context?.close());
    },
    { fakes: { https: true }, hosts: [{ args: ['--extension-package-digest', PACKAGE_DIGEST] }] },
  );
  before(async () => {
    ({ context, page } = await openPage(browser, host, {
      contextOptions: WIDE_VIEWPORT,
      beforeLoad: async (_page, ctx) => {
        await ctx.addInitScript(() => {
          window.__violations = [];
          document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
        });
      },
    }));
    await createAndUnlock(page, host);
  });

  const panel = () => page.locator('#settings-browser-integration-body');
  const message = () => panel().locator('.browser-message');
  const card = (name) => panel().getByRole('region', { name });
  const stateCard = (title) => panel().locator('.browser-state-card', { has: page.getByText(title, { exact: true }) });
  const dialog = () => page.getByRole('dialog', { name: '确认网页登录资料' });

  async function openPanel() {
    if (await panel().isVisible()) return;
    await page.getByRole('button', { name: '设置', exact: true }).first().click();
    await page.getByRole('button', { name: /^浏览器集成/ }).click();
    await panel().waitFor();
  }

  async function closeSettings() {
    if (!(await panel().isVisible())) return;
    await page.getByRole('button', { name: /^浏览器集成/ }).click();
    await panel().waitFor({ state: 'detached' });
  }

  /** One request of the extension with the given id through the installed browser host. */
  const ask = (type, { id = DEFAULT_ID, payload = {}, url = 'https://www.example.com/login', tab = 1 } = {}) =>
    extensionSimReport(host, [
      hostProgram,
      '--origin',
      `chrome-extension://${id}/`,
      '--type',
      type,
      '--url',
      url,
      '--tab',
      String(tab),
      '--payload',
      JSON.stringify(payload),
    ]);

  async function propose({ title, username = 'alice', tab, url = 'https://www.example.com/login' }) {
    const proposed = await ask('propose_save', { payload: { username, password: `pw-${tab}-7Qx!e2e`, title }, url, tab });
    assert.equal(proposed.answer?.status, 'desktop_confirmation_required', JSON.stringify(proposed));
    return { captureId: proposed.answer.payload.captureId, tab, url };
  }

  test('registration, the permissions, the events and removal', async () => {
    await openPanel();
    await stateCard('Chrome').getByText('未注册').waitFor();
    await stateCard('Microsoft Edge').getByText('未注册').waitFor();
    await stateCard('Native Host').getByText('桥接程序缺失').waitFor();
    assert.equal(await card('浏览器操作权限').count(), 0);
    await card('最近安全事件').getByText('暂无扩展连接记录。').waitFor();

    const chrome = panel().getByLabel('Chrome 扩展 ID（官方版已预填）');
    // The first status answer fills an empty input with the official id: clear it only after that.
    await eventually(async () => assert.equal(await chrome.inputValue(), DEFAULT_ID), 'the official id prefilled');
    await chrome.fill('');
    await panel().getByRole('button', { name: '注册或重新注册连接' }).click();
    await message().getByText('请先安装 Chrome 或 Edge 扩展，再把扩展详情页中的 32 位 ID 填到上方对应输入框。', { exact: true }).waitFor();

    await chrome.fill('not-an-extension-id');
    await panel().getByRole('button', { name: '注册或重新注册连接' }).click();
    await message().getByText('Chrome 扩展 ID 必须是 32 位 a-p 字符', { exact: true }).waitFor();

    await chrome.fill(DEFAULT_ID);
    await panel().getByRole('button', { name: '注册或重新注册连接' }).click();
    await message().getByText('浏览器集成已注册，请重新打开扩展', { exact: true }).waitFor();
    await stateCard('Chrome').getByText('已注册', { exact: true }).waitFor();
    await stateCard('Native Host').getByText('v0.1.85', { exact: true }).waitFor();
    await card('浏览器操作权限').waitFor();
    const status = await invokeOk(host, 'browser_integration_status');
    hostProgram = status.registration.hostPath;
    assert.ok(hostProgram.startsWith(host.root), hostProgram);
    await panel().getByText(`Host：${hostProgram}`, { exact: true }).waitFor();

    // A request through the installed host shows as an event at the next refresh.
    const answered = await ask('status');
    assert.equal(answered.exit, 0, JSON.stringify(answered));
    const events = card('最近安全事件');
    const passed = events.getByRole('listitem').filter({ hasText: 'Chrome · status' });
    await passed.getByText('通过', { exact: true }).waitFor();
    await panel().getByText(/协议 v1，最近连接：\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/).waitFor();

    await ask('status', { id: FOREIGN_ID });
    await events.getByText('拒绝：extension_not_allowed', { exact: true }).waitFor();

    await card('浏览器操作权限').getByLabel('浏览器复制后清理剪贴板').selectOption({ label: '10 秒' });
    await message().getByText('浏览器权限设置已保存', { exact: true }).waitFor();
    const stored = JSON.parse(await readFile(join(host.root, 'data', 'browser-integration', 'registration.json'), 'utf8'));
    assert.equal(stored.preferences.clipboard_clear_seconds, 10);

    await panel().getByRole('button', { name: '移除集成' }).click();
    await message().getByText('浏览器集成已移除', { exact: true }).waitFor();
    await stateCard('Chrome').getByText('未注册').waitFor();
    await stateCard('Microsoft Edge').getByText('未注册').waitFor();
    assert.equal(await card('浏览器操作权限').count(), 0);
  });

  test('the panel shows how to load the unpacked extension from this build\'s folder', async () => {
    await openPanel();
    const steps = panel().getByRole('region', { name: '在浏览器中加载扩展' });
    // The test host is built from a checkout: its own extension/dist is the folder to load.
    const folder = join(resolve(dirname(testHostPath()), '../../..'), 'extension', 'dist');
    assert.deepEqual(await steps.getByRole('listitem').allTextContents(), [
      '在 Chrome 或 Chromium 的地址栏打开 chrome://extensions（Edge 为 edge://extensions）',
      '打开“开发者模式”',
      '点击“加载已解压的扩展程序”',
      `选择文件夹 ${folder}`,
      '回到这里点击“注册或重新注册连接”',
    ]);
    assert.equal((await invokeOk(host, 'browser_integration_status')).extensionFolder.path, folder);
    await panel().getByRole('button', { name: '下载扩展包' }).waitFor();
  });

  test('the extension package download: a chosen path and a cancelled dialog', async () => {
    await openPanel();
    await fakes.script({ method: 'GET', path: PACKAGE_PATH, answer: { body: PACKAGE, content_type: 'application/zip' } });
    const target = join(host.root, 'Tessaryn-browser-extension.zip');
    await host.request('/__shell/dialog-answers', { method: 'POST', body: { kind: 'save', answer: target } });
    await panel().getByRole('button', { name: '下载扩展包' }).click();
    await message().getByText(`扩展包已保存：${target}。请解压后按上方步骤加载扩展。`, { exact: true }).waitFor();
    assert.equal(await readFile(target, 'utf8'), PACKAGE);

    // No answer queued: the dialog is cancelled.
    await panel().getByRole('button', { name: '下载扩展包' }).click();
    await message().getByText('已取消下载浏览器扩展包', { exact: true }).waitFor();
    const dialogs = (await (await host.request('/__shell/dialogs')).json()).filter((d) => d.kind === 'save');
    assert.equal(dialogs.length, 2);
    for (const shown of dialogs) {
      assert.match(shown.defaultPath, /Tessaryn-browser-extension\.zip$/);
      assert.deepEqual(shown.filters, [{ name: 'Tessaryn 浏览器扩展包', extensions: ['zip'] }]);
    }
  });

  test('a proposal opens the dialog at once; confirming saves it, rejecting leaves nothing', async () => {
    await openPanel();
    await panel().getByLabel('Chrome 扩展 ID（官方版已预填）').fill(DEFAULT_ID);
    await panel().getByRole('button', { name: '注册或重新注册连接' }).click();
    await message().getByText('浏览器集成已注册，请重新打开扩展', { exact: true }).waitFor();
    hostProgram = (await invokeOk(host, 'browser_integration_status')).registration.hostPath;
    await closeSettings();

    await propose({ title: 'Example Mail', tab: 11 });
    await dialog().waitFor();
    await dialog().getByText('保存新登录', { exact: true }).waitFor();
    for (const shown of ['www.example.com', 'Example Mail', 'a***e']) await dialog().getByText(shown, { exact: true }).waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await dialog().isVisible(), true);
    await dialog().getByRole('button', { name: '确认保存' }).click();
    await dialog().waitFor({ state: 'detached' });
    const view = await invokeOk(host, 'get_vault_data');
    assert.ok(view.records.some((r) => r.title === 'Example Mail'), 'the confirmed login is in the vault');

    const rejected = await propose({ title: 'Rejected Login', tab: 12, url: 'https://rejected.example.org/' });
    await dialog().getByText('Rejected Login', { exact: true }).waitFor();
    await dialog().getByRole('button', { name: '拒绝' }).click();
    await dialog().waitFor({ state: 'detached' });
    const after = await invokeOk(host, 'get_vault_data');
    assert.equal(after.records.filter((r) => r.title === 'Rejected Login').length, 0);
    const confirmed = await ask('confirm_capture', { payload: { captureId: rejected.captureId }, url: rejected.url, tab: rejected.tab });
    assert.equal(confirmed.answer?.status, 'user_rejected', JSON.stringify(confirmed));
  });

  test('three proposals are decided one after the other; one raised with the panel open shows in both', async () => {
    await openPanel();
    await propose({ title: 'First', tab: 21, url: 'https://one.example.net/' });
    await propose({ title: 'Second', tab: 22, url: 'https://two.example.net/' });
    await propose({ title: 'Third', tab: 23, url: 'https://three.example.net/' });
    await dialog().getByText('另有 2 条建议等待确认。', { exact: true }).waitFor();
    const first = await dialog().locator('dd').nth(2).textContent();
    await dialog().getByRole('button', { name: '确认保存' }).click();
    await dialog().getByText('网页登录资料已安全保存', { exact: true }).waitFor();
    await dialog().getByText('另有 1 条建议等待确认。', { exact: true }).waitFor();
    await dialog().getByRole('button', { name: '拒绝' }).click();
    await dialog().getByText('已拒绝本次网页登录建议', { exact: true }).waitFor();
    assert.equal(await dialog().getByText(/^另有 /).count(), 0);
    const last = await dialog().locator('dd').nth(2).textContent();
    assert.notEqual(first, last);

    // The proposals card of the open panel lists the same one.
    const proposals = card('网页保存与更新确认');
    await proposals.getByText(new RegExp(` · ${last} · 账号 a\\*\\*\\*e$`)).waitFor();
    await dialog().getByRole('button', { name: '确认保存' }).click();
    await dialog().waitFor({ state: 'detached' });
    await proposals.getByText('暂无等待确认的网页登录资料。').waitFor();

    await propose({ title: 'While Open', tab: 24, url: 'https://open.example.net/' });
    await dialog().getByText('While Open', { exact: true }).waitFor();
    await proposals.getByText('open.example.net · While Open · 账号 a***e', { exact: true }).waitFor();
    // The dialog covers the panel; its button is pressed the way a keyboard user behind it would.
    await proposals.getByRole('button', { name: '拒绝' }).dispatchEvent('click');
    await message().getByText('已拒绝本次网页保存建议', { exact: true }).waitFor();
    await dialog().waitFor({ state: 'detached' });
  });

  test('a page-supplied title is shown as text in the dialog and the panel', async () => {
    await openPanel();
    await propose({ title: HOSTILE_TITLE, tab: 31, url: 'https://hostile.example.com/' });
    await dialog().getByText(HOSTILE_TITLE, { exact: true }).waitFor();
    await card('网页保存与更新确认').getByText(`hostile.example.com · ${HOSTILE_TITLE} · 账号 a***e`, { exact: true }).waitFor();
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await dialog().getByRole('button', { name: '拒绝' }).click();
    await dialog().waitFor({ state: 'detached' });
  });

  test('a fill waits for the desktop: allowed once, always for the site, refused, and a risky page every time', async () => {
    await openPanel();
    await panel().getByLabel('Chrome 扩展 ID（官方版已预填）').fill(DEFAULT_ID);
    await panel().getByRole('button', { name: '注册或重新注册连接' }).click();
    await message().getByText('浏览器集成已注册，请重新打开扩展', { exact: true }).waitFor();
    hostProgram = (await invokeOk(host, 'browser_integration_status')).registration.hostPath;
    await closeSettings();
    const site = 'https://fill.example.com';
    const url = `${site}/login`;
    await addRecordThroughHost(host, { title: 'Fill Mail', fields: { url, username: 'fiona', password: 'pw-fill-7Qx!e2e' } });
    const fillDialog = () => page.locator('.fill-dialog');
    const grantFor = async (pageUrl, title) => {
      const matched = await ask('match_summaries', { url: pageUrl, tab: 51 });
      const summary = matched.answer?.payload?.records?.find((r) => r.title === title);
      assert.ok(summary, JSON.stringify(matched));
      return summary.grantId;
    };
    const fill = (grantId, pageUrl = url) => ask('request_fill', { payload: { grantId }, url: pageUrl, tab: 51 });

    // The first fill on the site: nothing released, the window brought up, the dialog names both.
    await invokeOk(host, 'shell:hide_window', {});
    let grant = await grantFor(url, 'Fill Mail');
    let answer = await fill(grant);
    assert.equal(answer.answer?.status, 'desktop_confirmation_required', JSON.stringify(answer));
    assert.equal(JSON.stringify(answer.answer).includes('pw-fill'), false);
    assert.equal((await (await host.request('/__shell/window')).json()).visible, true);
    await fillDialog().getByRole('heading', { name: '确认向网页提供密码' }).waitFor();
    for (const shown of [site, 'Fill Mail', 'fiona']) await fillDialog().getByText(shown, { exact: true }).waitFor();
    assert.deepEqual(await fillDialog().getByRole('button').allTextContents(), ['拒绝', '允许一次', '始终允许此站点']);
    assert.equal((await fill(grant)).answer?.status, 'desktop_confirmation_pending');
    await fillDialog().getByRole('button', { name: '允许一次' }).click();
    await fillDialog().waitFor({ state: 'detached' });
    answer = await fill(grant);
    assert.equal(answer.answer?.status, 'fill_authorized', JSON.stringify(answer));
    assert.equal(answer.answer.payload.password, 'pw-fill-7Qx!e2e');

    // Once was once; "always" is kept with the record and the next fill needs no answer.
    grant = await grantFor(url, 'Fill Mail');
    assert.equal((await fill(grant)).answer?.status, 'desktop_confirmation_required');
    await fillDialog().getByRole('button', { name: '始终允许此站点' }).click();
    await fillDialog().waitFor({ state: 'detached' });
    assert.equal((await fill(grant)).answer?.status, 'fill_authorized');
    const kept = (await invokeOk(host, 'get_vault_data')).records.find((r) => r.title === 'Fill Mail');
    assert.equal(kept.fields.browser_fill_allowed_origins, site);
    assert.equal((await fill(await grantFor(url, 'Fill Mail'))).answer?.status, 'fill_authorized');
    assert.equal(await fillDialog().count(), 0);

    // A plain http page: asked every time, its risk named, no "always"; refusing answers a refusal.
    const risky = 'http://risky.example.com/login';
    await addRecordThroughHost(host, { title: 'Risky Mail', fields: { url: risky, username: 'rita', password: 'pw-risky-7Qx!e2e' } });
    grant = await grantFor(risky, 'Risky Mail');
    answer = await ask('request_fill', { payload: { grantId: grant, riskConfirmed: true }, url: risky, tab: 51 });
    assert.equal(answer.answer?.status, 'desktop_confirmation_required', JSON.stringify(answer));
    await fillDialog().getByRole('heading', { name: '确认向有风险的网页提供密码' }).waitFor();
    await fillDialog().getByText('此网页未加密（http），填写的密码可能被他人看到', { exact: true }).waitFor();
    assert.deepEqual(await fillDialog().getByRole('button').allTextContents(), ['拒绝', '允许一次']);
    await fillDialog().getByRole('button', { name: '拒绝' }).click();
    await fillDialog().waitFor({ state: 'detached' });
    answer = await fill(grant, risky);
    assert.equal(answer.answer?.ok, false);
    assert.equal(answer.answer?.status, 'user_rejected');
    assert.equal(JSON.stringify(answer.answer).includes('pw-risky'), false);
  });

  test('locking takes the dialog and every proposal text away', async () => {
    await closeSettings();
    await propose({ title: 'Before Lock', tab: 41, url: 'https://lock.example.com/' });
    await dialog().getByText('Before Lock', { exact: true }).waitFor();
    // The dialog covers the workspace; the button is pressed the way a shortcut would.
    await page.getByRole('button', { name: '锁定', exact: true }).dispatchEvent('click');
    await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
    assert.equal(await dialog().count(), 0);
    assert.equal(await page.getByText('Before Lock').count(), 0);
    assert.equal(await page.getByText('lock.example.com').count(), 0);
  });
});
