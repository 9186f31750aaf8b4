// A remote-assisted vault as its users meet it, against a running server process (its own data
// folder, the real clock): device A creates the vault on the vault screen and opens it again
// with later authenticator codes; a fresh device B restores it after A confirms the number B
// shows; the server is killed with SIGKILL while an unlock waits between its challenge and its
// release, and again right after a release, and restarted on the same data folder: the held
// release still opens the vault once, a replay of it is refused, and both devices unlock
// afterwards; last, A revokes B and B's next unlock is refused.
//
// The key service is reached through a loopback pass-through that can hold one exchange, so the
// kill lands exactly where the case says. The server refuses a code already accepted for a kind
// of request: every code comes from authenticatorCodes, named by the kinds the step spends.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  authenticatorCodes,
  becomeVisible,
  E2E_MASTER_PASSWORD,
  eventually,
  invokeOk,
  launchChromium,
  lockWorkspace,
  openPage,
  openRemoteBinding,
  queuePresence,
  requestRestore,
  startHoldingProxy,
  startHost,
  startServer,
  totp,
  unlockRemoteWith,
  waitForStatus,
  WIDE_VIEWPORT,
} from './support.mjs';
import { uriSecret } from './totp.mjs';

const NAME = '书房 远程';
const RELEASE = '/keys/api/v1/vaults/unlock/release';
const CHALLENGE = '/keys/api/v1/vaults/unlock/challenge';
// What each step spends at the server, by kind of request: the creation binds the authenticator
// at both services and registers the first device; every opening of the vault (an unlock, the
// restore, the proof before a revocation) is a release.
const CREATE = ['init', 'totp', 'bootstrap'];

// Every file under a folder, with its bytes: [[path, Buffer], …].
async function filesUnder(folder) {
  const found = [];
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...(await filesUnder(path)));
    else if (entry.isFile()) found.push([path, await readFile(path)]);
  }
  return found;
}
const OPEN = ['release'];

