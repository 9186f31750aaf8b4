// Requests no client of ours sends, against a running server: missing and wrong tokens, bodies
// that are not the upload record or lie about their bytes, bodies past the cap, ids that are no
// one segment, replayed and wrong authenticator codes, exposure lookups whose prefix or breach name
// is no such thing. One row per case, each with the status it must get; after every row the
// vault's current file, its backups and the operator's list of vaults are exactly what they were:
// nothing of a refused request is stored, and nothing reached the breach API's stand-in. The remote
// unlock's rows release no key share to a request that lacks a fresh proof of a trusted, unrevoked
// device and an unused authenticator code, and the share never reaches the server's log. The update
// host's downloads: names off the shelf, traversals, escapes and headers no program sends.
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  authenticatorCodes, makeSignedRelease, startBreachStandIn, startServer, totp, UPDATE_TEST_PUBLIC_KEY,
} from './support.mjs';
import { movableClock, recoveryAccount, startBotApi } from './recovery_support.mjs';

const ACCOUNT = 'hostile-account';
const VAULT = 'hostile-vault';
const SYNC = '/sync/api/v1/sync/vaults';
const base = `${SYNC}/${ACCOUNT}/${VAULT}`;
const EXPOSURE = '/keys/v1/exposure';
const BREACH_KEY = `hostile-breach-key-${randomBytes(8).toString('hex')}`;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
// An upload record of `bytes` as the program sends it, with `changes` over its members.
const uploadOf = (bytes, changes = {}) =>
  JSON.stringify({
    ciphertext_base64: bytes.toString('base64'),
    sha256_hash: sha256(bytes),
    version_tag: 'hostile',
    format_version: 1,
    generation: 7,
    sync_schema: 2,
    security_epoch: 1,
    operation_id: randomBytes(8).toString('hex'),
    rekey: false,
    ...changes,
  });

