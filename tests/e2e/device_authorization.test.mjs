// Device authorisation between two devices, each a test host with its own data root and XDG
// folders, over one set of fakes: A creates a remote-assisted vault, B asks to join it, A
// approves with the number B shows after a queued confirmation, B restores the vault and is
// later revoked by A. Then lost-device recovery by the recovery chat and by the 48-hour wait.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { E2E_MASTER_PASSWORD, invokeOk, invokeRefused, queuePresence, startHost, totp, worldForSuite } from './support.mjs';

const ACCOUNT = 'family vault';
const STATUS_KEYS = ['request_id', 'status', 'recovery_method', 'recovery_available_at', 'expires_at', 'handled_at'];
const HOUR_MS = 3600_000;

const keysOf = (text) => [...text.matchAll(/"([a-z_]+)":/g)].map((m) => m[1]);
// A device store entry of a host (the file exists or not; its content is protected).
const entry = (host, name, vaultId) =>
  join(host.root, 'data', 'config', 'device-security', `${name}-${createHash('sha256').update(vaultId).digest('hex')}.dpapi`);
// The raw text of a command's answer.
async function answerText(host, cmd, args) {
  const response = await host.request('/__ipc/invoke', { method: 'POST', body: { cmd, args } });
  return response.text();
}
const presenceAsked = async (host) => (await (await host.request('/__test/presence')).json()).asked;

