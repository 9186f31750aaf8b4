// The connect button of a server record, in Chromium against the real back end: the host runs with
// fake xfreerdp and ssh on its PATH (tests/fakes/record-argv, which writes the argv it was started
// with) and, as x-terminal-emulator, a terminal that runs its command through a shell
// (tests/fakes/shell-terminal), so the test reads exactly what reached the tools.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  createAndUnlock,
  eventually,
  openPage,
  repoRoot,
  unlockWith,
  untilIdle,
  waitForStatus,
  WIDE_VIEWPORT,
  worldForSuite,
} from './support.mjs';

describe('server connection launchers', () => {
  let host;
  let browser;
  let page;
  let tools;
  const records = () => join(tools, 'out');

  // The host finds the recording stand-ins of the tools first on its PATH.
  const withTools = () => {
    tools = mkdtempSync(join(tmpdir(), 'tessaryn-e2e-tools-'));
    mkdirSync(join(tools, 'bin'));
    mkdirSync(records());
    for (const name of ['xfreerdp', 'ssh'])
      symlinkSync(join(repoRoot, 'tests/fakes/record-argv'), join(tools, 'bin', name));
    symlinkSync(join(repoRoot, 'tests/fakes/shell-terminal'), join(tools, 'bin', 'x-terminal-emulator'));
    return { env: { PATH: `${join(tools, 'bin')}:${process.env.PATH}`, TESSARYN_FAKE_TOOL_DIR: records() } };
  };
  worldForSuite((world) => ({ host, browser } = world), { hosts: [withTools] });
  before(async () => {
    ({ page } = await openPage(browser, host, { contextOptions: WIDE_VIEWPORT }));
    await createAndUnlock(page, host);
  });

  after(() => {
    if (tools) rmSync(tools, { recursive: true, force: true });
  });

  async function addServer(title, fields) {
    const view = await host.invoke('get_vault_data');
    assert.ok(view.ok, view.error);
    const category = view.value.categories.find((c) => c.name === '服务器');
    const template = view.value.templates.find((t) => t.type === 'server');
    const added = await host.invoke('add_record', {
      record: { category_id: category.id, template_id: template.id, title, fields: { title, ...fields } },
    });
    assert.ok(added.ok, added.error);
  }

  async function connect(name) {
    await untilIdle(page);
    await page.getByRole('button', { name }).click();
  }

  // The argv a fake tool was started with, its name first.
  const argvOf = (tool) =>
    eventually(() => {
      const text = readFileSync(join(records(), `${tool}.argv`), 'utf8');
      return text.split('\0').slice(0, -1);
    }, `${tool} to be started`);

  test('the connect button starts the tool with the record as plain arguments', async () => {
    await addServer('E2E SSH 主机', {
      host: 'h;>pwned',
      port: '+0022',
      protocol: 'SSH',
      username: 'deploy',
      password: 'never-passed-e2e',
    });
    await addServer('E2E 远程桌面', { host: 'fe80::1', port: '', protocol: 'RDP', username: 'admin' });
    // The page reads the records that came in through the host at its next unlock.
    await page.getByRole('button', { name: '锁定', exact: true }).click();
    await unlockWith(page);

    await page.locator('.record-title', { hasText: 'E2E SSH 主机' }).click();
    await page.locator('.record-detail-title', { hasText: 'E2E SSH 主机' }).waitFor();
    await connect('连接 SSH');
    await waitForStatus(page, '已打开 SSH 连接窗口');
    // Through the terminal's shell, ssh still gets the host as typed, and the shell ran nothing else.
    assert.deepEqual(await argvOf('ssh'), ['ssh', '-p', '22', '-l', 'deploy', '--', 'h;>pwned']);
    assert.equal(existsSync(join(records(), 'pwned')), false);

    await page.locator('.record-title', { hasText: 'E2E 远程桌面' }).click();
    await page.locator('.record-detail-title', { hasText: 'E2E 远程桌面' }).waitFor();
    await connect('连接 RDP');
    await waitForStatus(page, '已打开 xfreerdp 远程桌面');
    assert.deepEqual(await argvOf('xfreerdp'), ['xfreerdp', '/v:[fe80::1]:3389']);
    assert.equal(existsSync(join(records(), 'xterm.argv')), false);
  });
});
