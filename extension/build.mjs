// Builds the unpacked extension into dist/ and its package into
// dist-zip/Tessaryn-browser-extension.zip. Each script is bundled alone into one file (the
// content script is a classic script, the worker and the popup are modules), so nothing is split
// into chunks and nothing is fetched or evaluated at run time. The version is the program's, read
// from the top CMakeLists.txt. The package is reproducible: the same sources give the same bytes,
// and its SHA-256 is printed.
import { createHash } from 'node:crypto';
import { cpSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { makeZip } from './tools/zip.mjs';

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, 'dist');
const zipDir = join(root, 'dist-zip');
const zipPath = join(zipDir, 'Tessaryn-browser-extension.zip');

function programVersion() {
  const cmake = readFileSync(join(root, '..', 'CMakeLists.txt'), 'utf8');
  const found = /project\(\s*tessaryn\s+VERSION\s+(\d+\.\d+\.\d+)/i.exec(cmake);
  if (!found) throw new Error('no project version in CMakeLists.txt');
  return found[1];
}

const scripts = [
  { entry: 'src/background/index.ts', out: 'background.js', format: 'es' },
  { entry: 'src/content/content.ts', out: 'content.js', format: 'iife' },
  { entry: 'src/popup/popup.ts', out: 'popup.js', format: 'es' },
];

async function bundle({ entry, out, format }) {
  await build({
    configFile: false,
    root,
    logLevel: 'warn',
    publicDir: false,
    build: {
      outDir: dist,
      emptyOutDir: false,
      sourcemap: false,
      minify: false,
      copyPublicDir: false,
      modulePreload: false,
      lib: { entry: join(root, entry), formats: [format], name: 'tessaryn', fileName: () => out },
      rolldownOptions: { output: { codeSplitting: false } },
    },
  });
}

function filesUnder(dir) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...filesUnder(path));
    else found.push(path);
  }
  return found;
}

// What the extension's content security policy forbids, and what a store review refuses.
function scriptProblems(name, text) {
  const problems = [];
  if (/\beval\s*\(/.test(text)) problems.push(`${name} calls eval`);
  if (/\bnew\s+Function\s*\(/.test(text)) problems.push(`${name} makes a Function from text`);
  if (/\bimport\s*\(/.test(text)) problems.push(`${name} imports at run time`);
  if (/\bimportScripts\s*\(/.test(text)) problems.push(`${name} loads scripts at run time`);
  return problems;
}

rmSync(dist, { recursive: true, force: true });
mkdirSync(dist, { recursive: true });
for (const script of scripts) await bundle(script);

cpSync(join(root, 'src/popup/popup.html'), join(dist, 'popup.html'));
cpSync(join(root, 'src/popup/popup.css'), join(dist, 'popup.css'));
cpSync(join(root, 'icons'), join(dist, 'icons'), { recursive: true });
const manifest = JSON.parse(readFileSync(join(root, 'manifest.json'), 'utf8'));
manifest.version = programVersion();
writeFileSync(join(dist, 'manifest.json'), `${JSON.stringify(manifest, null, 2)}\n`);

const files = filesUnder(dist)
  .map((path) => relative(dist, path).split(sep).join('/'))
  .sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
const problems = files
  .filter((name) => name.endsWith('.js'))
  .flatMap((name) => scriptProblems(name, readFileSync(join(dist, name), 'utf8')));
for (const { out } of scripts) if (!files.includes(out)) problems.push(`${out} was not built`);
if (problems.length > 0) {
  console.error(`extension build refused: ${problems.join('; ')}`);
  process.exit(1);
}

mkdirSync(zipDir, { recursive: true });
const zip = makeZip(files.map((name) => ({ name, data: readFileSync(join(dist, name)) })));
writeFileSync(zipPath, zip);
const digest = createHash('sha256').update(zip).digest('hex');
console.log(`extension ${manifest.version}: ${relative(root, dist)}/ (${files.length} files)`);
console.log(`sha256 ${digest}  ${relative(root, zipPath)}`);
