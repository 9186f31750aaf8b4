// Pieces of the lost-device recovery tests over a running tessaryn-server: a stand-in Bot API on
// loopback that records every sendMessage, the server's clock moved through its test setting
// (a file of milliseconds it adds to the system time), and the requests of a trusted device and
// of a device that lost its way in, made directly over HTTP.
import assert from 'node:assert/strict';
import { generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { mkdtemp, rename, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { authenticatorCodes } from './support.mjs';

/**
 * The Bot API's sendMessage on 127.0.0.1: answers {"ok":true,…} unless a failure is queued, and
 * keeps every message it was handed ({path, body}); codes() reads the six-digit codes back.
 */
export async function startBotApi() {
  const messages = [];
  const failures = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = text;
      }
      messages.push({ method: req.method, path: req.url, contentType: req.headers['content-type'], body });
      const failure = failures.shift();
      const [status, answer] = failure ?? [200, { ok: true, result: { message_id: messages.length } }];
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((resolveListen) => server.listen(0, '127.0.0.1', resolveListen));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    messages: () => [...messages],
    codes: () =>
      messages.map((m) => /验证码：(\d{6})/.exec(typeof m.body === 'object' ? m.body?.text ?? '' : '')?.[1]).filter(Boolean),
    failNext: (status = 500, answer = { ok: false, error_code: status, description: 'stand-in failure' }) =>
      failures.push([status, answer]),
    stop: () => new Promise((resolveClose) => server.close(resolveClose)),
  };
}

/**
 * The server's clock for TESSARYN_SERVER_CLOCK_OFFSET_FILE: move(ms) puts it further ahead (the
 * file is replaced whole, so the server never reads half of it), now() is what it reads. As the
 * service of authenticatorCodes, it moves to the next step instead of waiting for it.
 */
export async function movableClock() {
  const folder = await mkdtemp(join(tmpdir(), 'tessaryn-clock-'));
  const file = join(folder, 'offset');
  let offset = 0;
  const write = async () => {
    await writeFile(`${file}.new`, `${offset}\n`);
    await rename(`${file}.new`, file);
  };
  await write();
  const clock = {
    file,
    offset: () => offset,
    now: async () => Date.now() + offset,
    move: async (ms) => {
      offset += ms;
      await write();
    },
    nextStep: async (atMs) => {
      const ahead = atMs - (Date.now() + offset);
      if (ahead > 0) await clock.move(ahead + 1);
      return Date.now() + offset;
    },
    remove: () => rm(folder, { recursive: true, force: true }),
  };
  return clock;
}

const json = { 'content-type': 'application/json' };
const DEVICE_AUTHORIZATION = '/keys/api/v1/device-authorization';

/** An Ed25519 device: its id, its public key as the service keeps it, and its signature. */
export function newDevice(id) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return { id, publicKey: raw.toString('base64'), sign: (bytes) => sign(null, bytes, privateKey).toString('base64') };
}

/**
 * An account whose vault has one trusted device on `server`, with the codes of `clock`: the
 * account's authenticator bound at the sync service, the device bootstrapped, and the requests
 * recovery needs.
 */
export async function recoveryAccount(server, clock, { account = `acct-${randomBytes(4).toString('hex')}`, vault = 'vault-1' } = {}) {
  const secret = randomBytes(20);
  const code = authenticatorCodes(clock, secret);
  const ids = `${encodeURIComponent(account)}/${encodeURIComponent(vault)}`;
  const post = (path, body, headers = {}) =>
    server.request(path, { method: 'POST', headers: { ...json, ...headers }, body: JSON.stringify(body) });
  const bound = await post(`/sync/api/v1/sync/vaults/${ids}/totp`, { totp_secret_base64: secret.toString('base64'), totp_code: await code() }, {
    'x-sync-token': server.syncToken,
  });
  assert.equal(bound.status, 200, `binding the authenticator: ${bound.body}`);
  const trusted = newDevice('trusted-1');
  const bootstrapped = await post(`${DEVICE_AUTHORIZATION}/devices/bootstrap`, {
    account_id: account,
    vault_id: vault,
    totp_code: await code(),
    device_id: trusted.id,
    device_public_key: trusted.publicKey,
    device_name: 'Trusted',
    platform: 'Linux',
  });
  assert.equal(bootstrapped.status, 200, `the bootstrap: ${bootstrapped.body}`);

  // A signed device request of the trusted device: a fresh challenge, signed.
  const proof = async () => {
    const answer = await post(`${DEVICE_AUTHORIZATION}/vaults/${ids}/challenge`, { device_id: trusted.id });
    assert.equal(answer.status, 200, `a challenge: ${answer.body}`);
    const { challenge_id, challenge } = JSON.parse(answer.body.toString('utf8'));
    return { device_id: trusted.id, challenge_id, device_signature: trusted.sign(Buffer.from(challenge, 'base64')) };
  };
  return {
    account,
    vault,
    secret,
    code,
    proof,
    bindChat: async (botToken, chatId, totpCode) =>
      post(`${DEVICE_AUTHORIZATION}/vaults/${ids}/telegram`, {
        bot_token: botToken,
        chat_id: chatId,
        proof: await proof(),
        totp_code: totpCode ?? (await code()),
      }),
    decide: async (requestId, decision, selected = '') =>
      post(`${DEVICE_AUTHORIZATION}/vaults/${ids}/requests/${encodeURIComponent(requestId)}/decision`, {
        decision,
        proof: await proof(),
        selected_number: selected,
      }),
    // A new device's authorisation request: {request_id, request_secret, …}.
    begin: async (deviceId = `lost-${randomBytes(3).toString('hex')}`) => {
      const device = newDevice(deviceId);
      const answer = await post(`${DEVICE_AUTHORIZATION}/requests`, {
        account_id: account,
        app_version: '0.1.85',
        device_id: device.id,
        device_model: 'x86_64',
        device_name: 'Lost laptop',
        device_public_key: device.publicKey,
        platform: 'Linux',
        vault_id: vault,
      });
      assert.equal(answer.status, 200, `a new request: ${answer.body}`);
      return { ...JSON.parse(answer.body.toString('utf8')), device };
    },
    // One recovery step of a request as the program sends it (the secret as its header).
    step: (begun, suffix, body, headers = {}) =>
      post(`${DEVICE_AUTHORIZATION}/requests/${encodeURIComponent(begun.request_id)}/${suffix}`, body, {
        'x-device-request-secret': begun.request_secret,
        ...headers,
      }),
    status: async (begun) => {
      const answer = await server.request(`${DEVICE_AUTHORIZATION}/requests/${encodeURIComponent(begun.request_id)}/status`, {
        headers: { 'x-device-request-secret': begun.request_secret },
      });
      assert.equal(answer.status, 200, `the status: ${answer.body}`);
      return JSON.parse(answer.body.toString('utf8'));
    },
  };
}

/** The answer's body as JSON. */
export const bodyOf = (answer) => JSON.parse(answer.body.toString('utf8'));
