// A portable install updating itself from a real tessaryn-server: a release made with
// tessaryn-sign-update and the tests' key is put on the server's shelf with `admin publish`, the
// install's version check sees it, and the download, its checks, the swap of the pair and the
// smoke run succeed. Then releases the install must not take: a valid release of a version that
// is not newer (the program refuses it) and a published release changed on the shelf (the server
// no longer offers it); the install is left as it was each time.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  createAndUnlock,
  eventually,
  invokeOk,
  invokeRefused,
  launchChromium,
  makeSignedRelease as makeRelease,
  openEvents,
  openPage,
  signUpdateFile as sign,
  startHost,
  startServer,
  testHostPath,
  UPDATE_TEST_PROBE as PROBE,
  UPDATE_TEST_PUBLIC_KEY as PUBLIC_KEY,
} from './support.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex').toUpperCase();

/**
 * A portable install of the test host: the host signed as 0.1.85 under the name `tessaryn`, its
 * window program beside it (the probe, signed alike) and TessarynData.
 */
async function portableInstall() {
  const folder = await mkdtemp(join(tmpdir(), 'tessaryn-portable-'));
  await sign('0.1.85', testHostPath(), join(folder, 'tessaryn'));
  await sign('0.1.85', PROBE, join(folder, 'tessaryn-desktop'));
  await chmod(join(folder, 'tessaryn'), 0o755);
  await chmod(join(folder, 'tessaryn-desktop'), 0o755);
  await mkdir(join(folder, 'TessarynData'), { mode: 0o700 });
  return folder;
}

const startInstall = (folder, server) =>
  startHost({
    binary: join(folder, 'tessaryn'),
    args: ['--data-root', join(folder, 'TessarynData'), '--update-public-key-file', PUBLIC_KEY],
    env: server.env,
  });

const pair = async (folder) => ({
  program: await readFile(join(folder, 'tessaryn')),
  desktop: await readFile(join(folder, 'tessaryn-desktop')),
});

