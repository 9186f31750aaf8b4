// The server's package, unpacked: its program answers --version and serves /health on a loopback
// port the kernel picks, with its own data folder and environment, and stops on SIGTERM.
//   TESSARYN_SERVER_PACKAGE_ROOT=build/ci/package/server-root node --test tests/package/
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { get } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, test } from 'node:test';
import { isolatedEnv } from '../support/isolation.mjs';

const pkgRoot = resolve(process.env.TESSARYN_SERVER_PACKAGE_ROOT ?? 'build/ci/package/server-root');
const program = join(pkgRoot, 'usr/bin/tessaryn-server');
const TIMEOUT_MS = 60_000; // only there so that a fault cannot hang the run

let root;
after(async () => {
  if (root) await rm(root, { recursive: true, force: true });
});

const fetchText = (url) =>
  new Promise((done, failed) => {
    get(url, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => done({ status: res.statusCode, body }));
    }).on('error', failed);
  });

test('the packaged server names its version', async () => {
  const out = await new Promise((done, failed) =>
    execFile(program, ['--version'], { timeout: TIMEOUT_MS }, (error, stdout) => (error ? failed(error) : done(stdout))),
  );
  assert.match(out, /^tessaryn-server \d+\.\d+\.\d+\n$/);
});

test('the packaged server serves /health and stops on SIGTERM', async () => {
  root = await mkdtemp(join(tmpdir(), 'tessaryn-server-package-'));
  const env = await isolatedEnv(root, { ASAN_OPTIONS: 'detect_leaks=0' });
  const data = join(root, 'data');
  const server = spawn(program, ['serve', '--listen', '127.0.0.1:0', '--data', data], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env,
    timeout: TIMEOUT_MS,
  });
  let stdout = '';
  let stderr = '';
  server.stderr.on('data', (c) => (stderr += c));
  const exited = new Promise((done) => server.on('exit', (code, signal) => done({ code, signal })));
  const url = await new Promise((done, failed) => {
    server.stdout.on('data', (c) => {
      stdout += c;
      const found = /tessaryn-server: listening on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(stdout);
      if (found) done(found[1]);
    });
    server.on('exit', () => failed(new Error(`tessaryn-server ended early\n${stderr}`)));
  });
  const health = await fetchText(`${url}/health`);
  assert.equal(health.status, 200);
  assert.equal(health.body, '{"status":"ok"}');
  assert.equal((await stat(data)).mode & 0o777, 0o700);
  assert.equal((await stat(join(data, 'server.key'))).mode & 0o777, 0o600);
  const token = (await readFile(join(data, 'sync-token'), 'utf8')).trim();
  assert.match(token, /^[0-9a-f]{64}$/);
  server.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.ok(stderr.includes('tessaryn-server: request GET /health 200 '), stderr);
  assert.ok(!stdout.includes(token) && !stderr.includes(token), 'the token is never printed off a terminal');
});
