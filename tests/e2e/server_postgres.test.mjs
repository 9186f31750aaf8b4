// Several tessaryn-server processes on one PostgreSQL database, each cluster a throw-away one of the
// test's own on loopback. The servers of a deployment share its sync token and its server key (so
// one opens what another sealed) and, for the authenticator codes, one dialled clock.
//   - Two servers, uploads through both at once, two over the same generation of each vault: one
//     winner, the other told sync_conflict; the acknowledged one is what both servers serve.
//   - One server killed with SIGKILL mid-upload, round after round: every acknowledged upload is
//     there, read through the other.
//   - PostgreSQL restarted and stopped under load: meanwhile the servers answer 503 with
//     Retry-After (never 500, never a half-written vault), and afterwards they answer again by
//     themselves.
//   - Failover: a primary and a synchronous streaming standby named together in the connection
//     URI; during a sync run of two devices the primary dies and the standby is promoted; every
//     acknowledged upload is on the new primary and both devices settle.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clustersUrl, createDatabase, postgresSkip, startCluster, startStandby } from './postgres_support.mjs';
import { acknowledgedUploads, devicePair, eventually, startServer, storedGeneration, totp } from './support.mjs';

const skip = postgresSkip();
const STEP_MS = 30_000;
// How often an upload answered 503 is sent again before the answer counts.
const RETRIES = 5;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
let databases = 0;
const databaseName = () => `tessaryn_e2e_${process.pid}_${++databases}`;

/**
 * `count` servers on `databaseUrl`, started together (their migrations meet under the database's
 * lock), sharing one sync token, one server key file and one clock-offset file. Answers
 * { servers, syncToken, setClock(ms) (the servers' time is now ms), now(), stop() }.
 */
async function startDeployment(databaseUrl, count = 2) {
  const shared = await mkdtemp(join(tmpdir(), 'tessaryn-deployment-'));
  const keyFile = join(shared, 'server.key');
  const offsetFile = join(shared, 'clock-offset');
  await writeFile(keyFile, randomBytes(32), { mode: 0o600 });
  await writeFile(offsetFile, '0');
  let offset = 0;
  const syncToken = randomBytes(32).toString('hex');
  const env = {
    TESSARYN_SERVER_DATABASE_URL: databaseUrl,
    TESSARYN_SERVER_SYNC_TOKEN: syncToken,
    TESSARYN_SERVER_SERVER_KEY_FILE: keyFile,
    TESSARYN_SERVER_CLOCK_OFFSET_FILE: offsetFile,
  };
  const started = await Promise.allSettled(Array.from({ length: count }, () => startServer({ env })));
  const servers = started.filter((s) => s.status === 'fulfilled').map((s) => s.value);
  const stop = async () => {
    const stopped = await Promise.allSettled(servers.map((server) => server.stop()));
    await rm(shared, { recursive: true, force: true });
    const failed = stopped.find((s) => s.status === 'rejected');
    if (failed) throw failed.reason;
  };
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) {
    await stop();
    throw failed.reason;
  }
  return {
    servers,
    syncToken,
    // The servers' lines about their storage (what a failed request met), for failure messages.
    storageLog: () =>
      servers
        .flatMap((server) => server.stderr().split('\n'))
        .filter((line) => /storage|存储|数据库/.test(line))
        .slice(-20)
        .join('\n'),
    now: () => Date.now() + offset,
    setClock: async (ms) => {
      offset = ms - Date.now();
      await writeFile(offsetFile, String(offset));
    },
    stop,
  };
}

// Runs `body(defer)`; what it deferred is undone afterwards, the last first, each one even when
// the body or an earlier one failed; then the first failure is thrown.
async function undoing(body) {
  const undo = [];
  const errors = [];
  try {
    await body((step) => undo.push(step));
  } catch (error) {
    errors.push(error);
  }
  for (const step of undo.reverse()) {
    try {
      await step();
    } catch (error) {
      errors.push(error);
    }
  }
  if (errors.length) throw errors[0];
}

// The vault routes of one account's vault, and the deployment's token with a header set.
const vaultPath = (account, vault, suffix = '') =>
  `/sync/api/v1/sync/vaults/${encodeURIComponent(account)}/${encodeURIComponent(vault)}${suffix}`;