describe('a portable install and the update host of tessaryn-server', () => {
  let server;
  let work;
  let browser;
  const folders = [];
  before(async () => {
    browser = await launchChromium();
    work = await mkdtemp(join(tmpdir(), 'tessaryn-releases-'));
    const key = (await readFile(PUBLIC_KEY, 'utf8')).trim();
    server = await startServer({ https: true, env: { TESSARYN_SERVER_UPDATE_PUBLIC_KEY: key } });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    for (const folder of [work, ...folders]) if (folder) await rm(folder, { recursive: true, force: true });
  });

  test('a published release is found, downloaded, checked, swapped in and smoke-run', async () => {
    const release = await makeRelease(work, '0.1.86');
    const said = await server.admin('publish', release.path, '--notes', 'https://127.0.0.1/notes/0.1.86', '--message', '修复了若干问题');
    assert.match(said, /已发布 Tessaryn_0\.1\.86_portable\.run（版本 0\.1\.86/);

    const folder = await portableInstall();
    folders.push(folder);
    const host = await startInstall(folder, server);
    let stopped = false;
    try {
      // The version check as the user makes it: the settings' update block offers the release.
      const { context, page } = await openPage(browser, host);
      try {
        await createAndUnlock(page, host);
        await page.getByRole('button', { name: '设置', exact: true }).first().click();
        await page.locator('.settings-section-header', { has: page.getByText('软件更新', { exact: true }) }).click();
        await page.getByRole('button', { name: '检查更新' }).click();
        const offer = page.getByRole('dialog', { name: '发现新版本' });
        await offer.getByText('当前版本 0.1.85，服务器最新版本 0.1.86。', { exact: false }).waitFor();
        await offer.getByText('修复了若干问题', { exact: false }).waitFor();
        const events = await openEvents(host, 'tessaryn://download-progress');
        await offer.getByRole('button', { name: '下载并自动更新' }).click();
        const statuses = [];
        while (statuses.at(-1) !== 'restarting') statuses.push((await events.take(1))[0].status);
        await events.close();
        assert.equal(statuses[0], 'starting');
        assert.deepEqual([...new Set(statuses)], ['starting', 'downloading', 'verifying', 'restarting']);
        // Downloaded and checked, the program asks the shell to quit so the installer can run.
        await eventually(async () => assert.ok((await (await host.request('/__shell/window')).json()).quitRequested), 'the quit');
      } finally {
        await context.close();
      }
      const info = await invokeOk(host, 'check_tessaryn_version');
      assert.equal(info.sha256, sha256(await readFile(release.path)));
      assert.equal(info.download_url, `${server.origin}/updates/downloads/Tessaryn_0.1.86_portable.run`);
      assert.equal(info.release_notes_url, 'https://127.0.0.1/notes/0.1.86');
      const saved = await readFile(join(folder, 'TessarynData', 'updates', 'Tessaryn-update.exe'));
      assert.ok(saved.equals(await readFile(release.path)), 'the saved installer is the published release');
      // The application quits for the installer, as the shell's quit would end it.
      stopped = true;
      assert.equal(await host.stop(), 0);
    } finally {
      if (!stopped) await host.stop();
    }

    const updates = join(folder, 'TessarynData', 'updates');
    await eventually(async () => {
      const names = await readdir(updates);
      assert.ok(!names.includes('update-error.txt'), `the installer failed: ${names.includes('update-error.txt') ? await readFile(join(updates, 'update-error.txt'), 'utf8') : ''}`);
      assert.equal(await readFile(join(updates, 'update-status.txt'), 'utf8'), 'updated');
    }, 'the installer to record its outcome');
    const installed = await pair(folder);
    assert.ok(installed.program.equals(release.program), 'tessaryn is the release\'s');
    assert.ok(installed.desktop.equals(release.desktop), 'tessaryn-desktop is the release\'s');

    const logged = server.logged().filter((r) => r.route === '/updates/downloads/{name}' || r.route === '/keys/version');
    assert.ok(logged.some((r) => r.route === '/keys/version' && r.status === 200), JSON.stringify(logged));
    assert.ok(logged.some((r) => r.route === '/updates/downloads/{name}' && r.status === 200), JSON.stringify(logged));
  });

  test('releases that must not be installed leave the install as it was', async () => {
    const folder = await portableInstall();
    folders.push(folder);
    const before = await pair(folder);
    const host = await startInstall(folder, server);
    const updates = join(folder, 'TessarynData', 'updates');
    try {
      // A valid signature, but of a version that is not newer: the server publishes what the key
      // signed, and the program refuses it after its checks.
      const older = await makeRelease(work, '0.1.85');
      await server.admin('publish', older.path);
      const info = await invokeOk(host, 'check_tessaryn_version');
      assert.equal(info.latest_version, '0.1.85');
      const refused = await invokeRefused(host, 'download_tessaryn_update', { downloadUrl: info.download_url, expectedSha256: info.sha256 });
      assert.equal(refused, '更新文件版本不高于当前版本');
      assert.ok(!(await readdir(updates)).includes('Tessaryn-update.exe'));

      // A published release changed on the shelf afterwards (one byte): the server checks it
      // again, refuses it and says why; the program gets no file and keeps running.
      const release = await makeRelease(work, '0.1.86');
      await server.admin('publish', release.path);
      const current = await invokeOk(host, 'check_tessaryn_version');
      assert.equal(current.latest_version, '0.1.86');
      const shelved = join(server.dataDir, 'updates', 'Tessaryn_0.1.86_portable.run');
      const bytes = await readFile(shelved);
      bytes[1000] ^= 0x01;
      await writeFile(shelved, bytes);
      assert.match(await invokeRefused(host, 'check_tessaryn_version'), /^version_server_unavailable: 404 Not Found$/);
      const tampered = await invokeRefused(host, 'download_tessaryn_update', {
        downloadUrl: current.download_url,
        expectedSha256: current.sha256,
      });
      assert.equal(tampered, '下载服务器返回错误：404 Not Found');
      assert.match(server.stderr(), /updates: Tessaryn_0\.1\.86_portable\.run 不提供下载：签名无效/);

      // Nothing was installed and the program still answers.
      assert.equal((await host.invoke('tessaryn_current_version')).value, '0.1.85');
      assert.ok(!(await readdir(updates)).includes('Tessaryn-update.exe'));
    } finally {
      await host.stop();
    }
    const after = await pair(folder);
    assert.ok(after.program.equals(before.program) && after.desktop.equals(before.desktop), 'the pair is unchanged');
  });
});
