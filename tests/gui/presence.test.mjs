// The shell's confirmation prompt over the real PAM check, under a private Xvfb: PAM answers
// through pam_wrapper with a pam_matrix service "tessaryn" that knows one test password for the
// current user, so nothing of the machine's own PAM set-up or accounts is used. xdotool types
// into the dialog as a user would.
//   TESSARYN_BIN_DIR=build/ci/bin node --test tests/gui/presence.test.mjs
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir, userInfo } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { isolatedEnv } from '../support/isolation.mjs';
import { startXvfb } from './xvfb.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binDir = process.env.TESSARYN_BIN_DIR ?? join(repoRoot, 'build/ci/bin');
const TIMEOUT_MS = 60_000; // only there so that a fault cannot hang the run
const PAM_MODULES = '/usr/lib/x86_64-linux-gnu';
const CAPTION = 'Tessaryn 设备安全确认';
const PASSWORD = 'presence-test-password';

let root;
let display;
let xvfb;
let baseEnv;
let probeEnv;

function x(cmd, args) {
  return new Promise((resolveRun, reject) =>
    execFile(cmd, args, { env: { ...baseEnv, DISPLAY: display }, timeout: TIMEOUT_MS }, (error, out) =>
      error ? reject(error) : resolveRun(String(out)),
    ),
  );
}

// The probe, its output lines as they come, and a wait for the next one.
function startProbe(rounds, env) {
  const probe = spawn(join(binDir, 'tessaryn-presence-probe'), [String(rounds)], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env,
  });
  const lines = [];
  let stderr = '';
  let waiting = null;
  probe.stdout.on('data', (c) => {
    lines.push(...String(c).split('\n').filter(Boolean));
    waiting?.();
  });
  probe.stderr.on('data', (c) => (stderr += c));
  const exited = new Promise((r) => probe.on('exit', (code) => r(code)));
  return {
    exited,
    answered: new Set(),
    close: () => probe.stdin.write('close\n'),
    end: () => probe.stdin.end(),
    async next() {
      const deadline = Date.now() + TIMEOUT_MS;
      while (lines.length === 0) {
        if (Date.now() > deadline) throw new Error(`no answer from the probe\n--- stderr ---\n${stderr}`);
        await new Promise((r) => {
          waiting = r;
          setTimeout(r, 200);
        });
      }
      return lines.shift();
    },
  };
}

// Waits for a dialog of the probe not answered before and focuses it; answers its window id. An
// answered one may still be listed for a moment while it goes away, and keys sent to it would be
// lost. (Window ids are the probe's own: the server gives a later client the ids of one gone.)
async function focusNewDialog(probe) {
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    // A window that goes away while the search walks the windows, or between the search and the
    // focus, fails that step (BadWindow): it is searched for again.
    const listed = await x('xdotool', ['search', '--sync', '--onlyvisible', '--name', `^${CAPTION}$`]).catch(() => '');
    const id = listed.trim().split('\n').find((w) => w && !probe.answered.has(w));
    if (id && (await x('xdotool', ['windowfocus', '--sync', id]).then(() => true, () => false))) return id;
    if (Date.now() > deadline) throw new Error('no new confirmation dialog');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Sends the keys to a dialog of the probe not answered before.
async function answerDialog(probe, keys) {
  probe.answered.add(await focusNewDialog(probe));
  for (const k of keys) await x('xdotool', k);
}

before(async () => {
  root = await mkdtemp(join(tmpdir(), 'tessaryn-presence-'));
  baseEnv = await isolatedEnv(root);
  ({ display, server: xvfb } = await startXvfb(baseEnv, ['-screen', '0', '1024x768x24']));

  const services = join(root, 'pam.d');
  await mkdir(services);
  const passdb = join(root, 'passdb');
  await writeFile(passdb, `${userInfo().username}:${PASSWORD}:tessaryn\n`, { mode: 0o600 });
  const matrix = join(PAM_MODULES, 'pam_wrapper', 'pam_matrix.so');
  assert.ok(existsSync(matrix), 'pam_wrapper is installed (scripts/install-deps)');
  await writeFile(
    join(services, 'tessaryn'),
    `auth required ${matrix} passdb=${passdb}\naccount required ${matrix} passdb=${passdb}\n`,
  );
  probeEnv = {
    ...baseEnv,
    DISPLAY: display,
    LD_PRELOAD: join(PAM_MODULES, 'libpam_wrapper.so'),
    PAM_WRAPPER: '1',
    PAM_WRAPPER_SERVICE_DIR: services,
    // The sanitizers and deep binding do not mix; the preloaded wrapper comes before ASan's runtime.
    // Debian's pam_wrapper 1.1.4 reads the switch under the uid_wrapper name.
    PAM_WRAPPER_DISABLE_DEEPBIND: '1',
    UID_WRAPPER_DISABLE_DEEPBIND: '1',
    ASAN_OPTIONS: 'detect_leaks=0:verify_asan_link_order=0',
    // Whatever locale the runner has (none, in a bare CI environment): under the C locale GTK
    // cannot put the Chinese caption into the window's legacy title (WM_NAME), the only one
    // xdotool searches, so the dialog would be there but not found.
    LC_ALL: 'C.UTF-8',
  };
});

after(async () => {
  xvfb?.kill();
  if (root) await rm(root, { recursive: true, force: true });
});

test('the right password confirms, a wrong one fails and Escape cancels', async () => {
  const probe = startProbe(3, probeEnv);
  const rounds = [
    { keys: [['type', '--delay', '20', PASSWORD], ['key', 'Return']], answer: 'confirmed' },
    { keys: [['type', '--delay', '20', 'not-the-password'], ['key', 'Return']], answer: 'windows_security_confirmation_failed' },
    { keys: [['key', 'Escape']], answer: 'windows_security_confirmation_canceled' },
  ];
  for (const [i, round] of rounds.entries()) {
    assert.equal(await probe.next(), `asking ${i + 1}`);
    await answerDialog(probe, round.keys);
    assert.equal(await probe.next(), round.answer, `round ${i + 1}`);
  }
  probe.end();
  assert.equal(await probe.exited, 0);
});

test('closing the prompt while it is open, as a quit does, cancels it and every later question', async () => {
  const probe = startProbe(2, probeEnv);
  assert.equal(await probe.next(), 'asking 1');
  await focusNewDialog(probe);
  probe.close();
  assert.equal(await probe.next(), 'windows_security_confirmation_canceled');
  assert.equal(await probe.next(), 'asking 2');
  assert.equal(await probe.next(), 'windows_security_confirmation_canceled');
  probe.end();
  assert.equal(await probe.exited, 0);
});

test('without a display there is no prompt and the check fails closed', async () => {
  const { DISPLAY, ...headless } = probeEnv;
  const probe = startProbe(1, headless);
  assert.equal(await probe.next(), 'windows_security_confirmation_unavailable');
  probe.end();
  assert.equal(await probe.exited, 0);
});
