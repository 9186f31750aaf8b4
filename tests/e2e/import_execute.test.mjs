// The import's dry run and execution through the test host's dispatcher: rows sharing an e-mail
// counted and imported alike, the recovery point beside the vault, the session consumed, and the
// program's own export read back without doubled secrets, its imported one-time secret masked.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { before, describe, test } from 'node:test';
import { addRecordThroughHost, E2E_MASTER_PASSWORD, invokeOk, invokeRefused, worldForSuite } from './support.mjs';

const MARKER = '__tessaryn_secret_field_present__:';

describe('import dry run and execution', () => {
  let host;
  let dir;
  let vaultPath;
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const ok = (cmd, args) => invokeOk(host, cmd, args);
  const refused = (cmd, args) => invokeRefused(host, cmd, args);
  const preview = async (source, name, text) => {
    const file = join(dir, name);
    writeFileSync(file, text);
    return ok('prepare_import_preview', { source, filePath: file });
  };
  const records = async () => (await ok('get_vault_data')).records;

  worldForSuite((world) => ({ host } = world), { browser: false });
  before(async () => {
    await ok('create_vault', credentials);
    await ok('unlock_vault', credentials);
    vaultPath = await ok('resolved_vault_path', { vaultPath: 'vault.enc' });
    dir = join(host.root, 'files');
    mkdirSync(dir);
  });

  test('one e-mail on three sites: three creates, three records; into a vault holding it: three skipped duplicates', async () => {
    const rows = (sites, email = 'me@example.com') =>
      ['name,url,username,password', ...sites.map((s) => `${s},https://${s}.example,${email},pw-${s}`)].join('\n');
    const p = await preview('chrome_csv', 'three.csv', `${rows(['alpha', 'beta', 'gamma'])}\n`);
    const request = { session_id: p.session_id };
    const dry = await ok('dry_run_import', { request });
    assert.deepEqual(Object.keys(dry), [
      'session_id', 'source_label', 'original_count', 'candidate_count', 'invalid_count', 'duplicate_count',
      'create_count', 'skip_count', 'merge_count', 'overwrite_count', 'keep_both_count', 'warning_count',
      'duplicates', 'ready',
    ]);
    assert.deepEqual([dry.create_count, dry.duplicate_count, dry.ready], [3, 0, true]);
    const done = await ok('execute_import', { request });
    assert.deepEqual(Object.keys(done), [
      'source', 'original_count', 'success_count', 'skipped_count', 'merged_count', 'overwritten_count',
      'kept_both_count', 'invalid_count', 'warning_count', 'executed_at', 'recovery_point',
    ]);
    assert.deepEqual([done.source, done.success_count, done.skipped_count], ['Chrome CSV', 3, 0]);
    assert.equal(dirname(done.recovery_point), join(dirname(vaultPath), 'vault-backups'));
    assert.equal(readdirSync(join(dirname(vaultPath), 'vault-backups')).length >= 1, true);
    assert.equal((await records()).filter((r) => r.fields.username === 'me@example.com').length, 3);
    assert.equal(await refused('execute_import', { request }), 'import_session_expired');
    assert.equal(await refused('dry_run_import', { request }), 'import_session_expired');

    // A vault that already holds the address (not from an import): each row is a duplicate of that record.
    const held = await addRecordThroughHost(host, { title: 'Held', fields: { url: 'https://held.example', username: 'you@example.com' } });
    assert.ok(held);
    const count = (await records()).length;
    // Another source, so the row numbers of the first file's records do not match by source id.
    const q = await preview('generic_csv', 'three-more.csv', `${rows(['delta', 'epsilon', 'zeta'], 'you@example.com')}\n`);
    const again = { session_id: q.session_id };
    const dry2 = await ok('dry_run_import', { request: again });
    assert.deepEqual(dry2.duplicates.map((d) => d.kind), Array(3).fill('username_other_site'));
    const done2 = await ok('execute_import', { request: again });
    assert.deepEqual([done2.success_count, done2.skipped_count], [0, 3]);
    assert.equal((await records()).length, count);
  });

  test('plans that cannot be read or do not fit the session are refused', async () => {
    const p = await preview('chrome_csv', 'one.csv', 'name,url,username,password\nSolo,https://solo.example,solo,pw\n');
    assert.match(await refused('dry_run_import', { request: {} }), /session_id/);
    assert.match(await refused('dry_run_import', { request: { session_id: p.session_id, default_duplicate_action: 'Skip' } }),
      /keep_both/);
    assert.match(await refused('execute_import', { request: { session_id: p.session_id, duplicate_decisions: [{ import_index: -1, action: 'skip' }] } }),
      /-1/);
    assert.equal(await refused('dry_run_import', { request: { session_id: 'other' } }), 'import_session_mismatch');
    assert.equal(await refused('execute_import', { request: { session_id: p.session_id, target_project_id: 'nope' } }),
      'import_project_invalid');
    await ok('clear_import_preview');
    assert.equal(await refused('dry_run_import', { request: { session_id: p.session_id } }), 'import_session_expired');
  });

  test('the own export read back as generic CSV keeps its secrets once; the TOTP seed and an imported otp are masked and revealable', async () => {
    const added = await addRecordThroughHost(host, {
      title: 'Own',
      fields: { url: 'https://own.example', username: 'owner', password: 'own-pw', totp: 'JBSWY3DPEHPK3PXP', otp: '246810' },
    });
    assert.ok(added);
    const target = join(host.root, 'export', 'own.csv');
    await ok('export_plaintext_csv', { exportPath: target, currentPassword: E2E_MASTER_PASSWORD, remoteTotpCode: '', confirmExportAll: true });
    const before = new Set((await records()).map((r) => r.id));
    const p = await ok('prepare_import_preview', { source: 'generic_csv', filePath: target });
    const request = { session_id: p.session_id, default_duplicate_action: 'keep_both' };
    const done = await ok('execute_import', { request });
    assert.equal(done.success_count, p.original_count);

    const fresh = (await records()).filter((r) => !before.has(r.id));
    const own = fresh.find((r) => r.title === 'Own');
    assert.ok(own, 'the re-imported record');
    for (const key of ['import_password', 'import_title', 'import_url', 'import_totp']) assert.equal(key in own.fields, false, key);
    assert.equal(own.fields.totp, '');
    assert.equal(own.fields[`${MARKER}totp`], '1');
    assert.equal(await ok('reveal_sensitive_field', { recordId: own.id, fieldKey: 'totp' }), 'JBSWY3DPEHPK3PXP');
    assert.equal(own.fields.import_otp, '');
    assert.equal(own.fields[`${MARKER}import_otp`], '1');
    assert.equal(own.fields.password, '');
    assert.equal(await ok('reveal_sensitive_field', { recordId: own.id, fieldKey: 'import_otp' }), '246810');
    assert.equal(await ok('reveal_sensitive_field', { recordId: own.id, fieldKey: 'password' }), 'own-pw');
  });

  test('named custom fields keep their names, the secret ones masked and revealable; recycle-bin entries stay out', async () => {
    const fixture = (name) => join(import.meta.dirname, '..', 'fixtures', 'import', name);
    const before = new Set((await records()).map((r) => r.id));
    const p = await ok('prepare_import_preview', { source: 'keepass_xml', filePath: fixture('keepass-names-and-bin.xml') });
    assert.equal(p.original_count, 2);
    assert.deepEqual(p.issues.map((i) => [i.code, i.message, i.blocking]),
      [['recycle_bin_entries_skipped', '已跳过回收站中的 2 个条目', false]]);
    await ok('execute_import', { request: { session_id: p.session_id, default_duplicate_action: 'keep_both' } });
    const q = await ok('prepare_import_preview', { source: 'bitwarden_json', filePath: fixture('bitwarden-hidden-field.json') });
    await ok('execute_import', { request: { session_id: q.session_id, default_duplicate_action: 'keep_both' } });

    const fresh = (await records()).filter((r) => !before.has(r.id));
    assert.deepEqual(fresh.map((r) => r.title).sort(), ['Forum', 'Work mail', '招商银行']);
    const bank = fresh.find((r) => r.title === '招商银行');
    const secrets = { import_交易密码: '246810', import_密码: 'second-pw', import_卡号: '6225000011112222',
      import_pin: '4321', import_api_token: 'tok-abc', import_security_answer: 'Rex' };
    for (const [key, value] of Object.entries(secrets)) {
      assert.equal(bank.fields[key], '', key);
      assert.equal(bank.fields[`${MARKER}${key}`], '1', key);
      assert.equal(JSON.stringify(bank).includes(value), false, key);
      assert.equal(await ok('reveal_sensitive_field', { recordId: bank.id, fieldKey: key }), value);
    }
    assert.equal(bank.fields.import_开户行, '深圳分行');
    const forum = fresh.find((r) => r.title === 'Forum');
    assert.equal(forum.fields.import_secret_memorable_word, '');
    assert.equal(await ok('reveal_sensitive_field', { recordId: forum.id, fieldKey: 'import_secret_memorable_word' }), 'lantern');
    assert.equal(forum.fields.import_nickname, 'annie');
  });
});
