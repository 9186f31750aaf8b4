// Two devices, each a test host of its own, syncing through one running server process (plain and
// over TLS under a throw-away CA): A creates a vault, binds sync and uploads; B opens a copy, asks
// to be authorised, A approves, B syncs; edits on both meet. Then, round after round, both start
// uploads and the server is killed with SIGKILL while they are in flight (after a number of logged
// requests that differs per round), restarted on the same data folder and port, and the devices
// settle: every upload a device was told succeeded is on the server, the devices converge and no
// record is lost. And the account-exposure proxy of a running server, in front of a stand-in for
// the public breach API on loopback: a lookup goes through with the deployment's key and nothing
// of the client's, and without a key the proxy says it is off.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { copyFile, mkdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  addRecordThroughHost,
  authenticatorCodes,
  E2E_MASTER_PASSWORD,
  invokeOk,
  invokeRefused,
  queuePresence,
  startBreachStandIn,
  startHost,
  startServer,
} from './support.mjs';

const ACCOUNT = 'e2e-server';
const KILL_ROUNDS = 5;
const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
const vaultFile = (host) => join(host.root, 'data', 'vaults', 'vault.enc');
const digestOf = async (host) => createHash('sha256').update(await readFile(vaultFile(host))).digest('hex');
const titlesOf = async (host) => (await invokeOk(host, 'get_vault_data')).records.map((r) => r.title).sort();
const autoRound = (host) => host.invoke('server_sync_auto', { backupDir: '' });
// The generation `tessaryn-server admin vaults` lists for a vault (columns: account, vault,
// generation, bytes, updated, backups).
const storedGeneration = (listing, vaultId) => {
  const row = listing.split('\n').map((line) => line.split('\t')).find((cells) => cells[1] === vaultId);
  assert.ok(row, `no ${vaultId} in ${listing}`);
  return Number(row[2]);
};