describe('hostile requests against a running server', () => {
  let server;
  let standIn;
  let tokens;
  let code;
  const secret = randomBytes(20);
  const json = { 'content-type': 'application/json' };
  const synced = () => ({ 'x-sync-token': server.syncToken });
  const asBackup = () => ({ ...synced(), 'x-backup-token': tokens.backup_upload_token, ...json });
  const asDevice = () => ({ ...synced(), 'x-device-sync-token': tokens.device_sync_token });
  const payload = randomBytes(700);

  // What must not change: the current file, the backups and the operator's list of vaults.
  const snapshot = async () => {
    const current = await server.request(base, { headers: asDevice() });
    const backups = await server.request(`${base}/backups`, { headers: asBackup() });
    assert.equal(current.status, 200);
    assert.equal(backups.status, 200);
    return {
      current: JSON.parse(current.body.toString('utf8')).sha256_hash,
      backups: JSON.parse(backups.body.toString('utf8')).backups.map((b) => b.id),
      vaults: server.durable ? await server.admin('vaults') : null,
    };
  };
  let stored;

  before(async () => {
    // The proxy has a key and a road out, so only its own checks stand between a row and the API.
    standIn = await startBreachStandIn();
    server = await startServer({ env: { TESSARYN_SERVER_BREACH_API_KEY: BREACH_KEY, TESSARYN_SERVER_BREACH_URL: standIn.url } });
    code = authenticatorCodes(server, secret);
    const bound = await server.request(`${base}/totp`, {
      method: 'POST',
      headers: { ...synced(), ...json },
      body: JSON.stringify({ totp_secret_base64: secret.toString('base64'), totp_code: await code('totp') }),
    });
    assert.equal(bound.status, 200, `binding: ${bound.body}`);
    tokens = JSON.parse(bound.body.toString('utf8'));
    const first = await server.request(`${base}/backups`, { method: 'POST', headers: asBackup(), body: uploadOf(payload) });
    assert.equal(first.status, 200, `the first upload: ${first.body}`);
    stored = await snapshot();
    assert.equal(stored.current, sha256(payload));
  });
  after(async () => {
    await server?.stop();
    await standIn?.stop();
  });

  // A fresh upload: were it let through, it would change the current file and add a backup.
  const other = randomBytes(900);
  const upload = (headers, body = uploadOf(other)) => ({ method: 'POST', path: `${base}/backups`, headers, body });
  const fetchAs = (path, headers) => ({ method: 'GET', path, headers });
  // A code no step near now has.
  const wrongCode = () => {
    const now = Date.now();
    const near = [-2, -1, 0, 1, 2].map((k) => totp(secret, now + k * 30_000));
    let n = 0;
    while (near.includes(String(n).padStart(6, '0'))) n += 1;
    return String(n).padStart(6, '0');
  };
  const oneDigitOff = (token) => token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
  // A head stating a body past the route's cap, and none of the body: the answer must come from
  // the head alone (and nothing unread is left for the server to reset the connection over).
  const stated = (path, declared, headers) =>
    `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
    Object.entries(headers).map(([name, value]) => `${name}: ${value}\r\n`).join('') +
    `Content-Length: ${declared}\r\nConnection: close\r\n\r\n`;

  // realOnly: the fakes, which stand in until the server is there, keep none of these rules.
  const rows = [
    { name: 'no x-sync-token', status: 401, request: () => upload({ 'x-backup-token': tokens.backup_upload_token, ...json }) },
    { name: 'a wrong x-sync-token', status: 401, request: () => upload({ ...asBackup(), 'x-sync-token': 'wrong' }) },
    { name: 'an x-sync-token one digit off', status: 401, request: () => upload({ ...asBackup(), 'x-sync-token': oneDigitOff(server.syncToken) }) },
    { name: 'no backup token and no code', status: 401, request: () => upload({ ...synced(), ...json }) },
    { name: 'a backup token one character off', status: 401, request: () => upload({ ...asBackup(), 'x-backup-token': oneDigitOff(tokens.backup_upload_token) }) },
    { name: 'the device token as the backup token', status: 401, request: () => upload({ ...asBackup(), 'x-backup-token': tokens.device_sync_token }) },
    { name: 'a device token on the upload', status: 401, request: () => upload({ ...synced(), 'x-device-sync-token': tokens.device_sync_token, ...json }) },
    { name: 'a backup token on the download', status: 401, request: () => fetchAs(base, { ...synced(), 'x-backup-token': tokens.backup_upload_token }) },
    { name: 'a device token one character off', status: 401, request: () => fetchAs(base, { ...synced(), 'x-device-sync-token': oneDigitOff(tokens.device_sync_token) }) },
    { name: 'a wrong code for a credential', status: 401, request: () => ({ method: 'POST', path: `${base}/device-sync-credential`, headers: { ...synced(), 'x-totp-code': wrongCode(), ...json }, body: '{}' }) },
    { name: 'malformed JSON', status: 400, request: () => upload(asBackup(), '{"ciphertext_base64": "AAAA", ') },
    { name: 'JSON that is not an object', status: 400, request: () => upload(asBackup(), '[]') },
    { name: 'a trailing value after the object', status: 400, realOnly: true, request: () => upload(asBackup(), `${uploadOf(other)} {}`) },
    {
      name: 'a repeated key',
      status: 400,
      realOnly: true,
      request: () => upload(asBackup(), uploadOf(other).replace('{', `{"sha256_hash":"${sha256(other)}",`)),
    },
    { name: 'a stated sha256 that is not the bytes\'', status: 400, request: () => upload(asBackup(), uploadOf(other, { sha256_hash: sha256(payload) })) },
    { name: 'a stated size that is not the bytes\'', status: 400, request: () => upload(asBackup(), uploadOf(other, { size_bytes: other.length + 1 })) },
    { name: 'a size as a fraction', status: 400, request: () => upload(asBackup(), uploadOf(other, { size_bytes: other.length + 0.5 })) },
    { name: 'ciphertext that is not Base64', status: 400, request: () => upload(asBackup(), uploadOf(other, { ciphertext_base64: '@@@@' })) },
    { name: 'a generation that is text', status: 400, request: () => upload(asBackup(), uploadOf(other, { generation: '8' })) },
    // Text a PostgreSQL store could not hold (a NUL) or no program sends (control characters):
    // refused by the body's reader, whichever member holds it, on either engine.
    { name: 'a NUL in the version tag', status: 400, request: () => upload(asBackup(), uploadOf(other, { version_tag: 'tag\u0000' })) },
    { name: 'a line break in the operation id', status: 400, request: () => upload(asBackup(), uploadOf(other, { operation_id: 'op\n1' })) },
    { name: 'a C1 control in the version tag', status: 400, request: () => upload(asBackup(), uploadOf(other, { version_tag: 'tag\u0085' })) },
    { name: 'a NUL in a member name', status: 400, request: () => upload(asBackup(), uploadOf(other, { 'note\u0000': 'x' })) },
    {
      name: 'a NUL in the name of a device asking to join',
      status: 400,
      request: () => ({
        method: 'POST',
        path: '/keys/api/v1/device-authorization/requests',
        headers: json,
        body: JSON.stringify({
          account_id: ACCOUNT, vault_id: VAULT, device_id: 'hostile-device', device_public_key: 'a2V5',
          device_name: 'Lap\u0000top', platform: 'linux', device_model: 'm', app_version: '1.0',
        }),
      }),
    },
    {
      name: 'a NUL in the account id of a bootstrap',
      status: 400,
      request: () => ({
        method: 'POST',
        path: '/sync/api/v1/device-authorization/devices/bootstrap',
        headers: json,
        body: JSON.stringify({ account_id: `${ACCOUNT}\u0000`, vault_id: VAULT, device_id: 'hostile-device', totp_code: wrongCode() }),
      }),
    },
    { name: 'a body past the upload cap', status: 413, realOnly: true, raw: () => stated(`${base}/backups`, 2 ** 40, asBackup()) },
    { name: 'a body past the binding cap', status: 413, realOnly: true, raw: () => stated(`${base}/totp`, 64 * 1024 + 1, { ...synced(), ...json }) },
    { name: 'the account id "."', status: 400, realOnly: true, request: () => fetchAs(`${SYNC}/./${VAULT}`, asDevice()) },
    { name: 'the account id ".."', status: 400, realOnly: true, request: () => fetchAs(`${SYNC}/../${VAULT}`, asDevice()) },
    { name: 'the vault id "%2E%2E"', status: 400, realOnly: true, request: () => fetchAs(`${SYNC}/${ACCOUNT}/%2E%2E`, asDevice()) },
    { name: 'the vault id "%2e"', status: 400, realOnly: true, request: () => fetchAs(`${SYNC}/${ACCOUNT}/%2e`, asDevice()) },
    // An escaped slash stays data inside its one segment (vault ids may hold one): the id names
    // no vault these tokens are for, and no other path is reached.
    { name: 'an account id with "%2F"', status: 401, request: () => fetchAs(`${SYNC}/${ACCOUNT}%2F${VAULT}/${VAULT}`, asDevice()) },
    { name: 'a vault id "%2F.." on the upload', status: 401, request: () => ({ ...upload(asBackup()), path: `${SYNC}/${ACCOUNT}/%2F../backups` }) },
    { name: 'a broken escape in an id', status: 400, realOnly: true, request: () => fetchAs(`${SYNC}/${ACCOUNT}/%G1`, asDevice()) },
    { name: 'a vault id that is no UTF-8', status: 400, realOnly: true, request: () => fetchAs(`${SYNC}/${ACCOUNT}/%FF`, asDevice()) },
    { name: 'a vault id with a C1 control', status: 400, realOnly: true, request: () => fetchAs(`${SYNC}/${ACCOUNT}/v%C2%85`, asDevice()) },
    { name: 'an id of two segments', status: 404, realOnly: true, request: () => fetchAs(`${SYNC}/${ACCOUNT}/${VAULT}/extra/more`, asDevice()) },
    { name: 'an empty vault id', status: 404, realOnly: true, request: () => fetchAs(`${SYNC}/${ACCOUNT}//backups`, asBackup()) },
    // The exposure proxy: only six hex digits or a short breach name ever shape its request.
    { name: 'a range prefix of five digits', status: 400, request: () => fetchAs(`${EXPOSURE}/breachedaccount/range/ABCDE`, {}) },
    { name: 'a range prefix of seven digits', status: 400, request: () => fetchAs(`${EXPOSURE}/breachedaccount/range/ABCDEF0`, {}) },
    { name: 'a range prefix that is not hex', status: 400, request: () => fetchAs(`${EXPOSURE}/breachedaccount/range/ABCDEG`, {}) },
    { name: 'a range prefix with an escaped slash', status: 400, request: () => fetchAs(`${EXPOSURE}/breachedaccount/range/AB%2FCDE`, {}) },
    { name: 'a range prefix with an escaped query', status: 400, request: () => fetchAs(`${EXPOSURE}/breachedaccount/range/ABCDEF%3Fkey=1`, {}) },
    { name: 'a range prefix of ".."', status: 400, realOnly: true, request: () => fetchAs(`${EXPOSURE}/breachedaccount/range/%2E%2E`, {}) },
    { name: 'a breach name climbing out', status: 400, request: () => fetchAs(`${EXPOSURE}/breach/a%2F..%2F..%2Fadmin`, {}) },
    // realOnly: the fakes' server library refuses this one itself, with no JSON, before any route.
    { name: 'a breach name with CR LF and a header', status: 400, realOnly: true, request: () => fetchAs(`${EXPOSURE}/breach/Ad%0D%0AX-Injected:%201`, {}) },
    { name: 'a breach name with a query', status: 400, request: () => fetchAs(`${EXPOSURE}/breach/Adobe%3Fx%3D1`, {}) },
    { name: 'a breach name of 121 characters', status: 400, request: () => fetchAs(`${EXPOSURE}/breach/${'a'.repeat(121)}`, {}) },
    { name: 'a breach name of dots alone', status: 400, request: () => fetchAs(`${EXPOSURE}/breach/...`, {}) },
    { name: 'a breach name that is a host', status: 400, request: () => fetchAs(`${EXPOSURE}/breach/@evil.example:80`, {}) },
    {
      // The listener refuses a body on a GET before any route: it would be read as the next request.
      name: 'a body on a lookup',
      status: 400,
      realOnly: true,
      request: () => ({ method: 'GET', path: `${EXPOSURE}/breach/Adobe`, headers: { 'content-type': 'application/json' }, body: '{"x":1}' }),
    },
  ];

  for (const row of rows) {
    test(`${row.name}: ${row.status}, nothing stored`, async (t) => {
      if (row.realOnly && !server.durable) {
        t.skip('the fakes stand in for the server and keep none of this rule');
        return;
      }
      let status;
      if (row.raw) {
        const answer = await server.raw(row.raw());
        status = Number(/^HTTP\/1\.[01] (\d{3})/.exec(answer)?.[1]);
      } else {
        const { method, path, headers, body } = row.request();
        const answer = await server.request(path, { method, headers, body });
        status = answer.status;
        if (status >= 400) assert.match(answer.headers['content-type'] ?? '', /^application\/json/);
        for (const secretText of [server.syncToken, tokens.backup_upload_token, tokens.device_sync_token, BREACH_KEY])
          assert.ok(!answer.body.toString('latin1').includes(secretText), 'no token in the answer');
      }
      assert.equal(status, row.status);
      assert.deepEqual(await snapshot(), stored);
      assert.deepEqual(standIn.seen, [], 'nothing went on to the breach API');
    });
  }

  test('a code is taken once: the same code again for the same request is refused', async (t) => {
    if (!server.durable) {
      t.skip('the fakes take a code as often as it is sent');
      return;
    }
    const once = await code('device-sync-credential');
    const ask = () =>
      server.request(`${base}/device-sync-credential`, {
        method: 'POST',
        headers: { ...synced(), 'x-totp-code': once, ...json },
        body: '{}',
      });
    assert.equal((await ask()).status, 200);
    assert.equal((await ask()).status, 401);
    assert.deepEqual(await snapshot(), stored);
  });

  // Last: the limit it reaches holds for this address, whatever comes after it.
  test('wrong codes past the limit: 429 with Retry-After, for the right code too, and after a restart', async (t) => {
    if (!server.durable) {
      t.skip('the fakes limit no codes');
      return;
    }
    const guess = (value) =>
      server.request(`${base}/device-sync-credential`, {
        method: 'POST',
        headers: { ...synced(), 'x-totp-code': value, ...json },
        body: '{}',
      });
    let answer;
    let tries = 0;
    for (; tries < 100; tries++) {
      // Never by chance a code the server would take: those of the steps around now are left out.
      const now = await server.now();
      const valid = [-1, 0, 1].map((k) => totp(secret, now + k * 30_000));
      let wrong = 100000 + tries;
      while (valid.includes(String(wrong))) wrong += 100;
      answer = await guess(String(wrong));
      if (answer.status !== 401) break;
    }
    assert.equal(answer.status, 429, `after ${tries} wrong codes: ${answer.status} ${answer.body}`);
    assert.match(answer.headers['retry-after'] ?? '', /^[1-9]\d*$/);
    assert.ok(tries >= 3, `limited after only ${tries} wrong codes`);
    // Limited before it is judged at all: the right code of this step, used before or not.
    const right = totp(secret, await server.now());
    assert.equal((await guess(right)).status, 429);
    await server.restart();
    const again = await guess(right);
    assert.equal(again.status, 429, 'the limit outlives a restart');
    assert.match(again.headers['retry-after'] ?? '', /^[1-9]\d*$/);
    assert.deepEqual(await snapshot(), stored);
  });
});

