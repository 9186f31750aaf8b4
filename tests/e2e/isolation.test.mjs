// End-to-end suites run with HOME and the XDG variables pointing at a sentinel tree: the test
// host, the fakes and Chromium they start must keep to their own folders, so the tree stays exactly
// as it was (no key file, socket, profile or cache of theirs lands in it, nothing is replaced).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { sentinelChanges, setUpSentinel } from '../support/sentinel.mjs';
import { fakesPath, testHostPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// The suites that start every kind of process: the host and Chromium, a vault created and unlocked
// (the user key, the data folder), and the fakes.
const SUITES = ['harness.test.mjs', 'lock.test.mjs', 'fakes.test.mjs'];

test('suites run under a sentinel HOME leave it untouched', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'tessaryn-sentinel-'));
  try {
    const sentinel = await setUpSentinel(dir);
    // A runner of its own: with the test context of this one set, node would only report to it.
    const { NODE_TEST_CONTEXT, ...runnerEnv } = process.env;
    const run = spawn(process.execPath, ['--test', '--test-reporter=tap', '--test-concurrency=3', ...SUITES], {
      cwd: here,
      env: { ...runnerEnv, ...sentinel, TESSARYN_TEST_HOST: testHostPath(), TESSARYN_FAKES: fakesPath() },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    run.stdout.on('data', (c) => (output += c));
    run.stderr.on('data', (c) => (output += c));
    const code = await new Promise((resolveExit) => run.on('exit', (c, signal) => resolveExit(signal ? 128 : c)));
    assert.equal(code, 0, `the suites failed under the sentinel HOME:\n${output}`);
    const passed = Number(/^# pass (\d+)$/m.exec(output)?.[1] ?? 0);
    assert.ok(passed >= 10 && /^# fail 0$/m.test(output), `the suites did not run:\n${output}`);
    assert.deepEqual(await sentinelChanges(dir), []);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