for (const https of [false, true]) {
  describe(`two devices through a running server${https ? ' over TLS' : ''}`, () => {
    let server;
    let a;
    let b;
    let vaultId;
    // The test's own look at the service: code-issued tokens, reading the vault's current file
    // and the list of its backups.
    let observerToken;
    let observerBackupToken;
    const secret = randomBytes(20);
    let code;
    // Every title added on either device, none of which may go missing.
    const added = new Set();

    const add = async (host, title) => {
      await addRecordThroughHost(host, { title });
      added.add(title);
    };
    const vaultPath = () => `/sync/api/v1/sync/vaults/${encodeURIComponent(ACCOUNT)}/${encodeURIComponent(vaultId)}`;
    const served = async () => {
      const answer = await server.request(vaultPath(), {
        headers: { 'x-sync-token': server.syncToken, 'x-device-sync-token': observerToken },
      });
      assert.equal(answer.status, 200, `GET of the vault: ${answer.status} ${answer.body}`);
      return JSON.parse(answer.body.toString('utf8'));
    };
    // The digests of every upload the server keeps as a backup (each automatic upload is one).
    const servedBackups = async () => {
      const answer = await server.request(`${vaultPath()}/backups`, {
        headers: { 'x-sync-token': server.syncToken, 'x-backup-token': observerBackupToken },
      });
      assert.equal(answer.status, 200, `GET of the backups: ${answer.status} ${answer.body}`);
      return JSON.parse(answer.body.toString('utf8')).backups.map((b) => b.sha256_hash);
    };
    // Automatic rounds on both devices in turn until both answer "unchanged" (at most six rounds).
    const settle = async () => {
      const seen = [];
      for (let round = 0; round < 6; round++) {
        const statuses = [];
        for (const host of [a, b]) {
          const answer = await autoRound(host);
          assert.equal(answer.ok, true, `server_sync_auto: ${answer.error}`);
          statuses.push(answer.value.status);
        }
        seen.push(statuses);
        if (statuses.every((s) => s === 'unchanged')) return;
      }
      assert.fail(`no settled state after six rounds: ${JSON.stringify(seen)}`);
    };
    // The same records on both, every title ever added among them, and the server's file equal to
    // each device's file and to the digest each last synced.
    const expectConverged = async () => {
      const titles = await titlesOf(a);
      assert.deepEqual(await titlesOf(b), titles);
      for (const title of added) assert.ok(titles.includes(title), `"${title}" is lost: ${JSON.stringify(titles)}`);
      const current = await served();
      for (const host of [a, b]) {
        assert.equal(await digestOf(host), current.sha256_hash);
        assert.equal((await invokeOk(host, 'server_sync_status')).last_sync_hash, current.sha256_hash);
      }
    };

    before(async () => {
      server = await startServer({ https });
      code = authenticatorCodes(server, secret);
      a = await startHost({ env: server.env });
      b = await startHost({ env: server.env });
    });
    after(async () => {
      for (const host of [b, a]) if (host) assert.equal(await host.stop(), 0);
      if (server) await server.stop();
    });

    test('A creates, binds and uploads; B opens a copy, is authorised by A and syncs; edits on both meet', async () => {
      await invokeOk(a, 'create_vault', credentials);
      await invokeOk(a, 'unlock_vault', credentials);
      for (const title of ['共同-网银', '共同-邮箱']) await add(a, title);
      // The binding and the first device's bootstrap take the one code the user typed.
      const bindCode = await code('totp', 'bootstrap');
      await invokeOk(a, 'server_sync_configure', {
        config: { sync_token: '', account_id: ACCOUNT, vault_id: '', totp_secret: secret.toString('base64'), totp_code: bindCode },
      });
      // Bound and bootstrapped, the switch needs no code of its own.
      const on = await invokeOk(a, 'server_sync_set_automatic', { enabled: true, totpCode: '', backupDir: '' });
      assert.equal(on.status, 'uploaded');
      vaultId = (await invokeOk(a, 'server_sync_status')).vault_id;
      assert.ok(vaultId);

      const credential = async (kind) => {
        const issued = await server.request(`${vaultPath()}/${kind}`, {
          method: 'POST',
          headers: { 'x-sync-token': server.syncToken, 'x-totp-code': await code(kind), 'content-type': 'application/json' },
          body: '{}',
        });
        assert.equal(issued.status, 200, `${kind}: ${issued.status} ${issued.body}`);
        return JSON.parse(issued.body.toString('utf8'));
      };
      observerToken = (await credential('device-sync-credential')).device_sync_token;
      observerBackupToken = (await credential('backup-credential')).backup_upload_token;
      assert.equal((await served()).sha256_hash, on.local_hash);

      // The user copies A's file to B, which never held this vault: its unlock asks for authorisation.
      await mkdir(join(b.root, 'data', 'vaults'), { recursive: true });
      await copyFile(vaultFile(a), vaultFile(b));
      const refusal = await invokeRefused(b, 'unlock_vault', credentials);
      assert.ok(refusal.startsWith('remote_restore_device_not_authorized'), refusal);
      const named = JSON.parse(refusal.slice(refusal.indexOf(':') + 1));
      assert.deepEqual([named.account_id, named.vault_id, named.new_device], [ACCOUNT, vaultId, true]);
      const asked = await invokeOk(b, 'begin_device_authorization', { serverUrl: '', accountId: ACCOUNT, vaultId });
      assert.equal((await invokeOk(b, 'device_authorization_status', { vaultId })).status, 'waiting_for_trusted_device');

      const pending = (await invokeOk(a, 'list_pending_device_authorizations', {})).find((p) => p.request_id === asked.request_id);
      assert.ok(pending, 'A sees B\'s request');
      assert.ok(pending.choices.includes(asked.matching_number));
      await queuePresence(a, 'confirm');
      await invokeOk(a, 'decide_device_authorization', {
        requestId: asked.request_id,
        decision: 'approve',
        selectedNumber: asked.matching_number,
      });
      assert.equal((await invokeOk(b, 'device_authorization_status', { vaultId })).status, 'approved');

      const opened = await invokeOk(b, 'unlock_vault', credentials);
      assert.equal(opened.server_sync.status, 'automatic_enable_prompt');
      const joined = await invokeOk(b, 'server_sync_set_automatic', { enabled: true, totpCode: '', backupDir: '' });
      assert.equal(joined.status, 'unchanged');
      assert.deepEqual(await titlesOf(b), await titlesOf(a));

      await add(a, 'A-新记录');
      await add(b, 'B-新记录');
      await settle();
      await expectConverged();
      const devices = await invokeOk(a, 'list_authorized_devices', {});
      assert.equal(devices.length, 2);
      // The log has a line per request and no token or secret in any of them.
      if (server.durable) assert.ok(server.logged().length > 0, 'the server logs its requests');
      for (const secretText of [server.syncToken, observerToken, secret.toString('base64')])
        assert.ok(!server.stderr().includes(secretText), 'nothing secret in the server\'s log');
    });

    test('killed in the middle of uploads, again and again: nothing acknowledged is lost', async (t) => {
      if (!server.durable) {
        t.skip('the fakes keep nothing across a restart');
        return;
      }
      for (let round = 1; round <= KILL_ROUNDS; round++) {
        await add(a, `A-第${round}轮`);
        await add(b, `B-第${round}轮`);
        // The kill comes after 2, 3, 4, 1… requests of this round are logged: a different point of
        // the two devices' fetch-merge-upload runs each round (a fetch answered, an upload in
        // flight or answered, both done).
        const before = server.logged().length;
        const killAfter = before + (round % 4) + 1;
        const runs = [autoRound(a), autoRound(b)];
        await server.untilLogged(killAfter);
        assert.equal(await server.kill('SIGKILL'), 128);
        const answers = await Promise.all(runs);
        const logged = server.logged().slice(before);
        // What each device was told the server now holds from it.
        const told = answers.flatMap((answer, device) =>
          answer.ok && ['uploaded', 'merged'].includes(answer.value.status)
            ? [{ device, generation: answer.value.remote_generation, hash: answer.value.remote_hash }]
            : [],
        );
        for (const upload of told) assert.ok(Number.isInteger(upload.generation) && upload.hash, JSON.stringify(answers));

        // Read straight from the killed server's database, before anything could redo it.
        const stored = storedGeneration(await server.admin('vaults', ACCOUNT), vaultId);
        await server.restart();
        // Two uploads over the same base may both be acknowledged, the later one the current file;
        // each stays among the backups, and the devices' merge brings both together below.
        const kept = new Set([(await served()).sha256_hash, ...(await servedBackups())]);
        for (const upload of told) {
          const where = `round ${round}: device ${upload.device} was told generation ${upload.generation} is stored`;
          assert.ok(stored >= upload.generation, `${where}, the database holds ${stored} (${JSON.stringify(logged)})`);
          assert.ok(kept.has(upload.hash), `${where}, and the server keeps no file of its digest ${upload.hash}`);
        }
        await settle();
        await expectConverged();
      }
      // Afterwards both still lock, unlock and hold everything.
      for (const host of [a, b]) {
        await invokeOk(host, 'lock_vault');
        await invokeOk(host, 'unlock_vault', credentials);
      }
      await expectConverged();
    });
  });
}