const headers = (deployment, extra) => ({ 'x-sync-token': deployment.syncToken, 'content-type': 'application/json', ...extra });
const json = (answer) => JSON.parse(answer.body.toString('utf8'));

// The body of an upload of `content` (text) as `generation`, over `expected` (absent: none named).
function uploadBody(content, generation, { expected, operation }) {
  const bytes = Buffer.from(content, 'utf8');
  return JSON.stringify({
    ciphertext_base64: bytes.toString('base64'),
    sha256_hash: sha256(bytes),
    version_tag: `t-${generation}`,
    generation,
    sync_schema: 2,
    operation_id: operation,
    ...(expected === undefined ? {} : { expected_previous_generation: expected }),
  });
}

/**
 * Binds an authenticator to `account`'s `vault` through `server`: answers its tokens
 * { device (reads the vault), backup (uploads and reads backups), secret }.
 */
async function bindVault(deployment, server, account, vault) {
  const secret = randomBytes(20);
  const bound = await server.request(vaultPath(account, vault, '/totp'), {
    method: 'POST',
    headers: headers(deployment),
    body: JSON.stringify({ totp_secret_base64: secret.toString('base64'), totp_code: totp(secret, deployment.now()) }),
  });
  assert.equal(bound.status, 200, `binding ${account}: ${bound.status} ${bound.body}`);
  const tokens = json(bound);
  return { device: tokens.device_sync_token, backup: tokens.backup_upload_token, secret };
}

// An exchange that may find its server gone: the answer, or { status: 0 } when the connection broke.
const attempt = (server, path, options) => server.request(path, options).catch((error) => ({ status: 0, error }));

