// Runs the end-to-end suites (all of them, or the files named) with HOME and the XDG variables
// pointing at a sentinel tree: the test hosts, the fakes and the Chromiums they start must keep to
// their own folders, so the tree stays exactly as it was (no key file, socket, profile or cache of
// theirs lands in it, nothing is replaced). Fails when a suite fails or the tree changed.
//
//   node run.mjs [--test-concurrency=N] [FILE...]
import { spawn } from 'node:child_process';
import { mkdtemp, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sentinelChanges, setUpSentinel } from '../support/sentinel.mjs';
import { fakesPath, serverPath, testHostPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const given = process.argv.slice(2);
const options = given.filter((a) => a.startsWith('--'));
const files = given.filter((a) => !a.startsWith('--'));
const suites = files.length ? files : (await readdir(here)).filter((name) => name.endsWith('.test.mjs')).sort();

const dir = await mkdtemp(join(tmpdir(), 'tessaryn-sentinel-'));
let code = 1;
try {
  const sentinel = await setUpSentinel(dir);
  const run = spawn(process.execPath, ['--test', '--test-concurrency=4', ...options, ...suites], {
    cwd: here,
    env: { ...process.env, ...sentinel, TESSARYN_TEST_HOST: testHostPath(), TESSARYN_FAKES: fakesPath(), TESSARYN_SERVER: serverPath() },
    stdio: 'inherit',
  });
  code = await new Promise((resolveExit) => run.on('exit', (c, signal) => resolveExit(signal ? 128 : c)));
  const changes = await sentinelChanges(dir);
  if (changes.length) {
    console.error(`the suites changed the sentinel HOME they ran under:\n  ${changes.join('\n  ')}`);
    code ||= 1;
  }
} finally {
  await rm(dir, { recursive: true, force: true });
}
process.exit(code);
