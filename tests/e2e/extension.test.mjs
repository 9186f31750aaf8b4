// The browser extension in Debian's Chromium (the new headless mode, the unpacked build loaded),
// with the test host registered as its native host through the desktop's own panel: login pages
// served on loopback under names of their own, fills where they are allowed and refusals where not,
// the desktop's confirmations deciding in the host's window page, a capture reaching the desktop,
// the locked states, and nothing of a secret left in the extension's storage.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import {
  DEFAULT_EXTENSION_ID,
  WIDE_VIEWPORT,
  contentScriptWorlds,
  createAndUnlock,
  eventually,
  fakesTls,
  inlineList,
  invokeOk,
  launchWithExtension,
  loginSites,
  nativeHostSeenBy,
  openPage,
  secretsInExtensionStorage,
  startHost,
  startSites,
  unlockWith,
  websiteTarget,
  worldForSuite,
  writeProbeExtension,
} from './support.mjs';

const LOGIN_URL = 'https://login.example.test/login';
const SECRETS = { alice: 'Ext-e2e-A1!qv7Lm', bob: 'Ext-e2e-B2!wz8Kn', newcomer: 'Ext-e2e-N3!tc5Jp' };
const ALICE = 'Example 主账号';
const BOB = 'Example 备用账号';
const INSECURE_HTTP = '此页面未加密（HTTP），填写的密码可能被窃取';

/** A click's failure that only says the page closed itself meanwhile (the popup does, when done). */
const unlessClosed = (page) => (error) => {
  if (!page.isClosed()) throw error;
};

test('the registration lands where this Chromium looks, for the extension id, and its host answers', async () => {
  const host = await startHost();
  let context;
  try {
    await invokeOk(host, 'register_browser_integration', { chromeExtensionId: DEFAULT_EXTENSION_ID, edgeExtensionId: '' });
    // A worker of the extension's own id that asks the host for its status, and nothing else.
    const probe = await writeProbeExtension(join(host.root, 'probe-extension'));
    const launched = await launchWithExtension(host, { extension: probe });
    context = launched.context;
    const seen = await nativeHostSeenBy(launched.userDataDir);
    assert.ok(seen.target.startsWith(join(host.root, 'data')), seen.target);
    assert.ok(seen.manifest.allowed_origins.includes(`chrome-extension://${DEFAULT_EXTENSION_ID}/`), JSON.stringify(seen.manifest));
    assert.equal(seen.manifest.path, (await invokeOk(host, 'browser_integration_status')).registration.hostPath);

    const worker = await launched.worker();
    const answer = await worker.evaluate(() => self.askHost('status'));
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.status, 'vault_locked');

    // The storage scan sees what an extension keeps, once Chromium has written it out.
    await worker.evaluate(() => self.remember('probe-kept-Z9!x'));
    await context.close();
    const found = await secretsInExtensionStorage(launched.userDataDir, ['probe-kept-Z9!x', 'never-kept-Q4!y']);
    assert.equal(found.length, 1, JSON.stringify(found));
    assert.match(found[0], new RegExp(`^Default/Local Extension Settings/${DEFAULT_EXTENSION_ID}/.*: probe-kept-Z9!x$`));
  } finally {
    await context?.close();
    await host.stop();
  }
});

test('before the desktop registers it, the popup says its host is missing and where to register it', async () => {
  const host = await startHost();
  let context;
  try {
    ({ context } = await launchWithExtension(host));
    const popup = await context.newPage();
    await popup.goto(`chrome-extension://${DEFAULT_EXTENSION_ID}/popup.html`);
    await popup.locator('header .state').getByText('未找到本机程序', { exact: true }).waitFor();
    await popup.getByText('请在 Tessaryn 的“设置 → 浏览器集成”中注册浏览器连接，然后重新打开此页面', { exact: true }).waitFor();
  } finally {
    await context?.close();
    await host.stop();
  }
});

