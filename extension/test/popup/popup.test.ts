// @vitest-environment jsdom
// The popup page with the real worker behind it and a scripted desktop.
import { afterEach, beforeEach, expect, it } from 'vitest';
import { createWorker, listen } from '../../src/background/service.ts';
import { startPopup } from '../../src/popup/popup.ts';
import { desktopAnswer, installFakeChrome, type FakeChrome } from '../support/fakeChrome.ts';

let fake: FakeChrome;

beforeEach(() => {
  fake = installFakeChrome();
  fake.tabs.set(3, { id: 3, url: 'http://192.168.1.1:8080/admin', active: true });
  listen(createWorker({ sleep: async () => undefined }));
  document.body.innerHTML = '<main id="popup"></main>';
});
afterEach(() => fake.uninstall());

it.each([
  ['vault_locked', '保险库已锁定'],
  ['screen_locked', '界面已锁定'],
])('draws the state the desktop answers (%s)', async (status, text) => {
  fake.hostAnswer = (m) => desktopAnswer(m, true, status, { hostVersion: '0.1.85' });
  await startPopup(document.getElementById('popup')!);
  expect(document.querySelector('.state')?.textContent).toBe(text);
  expect(fake.native.map((n) => n.message.message_type)).toEqual(['status']);
});

it("draws the active tab's matches and warnings", async () => {
  fake.hostAnswer = (m) =>
    m.message_type === 'status'
      ? desktopAnswer(m, true, 'vault_unlocked', { hostVersion: '0.1.85' })
      : desktopAnswer(m, true, 'matches_found', {
          origin: 'http://192.168.1.1:8080',
          records: [{ recordId: 'r', grantId: 'g', usernameGrantId: 'gu', passwordGrantId: 'gp', title: '路由器', username: 'admin', risk: 'high' }],
          warnings: ['insecure_http', 'ip_address_login', 'non_default_port'],
        });
  await startPopup(document.getElementById('popup')!);
  expect(fake.native[1].message).toMatchObject({ message_type: 'match_summaries', tab_id: 3, frame_id: 0, normalized_url: 'http://192.168.1.1:8080/admin' });
  expect(document.querySelector('.match-title')?.textContent).toBe('路由器');
  expect(document.querySelectorAll('.warnings li')).toHaveLength(3);
  expect(document.querySelector('.site')?.textContent).toBe('192.168.1.1');
});

it('says when no Tessaryn host is registered', async () => {
  fake.nativeReplies.push({ error: 'Specified native messaging host not found.' });
  await startPopup(document.getElementById('popup')!);
  expect(document.querySelector('.state')?.textContent).toBe('未找到本机程序');
});