describe('servers on a shared PostgreSQL database', { skip }, () => {
  let cluster;
  before(async () => {
    cluster = await startCluster();
  });
  after(async () => {
    await cluster?.remove();
  });

  test('two servers, uploads through both at once: one winner per generation, nothing acknowledged lost', async () => {
    const deployment = await startDeployment(await createDatabase(cluster, databaseName()));
    try {
      const VAULTS = 16;
      const ROUNDS = 4;
      // A racer answered 503 (a storage failure worth retrying: nothing of its work was kept, its
      // code not taken either) sends the same upload again, as the program does; at most a few times.
      const race = async (server, v, content, code) => {
        for (let tries = 1; ; tries++) {
          const answer = await server.request(vaultPath(v.account, 'vault'), {
            method: 'POST',
            headers: headers(deployment, { 'x-totp-code': code }),
            body: uploadBody(content, 2, { expected: 1, operation: `op-${sha256(content).slice(0, 24)}` }),
          });
          if (answer.status !== 503 || tries === RETRIES) return answer;
        }
      };
      let step = Math.floor(deployment.now() / STEP_MS);
      for (let round = 0; round < ROUNDS; round++) {
        // Each round the servers' clock moves to the start of a step none has seen, and fresh
        // vaults are bound, each with a first file (generation 1) uploaded with its backup token:
        // the step's code and the previous step's are then fresh for every vault, one for each of
        // its two racers, and nothing the code check keeps is shared between them.
        step += 2;
        await deployment.setClock(step * STEP_MS);
        const vaults = await Promise.all(
          Array.from({ length: VAULTS }, async (_, i) => {
            const v = { account: `pg-race-${round}-${i}` };
            v.tokens = await bindVault(deployment, deployment.servers[i % 2], v.account, 'vault');
            const first = await deployment.servers[(i + 1) % 2].request(vaultPath(v.account, 'vault', '/backups'), {
              method: 'POST',
              headers: headers(deployment, { 'x-backup-token': v.tokens.backup }),
              body: uploadBody(`${v.account} first`, 1, { operation: `op-${v.account}-first` }),
            });
            assert.equal(first.status, 200, `${first.status} ${first.body}`);
            return v;
          }),
        );
        // Both racers of every vault at once, through different servers, over generation 1.
        const answers = await Promise.all(
          vaults.flatMap((v, i) =>
            [0, 1].map(async (racer) => {
              const content = `${v.account} racer ${racer}`;
              const answer = await race(deployment.servers[(i + racer) % 2], v, content, totp(v.tokens.secret, (step - racer) * STEP_MS));
              return { v, content, status: answer.status, body: answer.body.toString('utf8') };
            }),
          ),
        );
        for (const v of vaults) {
          const mine = answers.filter((a) => a.v === v);
          const won = mine.filter((a) => a.status === 200);
          assert.equal(won.length, 1, `${v.account}: ${JSON.stringify(mine.map((a) => [a.status, a.body]))}\n${deployment.storageLog()}`);
          const [lost] = mine.filter((a) => a.status !== 200);
          assert.equal(lost.status, 409, `${v.account}: ${lost.body}\n${deployment.storageLog()}`);
          assert.equal(JSON.parse(lost.body).error, 'sync_conflict');
          assert.equal(JSON.parse(won[0].body).vault.sha256_hash, sha256(won[0].content));
          // The acknowledged one is what both servers serve, byte for byte.
          const seen = [];
          for (const server of deployment.servers) {
            const answer = await server.request(vaultPath(v.account, 'vault'), { headers: headers(deployment, { 'x-device-sync-token': v.tokens.device }) });
            assert.equal(answer.status, 200, `${answer.status} ${answer.body}`);
            seen.push(answer.body.toString('utf8'));
          }
          assert.equal(seen[0], seen[1]);
          const served = JSON.parse(seen[0]);
          assert.equal(Buffer.from(served.ciphertext_base64, 'base64').toString('utf8'), won[0].content);
          assert.equal(served.sha256_hash, sha256(won[0].content));
        }
      }
      for (const server of deployment.servers) assert.ok(!server.logged().some((l) => l.status === 500), 'no server failed a request');
    } finally {
      await deployment.stop();
    }
  });

  test('one server killed mid-upload, again and again: every acknowledged upload is there, read through the other', async () => {
    const deployment = await startDeployment(await createDatabase(cluster, databaseName()));
    try {
      const [killed, reader] = deployment.servers;
      const VAULTS = 6;
      const KILL_ROUNDS = 5;
      const vaults = [];
      for (let i = 0; i < VAULTS; i++) {
        const account = `pg-kill-${i}`;
        vaults.push({ account, tokens: await bindVault(deployment, reader, account, 'vault'), acknowledged: [] });
      }
      let counter = 0;
      for (let round = 1; round <= KILL_ROUNDS; round++) {
        // Uploads through the server to be killed, one chain per vault, until its connection breaks;
        // the kill comes after a different number of logged requests each round.
        const before = killed.logged().length;
        let dead = false;
        const unexpected = [];
        const chains = vaults.map(async (v) => {
          while (!dead) {
            const content = `${v.account} upload ${++counter}`;
            const answer = await attempt(killed, vaultPath(v.account, 'vault', '/backups'), {
              method: 'POST',
              headers: headers(deployment, { 'x-backup-token': v.tokens.backup }),
              body: uploadBody(content, counter, { operation: `op-kill-${counter}` }),
            });
            if (answer.status === 0) return;
            // 503 is a retryable refusal: not acknowledged, the next upload follows.
            if (answer.status === 200) v.acknowledged.push(sha256(content));
            else if (answer.status !== 503) unexpected.push(`${answer.status} ${answer.body}`);
          }
        });
        await killed.untilLogged(before + 7 * round + 1);
        dead = true;
        assert.equal(await killed.kill('SIGKILL'), 128);
        await Promise.all(chains);
        assert.deepEqual(unexpected, [], deployment.storageLog());

        for (const v of vaults) {
          const listed = await reader.request(vaultPath(v.account, 'vault', '/backups'), {
            headers: headers(deployment, { 'x-backup-token': v.tokens.backup }),
          });
          assert.equal(listed.status, 200, `${listed.status} ${listed.body}`);
          const kept = new Set(json(listed).backups.map((b) => b.sha256_hash));
          for (const digest of v.acknowledged) assert.ok(kept.has(digest), `round ${round}: ${v.account}'s acknowledged ${digest} is lost`);
          // The current file is one of the uploads, never a part of one.
          const current = await reader.request(vaultPath(v.account, 'vault'), { headers: headers(deployment, { 'x-device-sync-token': v.tokens.device }) });
          if (v.acknowledged.length) {
            assert.equal(current.status, 200, `${current.status} ${current.body}`);
            const file = json(current);
            assert.equal(sha256(Buffer.from(file.ciphertext_base64, 'base64')), file.sha256_hash);
            assert.ok(kept.has(file.sha256_hash), `round ${round}: ${v.account}'s current file is none of its uploads`);
          }
        }
        await killed.restart();
      }
      assert.ok(vaults.every((v) => v.acknowledged.length > 0), 'every vault had uploads acknowledged');
    } finally {
      await deployment.stop();
    }
  });

  test('PostgreSQL restarted and stopped under load: 503 meanwhile, never 500; the servers recover by themselves', async () => {
    const deployment = await startDeployment(await createDatabase(cluster, databaseName()));
    try {
      const VAULTS = 4;
      const vaults = [];
      for (let i = 0; i < VAULTS; i++) {
        const account = `pg-restart-${i}`;
        vaults.push({ account, tokens: await bindVault(deployment, deployment.servers[i % 2], account, 'vault'), acknowledged: [] });
      }
      const answers = [];
      let counter = 0;
      const uploadThrough = async (server, v) => {
        const content = `${v.account} upload ${++counter}`;
        const answer = await server.request(vaultPath(v.account, 'vault', '/backups'), {
          method: 'POST',
          headers: headers(deployment, { 'x-backup-token': v.tokens.backup }),
          body: uploadBody(content, counter, { operation: `op-restart-${counter}` }),
        });
        answers.push({ status: answer.status, retryAfter: answer.headers['retry-after'], body: answer.body.toString('utf8') });
        if (answer.status === 200) v.acknowledged.push(sha256(content));
        return answer.status;
      };
      // The load: a loop per vault and server, bounded, until told to stop; a refused upload is
      // followed by a short pause, as a client that retries would.
      let stopping = false;
      const MAX_PER_LOOP = 3000;
      const loopFailures = [];
      const loops = vaults.flatMap((v) =>
        deployment.servers.map(async (server) => {
          try {
            for (let i = 0; i < MAX_PER_LOOP && !stopping; i++)
              if ((await uploadThrough(server, v)) !== 200) await new Promise((r) => setTimeout(r, 20));
          } catch (error) {
            loopFailures.push(error.message);
          }
        }),
      );
      const acknowledgedSince = (mark) => vaults.reduce((n, v) => n + v.acknowledged.length, 0) - mark;
      const total = () => acknowledgedSince(0);
      try {
        let mark = total();
        await eventually(() => assert.ok(acknowledgedSince(mark) >= 20), 'uploads acknowledged before the restart');
        await cluster.restart({ mode: 'fast' });
        mark = total();
        await eventually(() => assert.ok(acknowledgedSince(mark) >= 20), 'uploads acknowledged after the restart');

        // Stopped: every request that needs the database is answered 503 with Retry-After, at once.
        await cluster.stop({ mode: 'fast' });
        for (const server of deployment.servers) {
          for (const v of vaults) {
            const answer = await server.request(vaultPath(v.account, 'vault', '/backups'), {
              headers: headers(deployment, { 'x-backup-token': v.tokens.backup }),
            });
            assert.equal(answer.status, 503, `with the database stopped: ${answer.status} ${answer.body}\n${deployment.storageLog()}`);
            assert.match(String(answer.headers['retry-after']), /^\d+$/);
          }
        }
        await cluster.start();
        mark = total();
        // Nobody restarts the servers: they answer again once the database is back.
        await eventually(() => assert.ok(acknowledgedSince(mark) >= 20), 'uploads acknowledged once the database is back');
      } finally {
        stopping = true;
        await Promise.all(loops);
      }
      assert.deepEqual(loopFailures, [], 'every upload was answered');
      for (const answer of answers) {
        assert.ok([200, 503].includes(answer.status), `an upload answered ${answer.status} ${answer.body}\n${deployment.storageLog()}`);
        if (answer.status === 503) assert.match(String(answer.retryAfter), /^\d+$/, `a 503 without Retry-After: ${answer.body}`);
      }
      for (const server of deployment.servers) assert.ok(!server.logged().some((l) => l.status === 500), 'no request failed with 500');

      // Everything acknowledged is there, through either server, and each current file is whole.
      for (const v of vaults) {
        const states = [];
        for (const server of deployment.servers) {
          const listed = await server.request(vaultPath(v.account, 'vault', '/backups'), {
            headers: headers(deployment, { 'x-backup-token': v.tokens.backup }),
          });
          assert.equal(listed.status, 200);
          const kept = new Set(json(listed).backups.map((b) => b.sha256_hash));
          for (const digest of v.acknowledged) assert.ok(kept.has(digest), `${v.account}'s acknowledged ${digest} is lost`);
          const current = await server.request(vaultPath(v.account, 'vault'), { headers: headers(deployment, { 'x-device-sync-token': v.tokens.device }) });
          assert.equal(current.status, 200);
          const file = json(current);
          assert.equal(sha256(Buffer.from(file.ciphertext_base64, 'base64')), file.sha256_hash);
          assert.ok(kept.has(file.sha256_hash), `${v.account}'s current file is none of its uploads`);
          states.push([file.sha256_hash, [...kept].sort()]);
        }
        assert.deepEqual(states[0], states[1], 'both servers answer the same vault state');
      }
    } finally {
      await deployment.stop();
    }
  });
});

