// A sentinel HOME: a folder tree laid out like a user's own (config, data, state, cache and the
// runtime folder, each holding a file of another program, and a runtime folder of ours with a
// socket-named file in it), pointed at by HOME and the XDG variables while tests run. Afterwards
// nothing in it may have changed: no entry added, removed or replaced, no content, mode or time.
//
//   node tests/support/sentinel.mjs setup DIR   lays the tree out afresh and records it
//   node tests/support/sentinel.mjs check DIR   fails (exit 1, listing the differences) when it changed
import { createHash } from 'node:crypto';
import { lstat, mkdir, readdir, readFile, readlink, rm, writeFile } from 'node:fs/promises';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isolatedFolders } from './isolation.mjs';

const RECORD = 'sentinel-record.json';

/** The variables that point a process at the sentinel tree under `dir`. */
export const sentinelEnv = (dir) => isolatedFolders(join(dir, 'tree'));

/** Lays the tree out afresh under `dir` and records it. */
export async function setUpSentinel(dir) {
  await rm(dir, { recursive: true, force: true });
  const env = sentinelEnv(dir);
  const files = {
    [join(env.XDG_CONFIG_HOME, 'other-program', 'settings.ini')]: '[main]\nkept=1\n',
    [join(env.XDG_DATA_HOME, 'other-program', 'data.db')]: 'data',
    [join(env.XDG_STATE_HOME, 'other-program', 'state')]: 'state',
    [join(env.XDG_CACHE_HOME, 'other-program', 'cache')]: 'cache',
    [join(env.XDG_RUNTIME_DIR, 'other-program.pid')]: '1',
    [join(env.XDG_RUNTIME_DIR, 'tessaryn', 'TessarynBrowserBridge-v1')]: '',
    [join(env.HOME, '.profile')]: '# a user file\n',
  };
  for (const [file, text] of Object.entries(files)) {
    await mkdir(join(file, '..'), { recursive: true, mode: 0o700 });
    await writeFile(file, text, { mode: 0o600 });
  }
  await writeFile(join(dir, RECORD), JSON.stringify(await snapshot(join(dir, 'tree'))));
  return env;
}

/** Every entry under `root`: type, mode, size, inode, modification time and content digest. */
export async function snapshot(root) {
  const entries = {};
  const walk = async (path) => {
    const st = await lstat(path, { bigint: true });
    const entry = { mode: Number(st.mode), ino: String(st.ino), size: String(st.size), mtime: String(st.mtimeNs) };
    if (st.isFile()) entry.sha256 = createHash('sha256').update(await readFile(path)).digest('hex');
    if (st.isSymbolicLink()) entry.target = await readlink(path);
    entries[relative(root, path) || '.'] = entry;
    if (st.isDirectory()) for (const name of (await readdir(path)).sort()) await walk(join(path, name));
  };
  await walk(root);
  return entries;
}

/** The differences between the recorded tree and the tree now, as lines (none: unchanged). */
export async function sentinelChanges(dir) {
  const before = JSON.parse(await readFile(join(dir, RECORD), 'utf8'));
  const now = await snapshot(join(dir, 'tree'));
  const changes = [];
  for (const path of new Set([...Object.keys(before), ...Object.keys(now)])) {
    if (!(path in now)) changes.push(`removed ${path}`);
    else if (!(path in before)) changes.push(`added ${path}`);
    else if (JSON.stringify(before[path]) !== JSON.stringify(now[path])) changes.push(`changed ${path}`);
  }
  return changes.sort();
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [mode, dir] = process.argv.slice(2);
  if (mode === 'setup' && dir) {
    await setUpSentinel(dir);
  } else if (mode === 'check' && dir) {
    const changes = await sentinelChanges(dir);
    if (changes.length) {
      console.error(`the sentinel HOME under ${dir} changed:\n  ${changes.join('\n  ')}`);
      process.exit(1);
    }
  } else {
    console.error('usage: sentinel.mjs setup|check DIR');
    process.exit(2);
  }
}
