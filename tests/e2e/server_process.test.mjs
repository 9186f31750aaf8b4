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
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { acknowledgedUploads, devicePair, startBreachStandIn, startServer, storedGeneration } from './support.mjs';

const ACCOUNT = 'e2e-server';
const KILL_ROUNDS = 5;

for (const https of [false, true]) {
  describe(`two devices through a running server${https ? ' over TLS' : ''}`, () => {
    let server;
    let devices;

    before(async () => {
      server = await startServer({ https });
      devices = devicePair(server, { account: ACCOUNT });
      await devices.start();
    });
    after(async () => {
      await devices?.stop();
      if (server) await server.stop();
    });

    test('A creates, binds and uploads; B opens a copy, is authorised by A and syncs; edits on both meet', async () => {
      await devices.pair();
      // The log has a line per request and no token or secret in any of them.
      if (server.durable) assert.ok(server.logged().length > 0, 'the server logs its requests');
      for (const secretText of [server.syncToken, ...devices.observerTokens, devices.secret.toString('base64')])
        assert.ok(!server.stderr().includes(secretText), 'nothing secret in the server\'s log');
    });

    test('killed in the middle of uploads, again and again: nothing acknowledged is lost', async (t) => {
      if (!server.durable) {
        t.skip('the fakes keep nothing across a restart');
        return;
      }
      const { a, b, vaultId } = devices;
      for (let round = 1; round <= KILL_ROUNDS; round++) {
        await devices.add(a, `A-第${round}轮`);
        await devices.add(b, `B-第${round}轮`);
        // The kill comes after 2, 3, 4, 1… requests of this round are logged: a different point of
        // the two devices' fetch-merge-upload runs each round (a fetch answered, an upload in
        // flight or answered, both done).
        const before = server.logged().length;
        const killAfter = before + (round % 4) + 1;
        const runs = [devices.autoRound(a), devices.autoRound(b)];
        await server.untilLogged(killAfter);
        assert.equal(await server.kill('SIGKILL'), 128);
        const answers = await Promise.all(runs);
        const logged = server.logged().slice(before);
        // What each device was told the server now holds from it.
        const told = acknowledgedUploads(answers);

        // Read straight from the killed server's database, before anything could redo it.
        const stored = storedGeneration(await server.admin('vaults', ACCOUNT), vaultId);
        await server.restart();
        // Two uploads over the same base may both be acknowledged, the later one the current file;
        // each stays among the backups, and the devices' merge brings both together below.
        const kept = new Set([(await devices.served()).sha256_hash, ...(await devices.servedBackups())]);
        for (const upload of told) {
          const where = `round ${round}: device ${upload.device} was told generation ${upload.generation} is stored`;
          assert.ok(stored >= upload.generation, `${where}, the database holds ${stored} (${JSON.stringify(logged)})`);
          assert.ok(kept.has(upload.hash), `${where}, and the server keeps no file of its digest ${upload.hash}`);
        }
        await devices.settle();
        await devices.expectConverged();
      }
      // Afterwards both still lock, unlock and hold everything.
      await devices.relock();
      await devices.expectConverged();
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
