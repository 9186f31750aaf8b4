// The environment of a process a node test starts (the test host, the fakes, Chromium, the desktop
// binary): its own HOME and XDG folders under the test's temporary folder, and of the runner's own
// environment only what running needs. Never the user's HOME, XDG folders, display, session bus or
// any TESSARYN_* setting: those come only when the test passes them. The C++ tests have the same in
// tests/support/process_environment.hpp.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';

/** Passed on from the runner's environment (a name ending in '*' is a prefix). */
export const PASSED_VARIABLES = [
  'PATH', 'LANG', 'LANGUAGE', 'LC_*', 'TZ', 'TMPDIR', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS',
];

const passedOn = (name) =>
  PASSED_VARIABLES.some((p) => (p.endsWith('*') ? name.startsWith(p.slice(0, -1)) : name === p));

/** The folders of an isolated environment under `root`. */
export function isolatedFolders(root) {
  const home = join(root, 'home');
  return {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: join(root, 'run'),
  };
}

/**
 * Creates the folders under `root` (0700) and answers the whole environment of a started process:
 * the passed-on variables of the runner, the folders, then `extra` (which may replace any of them).
 */
export async function isolatedEnv(root, extra = {}, from = process.env) {
  const folders = isolatedFolders(root);
  for (const folder of Object.values(folders)) await mkdir(folder, { recursive: true, mode: 0o700 });
  const passed = Object.fromEntries(Object.entries(from).filter(([name]) => passedOn(name)));
  return { ...passed, ...folders, ...extra };
}
