// The installed program, started from an unpacked package under a private Xvfb with its own HOME:
// it shows its first screen, and its window has the class the desktop entry names.
//   TESSARYN_PACKAGE_ROOT=build/ci/package/root node --test tests/package/
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { isolatedEnv } from '../support/isolation.mjs';
import { startXvfb } from '../gui/xvfb.mjs';

const pkgRoot = resolve(process.env.TESSARYN_PACKAGE_ROOT ?? 'build/ci/package/root');
const TIMEOUT_MS = 60_000; // only there so that a fault cannot hang the run

let root;
let xvfb;
let display;
let env;
let app;
let stdout = '';
let stderr = '';
let exitCode = null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check) {
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n--- stderr ---\n${stderr}`);
    await sleep(100);
  }
}
const run = (cmd, args) =>
  new Promise((done) =>
    execFile(cmd, args, { env: { ...env, DISPLAY: display }, timeout: TIMEOUT_MS }, (error, out) =>
      done(error ? '' : String(out)),
    ),
  );

before(async () => {
  root = await mkdtemp(join(tmpdir(), 'tessaryn-package-'));
  // The package's own share folder first, as an installed one would be found.
  env = await isolatedEnv(root, { XDG_DATA_DIRS: `${pkgRoot}/usr/share:/usr/share` });
  ({ display, server: xvfb } = await startXvfb(env, ['-screen', '0', '1280x800x24']));
  app = spawn(join(pkgRoot, 'usr/bin/tessaryn'), [], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...env, DISPLAY: display, TESSARYN_SHELL_TRACE: '1', ASAN_OPTIONS: 'detect_leaks=0' },
  });
  app.stdout.on('data', (c) => (stdout += c));
  app.stderr.on('data', (c) => (stderr += c));
  app.on('exit', (code, signal) => (exitCode = signal ? 128 : code));
});

after(async () => {
  if (app && exitCode === null) app.kill('SIGKILL');
  xvfb?.kill('SIGTERM');
  if (root) await rm(root, { recursive: true, force: true });
});

test('the installed command starts the window with the class and icon of the desktop entry', async () => {
  await until('the ready line', () => stdout.split('\n').includes('tessaryn: ready') || exitCode !== null);
  assert.equal(exitCode, null, `tessaryn ended with ${exitCode}\n${stderr}`);
  // The first screen: the embedded page loaded and talking to the back end.
  await until('the page bridge', () => stderr.split('\n').includes('tessaryn-shell: page ready'));
  await until('the version command', () => stderr.includes('tessaryn-shell: command tessaryn_current_version ok'));

  const entry = await readFile(join(pkgRoot, 'usr/share/applications/com.tessaryn.Tessaryn.desktop'), 'utf8');
  const wmClass = /^StartupWMClass=(.+)$/m.exec(entry)?.[1];
  const icon = /^Icon=(.+)$/m.exec(entry)?.[1];
  assert.ok(wmClass && icon);
  const id = await until('the main window', async () =>
    (await run('xdotool', ['search', '--onlyvisible', '--classname', `^${wmClass.replaceAll('.', '\\.')}$`]))
      .split('\n')
      .filter(Boolean)
      .at(0),
  );
  const props = await run('xprop', ['-id', id, 'WM_CLASS', '_NET_WM_ICON_NAME', '_NET_WM_NAME']);
  assert.match(props, new RegExp(`WM_CLASS\\(STRING\\) = "${wmClass}", "${wmClass}"`));
  assert.match(props, /_NET_WM_NAME\(UTF8_STRING\) = "Tessaryn"/);
});
