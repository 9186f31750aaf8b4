// The real desktop binary under a private Xvfb: window, embedded page, bridge, emergency shortcut,
// the sleep signal of a private stand-in system bus, close to tray, tray icon and tray menu. Needs
// Xvfb, xdotool, dbus-daemon and dbus-send, and (for the tray steps) trayer.
//   TESSARYN_BIN_DIR=build/ci/bin node --test tests/gui/smoke.test.mjs
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, readlink, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { isolatedEnv } from '../support/isolation.mjs';
import { startXvfb } from './xvfb.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binDir = process.env.TESSARYN_BIN_DIR ?? join(repoRoot, 'build/ci/bin');
const TIMEOUT_MS = 60_000; // generous: only there so that a fault cannot hang the run
const SCREEN = { width: 1280, height: 800 };
// How long the window idles before the shortcut test: longer than any late fault has taken to show.
const IDLE_MS = 30_000;

// A loopback port free a moment ago, for the inspector switches (the engine refuses port 0). The
// check looks at the program's own sockets, so a port taken meanwhile cannot fail it.
function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// The TCP sockets a process listens on: its socket descriptors matched with the listening
// entries of its network namespace (state 0A). Null when its descriptors cannot be read (a
// process that is not dumpable, seen by a user other than root).
async function listeningSockets(pid) {
  let fds;
  try {
    fds = await readdir(`/proc/${pid}/fd`);
  } catch {
    return null;
  }
  const inodes = new Set();
  for (const fd of fds) {
    const target = await readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m) inodes.add(m[1]);
  }
  const listening = [];
  for (const table of ['tcp', 'tcp6']) {
    const text = await readFile(`/proc/${pid}/net/${table}`, 'utf8').catch(() => '');
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && inodes.has(f[9])) listening.push(`${table} ${f[1]}`);
    }
  }
  return listening;
}

