// A login seen in the browser reaches the vault only through the desktop's decision: the extension
// simulator proposes it through the installed browser host, the page is told by an event, the
// listing shows it without its password, and an approval writes one website login.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { E2E_MASTER_PASSWORD, invokeOk, openEvents, registerExtension, startHost } from './support.mjs';

const MARKER = '__tessaryn_secret_field_present__:';
const PASSWORD = 'Cap-e2e-9vQ!x2';

test('a proposed login is listed without its password, approved on the desktop and reported saved once', async () => {
  const host = await startHost();
  try {
    const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
    await invokeOk(host, 'create_vault', credentials);
    await invokeOk(host, 'unlock_vault', credentials);
    const { status, ask } = await registerExtension(host);
    assert.equal(status.chromeRegistered, true);
    assert.equal(status.pathValid, true);
    assert.ok(status.hostPath.startsWith(host.env.HOME), 'the host is installed in the run\'s own home');

    const events = await openEvents(host, 'tessaryn://browser-capture-proposed');
    const proposed = await ask('propose_save', { username: 'alice', password: PASSWORD, title: '  Example  ' });
    assert.equal(proposed.exit, 0);
    assert.equal(proposed.answer.ok, true);
    assert.equal(proposed.answer.status, 'desktop_confirmation_required');
    const { captureId, expiresAt, saved } = proposed.answer.payload;
    assert.match(captureId, /^[A-Za-z0-9_-]{32}$/);
    assert.equal(saved, false);
    assert.deepEqual(await events.take(1), [{ captureId, operation: 'propose_save', site: 'www.example.com' }]);
    await events.close();

    const listed = await host.invoke('list_browser_capture_proposals');
    assert.equal(listed.ok, true);
    assert.deepEqual(listed.value, [
      { captureId, operation: 'propose_save', site: 'www.example.com', title: 'Example', usernameHint: 'a***e', expiresAt },
    ]);
    assert.ok(!JSON.stringify(listed).includes(PASSWORD), 'the password never leaves the back end');
    assert.ok(!JSON.stringify(listed).includes('alice'));

    // Still waiting for the desktop.
    const pending = await ask('confirm_capture', { captureId });
    assert.equal(pending.answer.status, 'desktop_confirmation_pending');
    assert.deepEqual(pending.answer.payload, { saved: false });

    assert.equal(await invokeOk(host, 'decide_browser_capture', { captureId, approve: true }), null);
    assert.deepEqual(await invokeOk(host, 'list_browser_capture_proposals'), []);

    // Told once; locking would have cleared the proposals, so the extension asks first.
    const confirmed = await ask('confirm_capture', { captureId });
    assert.equal(confirmed.answer.status, 'capture_saved');
    assert.deepEqual(confirmed.answer.payload, { saved: true });
    const gone = await ask('confirm_capture', { captureId });
    assert.equal(gone.answer.ok, false);
    assert.equal(gone.answer.status, 'capture_not_found');

    // What the vault file holds, read back after locking and unlocking again.
    await invokeOk(host, 'lock_vault', {});
    await invokeOk(host, 'unlock_vault', credentials);
    const view = await invokeOk(host, 'get_vault_data');
    assert.equal(view.records.length, 1);
    const [record] = view.records;
    const website = view.templates.find((t) => t.type === 'website');
    assert.equal(record.template_id, website.id);
    assert.equal(record.title, 'Example');
    const fieldKeys = Object.keys(record.fields).filter((k) => !k.startsWith(MARKER)).sort();
    assert.deepEqual(fieldKeys, ['browser_match_mode', 'password', 'url', 'username']);
    assert.equal(record.fields.url, 'https://www.example.com/login');
    assert.equal(record.fields.username, 'alice');
    assert.equal(record.fields.browser_match_mode, 'exact_host');
    assert.equal(await invokeOk(host, 'reveal_sensitive_field', { recordId: record.id, fieldKey: 'password' }), PASSWORD);
    assert.equal(record.field_security_metadata.password.source, 'browser_capture');
    assert.equal(record.field_security_metadata.password.created_at, record.created_at);
  } finally {
    await host.stop();
  }
});
