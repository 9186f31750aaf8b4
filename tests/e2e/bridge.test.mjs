// The browser bridge of the test host: each host listens in its own runtime folder and answers
// frames there, as the desktop does; the real browser host, driven by the extension simulator,
// reaches it there.
import assert from 'node:assert/strict';
import { chmod, copyFile, mkdir, stat } from 'node:fs/promises';
import net from 'node:net';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import {
  E2E_MASTER_PASSWORD,
  addRecordThroughHost,
  extensionSim as sim,
  extensionSimReport as runSim,
  invokeOk,
  startHost,
  testHostPath,
} from './support.mjs';

const socketOf = (host) => join(host.env.XDG_RUNTIME_DIR, 'tessaryn', 'TessarynBrowserBridge-v1');

// Sends raw bytes and answers the body of the one frame that comes back.
function exchange(path, bytes) {
  return new Promise((resolveBody, reject) => {
    const socket = net.createConnection(path);
    let received = Buffer.alloc(0);
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (chunk) => (received = Buffer.concat([received, chunk])));
    socket.on('error', reject);
    socket.on('close', () => {
      if (received.length < 4) return reject(new Error('no answer frame'));
      const n = received.readUInt32LE(0);
      resolveBody(received.subarray(4, 4 + n).toString('utf8'));
    });
  });
}

test('every host serves the bridge in its own runtime folder', async () => {
  const hosts = await Promise.all([startHost(), startHost()]);
  try {
    const [first, second] = hosts;
    assert.notEqual(first.env.XDG_RUNTIME_DIR, second.env.XDG_RUNTIME_DIR);
    for (const host of hosts) {
      assert.ok(host.env.XDG_RUNTIME_DIR.startsWith(host.root));
      assert.ok(host.env.XDG_CONFIG_HOME.startsWith(host.root));
      assert.ok((await stat(socketOf(host))).isSocket());
      // A frame of length 0 is answered with the fallback, from this host's bridge thread.
      const answer = JSON.parse(await exchange(socketOf(host), Buffer.alloc(4)));
      assert.deepEqual(answer, { protocol_version: 1, request_id: '', ok: false, status: 'message_size_invalid' });
    }
  } finally {
    await Promise.all(hosts.map((h) => h.stop()));
  }
});

test('the browser host relays the extension to the test host: status, window, matching and copy', async () => {
  const host = await startHost();
  try {
    // The product binary under the host's name, in a folder without a desktop beside it.
    const folder = join(host.root, 'host-bin');
    await mkdir(folder);
    const binary = join(folder, 'tessaryn-browser-host');
    await copyFile(join(dirname(testHostPath()), 'tessaryn'), binary);
    await chmod(binary, 0o700);
    const origin = 'chrome-extension://kbfknibhbpbibhgidichaojddakgdakm/';
    const ask = (type, payload = {}, url = 'https://www.example.com/login') =>
      runSim(host, [binary, '--origin', origin, '--type', type, '--url', url, '--payload', JSON.stringify(payload)]);

    // Not registered yet: no token, so the host ends without an answer.
    assert.deepEqual(await ask('status'), { exit: 1, outputBytes: 0, frame: 'none', answer: null });
    await sim(host, ['--create-token']);
    const locked = await ask('status');
    assert.equal(locked.exit, 0);
    assert.deepEqual(locked.answer, {
      ok: true,
      payload: { hostVersion: '0.1.85' },
      protocol_version: 1,
      request_id: 'sim-1',
      status: 'vault_locked',
    });

    await invokeOk(host, 'shell:hide_window', {});
    assert.equal((await ask('show_desktop')).answer.status, 'desktop_shown');
    assert.equal((await (await host.request('/__shell/window')).json()).visible, true);

    const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
    await invokeOk(host, 'create_vault', credentials);
    await invokeOk(host, 'unlock_vault', credentials);
    await addRecordThroughHost(host, {
      title: 'Example',
      fields: { url: 'https://www.example.com/login', username: 'alice', password: 'pw-e2e-7Qx' },
    });
    const matched = await ask('match_summaries');
    assert.equal(matched.answer.status, 'matches_found');
    const [summary] = matched.answer.payload.records;
    assert.equal(summary.username, 'alice');
    assert.equal(summary.risk, 'normal');

    // The record's first use on the site: the password waits for the user's answer on the desktop.
    const asked = await ask('copy_field', { grantId: summary.passwordGrantId, field: 'password' });
    assert.equal(asked.answer.status, 'desktop_confirmation_required');
    assert.equal(asked.answer.payload.grantId, summary.passwordGrantId);
    assert.deepEqual(await (await host.request('/__shell/clipboard')).json(), { text: null });
    const [question] = await invokeOk(host, 'list_browser_fill_confirmations');
    assert.equal(question.action, 'copy_password');
    assert.equal(question.site, 'https://www.example.com');
    await invokeOk(host, 'decide_browser_fill', { confirmationId: question.confirmationId, decision: 'allow_once' });
    const copied = await ask('copy_field', { grantId: summary.passwordGrantId, field: 'password' });
    assert.deepEqual(copied.answer.payload, { clearAfterSeconds: 30, field: 'password' });
    assert.deepEqual(await (await host.request('/__shell/clipboard')).json(), { text: 'pw-e2e-7Qx' });
    // The grant is spent.
    const again = await ask('copy_field', { grantId: summary.passwordGrantId, field: 'password' });
    assert.equal(again.answer.status, 'grant_invalid_or_used');
  } finally {
    await host.stop();
  }
});