describe('a remote-assisted vault through a running server', () => {
  let server;
  let keys;
  let a;
  let b;
  let browser;
  let pageA;
  let pageB;
  let secret;
  let code;
  const contexts = [];

  const newPage = async (host) => {
    const opened = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT });
    contexts.push(opened.context);
    return opened.page;
  };
  // Once unlocked, the page offers automatic sync when the vault suggests it (set up, off, and
  // its status asking): the offer is declined, so the workspace stays in reach.
  const declineOffer = async (page, host) => {
    await page.getByRole('button', { name: '锁定', exact: true }).waitFor();
    const { server_sync: sync } = await invokeOk(host, 'get_vault_data');
    if (sync.enabled && !sync.automatic && sync.status === 'automatic_enable_prompt')
      await page.getByRole('dialog', { name: '开启 Tessaryn 云端自动同步' }).getByRole('button', { name: '取消' }).click();
  };
  const unlock = async (page, host) => {
    await unlockRemoteWith(page, await code(...OPEN));
    await declineOffer(page, host);
  };
  // The server's answers to the releases and challenges so far (its own request log).
  const logged = (route) => server.logged().filter((r) => r.route === route);
  const isRelease = (r) => r.route === RELEASE && r.status === 200;
  const released = () => server.logged().filter(isRelease).length;
  // The log line of an answer may come a moment after the answer: waited for, never assumed.
  const untilReleased = (count) => server.untilLogged(count, isRelease);
  const untilChallenged = (count) => server.untilLogged(count, (r) => r.route === CHALLENGE);
  // A request of that route the server answered with 200.
  const untilAnswered = (route) => server.untilLogged(1, (r) => r.route === route && r.status === 200);
  // The audit rows of the vault's account with that event, as the operator lists them (columns:
  // time, event, outcome, account, vault, device, address, detail): written in the transaction of
  // the step itself, so they are what the store holds.
  const audited = async (event) =>
    (await server.admin('audit', '--account', NAME, '--limit', '10000'))
      .split('\n')
      .slice(1)
      .map((line) => line.split('\t'))
      .filter((cells) => cells[1] === event);
  // A release body sent again as it was, or with another code (the challenge and signature kept).
  const replay = (body, changes = {}) =>
    server.request(RELEASE, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ ...JSON.parse(body.toString('utf8')), ...changes }),
    });
  const expectRefusedReplay = async (body) => {
    const before = released();
    const grants = (await audited('release')).length;
    const refusals = (await audited('release_refused')).length;
    const same = await replay(body);
    assert.ok([401, 403].includes(same.status), `the same release again: ${same.status} ${same.body}`);
    assert.ok(!same.body.toString('utf8').includes('server_key_share'), 'no share in a refusal');
    // A code the server has not seen for a release: the challenge alone must stop it.
    const fresh = await replay(body, { totp_code: await code(...OPEN) });
    assert.ok([401, 403].includes(fresh.status), `the release again with a new code: ${fresh.status} ${fresh.body}`);
    assert.ok(!fresh.body.toString('utf8').includes('server_key_share'), 'no share in a refusal');
    assert.equal(released(), before, 'no share released for a used challenge');
    assert.equal((await audited('release')).length, grants, 'no release recorded for a used challenge');
    const refused = await audited('release_refused');
    assert.equal(refused.length, refusals + 2, 'both replays recorded as refused');
    assert.deepEqual(refused.slice(0, 2).map((cells) => cells[2]), ['device_signature_invalid', 'device_signature_invalid']);
  };

  before(async () => {
    server = await startServer();
    keys = await startHoldingProxy(server.origin);
    const env = { ...server.env, TESSARYN_KEY_SERVICE_URL: `${keys.origin}/keys` };
    a = await startHost({ env });
    b = await startHost({ env });
    browser = await launchChromium();
  });
  after(async () => {
    for (const context of contexts.splice(0)) await context.close().catch(() => {});
    await browser?.close();
    for (const host of [b, a]) if (host) assert.equal(await host.stop(), 0);
    await keys?.stop();
    await server?.stop();
  });

  test('A 创建高级安全保险箱，锁定后两次用新的验证码解锁', async () => {
    pageA = await newPage(a);
    const { dialog, uri } = await openRemoteBinding(pageA, NAME);
    secret = uriSecret(uri);
    code = authenticatorCodes(server, secret);
    await dialog.getByLabel('新 Google 验证器 6 位验证码').fill(await code(...CREATE));
    await dialog.getByRole('button', { name: '验证并创建' }).click();
    await waitForStatus(pageA, /^高级安全保险库已创建，首份云端备份(已完成|暂未完成，将在网络恢复后自动重试)$/);
    await pageA.getByRole('button', { name: '锁定', exact: true }).waitFor();
    await untilAnswered('/keys/api/v1/vaults/init');

    for (let round = 1; round <= 2; round++) {
      await lockWorkspace(pageA);
      await unlock(pageA, a);
      await untilReleased(round);
    }
    // Nothing of a share in the server's log.
    assert.doesNotMatch(server.stderr(), /server_key_share/);
    // The vault screen's service check reads the server as serving remote unlock.
    const health = await a.invoke('remote_unlock_server_health', { serverUrl: '' });
    assert.equal(health.ok, true, JSON.stringify(health));
    assert.equal(health.value.remote_unlock, 'enabled');
  });

  test('新设备 B 从云端恢复：A 确认 B 显示的两位数字后，B 恢复并解锁', async () => {
    assert.ok(code, 'A made the vault');
    pageB = await newPage(b);
    // The page never sends the lookup's code again for the restore: a shared label keeps the
    // two codes in different steps.
    const number = await requestRestore(pageB, NAME, {
      lookupCode: () => code('vault_list', 'restore'),
      restoreCode: () => code(...OPEN, 'restore'),
    });
    assert.match(number, /^\d{2}$/);

    await becomeVisible(pageA);
    const decision = pageA.getByRole('dialog', { name: '新设备正在申请打开此保险箱' });
    await decision.locator('.device-choices button').first().waitFor();
    assert.ok((await decision.locator('.device-choices button').allInnerTexts()).includes(number));
    await queuePresence(a, 'confirm');
    await decision.getByRole('button', { name: number, exact: true }).click();
    await waitForStatus(pageA, '新设备申请已确认，其他旧设备无需再处理');
    await waitForStatus(pageB, '已从云端恢复保险箱并解锁');
    await pageB.getByRole('button', { name: '锁定', exact: true }).waitFor();
    await untilAnswered('/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/requests/{request_id}/decision');
  });

  test('解锁等在挑战与释放之间时服务器被强制结束：重启后这次解锁照常完成，同一挑战不再释放', async () => {
    assert.ok(pageB, 'B restored the vault');
    await lockWorkspace(pageA);
    const held = keys.hold('POST', RELEASE);
    const challenges = logged(CHALLENGE).length;
    const sent = logged(RELEASE).length;
    await pageA.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
    await pageA.getByLabel('Google Authenticator 6 位验证码').first().fill(await code(...OPEN));
    await pageA.locator('form.vault-form button[type="submit"]').click();
    const { body } = await held.arrived;
    // The challenge was issued and answered; its release has not reached the server.
    await untilChallenged(challenges + 1);
    assert.equal(logged(CHALLENGE).at(-1).status, 200);
    const before = released();
    assert.equal(logged(RELEASE).length, sent, 'the release has not reached the server');
    assert.equal(await server.kill('SIGKILL'), 128);
    await server.restart();
    held.go();
    await declineOffer(pageA, a);
    await untilReleased(before + 1);
    await expectRefusedReplay(body);
  });

  test('释放刚完成服务器就被强制结束：重启后重放被拒绝，A 和 B 都能再次解锁', async () => {
    assert.ok(pageB, 'B restored the vault');
    await lockWorkspace(pageA);
    const held = keys.hold('POST', RELEASE, { at: 'answer' });
    await pageA.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
    await pageA.getByLabel('Google Authenticator 6 位验证码').first().fill(await code(...OPEN));
    await pageA.locator('form.vault-form button[type="submit"]').click();
    const { body, status, answerHeaders, answer } = await held.arrived;
    assert.equal(status, 200, 'the server released the share');
    assert.equal(answerHeaders['cache-control'], 'no-store');
    // The share is kept sealed: neither its bytes nor its text are anywhere in the data folder.
    const shareText = JSON.parse(answer.toString('utf8')).server_key_share;
    const share = Buffer.from(shareText, 'base64');
    assert.equal(share.length, 32);
    for (const [file, bytes] of await filesUnder(server.dataDir)) {
      assert.ok(!bytes.includes(share), `the share's bytes in ${file}`);
      assert.ok(!bytes.includes(Buffer.from(shareText)), `the share's text in ${file}`);
    }
    assert.ok(!server.stderr().includes(shareText), 'the share in the server\'s log');
    assert.equal(await server.kill('SIGKILL'), 128);
    await server.restart();
    held.go();
    await declineOffer(pageA, a);
    await expectRefusedReplay(body);

    // Neither device is locked out.
    for (const [page, host] of [[pageA, a], [pageB, b]]) {
      await lockWorkspace(page);
      await unlock(page, host);
    }
    // Across both kills, each share the server answered with is recorded once, and no more.
    const grants = (await audited('release')).length;
    await untilReleased(grants);
    assert.equal(released(), grants);
  });

  test('A 撤销 B 后，B 的下一次解锁被服务器拒绝', async () => {
    assert.ok(pageB, 'B restored the vault');
    // B is locked first, so nothing but its unlock can learn of the revocation.
    await lockWorkspace(pageB);

    await becomeVisible(pageA);
    await pageA.getByRole('button', { name: '设置', exact: true }).first().click();
    await pageA.locator('.settings-section-header', { has: pageA.getByText('登录历史与设备', { exact: true }) }).click();
    // The authorised devices' cards (the login history beside them has cards of its own).
    const cards = pageA.locator('ul.device-cards > li.device-card');
    await eventually(async () => assert.equal(await cards.count(), 2), 'A\'s two device cards');
    await pageA.getByRole('button', { name: '撤销这台设备' }).click();
    const form = pageA.getByRole('dialog', { name: /^撤销设备「/ });
    await form.getByLabel('当前主密码').fill(E2E_MASTER_PASSWORD);
    await form.getByLabel('Google Authenticator 当前验证码（已绑定时必填）').fill(await code(...OPEN, 'devices_revoke'));
    await queuePresence(a, 'confirm');
    await form.getByRole('button', { name: '验证并撤销' }).click();
    await waitForStatus(pageA, /^已撤销设备「.*」；未删除任何本地或云端加密保险箱文件$/);
    await untilAnswered('/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/devices/revoke');

    const releases = released();
    const challenges = logged(CHALLENGE).length;
    await pageB.getByLabel('主密码', { exact: true }).fill(E2E_MASTER_PASSWORD);
    // The refusal comes before any code is judged: the code of the moment, spending nothing.
    await pageB.getByLabel('Google Authenticator 6 位验证码').first().fill(totp(secret, Date.now()));
    await pageB.locator('form.vault-form button[type="submit"]').click();
    await waitForStatus(pageB, /^本设备授权已被撤销，需要重新授权后才能解锁。/);
    assert.equal(await pageB.locator('.vault-shell[data-phase="unlock"]').count(), 1);
    await untilChallenged(challenges + 1);
    const refused = logged(CHALLENGE).slice(challenges);
    assert.equal(refused.length, 1, 'B asked for one challenge');
    assert.ok(refused[0].status >= 400, `the challenge of a revoked device is refused: ${refused[0].status}`);
    assert.equal(released(), releases, 'nothing is released to B');
  });
});
