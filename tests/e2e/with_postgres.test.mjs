// scripts/with-postgres, the throw-away cluster the test command runs the C++ suites in: the
// command sees a superuser URL on 127.0.0.1, the programs' folder and the cluster user; the
// cluster listens on loopback only, trusts nobody but 127.0.0.1 and its own socket folder, keeps
// fsync on and has room for parallel tests; when the command ends, however it ends (its exit code
// passed on, or a signal to the whole run), the cluster is stopped and its folder removed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { postgresBin, postgresSkip, postgresUser } from './postgres_support.mjs';
import { eventually, repoRoot } from './support.mjs';

const skip = postgresSkip();
const script = join(repoRoot, 'scripts/with-postgres');

// What the command inside prints: its three variables, then what the cluster says of itself.
const REPORT = `
set -euo pipefail
echo "url=$TESSARYN_TEST_POSTGRES_URL"
echo "bin=$TESSARYN_TEST_POSTGRES_BIN"
echo "user=$TESSARYN_TEST_POSTGRES_USER"
q() { "$TESSARYN_TEST_POSTGRES_BIN/psql" -X -w -At -d "$TESSARYN_TEST_POSTGRES_URL" -c "$1"; }
echo "fsync=$(q 'SHOW fsync')"
echo "synchronous_commit=$(q 'SHOW synchronous_commit')"
echo "listen=$(q 'SHOW listen_addresses')"
echo "sockets=$(q 'SHOW unix_socket_directories')"
echo "connections=$(q 'SHOW max_connections')"
echo "superuser=$(q 'SELECT rolsuper FROM pg_roles WHERE rolname = current_user')"
echo "hba=$(q "SELECT string_agg(type || ' ' || coalesce(address, '-') || ' ' || auth_method, ';' ORDER BY line_number) FROM pg_hba_file_rules")"
`;

// Runs the script with `command…` in a process group of its own; answers { lines (as they come),
// exited (a promise of { code, signal }), kill(signal) (to the whole group) }.
function withPostgres(...command) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (name.startsWith('TESSARYN_TEST_POSTGRES_') || name.startsWith('PG')) delete env[name];
  const child = spawn('bash', [script, ...command], { env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = new Set();
  let out = '';
  let err = '';
  child.stdout.on('data', (chunk) => {
    out += chunk;
    const complete = out.split('\n');
    out = complete.pop();
    lines.push(...complete);
    for (const w of waiters) w();
  });
  child.stderr.on('data', (chunk) => (err += chunk));
  const exited = new Promise((resolveExit) => child.on('exit', (code, signal) => resolveExit({ code, signal, stderr: err })));
  return {
    lines,
    exited,
    // Resolves once a line starts with `prefix` (or the run ended without one).
    line: (prefix) =>
      new Promise((resolveLine) => {
        const check = () => {
          const found = lines.find((l) => l.startsWith(prefix));
          if (found !== undefined) {
            waiters.delete(check);
            resolveLine(found);
          }
        };
        waiters.add(check);
        exited.then(() => resolveLine(lines.find((l) => l.startsWith(prefix))));
        check();
      }),
    kill: (signal) => process.kill(-child.pid, signal),
  };
}

const valuesOf = (lines) => Object.fromEntries(lines.filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));

// Whether process `pid` runs (a zombie has ended: only its parent's reaping is left).
function running(pid) {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
}

// The cluster's folder is gone.
function expectGone(folder) {
  assert.ok(!existsSync(folder), `${folder} is left behind`);
}

describe('scripts/with-postgres', { skip }, () => {
  test('the command sees a loopback superuser of a cluster of its own; afterwards the cluster is gone and the exit code passed on', async () => {
    const run = withPostgres('bash', '-c', `${REPORT}\nexit 7`);
    const { code, stderr } = await run.exited;
    assert.equal(code, 7, stderr);
    const seen = valuesOf(run.lines);
    const port = /^postgresql:\/\/postgres@127\.0\.0\.1:(\d+)\/postgres$/.exec(seen.url)?.[1];
    assert.ok(port && Number(port) !== 5432, `the URL: ${seen.url}`);
    assert.equal(seen.bin, postgresBin());
    assert.equal(seen.user, postgresUser());
    assert.equal(seen.fsync, 'on');
    assert.equal(seen.synchronous_commit, 'on');
    assert.equal(seen.listen, '127.0.0.1');
    assert.ok(Number(seen.connections) >= 200, `max_connections ${seen.connections}`);
    assert.equal(seen.superuser, 't');
    // Trust for the folder's own socket and for 127.0.0.1 only, nothing else.
    const rules = seen.hba.split(';');
    assert.ok(rules.length > 0);
    for (const rule of rules) assert.match(rule, /^(local - trust|host 127\.0\.0\.1 trust)$/, `a pg_hba rule: ${rule}`);
    const sockets = seen.sockets;
    assert.match(sockets, /tessaryn-postgres\.[^/,]+$/, `the socket folder: ${sockets}`);
    expectGone(sockets);
  });

  test('a failing command and a signal to the run end the cluster too', async () => {
    const failing = withPostgres('bash', '-c', 'echo "sockets=$("$TESSARYN_TEST_POSTGRES_BIN/psql" -X -w -At -d "$TESSARYN_TEST_POSTGRES_URL" -c "SHOW unix_socket_directories")"; false');
    assert.equal((await failing.exited).code, 1);
    expectGone(valuesOf(failing.lines).sockets);

    // A command that waits for ever, and a TERM to the whole run while it does.
    const waiting = withPostgres(
      'bash',
      '-c',
      'root=$("$TESSARYN_TEST_POSTGRES_BIN/psql" -X -w -At -d "$TESSARYN_TEST_POSTGRES_URL" -c "SHOW unix_socket_directories"); ' +
        'echo "sockets=$root"; echo "pid=$(head -n 1 "$root/data/postmaster.pid" 2>/dev/null || echo unreadable)"; exec cat',
    );
    await waiting.line('pid=');
    const seen = valuesOf(waiting.lines);
    assert.ok(seen.sockets, (await Promise.race([waiting.exited, Promise.resolve({ stderr: 'still running' })])).stderr);
    waiting.kill('SIGTERM');
    const { code, signal } = await waiting.exited;
    assert.ok(code !== 0 || signal, 'the run ends on the signal');
    expectGone(seen.sockets);
    // Ended: gone, or a zombie its parent (init) has not yet reaped.
    assert.match(seen.pid, /^\d+$/);
    await eventually(() => assert.ok(!running(Number(seen.pid)), `the postmaster ${seen.pid} still runs`), 'the postmaster to end');
  });
});
