// The password range check through the test host against the HTTPS range fake: the answer text as
// the page receives it, the progress events per page, and the entries stored in the vault.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { before, describe, test } from 'node:test';
import { E2E_MASTER_PASSWORD, invokeOk, openProgressEvents, websiteTarget, worldForSuite } from './support.mjs';

const prefixOf = (password) => createHash('sha1').update(password, 'utf8').digest('hex').toUpperCase().slice(0, 5);

describe('password range check', () => {
  let fakes;
  let host;
  let events;
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const ok = (cmd, args) => invokeOk(host, cmd, args);
  const scanText = async (request) => {
    const response = await host.request('/__ipc/invoke', {
      method: 'POST',
      body: { cmd: 'run_password_breach_scan', args: { request } },
    });
    return response.text();
  };

  worldForSuite(
    (world) => {
      ({ fakes, host } = world);
      world.onStop(() => events?.close());
    },
    { fakes: { https: true, args: ['--range-breached', 'password:42'] }, browser: false },
  );
  before(async () => {
    await ok('create_vault', credentials);
    await ok('unlock_vault', credentials);
    const target = await websiteTarget(host);
    for (const [title, password] of [
      ['a', 'password'],
      ['b', 'password'],
      ['c', 'correct horse battery staple'],
    ])
      await ok('add_record', {
        record: { ...target, title, fields: { title, password } },
      });
  });

  test('one page over every field: six keys in order, progress 1..n, one entry per field', async () => {
    const text = await scanText({ offset: 0, limit: 100, scope: 'all' });
    const page = JSON.parse(text.slice('{"ok":true,"value":'.length, -1));
    assert.match(page.checkedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
    assert.equal(
      text,
      `{"ok":true,"value":{"checkedAt":"${page.checkedAt}","totalFields":3,"processedFields":3,"nextOffset":null,` +
        '"breachedFields":2,"failedFields":0}}',
    );
    events = await openProgressEvents(host);
    assert.deepEqual(await events.take(3), [1, 2, 3].map((completed) => ({ kind: 'breach', completed, total: 3 })));

    const requests = (await fakes.requests()).filter((r) => r.path.startsWith('/range/'));
    assert.deepEqual(
      requests.map((r) => r.path).sort(),
      [prefixOf('password'), prefixOf('correct horse battery staple')].map((p) => `/range/${p}`).sort(),
    );
    for (const r of requests) {
      const headers = Object.fromEntries(r.headers.map(([name, value]) => [name.toLowerCase(), value]));
      assert.equal(headers['user-agent'], 'Tessaryn/1 password-health');
      assert.equal(headers['add-padding'], 'true');
    }

    const view = await ok('get_vault_data');
    const results = view.password_health.breach_results;
    assert.equal(results.length, 3);
    for (const record of view.records) {
      const entries = results.filter((e) => e.record_id === record.id);
      assert.equal(entries.length, 1, record.title);
      const [entry] = entries;
      const breached = record.title !== 'c';
      assert.deepEqual(entry, {
        record_id: record.id,
        field_key: 'password',
        checked_at: page.checkedAt,
        breached,
        breach_count: breached ? 42 : 0,
        provider_version: 'pwned-passwords-range-v1',
        error: '',
        status: breached ? 'breached' : 'not_found',
        provider: 'pwned_passwords',
        password_updated_at: record.field_security_metadata.password.secret_updated_at,
      });
      assert.notEqual(entry.password_updated_at, '');
    }
    assert.equal(view.password_health.last_breach_scan_at, page.checkedAt);
  });

  test('the progress counts restart with every page', async () => {
    const first = JSON.parse(await scanText({ offset: 0, limit: 2, scope: 'all' }));
    assert.equal(first.value.nextOffset, 2);
    const second = JSON.parse(await scanText({ offset: first.value.nextOffset, limit: 2, scope: 'all' }));
    assert.equal(second.value.nextOffset, null);
    assert.equal(second.value.processedFields, 1);
    assert.deepEqual(await events.take(3), [
      { kind: 'breach', completed: 1, total: 2 },
      { kind: 'breach', completed: 2, total: 2 },
      { kind: 'breach', completed: 1, total: 1 },
    ]);
  });
});
