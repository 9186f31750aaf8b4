// Encrypted backups through the test host's dispatcher: the settings, the backup a change makes,
// its digest against b3sum, and a restore that is refused and one that succeeds.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { addRecordThroughHost, E2E_MASTER_PASSWORD, invokeOk, worldForSuite } from './support.mjs';

describe('encrypted backups', () => {
  let host;
  let vaultPath;
  let folder;
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const ok = (cmd, args) => invokeOk(host, cmd, args);
  const backupNames = () => readdirSync(folder).filter((n) => n.endsWith('.enc')).sort();

  worldForSuite((world) => ({ host } = world), { browser: false });
  before(async () => {
    await ok('create_vault', credentials);
    await ok('unlock_vault', credentials);
    vaultPath = await ok('resolved_vault_path', { vaultPath: 'vault.enc' });
    folder = join(host.root, 'my backups');
  });

  test('settings are normalised, and every change leaves a backup whose digest b3sum agrees with', async () => {
    const target = (extra) => ({ enabled: true, automatic: true, keep_latest: 250, interval_minutes: 0, trigger: 'hourly', ...extra });
    const saved = await ok('save_backup_settings', {
      settings: { local: target({ backup_dir: `  ${folder}  `, last_backup_at: '1999-01-01T00:00:00Z' }) },
    });
    assert.equal(saved.local.keep_latest, 100);
    assert.equal(saved.local.interval_minutes, 60);
    assert.equal(saved.local.trigger, 'on_change');
    assert.equal(saved.local.backup_dir, folder);
    assert.notEqual(saved.local.last_backup_at, '1999-01-01T00:00:00Z');
    const view = await ok('get_vault_data');
    assert.equal(view.backup_settings.local.last_backup_at, saved.local.last_backup_at);

    const before = backupNames();
    await addRecordThroughHost(host, { title: 'Backed up' });
    const added = backupNames().filter((n) => !before.includes(n));
    assert.equal(added.length, 1);
    assert.match(added[0], /^vault-\d{8}-\d{6}\.\d{3}-[0-9a-f-]{36}\.enc$/);

    const listed = await ok('list_encrypted_backups', { backupDir: folder });
    const entry = listed.find((e) => e.path === join(folder, added[0]));
    assert.ok(entry, JSON.stringify(listed));
    assert.deepEqual(Object.keys(entry), ['path', 'blake3_hash', 'size_bytes', 'created_at']);
    const b3 = execFileSync('b3sum', ['--no-names', entry.path], { encoding: 'utf8' }).trim();
    assert.equal(entry.blake3_hash, b3);
    assert.equal(entry.size_bytes, readFileSync(entry.path).length);
    assert.deepEqual(readFileSync(entry.path), readFileSync(vaultPath));
  });

  test('a refused restore changes nothing; a restore writes the older content as a newer generation and locks', async () => {
    const csv = join(host.root, 'export.csv');
    writeFileSync(csv, 'name,url,username,password\n');
    const current = readFileSync(vaultPath);
    const refused = await host.invoke('restore_encrypted_backup', { backupPath: csv, vaultPath: 'vault.enc' });
    assert.deepEqual(refused, { ok: false, error: '备份文件不是有效的加密保险库' });
    const elsewhere = await host.invoke('restore_encrypted_backup', {
      backupPath: join(folder, backupNames()[0]),
      vaultPath: join(host.root, 'another.enc'),
    });
    assert.deepEqual(elsewhere, { ok: false, error: '保险库文件不可用' });
    assert.deepEqual(readFileSync(vaultPath), current);
    assert.equal((await host.invoke('get_vault_data')).ok, true);

    const listed = await ok('list_encrypted_backups', { backupDir: folder });
    const oldest = listed[listed.length - 1];
    const restored = await ok('restore_encrypted_backup', { backupPath: oldest.path, vaultPath });
    assert.equal(restored.path, vaultPath);
    // The backup's content comes back above the current file, so the rollback anchor never has to
    // move back to an older generation.
    const generation = (bytes) => JSON.parse(bytes.toString('utf8')).generation;
    assert.ok(generation(readFileSync(vaultPath)) > generation(current));
    assert.deepEqual(readFileSync(`${vaultPath}.previous`), current);
    assert.deepEqual(await host.invoke('get_vault_data'), { ok: false, error: '保险库未解锁' });
    const reopened = await ok('unlock_vault', credentials);
    assert.equal(reopened.records.some((r) => r.title === 'Backed up'), false);
  });
});
