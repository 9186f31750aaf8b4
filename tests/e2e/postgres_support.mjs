// Throw-away PostgreSQL clusters for the end-to-end tests that run servers on a shared database:
// each cluster in a temporary folder of its own, on a loopback port of its own, its socket inside
// that folder and trust authentication for 127.0.0.1 only; a streaming standby of one; stopping,
// restarting and promoting them; the connection URIs naming one or several of them. Everything is
// removed again at the end (and the postmasters ended should the test process exit first).
// PostgreSQL refuses to run as root: as root the clusters run as the cluster user (postgres).
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { chown, mkdtemp, readFile, rm, writeFile, appendFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const DEADLINE_MS = 60_000;

/** The folder of initdb, pg_ctl, pg_basebackup…: $TESSARYN_TEST_POSTGRES_BIN, else Debian's. */
export const postgresBin = () => process.env.TESSARYN_TEST_POSTGRES_BIN || '/usr/lib/postgresql/15/bin';

/** The OS user clusters run as: $TESSARYN_TEST_POSTGRES_USER, else postgres for root, else the caller. */
export const postgresUser = () =>
  process.env.TESSARYN_TEST_POSTGRES_USER || (process.getuid() === 0 ? 'postgres' : userInfo().username);

const TOOLS = ['initdb', 'pg_ctl', 'pg_basebackup', 'psql', 'postgres'];

/**
 * For describe()'s `skip`: false when PostgreSQL's programs are there, else the reason to skip;
 * with CI=true their absence is a failure instead, so a CI run never passes by skipping them.
 */
export function postgresSkip() {
  const missing = TOOLS.filter((tool) => !existsSync(join(postgresBin(), tool)));
  if (!missing.length) return false;
  const reason = `PostgreSQL is not installed (no ${missing.join(', ')} in ${postgresBin()}; scripts/install-deps installs postgresql-15)`;
  if (process.env.CI === 'true') throw new Error(reason);
  return reason;
}

const live = new Set();
// Should the test process end without its after() hooks, its postmasters end with it (SIGQUIT is
// PostgreSQL's immediate shutdown) and their folders go.
process.once('exit', () => {
  for (const cluster of live) {
    const pid = cluster.postmasterPid();
    if (pid) {
      try {
        process.kill(pid, 'SIGQUIT');
      } catch {
        // already gone
      }
    }
    rmSync(cluster.root, { recursive: true, force: true });
  }
});

// The environment of PostgreSQL's programs: no PG* settings of the runner, nothing but what running
// needs; HOME is the cluster's folder, so no ~/.psqlrc or ~/.pgpass of anyone is read.
const toolEnv = (root) => ({
  PATH: process.env.PATH ?? '/usr/bin:/bin',
  ...(process.env.TZ ? { TZ: process.env.TZ } : {}),
  HOME: root,
  LC_ALL: 'C.UTF-8',
});

async function ids(user) {
  const [uid, gid] = await Promise.all(
    ['-u', '-g'].map(async (flag) => Number((await run('id', [flag, user])).stdout.trim())),
  );
  return { uid, gid };
}

// A program of PostgreSQL's, as the cluster user (through runuser when we are root), in `cwd`.
function tool(root, name, args, { allowFailure = false } = {}) {
  const user = postgresUser();
  const binary = join(postgresBin(), name);
  const [file, argv] = process.getuid() === 0 ? ['runuser', ['-u', user, '--', binary, ...args]] : [binary, args];
  return run(file, argv, { cwd: root, env: toolEnv(root), maxBuffer: 16 * 1024 * 1024 }).catch((error) => {
    if (allowFailure) return { failed: true, stdout: error.stdout ?? '', stderr: error.stderr ?? '' };
    throw new Error(`${name} ${args.join(' ')}: ${error.stderr || error.message}`);
  });
}

// Ports below the range the kernel hands out by itself (for port 0 and outgoing connections), so
// that nothing but another explicit listener can take a cluster's port while it restarts; a port
// that is taken is seen when the cluster cannot bind it, and the next one is tried.
function kernelPortRangeStart() {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}
const PORT_LOW = 20000;
let nextPortOffset = (process.pid * 7919) % 4096;
function candidatePorts() {
  const high = Math.max(PORT_LOW + 512, kernelPortRangeStart());
  const span = high - PORT_LOW;
  const out = [];
  for (let i = 0; i < 32; i++) out.push(PORT_LOW + ((nextPortOffset++ * 97) % span));
  return out;
}
const portIsFree = (port) =>
  new Promise((resolveFree) => {
    const probe = createServer();
    probe.once('error', () => resolveFree(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolveFree(true)));
  });

async function untilTrue(check, what) {
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The settings every test cluster gets; fsync stays on, durability being what the tests check.
const settingsText = (root, extra) =>
  [
    '',
    '# tessaryn: a throw-away test cluster',
    "listen_addresses = '127.0.0.1'",
    `unix_socket_directories = '${root}'`,
    'max_connections = 100',
    'shared_buffers = 16MB',
    'fsync = on',
    'synchronous_commit = on',
    'logging_collector = off',
    'wal_level = replica',
    'max_wal_senders = 4',
    'hot_standby = on',
    ...Object.entries(extra).map(([name, value]) => `${name} = ${value}`),
    '',
  ].join('\n');

const HBA = [
  'local all         all                trust',
  'host  all         all  127.0.0.1/32  trust',
  'local replication all                trust',
  'host  replication all  127.0.0.1/32  trust',
  '',
].join('\n');

async function newFolder(prefix) {
  const root = await mkdtemp(join(tmpdir(), prefix));
  if (process.getuid() === 0) {
    const { uid, gid } = await ids(postgresUser());
    await chown(root, uid, gid);
  }
  return root;
}

// Writes a file of the cluster (the cluster user must own what the server reads).
async function clusterFile(root, path, text, append = false) {
  await (append ? appendFile : writeFile)(path, text);
  if (process.getuid() === 0) {
    const { uid, gid } = await ids(postgresUser());
    await chown(path, uid, gid);
  }
}

function makeCluster(root, data) {
  let port = 0;
  let running = false;
  const log = join(root, 'server.log');
  const cluster = {
    root,
    dataDir: data,
    get port() {
      return port;
    },
    get running() {
      return running;
    },
    postmasterPid() {
      try {
        return Number(readFileSync(join(data, 'postmaster.pid'), 'utf8').split('\n')[0]) || 0;
      } catch {
        return 0;
      }
    },
    /** The server's log so far (for failure messages). */
    log: () => readFile(log, 'utf8').catch(() => ''),
    /** A URI of a database on this cluster, as its superuser. */
    url: (database = 'postgres') => `postgresql://postgres@127.0.0.1:${port}/${database}`,
    /** Starts the cluster on its port (the first start finds a free one). */
    async start() {
      const ports = port ? [port] : candidatePorts();
      for (const candidate of ports) {
        if (!port && !(await portIsFree(candidate))) continue;
        const started = await tool(root, 'pg_ctl', ['start', '-D', data, '-l', log, '-w', '-t', '60', '-o', `-p ${candidate}`], {
          allowFailure: true,
        });
        if (!started.failed) {
          port = candidate;
          running = true;
          return;
        }
        const text = await cluster.log();
        if (port || !/could not bind|Address already in use/.test(text))
          throw new Error(`the cluster in ${data} did not start: ${started.stderr}\n${text}`);
      }
      throw new Error('no free port for a test cluster');
    },
    /** Stops it: 'fast' ends open sessions and shuts down cleanly, 'immediate' is a crash. */
    async stop({ mode = 'fast' } = {}) {
      await tool(root, 'pg_ctl', ['stop', '-D', data, '-m', mode, '-w', '-t', '60']);
      running = false;
    },
    /** pg_ctl restart on the same port. */
    async restart({ mode = 'fast' } = {}) {
      await tool(root, 'pg_ctl', ['restart', '-D', data, '-m', mode, '-l', log, '-w', '-t', '60', '-o', `-p ${port}`]);
      running = true;
    },
    /** Promotes a standby and waits until it takes writes. */
    async promote() {
      await tool(root, 'pg_ctl', ['promote', '-D', data, '-w', '-t', '60']);
      await untilTrue(async () => (await cluster.query('SELECT pg_is_in_recovery()')) === 'f', 'the promoted standby to take writes');
    },
    /** One SQL text through psql; answers its unaligned output, trimmed. */
    async query(sql, database = 'postgres') {
      const answer = await tool(root, 'psql', ['-X', '-w', '-At', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', String(port),
        '-U', 'postgres', '-d', database, '-c', sql]);
      return answer.stdout.trim();
    },
    /** Stops it at once if it runs and removes its folder. */
    async remove() {
      if (running || cluster.postmasterPid()) await tool(root, 'pg_ctl', ['stop', '-D', data, '-m', 'immediate', '-w'], { allowFailure: true });
      running = false;
      live.delete(cluster);
      await rm(root, { recursive: true, force: true });
    },
  };
  live.add(cluster);
  return cluster;
}

/**
 * A new cluster of the test's own, started: initdb into a fresh folder, `settings` added to its
 * configuration ({ name: 'value as written in postgresql.conf' }). Answers the cluster
 * ({ port, url(db), query(sql, db), stop, start, restart, promote, remove, … }).
 */
export async function startCluster({ settings = {} } = {}) {
  const root = await newFolder('tessaryn-pg-');
  const data = join(root, 'data');
  const cluster = makeCluster(root, data);
  try {
    await tool(root, 'initdb', ['-D', data, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C.UTF-8', '--no-sync']);
    await clusterFile(root, join(data, 'pg_hba.conf'), HBA);
    await clusterFile(root, join(data, 'postgresql.conf'), settingsText(root, settings), true);
    await cluster.start();
  } catch (error) {
    await cluster.remove();
    throw error;
  }
  return cluster;
}

/**
 * A streaming standby of `primary` in its own folder on its own port (pg_basebackup -R), started
 * and streaming. With `synchronous`, the primary then waits for the standby's flush at every
 * commit, so no acknowledged commit is missing on it when the primary dies.
 */
export async function startStandby(primary, { synchronous = false } = {}) {
  const root = await newFolder('tessaryn-pg-standby-');
  const data = join(root, 'data');
  const standby = makeCluster(root, data);
  try {
    await tool(root, 'pg_basebackup', ['-h', '127.0.0.1', '-p', String(primary.port), '-U', 'postgres', '-D', data, '-R',
      '-X', 'stream', '--no-sync', '-c', 'fast']);
    // The copied configuration names the primary's socket folder; this one has its own.
    await clusterFile(root, join(data, 'postgresql.conf'), settingsText(root, {}), true);
    await standby.start();
    await untilTrue(
      async () => Number(await primary.query("SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'")) >= 1,
      'the standby to stream from the primary',
    );
    if (synchronous) {
      await primary.query("ALTER SYSTEM SET synchronous_standby_names = '*'");
      await primary.query('SELECT pg_reload_conf()');
      await untilTrue(
        async () => (await primary.query("SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'")) === '1',
        'the standby to be synchronous',
      );
    }
  } catch (error) {
    await standby.remove();
    throw error;
  }
  return standby;
}

/**
 * A libpq connection URI naming every cluster of `clusters` in turn, for `database` as the
 * superuser; with `targetSessionAttrs` ('read-write' by default) libpq takes the first host that
 * accepts writes, so a promoted standby is found after a failover.
 */
export function clustersUrl(clusters, database = 'postgres', { targetSessionAttrs = 'read-write' } = {}) {
  const hosts = clusters.map((c) => `127.0.0.1:${c.port}`).join(',');
  const query = targetSessionAttrs ? `?target_session_attrs=${targetSessionAttrs}` : '';
  return `postgresql://postgres@${hosts}/${database}${query}`;
}

/** A fresh database on `cluster` named `name` (letters, digits, _); answers its URI. */
export async function createDatabase(cluster, name) {
  if (!/^[a-z_][a-z0-9_]*$/.test(name)) throw new Error(`not a database name: ${name}`);
  await cluster.query(`CREATE DATABASE ${name}`);
  return cluster.url(name);
}
