// The browser bridge of the test host: each host listens in its own runtime folder and answers
// frames there, as the desktop does.
import assert from 'node:assert/strict';
import { stat } from 'node:fs/promises';
import net from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { startHost } from './support.mjs';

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