let root;
let display;
let xvfb;
let trayer = null;
let app;
let startedAt;
let baseEnv; // every process of the test: its own HOME and XDG folders, nothing of the user's
let appEnv;
let systemBus = null; // a private bus standing for the system bus (logind's signals)
let systemBusAddress = '';
const stdout = [];
let stderr = '';
let exitCode = null;
const exited = () => exitCode !== null;

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function until(what, check) {
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n--- stderr ---\n${stderr}`);
    await sleep(100);
  }
}

function x(cmd, args) {
  return new Promise((resolveRun) =>
    execFile(cmd, args, { env: { ...baseEnv, DISPLAY: display }, timeout: TIMEOUT_MS }, (error, out) =>
      resolveRun(error && error.code !== 1 ? '' : String(out)),
    ),
  );
}

// Visible windows titled exactly "Tessaryn" with their geometry (the main window, the tray
// icon's window and tooltips all carry the name).
async function tessarynWindows() {
  const ids = (await x('xdotool', ['search', '--onlyvisible', '--name', '^Tessaryn$'])).split('\n').filter(Boolean);
  const windows = [];
  for (const id of ids) {
    const g = await x('xdotool', ['getwindowgeometry', '--shell', id]);
    const v = Object.fromEntries(g.split('\n').filter(Boolean).map((l) => l.split('=')));
    windows.push({ id, x: +v.X, y: +v.Y, width: +v.WIDTH, height: +v.HEIGHT });
  }
  return windows;
}
const mainWindow = async () => (await tessarynWindows()).find((w) => w.width >= 920 && w.height >= 640);
const trayWindow = async () => (await tessarynWindows()).find((w) => w.width <= 64 && w.height <= 64);

// The screen as Xvfb keeps it in its framebuffer file (XWD, 32 bits per pixel).
async function screenshot() {
  const d = await readFile(join(root, 'fb', 'Xvfb_screen0'));
  const header = d.readUInt32BE(0);
  const width = d.readUInt32BE(16);
  const height = d.readUInt32BE(20);
  const bitsPerPixel = d.readUInt32BE(44);
  const bytesPerLine = d.readUInt32BE(48);
  const colours = d.readUInt32BE(76);
  assert.equal(bitsPerPixel, 32);
  const offset = header + colours * 12;
  const pixel = (px, py) => {
    const i = offset + py * bytesPerLine + px * 4;
    return (d[i + 2] << 16) | (d[i + 1] << 8) | d[i]; // BGRX, little-endian server
  };
  return { width, height, pixel };
}

// Distinct colours and dark (text) pixels inside a rectangle of the screen.
function content(shot, rect) {
  const colours = new Set();
  let dark = 0;
  for (let py = rect.y; py < rect.y + rect.height; py += 2) {
    for (let px = rect.x; px < rect.x + rect.width; px += 2) {
      const p = shot.pixel(px, py);
      colours.add(p);
      if (((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255) < 200) dark++;
    }
  }
  return { colours: colours.size, dark };
}

// Families that cover simplified Chinese on Linux (the program depends on the first).
const CJK_FAMILY = /WenQuanYi|Noto Sans CJK|Source Han Sans|Droid Sans Fallback/;

/**
 * Text drawn without a font for it shows as missing-glyph boxes: shapes of ink that are hollow
 * rectangles of a glyph's size. Answers how many there are inside the rectangle, and how many
 * shapes of ink in all.
 */
function missingGlyphBoxes(shot, rect) {
  const { width, height } = rect;
  const ink = new Uint8Array(width * height);
  for (let py = 0; py < height; py++) {
    for (let px = 0; px < width; px++) {
      const p = shot.pixel(rect.x + px, rect.y + py);
      ink[py * width + px] = ((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255) < 3 * 150 ? 1 : 0;
    }
  }
  const seen = new Uint8Array(width * height);
  let boxes = 0;
  let shapes = 0;
  for (let start = 0; start < ink.length; start++) {
    if (!ink[start] || seen[start]) continue;
    // The 8-connected shape from here and its bounds.
    let [minX, minY, maxX, maxY] = [width, height, 0, 0];
    const stack = [start];
    seen[start] = 1;
    while (stack.length) {
      const i = stack.pop();
      const [cx, cy] = [i % width, Math.floor(i / width)];
      minX = Math.min(minX, cx);
      maxX = Math.max(maxX, cx);
      minY = Math.min(minY, cy);
      maxY = Math.max(maxY, cy);
      for (let dy = -1; dy <= 1; dy++) {
        for (let dx = -1; dx <= 1; dx++) {
          const [nx, ny] = [cx + dx, cy + dy];
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const n = ny * width + nx;
          if (ink[n] && !seen[n]) {
            seen[n] = 1;
            stack.push(n);
          }
        }
      }
    }
    shapes++;
    const [w, h] = [maxX - minX + 1, maxY - minY + 1];
    if (w < 6 || h < 8 || w > 40 || h > 40) continue;
    // Ink all round the edge, none inside.
    let edge = 0;
    let edgeInk = 0;
    let inside = 0;
    let insideInk = 0;
    for (let y = minY; y <= maxY; y++) {
      for (let xx = minX; xx <= maxX; xx++) {
        const onEdge = y === minY || y === maxY || xx === minX || xx === maxX;
        const deep = y > minY + 1 && y < maxY - 1 && xx > minX + 1 && xx < maxX - 1;
        if (onEdge) (edge++, (edgeInk += ink[y * width + xx]));
        else if (deep) (inside++, (insideInk += ink[y * width + xx]));
      }
    }
    if (inside > 0 && edgeInk >= 0.9 * edge && insideInk === 0) boxes++;
  }
  return { boxes, shapes };
}

async function savePng(shot, file) {
  const rows = [];
  for (let py = 0; py < shot.height; py++) {
    const row = Buffer.alloc(1 + shot.width * 3);
    for (let px = 0; px < shot.width; px++) {
      const p = shot.pixel(px, py);
      row[1 + px * 3] = (p >> 16) & 255;
      row[2 + px * 3] = (p >> 8) & 255;
      row[3 + px * 3] = p & 255;
    }
    rows.push(row);
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(shot.width, 0);
  ihdr.writeUInt32BE(shot.height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  await writeFile(
    file,
    Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk('IHDR', ihdr),
      chunk('IDAT', deflateSync(Buffer.concat(rows))),
      chunk('IEND', Buffer.alloc(0)),
    ]),
  );
}

const traced = (line) => stderr.split('\n').includes(`tessaryn-shell: ${line}`);
const tracedAfter = (mark, line) => stderr.slice(mark).split('\n').includes(`tessaryn-shell: ${line}`);
const tracedMatchAfter = (mark, re) => stderr.slice(mark).split('\n').some((l) => re.test(l));

before(async () => {
  root = await mkdtemp(join(tmpdir(), 'tessaryn-gui-'));
  await mkdir(join(root, 'fb'));
  baseEnv = await isolatedEnv(root);

  ({ display, server: xvfb } = await startXvfb(baseEnv, [
    '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-fbdir', join(root, 'fb'),
  ]));

  if (spawnSync('sh', ['-c', 'command -v trayer']).status === 0) {
    trayer = spawn(
      'trayer',
      ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '48', '--heighttype', 'pixel', '--height', '40'],
      { stdio: 'ignore', env: { ...baseEnv, DISPLAY: display } },
    );
  }

  // The system bus is a private one of the test, where dbus-send stands in for logind.
  await mkdir(join(root, 'system-bus'));
  await writeFile(
    join(root, 'system-bus', 'bus.conf'),
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${join(root, 'system-bus')}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  systemBus = spawn('dbus-daemon', [`--config-file=${join(root, 'system-bus', 'bus.conf')}`, '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: baseEnv,
  });
  systemBusAddress = await new Promise((resolveAddress, reject) => {
    let text = '';
    systemBus.on('error', reject);
    systemBus.stdout.on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolveAddress(text.split('\n')[0]);
    });
  });

  appEnv = {
    ...baseEnv,
    DISPLAY: display,
    DBUS_SYSTEM_BUS_ADDRESS: systemBusAddress,
    TESSARYN_DATA_ROOT: join(root, 'data'),
    TESSARYN_SHELL_TRACE: '1',
    // The toolkit's own allocations outlive the process on purpose.
    ASAN_OPTIONS: 'detect_leaks=0',
    // The web engine's remote inspector, which would list the page on a loopback port for any
    // local user: this build must remove the switches before the engine reads them.
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${await freePort()}`,
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${await freePort()}`,
  };
  startedAt = Date.now();
  app = spawn(join(binDir, 'tessaryn'), [], { stdio: ['ignore', 'pipe', 'pipe'], env: appEnv });
  app.stdout.on('data', (c) => stdout.push(...String(c).split('\n').filter(Boolean)));
  app.stderr.on('data', (c) => (stderr += c));
  app.on('exit', (code, signal) => (exitCode = signal ? 128 : code));
});

after(async () => {
  if (app && !exited()) app.kill('SIGKILL');
  trayer?.kill('SIGTERM');
  systemBus?.kill('SIGTERM');
  xvfb?.kill('SIGTERM');
  await sleep(100);
  if (root) await rm(root, { recursive: true, force: true });
});

test('the window shows the embedded page and answers through the bridge', async () => {
  await until('the ready line', () => stdout.includes('tessaryn: ready') || exited());
  assert.ok(!exited(), `tessaryn ended with ${exitCode}\n${stderr}`);
  await until('the page bridge', () => traced('page ready'));

  const win = await until('the main window', mainWindow);
  assert.equal(win.width, 1200);
  assert.equal(win.height, 760);

  // The page paints some time after it is ready; the screen is read until it shows text.
  const rect = { x: win.x, y: win.y, width: win.width, height: win.height };
  const shot = await until('the page on screen', async () => {
    const s = await screenshot();
    const c = content(s, rect);
    return c.colours >= 4 && c.dark >= 50 ? s : null;
  });
  if (process.env.TESSARYN_GUI_SCREENSHOT) await savePng(shot, process.env.TESSARYN_GUI_SCREENSHOT);

  // The page asked for the version and, having received the answer about the default vault,
  // asked for its path: a reply went back into the page.
  await until('the version command', () => traced('command tessaryn_current_version ok'));
  await until('a command the page sends after an answer', () =>
    tracedMatchAfter(0, /^tessaryn-shell: command (default_vault_path|resolved_vault_path|unlock_delay_remaining) /),
  );
});

test('the page is not offered to the web inspector, whatever the environment asks', async (t) => {
  await until('the ready line', () => stdout.includes('tessaryn: ready') || exited());
  assert.ok(!exited(), `tessaryn ended with ${exitCode}\n${stderr}`);
  // "ready" comes after the web context and the page's view exist: an inspector server would be
  // listening by now.
  const listening = await listeningSockets(app.pid);
  if (listening === null) return t.skip("not root: the program's descriptors are closed to the test");
  assert.deepEqual(listening, [], 'the desktop listens on no TCP port');
});

test('the window draws its Chinese text with a CJK font, not as missing-glyph boxes', async () => {
  const match = spawnSync('fc-match', ['-f', '%{family}', ':lang=zh-cn'], { env: appEnv, encoding: 'utf8' });
  assert.match(match.stdout, CJK_FAMILY, 'a font for simplified Chinese is installed');

  const win = await until('the main window', mainWindow);
  const rect = { x: win.x, y: win.y, width: win.width, height: win.height };
  // The vault screen: its headings ("创建本地保险库", "首次使用") and every line below are Chinese.
  const drawn = await until('the vault screen drawn', async () => {
    const found = missingGlyphBoxes(await screenshot(), rect);
    return found.shapes >= 200 ? found : null;
  });
  assert.ok(drawn.boxes <= 3, `${drawn.boxes} missing-glyph boxes among ${drawn.shapes} shapes of ink`);
});

test('after idling the window lives and Ctrl+Shift+L reaches the page as the emergency lock', async () => {
  // A fault that kills the program some seconds after its start (a sanitizer report from inside
  // the toolkit) cannot pass: the window idles first, then the page must still answer.
  await sleep(Math.max(0, startedAt + IDLE_MS - Date.now()));
  assert.ok(!exited(), `tessaryn ended while idle with ${exitCode}\n${stderr}`);
  const mark = stderr.length;
  await x('xdotool', ['key', '--clearmodifiers', 'ctrl+shift+l']);
  await until('the shortcut', () => tracedAfter(mark, 'emergency shortcut'));
  await until('the event in the page', () => tracedAfter(mark, 'event tessaryn://emergency-lock delivered'));
  // The page's listener answers the event with a full lock of its own.
  await until('the page to lock', () => tracedMatchAfter(mark, /^tessaryn-shell: command lock_vault (ok|error)$/));
  // Alt added is another shortcut and locks nothing.
  const second = stderr.length;
  await x('xdotool', ['key', '--clearmodifiers', 'ctrl+shift+alt+l']);
  await x('xdotool', ['key', '--clearmodifiers', 'ctrl+shift+l']);
  await until('the second shortcut', () => tracedAfter(second, 'emergency shortcut'));
  assert.equal(stderr.slice(second).split('tessaryn-shell: emergency shortcut').length - 1, 1);
});

test('logind saying the computer goes to sleep reaches the page as the desktop-lock event', async () => {
  await until('the ready line', () => stdout.includes('tessaryn: ready') || exited());
  // Subscribed before the ready line: the signal cannot come too early. dbus-send joins the bus
  // (--bus) as logind would, so the bus routes its signal to the subscribers.
  const mark = stderr.length;
  await x('dbus-send', [
    `--bus=${systemBusAddress}`, '--type=signal', '/org/freedesktop/login1',
    'org.freedesktop.login1.Manager.PrepareForSleep', 'boolean:true',
  ]);
  await until('the event in the page', () => tracedAfter(mark, 'event tessaryn://desktop-locked delivered'));
});

test('closing hides the window to the tray, the tray brings it back and quits', async () => {
  const win = await mainWindow();
  const close = spawnSync(join(binDir, 'tessaryn-x11-close'), [win.id], { env: { ...baseEnv, DISPLAY: display } });
  assert.equal(close.status, 0, String(close.stderr));
  await until('the window to hide', async () => !(await mainWindow()));
  assert.ok(traced('window hidden'));
  assert.ok(!exited(), 'closing with close to tray on keeps the program running');

  // A second start brings the hidden window back and ends at once.
  const second = spawnSync(join(binDir, 'tessaryn'), [], { env: appEnv, timeout: TIMEOUT_MS });
  assert.equal(second.status, 0, String(second.stderr));
  assert.equal((await until('the window shown again', mainWindow)).id, win.id);
  assert.ok(stdout.includes('tessaryn: activated'));
  spawnSync(join(binDir, 'tessaryn-x11-close'), [win.id], { env: { ...baseEnv, DISPLAY: display } });
  await until('the window to hide again', async () => !(await mainWindow()));

  if (trayer === null) {
    // No tray host here: the quit through a signal still ends with 0.
    app.kill('SIGTERM');
  } else {
    const icon = await until('the tray icon', trayWindow);
    const centre = [String(icon.x + Math.floor(icon.width / 2)), String(icon.y + Math.floor(icon.height / 2))];
    await x('xdotool', ['mousemove', ...centre, 'click', '1']);
    const shown = await until('the window back in front', mainWindow);
    assert.equal(shown.id, win.id);

    const mark = stderr.length;
    await x('xdotool', ['mousemove', ...centre, 'click', '3']);
    await until('the tray menu', () => tracedAfter(mark, 'tray menu'));
    assert.ok(await mainWindow(), 'a right click shows the menu, not the window');
    // "显示保险库" first, then "退出".
    await sleep(300);
    await x('xdotool', ['key', 'Down', 'Down', 'Return']);
  }
  await until('the program to end', () => exited());
  assert.equal(exitCode, 0, stderr);
  assert.doesNotMatch(stderr, /runtime error:|ERROR: (Address|Leak|Thread)Sanitizer/);
});