describe('failover to a promoted standby during a sync run', { skip }, () => {
  const ACCOUNT = 'e2e-failover';

  test('the primary dies and the standby is promoted mid-run: every acknowledged upload is on the new primary and both devices settle', () =>
    undoing(async (defer) => {
      const primary = await startCluster();
      defer(() => primary.remove());
      const name = databaseName();
      await createDatabase(primary, name);
      // Synchronous: a commit is acknowledged once the standby holds it too, so the standby has every
      // acknowledged upload when the primary dies.
      const standby = await startStandby(primary, { synchronous: true });
      defer(() => standby.remove());
      const deployment = await startDeployment(clustersUrl([primary, standby], name), 1);
      defer(() => deployment.stop());
      const devices = devicePair(deployment.servers[0], { account: ACCOUNT });
      defer(() => devices.stop());
      await devices.start();

      const [server] = deployment.servers;
      await devices.pair();
      const { a, b, vaultId } = devices;
      await devices.add(a, 'A-切换前');
      await devices.add(b, 'B-切换前');
      const before = server.logged().length;
      const runs = [devices.autoRound(a), devices.autoRound(b)];
      // After two answered requests of the run, the primary's machine dies (an immediate stop) and
      // the standby is promoted.
      await server.untilLogged(before + 2);
      await primary.stop({ mode: 'immediate' });
      await standby.promote();
      const answers = await Promise.all(runs);
      const told = acknowledgedUploads(answers);

      // The server finds the new primary by itself (the URI names both, for a writable one).
      await eventually(() => devices.served(), 'the server answering from the new primary');
      assert.equal(await standby.query('SELECT pg_is_in_recovery()'), 'f');
      const stored = storedGeneration(await server.admin('vaults', ACCOUNT), vaultId);
      const kept = new Set([(await devices.served()).sha256_hash, ...(await devices.servedBackups())]);
      for (const upload of told) {
        assert.ok(stored >= upload.generation, `device ${upload.device} was told generation ${upload.generation} is stored; the new primary holds ${stored}`);
        assert.ok(kept.has(upload.hash), `device ${upload.device}'s acknowledged upload ${upload.hash} is not on the new primary`);
      }
      for (const l of server.logged().slice(before)) assert.ok(l.status !== 500, `a request failed with 500 during the failover: ${JSON.stringify(l)}`);
      await devices.settle();
      await devices.expectConverged();
      // And on after it: new edits on both meet on the new primary.
      await devices.add(a, 'A-切换后');
      await devices.add(b, 'B-切换后');
      await devices.settle();
      await devices.expectConverged();
    }));
});
