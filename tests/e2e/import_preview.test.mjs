// The import preview and the plaintext CSV export through the test host's dispatcher: counts and
// the 100-record cap, the digest against b3sum, the size limit on sparse files, the refusals of
// things that are not files, and the export's guards, escapes, mode and read-back by the import.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, statSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { E2E_MASTER_PASSWORD, invokeOk, invokeRefused, worldForSuite } from './support.mjs';

const LIMIT = 64 * 1024 * 1024;

describe('import preview and plaintext export', () => {
  let host;
  let dir;
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const ok = (cmd, args) => invokeOk(host, cmd, args);
  const refused = (cmd, args) => invokeRefused(host, cmd, args);

  worldForSuite((world) => ({ host } = world), { browser: false });
  before(async () => {
    await ok('create_vault', credentials);
    await ok('unlock_vault', credentials);
    dir = join(host.root, 'files');
    mkdirSync(dir);
  });

  test('150 Chrome rows: all counted, the first 100 shown, the digest is the start of b3sum', async () => {
    const lines = ['name,url,username,password,note'];
    for (let i = 0; i < 150; i++) lines.push(`Site ${i},https://s${i}.example/login,user${i},pw-${i}-secret,`);
    const file = join(dir, 'chrome.csv');
    writeFileSync(file, `${lines.join('\n')}\n`);
    const p = await ok('prepare_import_preview', { source: 'chrome_csv', filePath: file });
    assert.deepEqual(Object.keys(p), [
      'session_id', 'source', 'source_label', 'detected_encoding', 'file_size_bytes', 'file_hash', 'original_count',
      'importable_count', 'invalid_count', 'records', 'fields', 'issues', 'unknown_fields',
    ]);
    assert.match(p.session_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual([p.original_count, p.importable_count, p.invalid_count], [150, 150, 0]);
    assert.deepEqual(p.records.map((r) => r.index), [...Array(100).keys()]);
    assert.deepEqual(p.records[3], {
      index: 3, title: 'Site 3', source_type: '', username_masked: 'u•••3', url_display: 's3.example',
      target_template_type: 'website', valid: true,
    });
    const password = p.fields.find((f) => f.source_field === 'password');
    assert.deepEqual(password, { source_field: 'password', sample_masked: 'p•••••••••t', suggested_target: 'password', sensitive: true });
    assert.equal(p.file_size_bytes, statSync(file).size);
    const b3 = execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();
    assert.equal(p.file_hash.length, 12);
    assert.equal(b3.startsWith(p.file_hash), true);
    assert.equal(p.source_label, 'Chrome CSV');
    assert.equal(p.detected_encoding, 'UTF-8');
  });

  test('a row without title is invalid once; a file-wide issue blocks no row', async () => {
    const file = join(dir, 'untitled.csv');
    writeFileSync(file, 'name,url,username,password\nA,,,\n,,,p\nB,,,\n');
    const p = await ok('prepare_import_preview', { source: 'chrome_csv', filePath: file });
    assert.deepEqual([p.original_count, p.importable_count, p.invalid_count], [3, 2, 1]);
    assert.deepEqual(p.issues, [{ row: 3, code: 'missing_title', message: '记录缺少标题', blocking: true }]);
    assert.equal(p.records[1].title, '（缺少标题）');
    assert.equal(p.records[1].valid, false);

    const xml = join(dir, 'empty.xml');
    writeFileSync(xml, '<KeePassFile><Root><Group><Name>Root</Name></Group></Root></KeePassFile>');
    const k = await ok('prepare_import_preview', { source: 'keepass_xml', filePath: xml });
    assert.deepEqual([k.original_count, k.importable_count, k.invalid_count], [0, 0, 0]);
    assert.deepEqual(k.issues.map((i) => [i.row, i.blocking]), [[0, true]]);
  });

  test('exactly 64 MiB passes the size check, one byte more does not; what is no file is refused', async () => {
    // Sparse; its first byte is no UTF-8, so the decoder refuses it once it was read and hashed.
    const exact = join(dir, 'exact.csv');
    writeFileSync(exact, Buffer.from([0xff]));
    truncateSync(exact, LIMIT);
    const big = join(dir, 'big.csv');
    writeFileSync(big, '');
    truncateSync(big, LIMIT + 1);
    assert.equal(await refused('prepare_import_preview', { source: 'chrome_csv', filePath: exact }), 'import_encoding_unsupported');
    assert.equal(await refused('prepare_import_preview', { source: 'chrome_csv', filePath: big }), 'import_file_too_large');

    const empty = join(dir, 'empty.csv');
    writeFileSync(empty, '');
    const link = join(dir, 'link.csv');
    symlinkSync(join(dir, 'chrome.csv'), link);
    const folder = join(dir, 'folder.csv');
    mkdirSync(folder);
    for (const path of [empty, folder, link])
      assert.equal(await refused('prepare_import_preview', { source: 'chrome_csv', filePath: path }), 'import_empty_file', path);
    assert.equal(
      await refused('prepare_import_preview', { source: 'chrome_csv', filePath: join(dir, 'missing.csv') }),
      'import_file_unavailable',
    );
    assert.match(await refused('prepare_import_preview', { source: 'csv', filePath: empty }), /source/);
  });

  test('the export: guards in order, escapes, 0600, no temporary file, read back by the generic import', async () => {
    const view = await ok('get_vault_data');
    const category = view.categories[0];
    const template = view.templates.find((t) => t.id === category.default_template_id) ?? view.templates[0];
    const add = (title, fields, tags = []) =>
      ok('add_record', { record: { category_id: category.id, template_id: template.id, title, tags, fields: { title, ...fields } } });
    await add('=1+1', { url: '+u', username: '-5', password: '@p' });
    await add('Quote "q", comma', { url: '', username: ' =x', notes: 'a,"b"' }, ['a', 'b']);
    await add('host only', { host: 'h.example' });

    const out = join(host.root, 'export');
    const target = join(out, 'vault.csv');
    const args = (extra) => ({ exportPath: target, currentPassword: E2E_MASTER_PASSWORD, remoteTotpCode: '', confirmExportAll: true, ...extra });
    assert.equal(await refused('export_plaintext_csv', args({ confirmExportAll: false, currentPassword: 'wrong' })),
      'plaintext_export_confirmation_required');
    assert.equal(await refused('export_plaintext_csv', args({ currentPassword: 'wrong' })), '当前主密码不正确');
    assert.equal(await refused('export_plaintext_csv', args({ exportPath: '   ' })), 'plaintext_export_path_required');
    assert.throws(() => statSync(out));

    const done = await ok('export_plaintext_csv', args());
    assert.deepEqual(Object.keys(done), ['path', 'record_count', 'size_bytes', 'created_at']);
    assert.equal(done.path, target);
    assert.equal(done.record_count, 3);
    assert.equal(done.size_bytes, statSync(target).size);
    assert.equal(statSync(target).mode & 0o777, 0o600);
    assert.deepEqual(readdirSync(out), ['vault.csv']);

    const text = readFileSync(target, 'utf8');
    const lines = text.split('\r\n');
    assert.equal(lines[0], 'formula_escape_version,title,url,username,password,notes,tags,category,template,project,custom_fields_json');
    assert.ok(lines[1].startsWith(`apostrophe_v1,'=1+1,'+u,'-5,'@p,,,${category.name},${template.name},,`), lines[1]);
    assert.ok(lines[2].startsWith('apostrophe_v1,"Quote ""q"", comma",, =x,,"a,""b""","a,b",'), lines[2]);
    assert.ok(lines[3].startsWith('apostrophe_v1,host only,h.example,,'), lines[3]);

    const before = readFileSync(target);
    assert.equal(await refused('export_plaintext_csv', args()), 'plaintext_export_target_exists');
    assert.deepEqual(readFileSync(target), before);
    assert.equal(readdirSync(out).some((n) => n.includes('.tessaryn-export-')), false);

    const back = await ok('prepare_import_preview', { source: 'generic_csv', filePath: target });
    assert.deepEqual(back.records.map((r) => [r.title, r.url_display, r.username_masked]), [
      ['=1+1', '+u', '••'],
      ['Quote "q", comma', '', ' •x'],
      ['host only', 'h.example', ''],
    ]);
  });

  test('a lock ends the session: preview refused while locked, clearing still answers', async () => {
    await ok('lock_vault');
    assert.equal(await refused('prepare_import_preview', { source: 'chrome_csv', filePath: join(dir, 'chrome.csv') }), '保险库未解锁');
    assert.equal(await ok('clear_import_preview'), null);
    await ok('unlock_vault', credentials);
  });
});
