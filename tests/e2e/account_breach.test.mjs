// The account breach check and its settings through the test host against the HTTPS exposure
// fake: the settings' refusals and key handling as the page sees them, a page's answer text, its
// progress events and stored results, the key header on the public API only, and the scripted
// failures of one account.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { before, describe, test } from 'node:test';
import { E2E_MASTER_PASSWORD, invokeOk, openProgressEvents, websiteTarget, worldForSuite } from './support.mjs';

const KEY = 'e2e-key-7f3a9c';
const prefixOf = (email) => createHash('sha1').update(email, 'utf8').digest('hex').toUpperCase().slice(0, 6);
const settings = (changes = {}) => ({
  enabled: true,
  provider: 'tessaryn_proxy',
  hibpApiKey: '',
  clearHibpApiKey: false,
  remindAfterUnlock: true,
  remindEveryDays: 30,
  checkChangedOnly: true,
  stealerEnabled: false,
  stealerProvider: '',
  stealerVerifiedDomain: '',
  stealerExplicitConsent: false,
  stealerSubscriptionConfirmed: false,
  stealerFullEmailAuthorized: false,
  ...changes,
});

describe('account breach check', () => {
  let fakes;
  let host;
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const ok = (cmd, args) => invokeOk(host, cmd, args);
  const invokeText = async (cmd, args) => {
    const response = await host.request('/__ipc/invoke', { method: 'POST', body: { cmd, args } });
    return response.text();
  };
  const save = (changes) => host.invoke('save_credential_exposure_settings', settings(changes));

  worldForSuite((world) => ({ fakes, host } = world), {
    fakes: {
      https: true,
      args: [
        '--exposure-account', 'alice@example.com:Adobe,Canva',
        '--exposure-account', 'carol@example.com:Adobe',
        '--exposure-breach', 'Adobe',
      ],
    },
    browser: false,
  });
  before(async () => {
    await ok('create_vault', credentials);
    await ok('unlock_vault', credentials);
    const target = await websiteTarget(host);
    for (const [title, username] of [
      ['a', ' Alice@Example.com '],
      ['b', 'bob@example.com'],
      ['c', 'carol@example.com'],
      ['d', 'just-a-name'],
    ])
      await ok('add_record', {
        record: { ...target, title, fields: { title, username } },
      });
  });

  test('settings are refused in order, keep, replace and clear the key, and the view never shows it', async () => {
    for (const [changes, error] of [
      [{ provider: 'other', remindEveryDays: 0 }, 'credential_exposure_settings_invalid'],
      [{ provider: 'Tessaryn_Proxy' }, 'credential_exposure_settings_invalid'],
      [{ remindEveryDays: 3651 }, 'credential_exposure_settings_invalid'],
      [{ provider: 'hibp_api_key', hibpApiKey: 'k'.repeat(257) }, 'credential_exposure_settings_invalid'],
      [{ provider: 'hibp_api_key', hibpApiKey: 'a\tb' }, 'credential_exposure_settings_invalid'],
      [{ stealerProvider: 'p'.repeat(81) }, 'credential_exposure_settings_invalid'],
      [{ provider: 'hibp_api_key', hibpApiKey: '  ' }, 'account_breach_api_key_missing'],
      [{ stealerEnabled: true, stealerExplicitConsent: true, stealerProvider: 'v', stealerVerifiedDomain: 'x.io' },
        'stealer_provider_requirements_missing'],
    ])
      assert.deepEqual(await save(changes), { ok: false, error }, JSON.stringify(changes));

    const stored = async () => (await ok('get_vault_data')).password_health;
    assert.equal((await save({ provider: 'hibp_api_key', hibpApiKey: `  ${KEY}  `,
      stealerVerifiedDomain: ' Corp.EXAMPLE.com ', stealerFullEmailAuthorized: true })).ok, true);
    let health = await stored();
    assert.equal(health.account_breach.hibp_api_key, '');
    assert.equal(health.account_breach.hibp_api_key_configured, true);
    assert.equal(health.stealer_log.verified_domain, 'corp.example.com');
    assert.equal(health.stealer_log.full_email_authorized, false);
    assert.ok(!JSON.stringify(await ok('get_vault_data')).includes(KEY));
    // A blank key keeps the stored one; a clear wins over a new key.
    assert.equal((await save({ provider: 'hibp_api_key' })).ok, true);
    assert.equal((await stored()).account_breach.hibp_api_key_configured, true);
    assert.equal((await save({ provider: 'hibp_api_key', hibpApiKey: 'other', clearHibpApiKey: true })).ok, true);
    health = await stored();
    assert.equal(health.account_breach.hibp_api_key_configured, false);
    assert.deepEqual(await save({ provider: 'hibp_api_key' }), { ok: false, error: 'account_breach_api_key_missing' });
  });

  test('a page over the proxy: six keys, progress, results stored, no key anywhere', async () => {
    assert.equal((await save({ provider: 'tessaryn_proxy', hibpApiKey: KEY })).ok, true);
    const events = await openProgressEvents(host);
    try {
      const text = await invokeText('run_account_breach_scan', { request: { offset: 0, limit: 200 } });
      const page = JSON.parse(text).value;
      assert.equal(
        text,
        `{"ok":true,"value":{"checkedAt":"${page.checkedAt}","totalFields":3,"processedFields":3,"nextOffset":null,` +
          '"breachedFields":2,"failedFields":0}}',
      );
      assert.ok(!text.includes(KEY));
      assert.deepEqual(await events.take(3), [1, 2, 3].map((completed) => ({ kind: 'account_breach', completed, total: 3 })));
      const view = await ok('get_vault_data');
      const byTitle = Object.fromEntries(view.records.map((r) => [r.id, r.title]));
      const results = Object.fromEntries(view.password_health.account_breach_results.map((r) => [byTitle[r.record_id], r]));
      assert.deepEqual(Object.keys(results).sort(), ['a', 'b', 'c']);
      assert.deepEqual(results.a.breaches.map((b) => [b.breach_name, b.breach_title]), [['Adobe', 'Adobe title'], ['Canva', 'Canva']]);
      assert.equal(results.b.status, 'not_found');
      assert.equal(results.c.status, 'breached');
      assert.deepEqual(view.password_health.breach_event_metadata.map((d) => d.name), ['Adobe']);
      assert.equal(view.password_health.last_account_breach_scan_at, page.checkedAt);
      const requests = (await fakes.requests()).filter((r) => r.path.startsWith('/keys/v1/exposure/'));
      assert.deepEqual(
        requests.filter((r) => r.path.includes('/range/')).map((r) => r.path).sort(),
        ['alice@example.com', 'bob@example.com', 'carol@example.com'].map((e) => `/keys/v1/exposure/breachedaccount/range/${prefixOf(e)}`).sort(),
      );
      for (const r of requests) assert.ok(!r.headers.some(([name]) => name.toLowerCase() === 'hibp-api-key'), r.path);
    } finally {
      await events.close();
    }
  });

  test('the public API gets the key; a 429 and a 302 are that account\'s result and the next is asked', async () => {
    assert.equal((await save({ provider: 'hibp_api_key' })).ok, true);
    const range = (email) => `/breach/v3/breachedaccount/range/${prefixOf(email)}`;
    await fakes.script({ method: 'GET', path: range('alice@example.com'), answer: { status: 429, headers: { 'Retry-After': '30' } } });
    await fakes.script({ method: 'GET', path: range('bob@example.com'),
      answer: { status: 302, headers: { Location: range('carol@example.com') } } });
    const before = (await fakes.requests()).length;
    const text = await invokeText('run_account_breach_scan', { request: { offset: 0, limit: 0 } });
    const first = JSON.parse(text).value;
    assert.equal(first.nextOffset, 1);
    const rest = JSON.parse(await invokeText('run_account_breach_scan', { request: { offset: 1, limit: 500 } })).value;
    assert.deepEqual([first.processedFields + rest.processedFields, first.failedFields + rest.failedFields, rest.nextOffset],
      [3, 2, null]);
    // One request per account, in record-id order, and none to where the 302 pointed.
    const { records } = await ok('get_vault_data');
    const emailOf = { a: 'alice@example.com', b: 'bob@example.com', c: 'carol@example.com' };
    const inOrder = records.filter((r) => emailOf[r.title]).sort((x, y) => (x.id < y.id ? -1 : 1));
    const requests = (await fakes.requests()).slice(before);
    assert.deepEqual(requests.map((r) => r.path), inOrder.map((r) => range(emailOf[r.title])));
    for (const r of requests)
      assert.deepEqual(r.headers.filter(([name]) => name.toLowerCase() === 'hibp-api-key').map(([, v]) => v), [KEY]);
    const view = await ok('get_vault_data');
    const errors = Object.fromEntries(view.password_health.account_breach_results.map((r) => [r.record_id, r.error]));
    const byTitle = Object.fromEntries(view.records.map((r) => [r.title, r.id]));
    assert.deepEqual([errors[byTitle.a], errors[byTitle.b], errors[byTitle.c]], ['rate_limited', 'network_unavailable', '']);
    assert.ok(!text.includes(KEY) && !JSON.stringify(view).includes(KEY));
  });

  test('while locked a save that needs no key look-up answers the lock', async () => {
    await ok('lock_vault');
    assert.deepEqual(await save({}), { ok: false, error: '保险库未解锁' });
    assert.deepEqual(await host.invoke('run_account_breach_scan', { request: { offset: 0, limit: 1 } }),
      { ok: false, error: '保险库未解锁' });
  });
});