describe('the exposure proxy of a running server', () => {
  const KEY = `deployment-key-${randomBytes(8).toString('hex')}`;
  const RANGE = '[{"hashSuffix":"0123456789ABCDEF0123456789ABCDEF01","websites":["Adobe"]}]';
  const ADOBE = '{"Name":"Adobe","Title":"Adobe"}';
  let standIn;
  let server;
  let unkeyed;

  before(async () => {
    standIn = await startBreachStandIn({
      '/api/v3/breachedaccount/range/A1B2C3': { status: 200, body: RANGE },
      '/api/v3/breach/Adobe': { status: 200, body: ADOBE },
      '/api/v3/breach/Busy': { status: 429, headers: { 'retry-after': '12' }, body: 'slow down' },
      '/api/v3/breach/Moved': { status: 302, headers: { location: '/api/v3/breach/Adobe' }, body: '' },
    });
    server = await startServer({ env: { TESSARYN_SERVER_BREACH_API_KEY: KEY, TESSARYN_SERVER_BREACH_URL: `${standIn.url}/` } });
    unkeyed = await startServer({ env: { TESSARYN_SERVER_BREACH_URL: standIn.url } });
  });
  after(async () => {
    await server?.stop();
    await unkeyed?.stop();
    await standIn?.stop();
  });

  test('a lookup goes out with the key and our own agent, its answer comes back, and no prefix or key is logged', async () => {
    const clientHeaders = { cookie: 'session=1', authorization: 'Bearer x', 'hibp-api-key': 'the-clients-own', 'user-agent': 'Tessaryn/1 credential-exposure' };
    const range = await server.request('/keys/v1/exposure/breachedaccount/range/a1b2c3', { headers: clientHeaders });
    assert.equal(range.status, 200);
    assert.equal(range.body.toString('utf8'), RANGE);
    assert.equal(range.headers['cache-control'], 'no-store');
    const adobe = await server.request('/keys/v1/exposure/breach/Adobe');
    assert.equal(adobe.status, 200);
    assert.equal(adobe.body.toString('utf8'), ADOBE);
    const busy = await server.request('/keys/v1/exposure/breach/Busy');
    assert.equal(busy.status, 429);
    assert.equal(busy.headers['retry-after'], '12');
    // A redirect is answered as a failure, never followed.
    const moved = await server.request('/keys/v1/exposure/breach/Moved');
    assert.equal(moved.status, 502);
    assert.equal(JSON.parse(moved.body.toString('utf8')).error, 'exposure_upstream_failed');

    assert.deepEqual(standIn.seen.map((r) => `${r.method} ${r.url}`), [
      'GET /api/v3/breachedaccount/range/A1B2C3',
      'GET /api/v3/breach/Adobe',
      'GET /api/v3/breach/Busy',
      'GET /api/v3/breach/Moved',
    ]);
    for (const r of standIn.seen) {
      assert.equal(r.headers['hibp-api-key'], KEY);
      assert.equal(r.headers['user-agent'], 'tessaryn-server exposure-proxy');
      assert.equal(r.headers.cookie, undefined);
      assert.equal(r.headers.authorization, undefined);
    }
    for (const answer of [range, adobe, busy, moved]) assert.ok(!answer.body.toString('latin1').includes(KEY));
    // The log line names the route's template: no prefix, no name, no key. A line is written once
    // its answer went out, so the last may still be on its way.
    const proxied = (l) => l.route.startsWith('/keys/v1/exposure/');
    await server.untilLogged(4, proxied);
    const logged = server.logged().filter(proxied);
    assert.deepEqual(logged.map((l) => `${l.route} ${l.status}`), [
      '/keys/v1/exposure/breachedaccount/range/{prefix} 200',
      '/keys/v1/exposure/breach/{name} 200',
      '/keys/v1/exposure/breach/{name} 429',
      '/keys/v1/exposure/breach/{name} 502',
    ]);
    for (const text of [KEY, 'a1b2c3', 'A1B2C3']) assert.ok(!server.stderr().includes(text), `${text} in the server's log`);
  });

  test('without a key the proxy is off and says so, and nothing goes out', async () => {
    const before = standIn.seen.length;
    for (const path of ['/keys/v1/exposure/breachedaccount/range/A1B2C3', '/keys/v1/exposure/breach/Adobe']) {
      const answer = await unkeyed.request(path);
      assert.equal(answer.status, 503, path);
      assert.equal(JSON.parse(answer.body.toString('utf8')).error, 'exposure_not_configured');
    }
    assert.equal(standIn.seen.length, before);
    // The operator is told at the start; the keyed server says nothing of it.
    assert.match(unkeyed.stderr(), /账号泄露查询代理已关闭/);
    assert.doesNotMatch(server.stderr(), /账号泄露查询代理已关闭/);
  });
});