describe('the extension on login pages, with the desktop deciding', () => {
  let world;
  let host;
  let sites;
  // The desktop's window page, in a Chromium of its own.
  let desktop;
  // Chromium with the extension: { context, userDataDir, worker }.
  let browser;

  worldForSuite((started) => {
    world = started;
    ({ host } = world);
    world.onStop(() => sites?.stop());
    world.onStop(() => browser?.context.close());
  }, { fakes: { https: true } });

  before(async () => {
    sites = await startSites(loginSites(), await fakesTls(world.fakes));
    ({ page: desktop } = await openPage(world.browser, host, { contextOptions: WIDE_VIEWPORT }));
    await createAndUnlock(desktop, host);
    // Registered from the desktop's panel, as a user does.
    await desktop.getByRole('button', { name: '设置', exact: true }).first().click();
    await desktop.getByRole('button', { name: /^浏览器集成/ }).click();
    const panel = desktop.locator('#settings-browser-integration-body');
    await panel.getByLabel('Chrome 扩展 ID（官方版已预填）').fill(DEFAULT_EXTENSION_ID);
    await panel.getByRole('button', { name: '注册或重新注册连接' }).click();
    await panel.locator('.browser-message').getByText('浏览器集成已注册，请重新打开扩展', { exact: true }).waitFor();
    await desktop.getByRole('button', { name: /^浏览器集成/ }).click();
    await panel.waitFor({ state: 'detached' });

    const target = await websiteTarget(host);
    for (const [title, username] of [[ALICE, 'alice'], [BOB, 'bob']])
      await invokeOk(host, 'add_record', {
        record: { ...target, title, fields: { title, url: LOGIN_URL, username, password: SECRETS[username] } },
      });
    browser = await launchWithExtension(host, { args: sites.chromiumArgs });
    // What the page's own scripts see of a fill: the events frameworks listen to.
    await browser.context.addInitScript(() => {
      window.__fieldEvents = [];
      for (const type of ['input', 'change']) addEventListener(type, (e) => window.__fieldEvents.push(`${type}:${e.target.name}`), true);
    });
  });

  /** Opens a page of the extension's Chromium; answers { page, list, close }. */
  async function visit(url) {
    const page = await browser.context.newPage();
    await page.goto(url);
    const list = await inlineList(page);
    return { page, list, close: async () => { await list.close(); await page.close(); } };
  }

  /** The fields of a frame once the password field holds something. */
  async function filledFields(frame) {
    await frame.waitForFunction(() => document.querySelector('input[type="password"]').value !== '');
    return { username: await frame.locator('input[name="username"]').inputValue(), password: await frame.locator('input[type="password"]').inputValue() };
  }

  const fillDialog = () => desktop.getByRole('dialog').filter({ has: desktop.getByRole('button', { name: '允许一次' }) });

  /**
   * The desktop's question about a fill: it names the site, the record and its user name, and on a
   * risky page the risks (and then never offers "始终允许此站点"); answered with `choice`.
   */
  async function decideOnDesktop({ title, username, choice, risks = [] }) {
    const dialog = fillDialog();
    await dialog.waitFor();
    const heading = risks.length ? '确认向有风险的网页提供密码' : '确认向网页提供密码';
    await dialog.getByRole('heading', { name: heading, exact: true }).waitFor();
    const text = await dialog.innerText();
    for (const shown of ['login.example.test', title, username]) assert.ok(text.includes(shown), `"${shown}" in ${text}`);
    for (const secret of Object.values(SECRETS)) assert.ok(!text.includes(secret), 'the question shows no password');
    if (risks.length) assert.deepEqual(await dialog.getByRole('list', { name: '网页风险' }).getByRole('listitem').allInnerTexts(), risks);
    const buttons = await dialog.getByRole('button').allInnerTexts();
    assert.deepEqual(buttons, risks.length ? ['拒绝', '允许一次'] : ['拒绝', '允许一次', '始终允许此站点']);
    await dialog.getByRole('button', { name: choice, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
  }

  test('the registration is the extension\'s, and its worker runs', async () => {
    const seen = await nativeHostSeenBy(browser.userDataDir);
    assert.ok(seen.manifest.allowed_origins.includes(`chrome-extension://${DEFAULT_EXTENSION_ID}/`), JSON.stringify(seen.manifest));
    assert.match((await browser.worker()).url(), new RegExp(`^chrome-extension://${DEFAULT_EXTENSION_ID}/`));
  });

  test('the top frame: the list names the logins; the first fill asks on the desktop; allowed once, it fills; refused, it does not', async () => {
    const { page, list, close } = await visit(LOGIN_URL);
    try {
      await list.waitForIcons(0, 2);
      const shown = await list.open();
      assert.ok(shown.text.includes('Tessaryn 登录信息'), shown.text);
      assert.ok(!shown.text.includes(INSECURE_HTTP));
      assert.deepEqual((await list.rows()).map(({ title, user }) => [title, user]), [[ALICE, 'alice'], [BOB, 'bob']]);
      for (const secret of Object.values(SECRETS)) assert.ok(!shown.text.includes(secret), 'the list shows no secret');

      await list.choose(ALICE);
      await decideOnDesktop({ title: ALICE, username: 'alice', choice: '允许一次' });
      assert.deepEqual(await filledFields(page.mainFrame()), { username: 'alice', password: SECRETS.alice });
      const events = await page.evaluate(() => window.__fieldEvents);
      for (const seen of ['input:username', 'change:username', 'input:password', 'change:password']) assert.ok(events.includes(seen), `${seen} in ${events}`);

      // Allowed once is not kept: the next fill asks again, and a refusal fills nothing.
      await page.reload();
      await list.waitForIcons(0, 2);
      await list.open();
      await list.choose(ALICE);
      await decideOnDesktop({ title: ALICE, username: 'alice', choice: '拒绝' });
      await list.overlay.waitFor((e) => e.attributes.class === 'note' && e.text === '已在 Tessaryn 中拒绝' && e.frame === 0, 'the refusal in the list');
      assert.equal(await page.locator('input[type="password"]').inputValue(), '');
      assert.equal(await page.locator('input[name="username"]').inputValue(), '');
    } finally {
      await close();
    }
  });

  test('always allowed for the site is kept with the record: the next fill fills at once', async () => {
    const first = await visit(LOGIN_URL);
    try {
      await first.list.waitForIcons(0, 2);
      await first.list.open();
      await first.list.choose(BOB);
      await decideOnDesktop({ title: BOB, username: 'bob', choice: '始终允许此站点' });
      assert.deepEqual(await filledFields(first.page.mainFrame()), { username: 'bob', password: SECRETS.bob });
    } finally {
      await first.close();
    }
    const kept = (await invokeOk(host, 'get_vault_data')).records.find((r) => r.title === BOB);
    assert.match(kept.fields.browser_fill_allowed_origins ?? '', /(^|,)\s*https:\/\/login\.example\.test\s*(,|$)/, 'the site is kept with the record');
    // No one answers the desktop now: the fill completes only because the choice was kept.
    const again = await visit(LOGIN_URL);
    try {
      await again.list.waitForIcons(0, 2);
      await again.list.open();
      await again.list.choose(BOB);
      assert.deepEqual(await filledFields(again.page.mainFrame()), { username: 'bob', password: SECRETS.bob });
      assert.equal(await fillDialog().count(), 0);
    } finally {
      await again.close();
    }
  });

  test('copying from the list puts the field on the desktop\'s clipboard, never into the page', async () => {
    const { page, list, close } = await visit(LOGIN_URL);
    try {
      await list.waitForIcons(0, 2);
      await list.open();
      const clipboard = async () => (await (await host.request('/__shell/clipboard')).json()).text;
      await list.press(BOB, '复制用户名');
      await eventually(async () => assert.equal(await clipboard(), 'bob'), 'the user name on the clipboard');
      await list.press(BOB, '复制密码');
      await eventually(async () => assert.equal(await clipboard(), SECRETS.bob), 'the password on the clipboard');
      await list.overlay.waitFor((e) => e.attributes.class === 'note' && e.text === '已复制，稍后会自动清除剪贴板', 'the copy confirmed in the list');
      assert.equal(await page.locator('input[type="password"]').inputValue(), '');
    } finally {
      await close();
    }
  });

  test('a login in a same-origin frame fills in that frame', async () => {
    const { page, list, close } = await visit('https://login.example.test/framed');
    try {
      await list.waitForIcons(1, 2);
      assert.equal((await list.icons(0)).length, 0);
      await list.open(1);
      assert.deepEqual((await list.rows(1)).map((r) => r.title), [ALICE, BOB]);
      await list.choose(BOB, 1);
      const frame = page.frames().find((f) => f.url() === LOGIN_URL);
      assert.deepEqual(await filledFields(frame), { username: 'bob', password: SECRETS.bob });
    } finally {
      await close();
    }
  });

  test('fields without a form, added after the page loaded, get the icon and fill', async () => {
    const page = await browser.context.newPage();
    const worlds = await contentScriptWorlds(page);
    await page.goto('https://login.example.test/late');
    const list = await inlineList(page);
    try {
      const [top] = await worlds.frameIds();
      await eventually(async () => assert.ok(await worlds.ran(top.id)), 'the content script in the page');
      assert.equal((await list.icons(0)).length, 0, 'no login fields yet, no icon');
      await page.evaluate(() => window.addLogin());
      await list.waitForIcons(0, 2);
      await list.open();
      await list.choose(BOB);
      assert.deepEqual(await filledFields(page.mainFrame()), { username: 'bob', password: SECRETS.bob });
    } finally {
      await list.close();
      await worlds.close();
      await page.close();
    }
  });

  test('a login in a cross-origin frame is not offered, and the desktop refuses it', async () => {
    const page = await browser.context.newPage();
    const worlds = await contentScriptWorlds(page);
    await page.goto('https://portal.example.test/');
    try {
      const [top, framed] = await worlds.frameIds();
      assert.equal(framed.url, LOGIN_URL);
      for (const frame of [top, framed]) await eventually(async () => assert.ok(await worlds.ran(frame.id)), `the content script in ${frame.url}`);
      // The content script has scanned the frame and placed nothing in it.
      const inFrame = page.frames().find((f) => f.url() === LOGIN_URL);
      assert.equal(await inFrame.locator('tessaryn-inline').count(), 0, 'no icon in the cross-origin frame');
      assert.equal(await page.locator('tessaryn-inline').count(), 0);

      // Even a content script fooled into asking gets nothing for that frame.
      const asked = await worlds.evaluate(framed.id, "chrome.runtime.sendMessage({ kind: 'matches' })");
      assert.deepEqual(asked.matches, []);
      assert.equal(asked.status, 'cross_origin_frame_blocked');
      const filled = await worlds.evaluate(framed.id, "chrome.runtime.sendMessage({ kind: 'fill', grantId: 'not-a-grant' })");
      assert.equal(filled.ok, false);
      assert.equal(filled.status, 'cross_origin_frame_blocked');
      assert.equal(filled.password, undefined);
    } finally {
      await worlds.close();
      await page.close();
    }
  });

  test('a form that posts to another site is listed with the warning and never offered a fill', async () => {
    const { page, list, close } = await visit('https://login.example.test/elsewhere');
    try {
      await list.waitForIcons(0, 2);
      const shown = await list.open();
      assert.ok(shown.text.includes('表单会提交到其他网站，已禁止填写'), shown.text);
      assert.deepEqual((await list.rows()).map((r) => r.title), [ALICE, BOB]);
      const offered = (await list.overlay.elements()).filter((e) => e.name === 'button' && e.text === '填写');
      assert.deepEqual(offered, []);
      assert.equal(await page.locator('input[type="password"]').inputValue(), '');
    } finally {
      await close();
    }
  });

  test('an http page for an https record warns, and its fill always asks on the desktop', async () => {
    const { page, list, close } = await visit('http://login.example.test/login');
    try {
      await list.waitForIcons(0, 2);
      const shown = await list.open();
      assert.ok(shown.text.includes(INSECURE_HTTP), shown.text);
      // Always allowed on the https site is no allowance here.
      await list.choose(BOB);
      await decideOnDesktop({ title: BOB, username: 'bob', choice: '允许一次', risks: ['此网页未加密（http），填写的密码可能被他人看到'] });
      assert.deepEqual(await filledFields(page.mainFrame()), { username: 'bob', password: SECRETS.bob });
    } finally {
      await close();
    }
  });

  test('the popup serving a login tab lists its logins and fills from its own click', async () => {
    const { page, close } = await visit(LOGIN_URL);
    const popup = await browser.context.newPage();
    try {
      const worker = await browser.worker();
      const [tab] = await worker.evaluate((url) => chrome.tabs.query({ url }), LOGIN_URL);
      await popup.goto(`chrome-extension://${DEFAULT_EXTENSION_ID}/popup.html?tab=${tab.id}`);
      const matches = popup.locator('ul.matches > li');
      await matches.first().waitFor();
      assert.deepEqual(await matches.locator('.match-title').allInnerTexts(), [ALICE, BOB]);
      assert.deepEqual(await matches.locator('.match-user').allInnerTexts(), ['alice', 'bob']);
      assert.ok(!(await popup.locator('body').innerText()).includes(SECRETS.bob), 'the popup shows no secret');
      // The popup closes itself once the fill is done, possibly before the click has returned.
      await matches.filter({ hasText: BOB }).getByRole('button', { name: '填写', exact: true }).click().catch(unlessClosed(popup));
      assert.deepEqual(await filledFields(page.mainFrame()), { username: 'bob', password: SECRETS.bob });
    } finally {
      await popup.close().catch(() => {});
      await close();
    }
  });

  test('a login sent from a page the vault does not know reaches the desktop\'s confirmation', async () => {
    const { page, close } = await visit('https://signup.example.test/login');
    try {
      await page.getByLabel('用户名').fill('newcomer');
      await page.getByLabel('密码').fill(SECRETS.newcomer);
      await page.getByRole('button', { name: '登录' }).click();
      await page.getByText('已登录').waitFor();
      const dialog = desktop.getByRole('dialog', { name: '确认网页登录资料' });
      await dialog.getByText('保存新登录', { exact: true }).waitFor();
      await dialog.getByText('signup.example.test', { exact: true }).first().waitFor();
      assert.ok(!(await dialog.innerText()).includes(SECRETS.newcomer), 'the dialog shows no password');
      await dialog.getByRole('button', { name: '确认保存' }).click();
      await dialog.waitFor({ state: 'detached' });
      const view = await invokeOk(host, 'get_vault_data');
      const saved = view.records.find((r) => r.fields.username === 'newcomer');
      assert.ok(saved, 'the confirmed login is in the vault');
      assert.match(saved.fields.url, /^https:\/\/signup\.example\.test\//);
      assert.equal(await invokeOk(host, 'reveal_sensitive_field', { recordId: saved.id, fieldKey: 'password' }), SECRETS.newcomer);
    } finally {
      await close();
    }
  });

  test('a locked vault: the popup and the list say so, and "打开 Tessaryn" brings the desktop up', async () => {
    const popup = await browser.context.newPage();
    try {
      await popup.goto(`chrome-extension://${DEFAULT_EXTENSION_ID}/popup.html`);
      await popup.locator('header .state').getByText('已解锁', { exact: true }).waitFor();
      await desktop.getByRole('button', { name: '锁定', exact: true }).click();
      await desktop.locator('.vault-shell[data-phase="unlock"]').waitFor();
      await invokeOk(host, 'shell:hide_window', {});
      await popup.reload();
      await popup.locator('header .state').getByText('保险库已锁定', { exact: true }).waitFor();
      await popup.getByRole('button', { name: '打开 Tessaryn' }).click().catch(unlessClosed(popup));
      await eventually(async () => assert.equal((await (await host.request('/__shell/window')).json()).visible, true), 'the desktop window shown');
    } finally {
      await popup.close().catch(() => {});
    }

    const { list, close } = await visit(LOGIN_URL);
    try {
      await list.waitForIcons(0, 2);
      const shown = await list.open();
      assert.ok(shown.text.includes('保险库已锁定'), shown.text);
      assert.equal((await list.rows()).length, 0);
      const open = await list.overlay.find((e) => e.name === 'button' && e.text === '打开 Tessaryn' && e.frame === 0);
      assert.ok(open, '"打开 Tessaryn" in the list');
    } finally {
      await close();
    }
    await unlockWith(desktop);
  });

  test('nothing of a secret is left in the extension\'s storage', async () => {
    const worker = await browser.worker();
    const stored = await worker.evaluate(async () => {
      const read = async (area) => (area ? JSON.stringify(await area.get(null)) : '');
      return { local: await read(chrome.storage?.local), session: await read(chrome.storage?.session) };
    });
    for (const secret of Object.values(SECRETS)) {
      assert.ok(!stored.local.includes(secret), 'chrome.storage.local');
      assert.ok(!stored.session.includes(secret), 'chrome.storage.session');
    }
    // What reached the profile's files, once Chromium has written everything out.
    await browser.context.close();
    assert.deepEqual(await secretsInExtensionStorage(browser.userDataDir, Object.values(SECRETS)), []);
  });
});
