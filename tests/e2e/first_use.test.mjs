// What a new user meets, in Chromium against the test host: Chinese text in a CJK font, the create
// screen that never moves a field under the pointer or the focus, boolean fields as checkboxes, the
// capture dialog deciding the proposal shown and the list following at once, the status bar beside
// the sidebar and red on errors, the import problems in line order, and button labels on one line.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  createAndUnlock,
  E2E_MASTER_PASSWORD,
  eventually,
  invokeOk,
  openPage,
  registerExtension,
  startWorld,
  unlockWith,
  waitForStatus,
  WIDE_VIEWPORT,
  worldForSuite,
} from './support.mjs';

// Families that cover simplified Chinese on Linux; the program's own dependency is the first.
const CJK_FAMILY = /WenQuanYi|Noto Sans CJK|Source Han Sans|Droid Sans Fallback/;

const editorField = (page, key) => page.locator(`form.record-editor [data-field-key="${key}"]`);

/** The texts of visible buttons that run over more than one line. */
const wrappedButtonTexts = (page) =>
  page.evaluate(() => {
    const wrapped = [];
    for (const button of document.querySelectorAll('button')) {
      if (button.offsetParent === null) continue;
      const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.textContent.trim() === '') continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) wrapped.push(node.textContent.trim());
      }
    }
    return wrapped;
  });

test('Chinese text is drawn with a CJK font that the style sheet names after "Segoe UI"', async () => {
  const world = await startWorld();
  const { host, browser } = world;
  try {
    const { context, page } = await openPage(browser, host);
    const stack = await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily);
    assert.match(stack, /^"Segoe UI", .*"WenQuanYi Micro Hei"/);
    const heading = page.getByRole('heading', { level: 2, name: '创建本地保险库' });
    await heading.waitFor();
    const cdp = await context.newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '.vault-panel h2' });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    // Every glyph of the heading comes from a CJK face: none is a missing-glyph box of another one.
    assert.ok(fonts.length > 0, 'the heading is drawn');
    for (const font of fonts) assert.match(font.familyName, CJK_FAMILY, JSON.stringify(fonts));
    await context.close();
  } finally {
    await world.stop();
  }
});

test('the create screen puts the master password only into the password field, by pointer and by keyboard', async () => {
  // At the program's own key-derivation cost, which the other suites lighten.
  const world = await startWorld({ hosts: [{ builtInKdf: true }] });
  const { host, browser } = world;
  try {
    for (const way of ['pointer', 'keyboard']) {
      const { context, page } = await openPage(browser, host, { contextOptions: { viewport: { width: 1280, height: 800 } } });
      const name = page.getByLabel('保险箱名称');
      const path = page.getByLabel('保险箱文件保存位置');
      const password = page.getByLabel('主密码', { exact: true });
      const vaultPath = join(host.root, `${way}.enc`);
      // A fresh page on no vault at the default path: the page offers to create one.
      await page.locator('.vault-shell[data-phase="create"]').waitFor();
      await name.fill(`${way} 保险箱`);

      if (way === 'pointer') {
        // Where the user aims, seen before leaving the path field.
        await password.scrollIntoViewIfNeeded();
        const aimed = await password.boundingBox();
        await path.fill(vaultPath);
        await page.mouse.click(aimed.x + aimed.width / 2, aimed.y + aimed.height / 2);
        await page.locator('.vault-shell[data-phase="create"]').waitFor();
        assert.deepEqual(await password.boundingBox(), aimed, 'the field did not move while the path was checked');
      } else {
        await path.fill(vaultPath);
        await page.keyboard.press('Tab');
        await page.locator('.vault-shell[data-phase="create"]').waitFor();
        // In the order the form shows them: the picker beside the path, then the password.
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), '选择保存位置');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('input[type="password"]')), true);
      }
      await page.keyboard.type(E2E_MASTER_PASSWORD);
      assert.equal(await password.inputValue(), E2E_MASTER_PASSWORD);
      assert.equal(await name.inputValue(), `${way} 保险箱`);
      assert.equal(await path.inputValue(), vaultPath);

      // The password typed is the vault's, once confirmed.
      await page.getByLabel('确认主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
      await page.keyboard.press('Enter');
      await unlockWith(page, E2E_MASTER_PASSWORD);
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await context.close();
      const { kdf_params: cost } = JSON.parse(await readFile(vaultPath, 'utf8'));
      assert.deepEqual(cost, { memory_cost_kib: 262144, time_cost: 3, parallelism: 2 }, 'the new vault has the built-in cost');
    }
  } finally {
    await world.stop();
  }
});