// The recovery routes: every row runs against a request of its own (or the recovery chat's
// binding) and must get its status; afterwards no request a row refused is approved, and the
// lost device is no device of the vault.
describe('hostile recovery requests against a running server', () => {
  let server;
  let bot;
  let clock;
  let account;
  const HOUR_MS = 3600_000;
  const wrongOf = (code) => (code === '000000' ? '000001' : '000000');
  // A request waiting for the code the Bot API stand-in was sent for it.
  const withCode = async () => {
    const begun = await account.begin();
    const started = await account.step(begun, 'lost-device', { method: 'telegram', totp_code: await account.code() });
    assert.equal(started.status, 200, `a start: ${started.body}`);
    return { begun, code: bot.codes().at(-1) };
  };
  const cooling = async () => {
    const begun = await account.begin();
    const started = await account.step(begun, 'lost-device', { method: 'delayed_48h', totp_code: await account.code() });
    assert.equal(started.status, 200, `a start: ${started.body}`);
    return begun;
  };
  const stated = (path, declared, headers) =>
    `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
    Object.entries(headers).map(([name, value]) => `${name}: ${value}\r\n`).join('') +
    `Content-Length: ${declared}\r\nConnection: close\r\n\r\n`;

  before(async () => {
    bot = await startBotApi();
    clock = await movableClock();
    server = await startServer({ env: { TESSARYN_SERVER_TELEGRAM_URL: bot.url, TESSARYN_SERVER_CLOCK_OFFSET_FILE: clock.file } });
    if (!server.durable) return;
    account = await recoveryAccount(server, clock);
    assert.equal((await account.bindChat('111:hostile-bot', '31337')).status, 200);
  });
  after(async () => {
    await server?.stop();
    await bot?.stop();
    await clock?.remove();
  });

  // Each row answers the refused answer and the requests it must leave unapproved.
  const rows = [
    {
      name: 'wrong recovery codes past the limit, then the right one',
      status: 410,
      run: async () => {
        const { begun, code } = await withCode();
        for (let i = 0; i < 5; i++) assert.equal((await account.step(begun, 'telegram/verify', { code: wrongOf(code) })).status, 403);
        return { answer: await account.step(begun, 'telegram/verify', { code }), refused: [begun] };
      },
    },
    {
      name: 'a recovery code used a second time',
      status: 409,
      run: async () => {
        const { begun, code } = await withCode();
        assert.equal((await account.step(begun, 'telegram/verify', { code })).status, 200);
        // The next request of the vault gets a code of its own; the used one is no use to it.
        const next = await withCode();
        if (next.code !== code)
          assert.equal((await account.step(next.begun, 'telegram/verify', { code })).status, 403);
        return { answer: await account.step(begun, 'telegram/verify', { code }), refused: [next.begun] };
      },
    },
    {
      name: 'a code of another request',
      status: 403,
      run: async () => {
        const first = await withCode();
        const second = await withCode();
        const code = first.code === second.code ? wrongOf(second.code) : first.code;
        return { answer: await account.step(second.begun, 'telegram/verify', { code }), refused: [second.begun] };
      },
    },
    {
      name: "another request's secret on the code",
      status: 403,
      run: async () => {
        const { begun, code } = await withCode();
        const other = await account.begin();
        return {
          answer: await account.step({ ...begun, request_secret: other.request_secret }, 'telegram/verify', { code }),
          refused: [begun, other],
        };
      },
    },
    {
      name: "another request's secret on the finalize",
      status: 403,
      run: async () => {
        const begun = await cooling();
        const other = await account.begin();
        await clock.move(48 * HOUR_MS + 60_000);
        return {
          answer: await account.step({ ...begun, request_secret: other.request_secret }, 'delayed/finalize', { totp_code: await account.code() }),
          refused: [begun, other],
        };
      },
    },
    {
      name: 'no request secret on the start',
      status: 403,
      run: async () => {
        const begun = await account.begin();
        return {
          answer: await account.step({ ...begun, request_secret: '' }, 'lost-device', { method: 'delayed_48h', totp_code: await account.code() }),
          refused: [begun],
        };
      },
    },
    {
      name: 'a start with a wrong authenticator code',
      status: 401,
      run: async () => {
        const begun = await account.begin();
        const right = await account.code();
        return { answer: await account.step(begun, 'lost-device', { method: 'delayed_48h', totp_code: wrongOf(right) }), refused: [begun] };
      },
    },
    {
      name: 'the finalize before the wait is over',
      status: 423,
      run: async () => {
        const begun = await cooling();
        await clock.move(47 * HOUR_MS);
        return { answer: await account.step(begun, 'delayed/finalize', { totp_code: await account.code() }), refused: [begun] };
      },
    },
    {
      name: 'a clock moved by what the client sends',
      status: 423,
      run: async () => {
        const begun = await cooling();
        const later = new Date((await clock.now()) + 49 * HOUR_MS);
        const answer = await account.step(
          begun,
          'delayed/finalize',
          { totp_code: await account.code(), now: later.toISOString() },
          { date: later.toUTCString(), 'x-tessaryn-clock-offset': String(49 * HOUR_MS), 'x-forwarded-for': '203.0.113.7' },
        );
        return { answer, refused: [begun] };
      },
    },
    {
      name: 'the wait started again',
      status: 409,
      run: async () => {
        const begun = await cooling();
        const before = (await account.status(begun)).recovery_available_at;
        await clock.move(HOUR_MS);
        const answer = await account.step(begun, 'lost-device', { method: 'delayed_48h', totp_code: await account.code() });
        assert.equal((await account.status(begun)).recovery_available_at, before, 'the end stays where it was');
        return { answer, refused: [begun] };
      },
    },
    {
      name: 'a bot token that leaves its path segment',
      status: 400,
      run: async () => ({ answer: await account.bindChat('1/../../bot2:other', '31337'), refused: [] }),
    },
    {
      name: 'the binding with a used challenge',
      status: 403,
      run: async () => {
        const proof = await account.proof();
        const bind = async () =>
          server.request(`/keys/api/v1/device-authorization/vaults/${encodeURIComponent(account.account)}/${encodeURIComponent(account.vault)}/telegram`, {
            method: 'POST',
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ bot_token: '222:taken-over', chat_id: '666', proof, totp_code: await account.code() }),
          });
        assert.equal((await bind()).status, 200);
        const answer = await bind();
        // Bound back to the account's own chat for the rows after this one.
        assert.equal((await account.bindChat('111:hostile-bot', '31337')).status, 200);
        return { answer, refused: [] };
      },
    },
    {
      name: 'the request id ".."',
      status: 400,
      run: async () => {
        const begun = await account.begin();
        const answer = await server.request('/keys/api/v1/device-authorization/requests/%2E%2E/telegram/verify', {
          method: 'POST',
          headers: { 'content-type': 'application/json', 'x-device-request-secret': begun.request_secret },
          body: '{"code":"123456"}',
        });
        return { answer, refused: [begun] };
      },
    },
    {
      name: 'a body past the cap',
      status: 413,
      run: async () => {
        const begun = await account.begin();
        const head = stated(`/keys/api/v1/device-authorization/requests/${begun.request_id}/lost-device`, 64 * 1024 + 1, {
          'x-device-request-secret': begun.request_secret,
          'content-type': 'application/json',
        });
        const text = await server.raw(head);
        return { answer: { status: Number(/^HTTP\/1\.[01] (\d{3})/.exec(text)?.[1]), body: Buffer.from('') }, refused: [begun] };
      },
    },
  ];

  for (const row of rows) {
    test(`${row.name}: ${row.status}`, async (t) => {
      if (!server.durable) {
        t.skip('the fakes stand in for the server: their Bot API and clock are their own');
        return;
      }
      const { answer, refused } = await row.run();
      assert.equal(answer.status, row.status, `${answer.body}`);
      for (const begun of refused) assert.notEqual((await account.status(begun)).status, 'approved');
      for (const secretText of [...bot.codes(), '111:hostile-bot'])
        assert.ok(!server.stderr().includes(secretText), 'nothing of a code or the bot token in the log');
    });
  }
});

describe('hostile requests against the remote unlock of a running server', () => {
  const KEYS = '/keys/api/v1/vaults';
  const json = { 'content-type': 'application/json' };
  const secret = randomBytes(20);
  const share = randomBytes(32).toString('base64');
  let server;
  let code;
  const deviceKey = () => {
    const pair = generateKeyPairSync('ed25519');
    const raw = Buffer.from(pair.publicKey.export({ format: 'jwk' }).x, 'base64url');
    return { privateKey: pair.privateKey, publicKey: raw.toString('base64') };
  };
  const device = deviceKey();
  const stranger = deviceKey();
  const post = (path, body) => server.request(`${KEYS}${path}`, { method: 'POST', headers: json, body: JSON.stringify(body) });
  const parsed = (answer) => JSON.parse(answer.body.toString('utf8'));
  const register = async (account, deviceId, key) => {
    const answer = await post('/init', {
      account_id: account,
      vault_id: `${account}-vault`,
      server_key_share: share,
      totp_secret: secret.toString('base64'),
      totp_code: await code(`init-${account}`),
      device: { device_id: deviceId, device_name: 'e2e', device_public_key: key.publicKey },
    });
    assert.equal(answer.status, 200, `registering ${account}: ${answer.body}`);
  };
  // A release of `account`'s vault by `deviceId`, over a fresh challenge of `challenged`, signed with `key`.
  const release = async ({ account = 'remote-hostile', deviceId = 'dev-1', challenged = deviceId, key = device, totpCode } = {}) => {
    const asked = await post('/unlock/challenge', { account_id: account, device_id: challenged, vault_id: `${account}-vault` });
    assert.equal(asked.status, 200, `challenge: ${asked.body}`);
    const { challenge_id: challengeId, challenge } = parsed(asked);
    return {
      account_id: account,
      vault_id: `${account}-vault`,
      totp_code: totpCode ?? (await code('release')),
      device_id: deviceId,
      challenge_id: challengeId,
      device_signature: sign(null, Buffer.from(challenge, 'base64'), key.privateKey).toString('base64'),
      recovery_device: null,
    };
  };
  const wrongCode = async () => {
    const now = await server.now();
    const near = [-1, 0, 1].map((k) => totp(secret, now + k * 30_000));
    let n = 0;
    while (near.includes(String(n).padStart(6, '0'))) n += 1;
    return String(n).padStart(6, '0');
  };
  // Refused, with no share in the answer, and never cached.
  const refused = async (body, status) => {
    const answer = await post('/unlock/release', body);
    assert.equal(answer.status, status, `${answer.status} ${answer.body}`);
    assert.ok(!answer.body.toString('latin1').includes(share), 'no share in a refusal');
    assert.equal(answer.headers['cache-control'], 'no-store');
    return answer;
  };

  before(async () => {
    server = await startServer();
    code = authenticatorCodes(server, secret);
    await register('remote-hostile', 'dev-1', device);
  });
  after(() => server?.stop());

  test('a signed release with a fresh code gets the share, uncached', async () => {
    const answer = await post('/unlock/release', await release());
    assert.equal(answer.status, 200, `${answer.body}`);
    assert.equal(parsed(answer).server_key_share, share);
    assert.equal(answer.headers['cache-control'], 'no-store');
  });

  test('a replayed challenge: 403', async () => {
    const body = await release();
    assert.equal((await post('/unlock/release', body)).status, 200);
    await refused({ ...body, totp_code: await code('release') }, 403);
  });

  test('a signature of another device: 403', async () => {
    await refused(await release({ key: stranger }), 403);
  });

  test('the challenge of another device: 403', async () => {
    await register('remote-hostile-2', 'dev-2', stranger);
    await refused({ ...(await release({ account: 'remote-hostile-2', deviceId: 'dev-2', key: stranger })), account_id: 'remote-hostile', vault_id: 'remote-hostile-vault', device_id: 'dev-1' }, 403);
  });

  test('no device at all: 403, whatever the code', async () => {
    const body = await release();
    await refused({ ...body, device_id: null, challenge_id: null, device_signature: null }, 403);
  });

  test('a revoked device: no challenge, no share', async (t) => {
    if (!server.durable) {
      t.skip('the fakes have no operator to revoke a device');
      return;
    }
    await register('remote-hostile-revoked', 'dev-r', device);
    const body = await release({ account: 'remote-hostile-revoked', deviceId: 'dev-r' });
    await server.admin('revoke-device', 'remote-hostile-revoked', 'dev-r');
    await refused(body, 403);
    const asked = await post('/unlock/challenge', { account_id: 'remote-hostile-revoked', device_id: 'dev-r', vault_id: 'remote-hostile-revoked-vault' });
    assert.equal(asked.status, 403);
  });

  test('a code used for a release before: 403', async (t) => {
    if (!server.durable) {
      t.skip('the fakes take a code as often as it is sent');
      return;
    }
    const once = await code('release');
    assert.equal((await post('/unlock/release', await release({ totpCode: once }))).status, 200);
    await refused(await release({ totpCode: once }), 403);
  });

  test('a body past the cap: 413', async (t) => {
    if (!server.durable) {
      t.skip('the fakes read a body before they measure it');
      return;
    }
    const answer = await server.raw(
      `POST ${KEYS}/unlock/release HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n` +
        `Content-Length: ${64 * 1024 + 1}\r\nConnection: close\r\n\r\n`,
    );
    assert.equal(Number(/^HTTP\/1\.[01] (\d{3})/.exec(answer)?.[1]), 413);
  });

  // Last: the limit it reaches holds for the account.
  test('wrong codes past the limit: 429 with Retry-After, for the right code and proof too', async () => {
    let answer;
    let tries = 0;
    for (; tries < 60; tries++) {
      answer = await post('/unlock/release', await release({ totpCode: await wrongCode() }));
      if (answer.status !== 403) break;
    }
    assert.equal(answer.status, 429, `after ${tries} wrong codes: ${answer.status} ${answer.body}`);
    assert.ok(tries >= 3, `limited after only ${tries} wrong codes`);
    const limited = await refused(await release(), 429);
    assert.match(limited.headers['retry-after'] ?? '', /^[1-9]\d*$/);
    if (server.durable) {
      const audit = await server.admin('audit', '--account', 'remote-hostile', '--limit', '5');
      assert.match(audit, /\trelease_refused\trate_limited\tremote-hostile\t/);
      assert.ok(!audit.includes(share), 'no share in the audit');
    }
  });

  test('the share is in no line the server wrote', async () => {
    const output = server.stderr();
    assert.ok(!output.includes(share), 'no share in the log');
    assert.ok(!output.includes(secret.toString('base64')), 'no authenticator secret in the log');
  });
});

describe('hostile requests against the update host', () => {
  let server;
  let work;
  let release;
  const NAME = 'Tessaryn_0.1.86_portable.run';
  const downloads = '/updates/downloads';
  // A marker in a file of the shelf's folder that the manifest does not name, and the data
  // folder's own secrets beside the shelf: no answer may carry either.
  const MARKER = 'not-on-the-shelf-9f31';

  before(async () => {
    const key = (await readFile(UPDATE_TEST_PUBLIC_KEY, 'utf8')).trim();
    server = await startServer({ env: { TESSARYN_SERVER_UPDATE_PUBLIC_KEY: key } });
    work = await mkdtemp(join(tmpdir(), 'tessaryn-hostile-releases-'));
    release = await makeSignedRelease(work, '0.1.86');
    await server.admin('publish', release.path);
    await writeFile(join(server.dataDir, 'updates', 'dropped.txt'), MARKER);
  });
  after(async () => {
    await server?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  const get = (path, headers = {}) => ({ method: 'GET', path, headers });
  const rows = [
    { name: 'a name not on the shelf', status: 404, request: () => get(`${downloads}/Tessaryn_9.9.9_portable.run`) },
    { name: 'the manifest by its name', status: 404, request: () => get(`${downloads}/shelf.json`) },
    { name: 'a file in the folder the manifest does not name', status: 404, request: () => get(`${downloads}/dropped.txt`) },
    { name: 'the name ".."', status: 400, request: () => get(`${downloads}/..`) },
    { name: 'the name "%2E%2E"', status: 400, request: () => get(`${downloads}/%2E%2E`) },
    { name: 'a traversal to the server key', status: 404, request: () => get(`${downloads}/../server.key`) },
    { name: 'an escaped slash to the server key', status: 404, request: () => get(`${downloads}/..%2Fserver.key`) },
    { name: 'an escaped absolute path', status: 404, request: () => get(`${downloads}/%2Fetc%2Fpasswd`) },
    { name: 'an escaped backslash', status: 404, request: () => get(`${downloads}/..%5Cserver.key`) },
    { name: 'an escaped NUL after the name', status: 400, request: () => get(`${downloads}/${NAME}%00.txt`) },
    { name: 'the name in another case', status: 404, request: () => get(`${downloads}/${NAME.toLowerCase()}`) },
    { name: 'a name of two segments', status: 404, request: () => get(`${downloads}/x/${NAME}`) },
    { name: 'a POST to the downloads', status: 405, request: () => ({ method: 'POST', path: `${downloads}/${NAME}`, headers: {}, body: '{}' }) },
    { name: 'a body on a GET', status: 400, raw: () => `GET ${downloads}/${NAME} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello` },
    { name: 'a header of 100 KiB', status: 400, raw: () => `GET ${downloads}/${NAME} HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=${'0-1,'.repeat(25_600)}0-1\r\nConnection: close\r\n\r\n` },
  ];

  for (const row of rows) {
    test(`${row.name}: ${row.status}, nothing of the disk`, async () => {
      let status;
      let text;
      if (row.raw) {
        text = await server.raw(row.raw());
        status = Number(/^HTTP\/1\.[01] (\d{3})/.exec(text)?.[1]);
      } else {
        const { method, path, headers, body } = row.request();
        const answer = await server.request(path, { method, headers, body });
        status = answer.status;
        text = answer.body.toString('latin1');
        assert.match(answer.headers['content-type'] ?? '', /^application\/json/);
      }
      assert.equal(status, row.status, text.slice(0, 200));
      assert.ok(!text.includes(MARKER), 'no byte of a file off the shelf');
      assert.ok(!text.includes('"format"'), 'nothing of the manifest');
    });
  }

  test('a range is not served: the whole release, its exact length and digest, every time', async () => {
    for (const range of ['bytes=0-9', 'bytes=-1', 'bytes=5-', 'bytes=0-0,1-1,2-2']) {
      const answer = await server.request(`${downloads}/${NAME}`, { headers: { range } });
      assert.equal(answer.status, 200, range);
      assert.equal(Number(answer.headers['content-length']), release.bytes.length, range);
      assert.ok(answer.body.equals(release.bytes), range);
      assert.equal(answer.headers['accept-ranges'], 'none');
      assert.equal(answer.headers.etag, `"${createHash('sha256').update(release.bytes).digest('hex').toUpperCase()}"`);
    }
    // A range the listener's parser cannot read is refused before any route is looked at.
    for (const range of ['bytes=99999999999999999999-', 'lines=1-2'])
      assert.equal((await server.request(`${downloads}/${NAME}`, { headers: { range } })).status, 416, range);
    const head = await server.request(`${downloads}/${NAME}`, { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(Number(head.headers['content-length']), release.bytes.length);
    assert.equal(head.body.length, 0);
  });
});
