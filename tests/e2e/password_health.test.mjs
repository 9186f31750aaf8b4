// Password health through the test host's dispatcher: a record added by the editor's command has
// its secret fields stamped, and the vault view shows that metadata.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { E2E_MASTER_PASSWORD, invokeOk, worldForSuite } from './support.mjs';

describe('password health', () => {
  let host;
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const ok = (cmd, args) => invokeOk(host, cmd, args);

  worldForSuite((world) => ({ host } = world), { browser: false });
  before(async () => {
    await ok('create_vault', credentials);
    await ok('unlock_vault', credentials);
  });

  test('add_record stamps the secret fields that hold a value, and get_vault_data shows it', async () => {
    const view = await ok('get_vault_data');
    const website = view.templates.find((t) => t.type === 'website');
    const category = view.categories.find((c) => c.default_template_id === website.id) ?? view.categories[0];
    const added = await ok('add_record', {
      record: {
        category_id: category.id,
        template_id: website.id,
        title: 'Mail',
        fields: { title: 'Mail', url: 'https://mail.example', username: 'me', password: 'S3cret-pass-e2e', recovery_codes: '' },
      },
    });
    const record = (await ok('get_vault_data')).records.find((r) => r.id === added.id);
    const stamped = record.field_security_metadata;
    assert.deepEqual(Object.keys(stamped), ['password'], 'only the filled secret field is stamped');
    assert.equal(stamped.password.source, 'manual');
    assert.equal(stamped.password.imported_at, '');
    assert.match(stamped.password.created_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
    assert.equal(stamped.password.secret_updated_at, stamped.password.created_at);
    assert.equal(stamped.password.created_at, record.created_at);
    assert.equal(record.fields.password, '', 'the view still masks the value');
  });
});
