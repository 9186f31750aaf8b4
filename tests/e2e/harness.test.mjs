// The real front end in Chromium against the real back end behind the loopback test host.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  invokeOk,
  POLICY,
  startWorld,
  TIMEOUT_MS,
  websiteTarget,
  worldForSuite,
} from './support.mjs';

describe('test host and page', () => {
  let host;
  let browser;

  worldForSuite((world) => ({ host, browser } = world));


  // A page with its violations recorded (the listener is installed before any page script runs).
  async function openPage() {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    const page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    const console = [];
    page.on('console', (m) => console.push(m.text()));
    const responses = [];
    page.on('response', (r) => responses.push(r));
    const main = await page.goto(`${host.url}?token=${host.token}`);
    return { context, page, main, console, responses };
  }

  test('the page loads under the policy and shows the version it asked for', async () => {
    const { context, page, main, console, responses } = await openPage();
    try {
      assert.equal(main.status(), 200);
      assert.equal(main.headers()['content-security-policy'], POLICY);
      // The page's bridge read the version through the test host and renders it.
      await page.getByText('版本 0.1.85').waitFor();
      for (const r of responses.filter((r) => new URL(r.url()).pathname.startsWith('/assets/'))) {
        assert.equal(r.headers()['content-security-policy'], POLICY, r.url());
        assert.equal(r.headers()['x-content-type-options'], 'nosniff', r.url());
        assert.match(r.headers()['content-type'], /^text\/(javascript|css); charset=utf-8$/, r.url());
      }
      assert.ok(responses.some((r) => r.url().endsWith('.js')), 'the script was loaded');
      // The token is read once and taken out of the address.
      assert.equal(new URL(page.url()).searchParams.get('token'), null);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(
        console.filter((t) => /Content Security Policy|Refused to/i.test(t)),
        [],
      );
    } finally {
      await context.close();
    }
  });

  test('commands answer the envelope of the window', async () => {
    assert.deepEqual(await host.invoke('tessaryn_current_version'), { ok: true, value: '0.1.85' });
    const unknown = await host.request('/__ipc/invoke', { method: 'POST', body: { cmd: 'x', args: {} } });
    assert.equal(unknown.status, 200);
    assert.deepEqual(await unknown.json(), { ok: false, error: 'Command x not found' });
    assert.deepEqual(await host.invoke('set_window_capture_protection', { enabled: true }), {
      ok: false,
      error: 'capture_protection_failed',
    });
  });

  test('an event emitted through the test routes reaches listeners in the page', async () => {
    const { context, page } = await openPage();
    try {
      // A listener of the page's own bridge: the emergency lock's words appear on the page. The
      // status line always says them; the lock screen's reason box too when the page was on the
      // unlock screen, which depends on whether the page's first look at the vault folder was
      // done yet, so either place counts. The page's event stream may still be connecting, so
      // the event is sent again until it lands.
      await page.getByText('版本 0.1.85').waitFor();
      const message = page.getByText('已通过全局紧急快捷键完整锁定').first();
      const deadline = Date.now() + TIMEOUT_MS;
      while (!(await message.isVisible())) {
        const shown = await page.locator('.status-bar, [role="status"]').allInnerTexts().catch(() => []);
        assert.ok(Date.now() < deadline, `the page never showed the emergency lock (status: ${shown.join(' | ')})`);
        const emitted = await host.request('/__test/emit', {
          method: 'POST',
          body: { event: 'tessaryn://emergency-lock', payload: null },
        });
        assert.equal(emitted.status, 200);
        await message.waitFor({ timeout: 2_000 }).catch(() => {});
      }

      // A listener on a stream of its own, given a structured payload.
      const payload = await page.evaluate(async (token) => {
        const source = new EventSource(`/__ipc/events?token=${encodeURIComponent(token)}`);
        try {
          return await new Promise((resolve, reject) => {
            source.addEventListener('tessaryn://e2e', (e) => resolve(JSON.parse(e.data)));
            source.onerror = () => reject(new Error('event stream failed'));
            source.onopen = () =>
              fetch('/__test/emit', {
                method: 'POST',
                headers: { 'X-Tessaryn-Test-Token': token, 'Content-Type': 'application/json' },
                body: JSON.stringify({ event: 'tessaryn://e2e', payload: { n: 1, text: '提醒\n两行' } }),
              });
          });
        } finally {
          source.close();
        }
      }, host.token);
      assert.deepEqual(payload, { n: 1, text: '提醒\n两行' });
    } finally {
      await context.close();
    }
  });

  test('a command emits through the event stream', async () => {
    // A host of its own whose breach scan reports its progress through the slot every command gets.
    const world = await startWorld({ fakes: { https: true, args: ['--range-breached', 'password:1'] }, browser: false });
    const scanning = world.host;
    try {
      const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
      await invokeOk(scanning, 'create_vault', credentials);
      await invokeOk(scanning, 'unlock_vault', credentials);
      const target = await websiteTarget(scanning);
      await invokeOk(scanning, 'add_record', { record: { ...target, title: 'a', fields: { title: 'a', password: 'password' } } });
      await invokeOk(scanning, 'run_password_breach_scan', { request: { offset: 0, limit: 10, scope: 'all' } });
      // Emitted before any stream was open: kept for the first one.
      const stream = await scanning.request(`/__ipc/events?token=${scanning.token}`, { token: null });
      assert.equal(stream.status, 200);
      const reader = stream.body.getReader();
      let text = '';
      while (!text.includes('\n\n')) {
        const { value, done } = await reader.read();
        assert.ok(!done, 'the stream ended before the event');
        text += Buffer.from(value).toString('utf8');
      }
      await reader.cancel();
      assert.equal(
        text.split('\n\n')[0],
        'event: tessaryn://password-health-progress\ndata: {"kind":"breach","completed":1,"total":1}',
      );
    } finally {
      await world.stop();
    }
  });

  test('a wrong or missing token is refused on every test route', async () => {
    const wrong = host.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    for (const token of [wrong, null, '']) {
      const invoke = await host.request('/__ipc/invoke', {
        method: 'POST',
        token,
        body: { cmd: 'tessaryn_current_version', args: {} },
      });
      assert.equal(invoke.status, 403, `invoke with ${token}`);
      assert.equal((await host.request('/__shell/clipboard', { token })).status, 403);
      assert.equal((await host.request('/__test/emit', { method: 'POST', token, body: { event: 'x' } })).status, 403);
      assert.equal((await host.request('/__test/presence', { method: 'POST', token, body: { answer: 'confirm' } })).status, 403);
      const events = await fetch(new URL(`/__ipc/events?token=${token ?? ''}`, host.url));
      assert.equal(events.status, 403);
    }
    // The page's files need no token.
    assert.equal((await host.request('/', { token: null })).status, 200);
  });

  test('the fakes record what the page asked of the shell', async () => {
    assert.deepEqual(await host.invoke('shell:clipboard_write_text', { text: '复制的值' }), { ok: true, value: null });
    assert.deepEqual(await (await host.request('/__shell/clipboard')).json(), { text: '复制的值' });

    const vaultFilter = [{ name: 'Tessaryn encrypted vault', extensions: ['enc'] }];
    await host.request('/__shell/dialog-answers', { method: 'POST', body: { kind: 'open', answer: '/tmp/a.enc' } });
    assert.deepEqual(await host.invoke('shell:open_dialog', { filters: vaultFilter }), { ok: true, value: '/tmp/a.enc' });
    assert.deepEqual(await host.invoke('shell:open_dialog', { filters: vaultFilter }), { ok: true, value: null });
    const dialogs = await (await host.request('/__shell/dialogs')).json();
    assert.deepEqual(dialogs.at(-1).filters, vaultFilter);

    assert.deepEqual(await host.invoke('shell:open_url', { url: 'file:///etc/passwd' }), {
      ok: false,
      error: 'url_not_allowed',
    });
    assert.deepEqual(await host.invoke('shell:open_url', { url: 'https://example.invalid/help' }), {
      ok: true,
      value: null,
    });
    assert.deepEqual(await (await host.request('/__shell/opened-urls')).json(), ['https://example.invalid/help']);

    // Close to tray is on at start: a close request hides the window; off, the page is asked.
    const close = async () => (await host.request('/__test/close-request', { method: 'POST' })).json();
    assert.deepEqual(await close(), { outcome: 'hidden' });
    assert.equal((await (await host.request('/__shell/window')).json()).visible, false);
    await host.invoke('set_close_to_tray', { enabled: false });
    assert.deepEqual(await close(), { outcome: 'close-requested' });
    await host.invoke('set_close_to_tray', { enabled: true });
  });

  test('presence answers are queued in order for the checks to come', async () => {
    const state = async () => (await host.request('/__test/presence')).json();
    assert.deepEqual(await state(), { queued: [], asked: 0 });
    for (const answer of ['confirm', 'cancel', 'fail', 'confirm']) {
      const queued = await host.request('/__test/presence', { method: 'POST', body: { answer } });
      assert.equal(queued.status, 200, answer);
    }
    for (const body of [{}, { answer: 'yes' }, { answer: 1 }, { answer: 'Confirm' }]) {
      const refused = await host.request('/__test/presence', { method: 'POST', body });
      assert.equal(refused.status, 400, JSON.stringify(body));
    }
    // No command behind the check asks yet: everything stays queued, in order.
    assert.deepEqual(await state(), { queued: ['confirm', 'cancel', 'fail', 'confirm'], asked: 0 });
  });
});
