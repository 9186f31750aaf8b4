// The settings screen in Chromium against the real back end and the fake Telegram API: its
// sections, the local preferences after a reload, the application lock, the master-password
// change, the backup policy as stored in the vault, Telegram and the login history.
import assert from 'node:assert/strict';
import { hostname } from 'node:os';
import { describe, test } from 'node:test';
import {
  createAndUnlock,
  eventually,
  isPageCommand,
  openPage,
  unlockWith,
  waitForStatus,
  WIDE_VIEWPORT,
  worldForSuite,
} from './support.mjs';

const NEW_PASSWORD = 'Wn4$kRt8!qZx6#Lp-e2e';
const TELEGRAM_TOKEN = '123456:AA-bb_9';
const TELEGRAM_MESSAGE = 'Tessaryn 提醒：服务器 AWS Tokyo 将于 2026-08-01 到期，请检查续费。';

const SECTIONS = [
  '软件更新',
  '登录历史与设备',
  '本地安全',
  '浏览器集成',
  '界面显示',
  '高级解锁保护',
  '修改主密码',
  '导入、导出与迁移',
  '本地安全备份',
  'Tessaryn 云端跨平台同步',
  'Telegram 提醒',
];

describe('settings screen', () => {
  let fakes;
  let host;
  let browser;

  worldForSuite((world) => ({ fakes, host, browser } = world), { fakes: {} });

  /** A page on a fresh vault, with the commands it sends recorded by name. */
  async function openVault() {
    const { context, page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT });
    const commands = [];
    page.on('request', (request) => {
      if (isPageCommand(request)) commands.push(JSON.parse(request.postData()).cmd);
    });
    const vault = await createAndUnlock(page, host);
    return { context, page, commands, vault };
  }

  const toSettings = (page) => page.getByRole('button', { name: '设置', exact: true }).first().click();
  const header = (page, title) => page.locator('.settings-section-header', { has: page.getByText(title, { exact: true }) });
  async function openSection(page, title) {
    await header(page, title).click();
    assert.equal(await header(page, title).getAttribute('aria-expanded'), 'true');
  }
  const section = (page, title) => page.locator('.settings-section', { has: page.getByText(title, { exact: true }) });
  const vaultData = async () => {
    const answer = await host.invoke('get_vault_data');
    assert.equal(answer.ok, true, answer.error);
    return answer.value;
  };

  test('one section is open at a time, each has its heading and controls; no view is an empty pane', async () => {
    const { context, page } = await openVault();
    try {
      for (const view of ['密码健康', '收藏', '最近使用', '提醒', '模板管理', '设置', '全部记录']) {
        await page.getByRole('button', { name: new RegExp(`^${view}`) }).first().click();
        await eventually(async () => {
          const text = (await page.locator('.workspace-area').innerText()).trim();
          assert.ok(text.length > 0, `the view ${view} shows nothing`);
        }, `the view ${view}`);
      }
      await toSettings(page);
      const headings = page.locator('.settings-section-heading');
      assert.equal(await headings.count(), SECTIONS.length);
      for (const [i, title] of SECTIONS.entries()) assert.match(await headings.nth(i).innerText(), new RegExp(`^${title}`));
      assert.equal(await page.locator('.settings-section-body').count(), 0);

      const controls = {
        登录历史与设备: () => page.getByText('Telegram 恢复验证：未设置').waitFor(),
        本地安全: () => page.getByLabel('无操作自动锁定').waitFor(),
        界面显示: () => page.getByLabel('左侧类目列表').waitFor(),
        高级解锁保护: () => page.getByText('绑定后生成').waitFor(),
        修改主密码: () => page.getByLabel('确认新主密码').waitFor(),
        本地安全备份: () => page.getByRole('checkbox', { name: '开启备份' }).waitFor(),
        'Tessaryn 云端跨平台同步': () => page.getByRole('heading', { name: '远程备份策略' }).waitFor(),
        'Telegram 提醒': () => page.getByRole('button', { name: '测试安全消息' }).waitFor(),
      };
      for (const [title, shown] of Object.entries(controls)) {
        await openSection(page, title);
        await shown();
        assert.equal(await page.locator('.settings-section-body').count(), 1, `only ${title} is open`);
      }
      await header(page, 'Telegram 提醒').click();
      assert.equal(await page.locator('.settings-section-body').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('local preferences read back after a reload; the application lock is switched on here and then locks', async () => {
    const { context, page, vault } = await openVault();
    try {
      await toSettings(page);
      await openSection(page, '本地安全');
      await page.getByLabel('无操作自动锁定').selectOption('10');
      await page.getByLabel('窗口失去焦点后锁定').selectOption('delayed');
      const delay = page.getByRole('spinbutton', { name: /^失焦锁定延迟/ });
      // The stored delay of a first start is 10 s; a delayed lock keeps a positive delay.
      assert.equal(await delay.inputValue(), '10');
      await delay.fill('');
      await delay.pressSequentially('9999');
      await delay.press('Enter');
      await eventually(async () => assert.equal(await delay.inputValue(), '3600'), 'the delay held to 3600');
      await page.getByRole('checkbox', { name: /^点击右上角关闭时缩小到系统托盘/ }).uncheck();
      await page.getByLabel('敏感字段显示后自动隐藏').selectOption('60');
      await page.getByLabel('敏感内容复制后清理剪贴板').selectOption('10');

      await page.goto(`${host.url}?token=${host.token}`);
      await unlockWith(page, vault.password);
      await toSettings(page);
      await openSection(page, '本地安全');
      assert.equal(await page.getByLabel('无操作自动锁定').inputValue(), '10');
      assert.equal(await page.getByLabel('窗口失去焦点后锁定').inputValue(), 'delayed');
      assert.equal(await page.getByRole('spinbutton', { name: /^失焦锁定延迟/ }).inputValue(), '3600');
      assert.equal(await page.getByRole('checkbox', { name: /^点击右上角关闭时缩小到系统托盘/ }).isChecked(), false);
      assert.equal(await page.getByLabel('敏感字段显示后自动隐藏').inputValue(), '60');
      assert.equal(await page.getByLabel('敏感内容复制后清理剪贴板').inputValue(), '10');

      const card = page.getByRole('region', { name: '应用锁二级密码' });
      await card.getByText(/^当前状态：未启用（默认）/).waitFor();
      await card.getByLabel('当前主密码').fill(vault.password);
      await card.getByLabel(/^应用锁密码/).fill('app-lock-e2e-2');
      await card.getByLabel('确认应用锁密码').fill('app-lock-e2e-2');
      await card.getByRole('button', { name: '启用应用锁' }).click();
      await waitForStatus(page, '应用锁已启用，下次锁定后使用二级密码进入');
      await card.getByText(/^当前状态：已启用/).waitFor();
      assert.equal((await vaultData()).app_lock.enabled, true);

      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await waitForStatus(page, '保险库已锁定，请输入应用锁密码继续');
      await page.getByLabel('应用锁密码').fill('app-lock-e2e-2');
      await page.getByRole('button', { name: '进入 Tessaryn' }).click();
      await waitForStatus(page, '应用锁已解除');
    } finally {
      await context.close();
    }
  });

  test('local security says where the device key lives: the home folder when no desktop keyring answers', async () => {
    // The test host runs without a session bus, as a headless machine does: the key file serves.
    const { context, page } = await openVault();
    try {
      await toSettings(page);
      await openSection(page, '本地安全');
      const note = section(page, '本地安全').locator('.device-key-storage');
      await eventually(async () => assert.equal(await note.getAttribute('data-storage'), 'file'), 'the key storage note');
      const text = await note.innerText();
      assert.match(text, /解锁前就要用到的机密（设备密钥、同步令牌）只和主目录一样安全/);
      assert.match(text, /GNOME Keyring 或 KWallet/);
    } finally {
      await context.close();
    }
  });

  test('the master password: the checks in order, then the change; the new one unlocks and the old one fails', async () => {
    const { context, page, vault } = await openVault();
    try {
      await toSettings(page);
      await openSection(page, '修改主密码');
      const form = page.getByRole('form', { name: '修改主密码' });
      const submit = () => form.getByRole('button', { name: '修改主密码' }).click();
      const steps = [
        [['', NEW_PASSWORD, NEW_PASSWORD], '请完整填写当前主密码和新主密码'],
        [[vault.password, NEW_PASSWORD, `${NEW_PASSWORD}x`], '两次输入的新主密码不一致'],
        [[vault.password, 'short-one', 'short-one'], '主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。'],
        [[vault.password, NEW_PASSWORD, NEW_PASSWORD], '主密码已修改，当前保险库已用新主密码重新加密'],
      ];
      for (const [[current, next, confirm], message] of steps) {
        await form.getByLabel('当前主密码').fill(current);
        await form.getByLabel('新主密码', { exact: true }).fill(next);
        await form.getByLabel('确认新主密码').fill(confirm);
        await submit();
        await waitForStatus(page, message);
      }
      assert.equal(await form.getByLabel('当前主密码').inputValue(), '');

      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await page.getByLabel('主密码', { exact: true }).fill(vault.password);
      await page.locator('form.vault-form button[type="submit"]').click();
      await waitForStatus(page, '密码错误或保险库损坏');
      await unlockWith(page, NEW_PASSWORD);
    } finally {
      await context.close();
    }
  });

  test('the backup policy: typed numbers are stored whole, normalised, once the field is left', async () => {
    const { context, page } = await openVault();
    try {
      await toSettings(page);
      await openSection(page, '本地安全备份');
      const policy = section(page, '本地安全备份');
      const saved = () => waitForStatus(page, '自动备份设置已加密保存');
      // The boxes show the stored state: they turn once the save has answered.
      await policy.getByRole('checkbox', { name: '开启备份' }).click();
      await saved();
      await policy.getByRole('checkbox', { name: '自动备份' }).click();
      await eventually(async () => assert.equal((await vaultData()).backup_settings.local.automatic, true), 'automatic stored');
      await policy.getByLabel('自动方式').selectOption('interval');
      await eventually(async () => assert.equal((await vaultData()).backup_settings.local.trigger, 'interval'), 'trigger stored');

      const cases = [
        ['间隔分钟', '20000', 'interval_minutes', 10080],
        ['最多保留份数', '500', 'keep_latest', 100],
        ['间隔分钟', '', 'interval_minutes', 60],
      ];
      for (const [label, typed, member, expected] of cases) {
        const field = policy.getByRole('spinbutton', { name: label });
        await field.click();
        await field.press('Control+a');
        await field.press('Backspace');
        if (typed !== '') await field.pressSequentially(typed, { delay: 20 });
        await field.press('Tab');
        await eventually(async () => assert.equal((await vaultData()).backup_settings.local[member], expected), `${label} ${typed}`);
        await eventually(async () => assert.equal(await field.inputValue(), String(expected)), `${label} shown`);
      }
      assert.equal(await page.getByText('当前已有操作正在处理，请稍候。').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('Telegram: a save without advanced protection binds nothing; the test reaches the Telegram API', async () => {
    const { context, page, commands } = await openVault();
    try {
      await toSettings(page);
      await openSection(page, 'Telegram 提醒');
      const form = section(page, 'Telegram 提醒');
      await form.getByRole('checkbox', { name: '开启 Telegram 提醒' }).check();
      await form.getByLabel('Bot Token').fill(TELEGRAM_TOKEN);
      await form.getByLabel('Chat ID').fill('4242');
      await form.getByRole('button', { name: '保存设置' }).click();
      await waitForStatus(page, 'Telegram 设置已加密保存');
      const stored = (await vaultData()).notification_settings;
      assert.equal(stored.telegram_enabled, true);
      assert.equal(stored.telegram_chat_id, '4242');
      assert.ok(commands.includes('save_notification_settings'));
      assert.ok(!commands.includes('bind_device_recovery_telegram'));
      assert.equal(await page.getByRole('dialog').count(), 0);

      await form.getByRole('button', { name: '测试安全消息' }).click();
      const dialog = page.getByRole('dialog', { name: 'Telegram 测试成功' });
      await dialog.waitFor();
      const sent = (await fakes.requests()).filter((r) => r.path === `/telegram/bot${TELEGRAM_TOKEN}/sendMessage`);
      assert.ok(sent.length >= 1, 'no message reached the Telegram API');
      const bodies = sent.map((r) => JSON.parse(r.body));
      assert.ok(
        bodies.some((b) => b.text === TELEGRAM_MESSAGE && b.chat_id === '4242'),
        JSON.stringify(bodies),
      );
      await dialog.getByRole('button', { name: '取消' }).click();
      assert.ok(!commands.includes('bind_device_recovery_telegram'));
    } finally {
      await context.close();
    }
  });

  test("login history: this machine's entries are listed; 清除本地展示 empties the list", async () => {
    const { context, page, vault } = await openVault();
    try {
      // A second unlock adds a second entry.
      await page.getByRole('button', { name: '锁定', exact: true }).click();
      await unlockWith(page, vault.password);
      await toSettings(page);
      const entries = (await vaultData()).login_history;
      assert.ok(entries.length >= 2, JSON.stringify(entries));
      await header(page, '登录历史与设备').getByText(`查看当前保险箱的登录设备与安全摘要，共 ${entries.length} 条。`).waitFor();
      await openSection(page, '登录历史与设备');
      const device = host.env.COMPUTERNAME || host.env.HOSTNAME || hostname();
      const list = section(page, '登录历史与设备');
      await list.locator('.device-card', { hasText: device }).waitFor();
      assert.equal(await list.locator('.list-entry').count(), entries.length);
      assert.equal(await list.locator('.list-entry', { hasText: device }).count(), entries.length);
      await list.getByText('登录成功 · 主密码').first().waitFor();

      await list.getByRole('button', { name: '清除本地展示' }).click();
      const confirm = page.getByRole('dialog', { name: '清空登录历史' });
      await confirm.getByRole('button', { name: '清空' }).click();
      await waitForStatus(page, '登录历史已清空');
      await list.getByText('暂无登录历史').waitFor();
      assert.equal(await list.locator('.list-entry').count(), 0);
      assert.deepEqual((await vaultData()).login_history, []);
    } finally {
      await context.close();
    }
  });
});