describe('device authorisation across two devices', () => {
  let fakes;
  let a;
  let b;
  let secret;
  let vaultId;
  const code = async () => totp(secret, await fakes.clock());
  const keyRequests = async () => (await fakes.requests()).filter((r) => r.path.startsWith('/keys/'));

  worldForSuite((world) => ({ fakes, hosts: [a, b] } = world), { fakes: {}, hosts: [{}, {}], browser: false });
  before(async () => {
    const setup = await invokeOk(a, 'generate_remote_totp_setup', { accountLabel: ACCOUNT, issuer: 'Tessaryn' });
    secret = Buffer.from(setup.secret_base64, 'base64');
    await invokeOk(a, 'create_remote_assisted_vault', {
      password: E2E_MASTER_PASSWORD,
      vaultPath: 'vault.enc',
      serverUrl: 'https://ignored.invalid',
      accountId: ACCOUNT,
      totpSecret: setup.secret_base64,
      totpCode: await code(),
    });
    vaultId = (await invokeOk(a, 'get_vault_data', {})).remote_unlock.vault_id;
    assert.ok(vaultId);
  });

  test('B asks, A approves with the number after a confirmation, B restores the vault', async () => {
    const begun = await answerText(b, 'begin_device_authorization', { serverUrl: 'https://elsewhere.invalid', accountId: ACCOUNT, vaultId });
    assert.deepEqual(keysOf(begun), ['ok', 'value', 'request_id', 'matching_number', 'expires_at']);
    const started = JSON.parse(begun).value;
    const sent = (await keyRequests()).filter((r) => r.path === '/keys/api/v1/device-authorization/requests').at(-1);
    assert.deepEqual(keysOf(sent.body), [
      'account_id', 'app_version', 'device_id', 'device_model', 'device_name', 'device_public_key', 'platform', 'vault_id',
    ]);
    assert.equal(JSON.parse(sent.body).platform, 'Linux');
    assert.ok(existsSync(entry(b, 'pending', vaultId)));

    const waiting = await answerText(b, 'device_authorization_status', { vaultId });
    assert.deepEqual(keysOf(waiting).slice(2), STATUS_KEYS);
    assert.equal(JSON.parse(waiting).value.status, 'waiting_for_trusted_device');

    const listed = await answerText(a, 'list_pending_device_authorizations', {});
    assert.deepEqual(keysOf(listed).slice(2), [
      'request_id', 'status', 'device_name', 'platform', 'device_model', 'app_version', 'public_ip',
      'approximate_region', 'choices', 'created_at', 'expires_at',
    ]);
    const [pending] = JSON.parse(listed).value;
    assert.equal(pending.request_id, started.request_id);
    assert.ok(pending.choices.includes(started.matching_number));

    // Cancelled at the prompt: nothing reaches the key service.
    const before = (await keyRequests()).length;
    await queuePresence(a, 'cancel');
    assert.equal(
      await invokeRefused(a, 'decide_device_authorization', { requestId: started.request_id, decision: 'approve', selectedNumber: started.matching_number }),
      'windows_security_confirmation_canceled',
    );
    // None queued: the check has no prompt.
    assert.equal(
      await invokeRefused(a, 'decide_device_authorization', { requestId: started.request_id, decision: 'approve', selectedNumber: started.matching_number }),
      'windows_security_confirmation_unavailable',
    );
    assert.equal((await keyRequests()).length, before);

    await queuePresence(a, 'confirm');
    assert.equal(
      await invokeOk(a, 'decide_device_authorization', { requestId: ` ${started.request_id} `, decision: 'approve', selectedNumber: started.matching_number }),
      null,
    );
    const approved = await invokeOk(b, 'device_authorization_status', { vaultId: ` ${vaultId} ` });
    assert.equal(approved.status, 'approved');
    assert.ok(existsSync(entry(b, 'sync', vaultId)), 'the sync credential is stored');
    assert.ok(existsSync(entry(b, 'sync-state', vaultId)), 'the sync state asks about automatic sync');
    assert.ok(!existsSync(entry(b, 'pending', vaultId)), 'the pending entry is gone');
    assert.equal(await invokeRefused(b, 'device_authorization_status', { vaultId }), 'device_authorization_request_not_found');
    // The request secret went out only as the header: never in an answer or on stderr.
    const statusCalls = (await keyRequests()).filter((r) => r.path.endsWith('/status'));
    const requestSecret = statusCalls[0].headers.find(([name]) => name.toLowerCase() === 'x-device-request-secret')[1];
    assert.ok(requestSecret);
    for (const text of [begun, waiting, b.stderr()]) assert.ok(!text.includes(requestSecret));

    const restored = await invokeOk(b, 'restore_remote_server_vault', {
      password: E2E_MASTER_PASSWORD,
      vaultPath: 'vault.enc',
      accountId: ACCOUNT,
      vaultId,
      syncTotpCode: await code(),
      remoteTotpCode: await code(),
    });
    assert.ok(restored);
    const devices = await invokeOk(b, 'list_authorized_devices', {});
    assert.equal(devices.length, 2);
    assert.deepEqual(devices.map((d) => d.is_current).sort(), [false, true]);
  });

  test('A revokes B: B is signed out at its next device list', async () => {
    const listed = await invokeOk(a, 'list_authorized_devices', {});
    const other = listed.find((d) => !d.is_current);
    assert.ok(other, JSON.stringify(listed));
    assert.equal(Object.keys(other).length, 10);

    await queuePresence(a, 'confirm');
    assert.equal(
      await invokeRefused(a, 'revoke_authorized_device', { targetDeviceId: other.device_id, masterPassword: 'wrong-but-long-enough', totpCode: await code() }),
      'device_revocation_auth_failed',
    );
    assert.equal((await keyRequests()).filter((r) => r.path.endsWith('/devices/revoke')).length, 0, 'no revoke sent');

    await queuePresence(a, 'confirm');
    await fakes.advanceClock(30_000);
    assert.equal(
      await invokeOk(a, 'revoke_authorized_device', { targetDeviceId: other.device_id, masterPassword: E2E_MASTER_PASSWORD, totpCode: await code() }),
      null,
    );
    assert.equal(await invokeRefused(b, 'list_authorized_devices', {}), 'device_authorization_revoked');
    assert.equal(await invokeRefused(b, 'list_authorized_devices', {}), '保险库未解锁');
    assert.ok(!existsSync(entry(b, 'sync', vaultId)), "B's sync credential is gone");
    const left = await invokeOk(a, 'list_authorized_devices', {});
    assert.deepEqual(left.map((d) => d.is_current), [true]);
  });

  test('lost-device recovery: the code from the recovery chat, and the 48-hour wait', async () => {
    // The recovery chat, bound by the trusted device after a confirmation.
    await queuePresence(a, 'confirm');
    const botToken = '123456:recovery-bot-token';
    assert.equal(await invokeOk(a, 'bind_device_recovery_telegram', { botToken: ` ${botToken} `, chatId: '42', totpCode: await code() }), null);
    const binding = (await keyRequests()).filter((r) => r.path.endsWith('/telegram')).at(-1);
    assert.deepEqual(keysOf(binding.body).slice(0, 2), ['bot_token', 'chat_id']);
    assert.deepEqual(Object.keys(JSON.parse(binding.body)), ['bot_token', 'chat_id', 'proof', 'totp_code']);

    for (const method of ['telegram', 'delayed_48h']) {
      const c = await startHost({ env: fakes.env });
      try {
        await invokeOk(c, 'begin_device_authorization', { serverUrl: '', accountId: ACCOUNT, vaultId });
        const started = await answerText(c, 'start_lost_device_recovery', { vaultId, method, totpCode: ` ${await code()} ` });
        assert.deepEqual(keysOf(started).slice(2), STATUS_KEYS);
        if (method === 'telegram') {
          assert.equal(JSON.parse(started).value.status, 'waiting_for_telegram');
          const { codes } = JSON.parse((await fakes.request('/__fakes/keys/recovery-codes')).body.toString('utf8'));
          const approved = await invokeOk(c, 'verify_device_recovery_telegram', { vaultId, code: codes.at(-1) });
          assert.equal(approved.status, 'approved');
        } else {
          assert.equal(JSON.parse(started).value.status, 'cooling_down');
          assert.equal(
            await invokeRefused(c, 'finalize_delayed_device_recovery', { vaultId, totpCode: await code() }),
            'device_authorization_waiting_period',
          );
          await fakes.advanceClock(48 * HOUR_MS);
          const approved = await invokeOk(c, 'finalize_delayed_device_recovery', { vaultId, totpCode: await code() });
          assert.equal(approved.status, 'approved');
        }
        assert.ok(existsSync(entry(c, 'sync', vaultId)));
        assert.ok(!existsSync(entry(c, 'pending', vaultId)));
        assert.ok(!c.stderr().includes(botToken));
      } finally {
        await c.stop();
      }
    }
    assert.ok(!a.stderr().includes(botToken));
  });

  test('the bootstrap asks no confirmation; A signs itself out; locked, the decision still asks first', async () => {
    const asked = await presenceAsked(a);
    // A is one of the vault's devices already: the service hands it its sync credential.
    assert.equal(await invokeOk(a, 'bootstrap_current_device_authorization', { totpCode: await code() }), null);
    assert.equal(await presenceAsked(a), asked, 'the bootstrap asks no confirmation');
    // A withdraws its own trust: signed out and locked, its vault file kept.
    await queuePresence(a, 'confirm');
    assert.equal(await invokeOk(a, 'revoke_current_device', { masterPassword: E2E_MASTER_PASSWORD, totpCode: await code() }), null);
    const revoke = (await keyRequests()).filter((r) => r.path.endsWith('/devices/revoke')).at(-1);
    assert.deepEqual(Object.keys(JSON.parse(revoke.body)), ['proof', 'target_device_id', 'totp_code']);
    assert.equal(await invokeRefused(a, 'list_authorized_devices', {}), '保险库未解锁');
    assert.ok(existsSync(join(a.root, 'data', 'vaults', 'vault.enc')), 'no vault file is deleted');
    await queuePresence(a, 'confirm');
    assert.equal(await invokeRefused(a, 'decide_device_authorization', { requestId: 'r', decision: 'reject', selectedNumber: '' }), '保险库未解锁');
    assert.equal(await presenceAsked(a), asked + 2, 'the revocation and the decision asked');
    assert.equal(await invokeRefused(a, 'bootstrap_current_device_authorization', { totpCode: await code() }), '保险库未解锁');
  });
});