describe('the workspace of a new vault', () => {
  let host;
  let browser;

  worldForSuite((world) => ({ host, browser } = world));

  async function unlockedPage(contextOptions = WIDE_VIEWPORT) {
    const { context, page } = await openPage(browser, host, { contextOptions });
    await createAndUnlock(page, host);
    return { context, page };
  }

  async function addLogin(page, title) {
    await page.getByRole('button', { name: '新增记录' }).first().click();
    await editorField(page, 'title').fill(title);
    await editorField(page, 'username').fill('me@example.com');
    await editorField(page, 'password').fill('Wide-pass-e2e-4');
    await page.getByRole('button', { name: '保存记录' }).click();
    await waitForStatus(page, '记录已加密保存');
    await page.locator('.record-detail-title', { hasText: title }).waitFor();
  }

  test('a boolean field is a checkbox in the editor and the detail, saved as "true" or "false"', async () => {
    const { context, page } = await unlockedPage();
    try {
      const label = '是否敏感内容';
      await page.getByRole('button', { name: '新增记录' }).first().click();
      await page.locator('form.record-editor').getByLabel(/^模板/).selectOption({ label: '自由文本 / TXT' });
      const box = page.locator('form.record-editor').getByRole('checkbox', { name: label });
      assert.equal(await box.isChecked(), true, 'a free text starts as sensitive');
      assert.equal(await page.locator('form.record-editor textarea[data-field-key="sensitive_content"]').count(), 0);
      await editorField(page, 'title').fill('便签');
      await box.uncheck();
      await page.getByRole('button', { name: '保存记录' }).click();
      await waitForStatus(page, '记录已加密保存');

      const shown = page.locator('.record-detail').getByRole('checkbox', { name: label });
      assert.equal(await shown.isChecked(), false);
      assert.equal(await shown.isDisabled(), true);
      assert.equal(await page.locator('.record-detail').getByText('false', { exact: true }).count(), 0);
      const stored = async () => (await invokeOk(host, 'get_vault_data')).records.find((r) => r.title === '便签').fields.sensitive_content;
      assert.equal(await stored(), 'false');

      await page.getByRole('button', { name: '编辑', exact: true }).click();
      await box.check();
      await page.getByRole('button', { name: '保存修改' }).click();
      await waitForStatus(page, '记录已加密保存');
      await eventually(async () => assert.equal(await shown.isChecked(), true), 'the detail shows the box ticked');
      assert.equal(await stored(), 'true');
    } finally {
      await context.close();
    }
  });

  test('the capture dialog approves the proposal it shows, and the record shows in the list and counts at once', async () => {
    const { context, page } = await unlockedPage();
    try {
      const { ask } = await registerExtension(host);
      let tab = 0;
      const propose = async (title) => {
        tab += 1;
        const url = `https://site${tab}.example/login`;
        const answer = await ask('propose_save', { username: `user${tab}`, password: `Cap-${tab}-9vQ!x2`, title }, { url, tab });
        assert.equal(answer.answer?.status, 'desktop_confirmation_required', JSON.stringify(answer));
      };
      const dialog = page.getByRole('dialog', { name: '确认网页登录资料' });
      const allCount = page.locator('.nav-item', { hasText: '全部记录' }).locator('.nav-count');
      const before = Number(await allCount.textContent());

      await propose('第一个网站');
      await dialog.getByText('第一个网站', { exact: true }).waitFor();
      // Newer proposals arrive while the user reads the first; they wait behind it.
      await propose('第二个网站');
      await propose('第三个网站');
      await propose('第四个网站');
      await dialog.getByText('另有 3 条建议等待确认。', { exact: true }).waitFor();
      await dialog.getByText('第一个网站', { exact: true }).waitFor();
      await dialog.getByRole('button', { name: '确认保存' }).click();

      // The record is the first one's, in the list and the counts without locking.
      await page.locator('.record-title', { hasText: '第一个网站' }).waitFor();
      await eventually(async () => assert.equal(Number(await allCount.textContent()), before + 1), 'the count follows');
      const titles = (await invokeOk(host, 'get_vault_data')).records.map((r) => r.title);
      assert.ok(titles.includes('第一个网站'), JSON.stringify(titles));
      assert.ok(!titles.some((t) => ['第二个网站', '第三个网站', '第四个网站'].includes(t)), JSON.stringify(titles));

      const waiting = async () => (await invokeOk(host, 'list_browser_capture_proposals')).length;
      for (let left = 2; left >= 0; left -= 1) {
        await dialog.getByRole('button', { name: '拒绝' }).click();
        await eventually(async () => assert.equal(await waiting(), left), 'the rejection is done');
        // The next one is shown with its buttons free again, or the dialog is gone. Both are
        // counted, never waited for: the last rejection may close the dialog between two looks.
        await eventually(async () => {
          const open = await dialog.count();
          const ready = await dialog.getByRole('button', { name: '拒绝', disabled: false }).count();
          assert.ok(open === 0 || ready === 1, `dialog ${open}, enabled 拒绝 ${ready}`);
        }, 'the dialog is ready for the next decision');
      }
      await dialog.waitFor({ state: 'detached' });
      assert.equal(Number(await allCount.textContent()), before + 1);
    } finally {
      await context.close();
    }
  });

  test('the status bar starts at the sidebar\'s edge and has the error style after a failed action', async () => {
    const { context, page } = await unlockedPage({ viewport: { width: 1280, height: 800 } });
    try {
      const bar = page.locator('.status-bar.workspace-status');
      const sidebar = await page.locator('.sidebar').boundingBox();
      const box = await bar.boundingBox();
      assert.ok(Math.abs(box.x - (sidebar.x + sidebar.width)) <= 1, `bar at ${box.x}, sidebar ends at ${sidebar.x + sidebar.width}`);
      assert.ok(Math.abs(box.x + box.width - 1280) <= 1);
      // The sidebar's last entry is not under the bar.
      const lock = await page.locator('.sidebar').getByRole('button', { name: '锁定保险库' }).boundingBox();
      assert.ok(lock.y + lock.height <= box.y || lock.x + lock.width <= box.x, JSON.stringify({ lock, box }));
      assert.equal(await bar.evaluate((el) => el.classList.contains('is-error')), false);

      await page.getByRole('button', { name: '新增记录' }).first().click();
      await editorField(page, 'title').fill('');
      await page.getByRole('button', { name: '保存记录' }).click();
      await bar.getByText('标题不能为空', { exact: true }).waitFor();
      assert.equal(await bar.evaluate((el) => el.classList.contains('is-error')), true);
      assert.equal(await bar.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(239, 83, 100)');
    } finally {
      await context.close();
    }
  });

  test('the import problems are listed by the file\'s line, in order', async () => {
    const { context, page } = await unlockedPage();
    try {
      const dir = join(host.root, 'files');
      mkdirSync(dir, { recursive: true });
      const file = join(dir, 'problems.csv');
      writeFileSync(
        file,
        [
          'name,url,username,password',
          'A,https://a.example/,u1,pa-1',
          ',,,pa-missing-3',
          'B,https://b.example/,u2,pa-2,extra',
          ',,,pa-missing-5',
          'C,https://c.example/,u3,pa-3,x,y',
          '',
        ].join('\n'),
      );
      await page.getByRole('button', { name: '设置', exact: true }).first().click();
      await page.locator('.settings-section-header', { has: page.getByText('导入、导出与迁移', { exact: true }) }).click();
      await page.getByLabel('我了解明文文件风险，并确认当前环境安全').check();
      await page.getByLabel('导入来源').selectOption({ label: 'Chrome CSV' });
      await host.request('/__shell/dialog-answers', { method: 'POST', body: { kind: 'open', answer: file } });
      await page.getByRole('button', { name: '选择本地文件' }).click();
      await page.getByRole('heading', { name: '格式问题' }).waitFor();
      assert.deepEqual(await page.locator('.import-issues li').allTextContents(), [
        '第 3 行：记录缺少标题',
        '第 4 行：该行包含标题之外的额外列',
        '第 5 行：记录缺少标题',
        '第 6 行：该行包含标题之外的额外列',
      ]);
    } finally {
      await context.close();
    }
  });

  for (const viewport of [{ width: 1280, height: 800 }, { width: 1200, height: 760 }]) {
    test(`at ${viewport.width}×${viewport.height} no button label wraps and the password input fills its row`, async () => {
      const { context, page } = await unlockedPage({ viewport });
      try {
        await addLogin(page, `宽度 ${viewport.width}`);
        await page.locator('.record-detail').getByRole('button', { name: '显示密码' }).waitFor();
        assert.deepEqual(await wrappedButtonTexts(page), [], 'the workspace and the detail');

        await page.getByRole('button', { name: '编辑', exact: true }).click();
        const row = page.locator('form.record-editor .secret-row').first();
        await row.waitFor();
        assert.deepEqual(await wrappedButtonTexts(page), [], 'the editor');
        const input = await editorField(page, 'password').boundingBox();
        const username = await editorField(page, 'username').boundingBox();
        const buttons = await row.locator('button').evaluateAll((list) => list.map((b) => b.getBoundingClientRect().width));
        // The input takes the row less its buttons (or the whole row when they sit below it).
        const rowBox = await row.boundingBox();
        const left = rowBox.width - buttons.reduce((a, b) => a + b + 6, 0);
        assert.ok(input.width >= Math.min(left, rowBox.width) - 2, JSON.stringify({ input, rowBox, buttons }));
        assert.ok(Math.abs(rowBox.width - username.width) <= 1, JSON.stringify({ rowBox, username }));
        await page.getByRole('button', { name: '取消' }).click();
      } finally {
        await context.close();
      }
    });
  }
});
