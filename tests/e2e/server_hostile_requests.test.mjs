// Requests no client of ours sends, against a running server: missing and wrong tokens, bodies
// that are not the upload record or lie about their bytes, bodies past the cap, ids that are no
// one segment, replayed and wrong authenticator codes. One row per case, each with the status it
// must get; after every row the vault's current file, its backups and the operator's list of
// vaults are exactly what they were: nothing of a refused request is stored. The update host's
// downloads: names off the shelf, traversals, escapes and headers no program sends.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { authenticatorCodes, makeSignedRelease, startServer, totp, UPDATE_TEST_PUBLIC_KEY } from './support.mjs';

const ACCOUNT = 'hostile-account';
const VAULT = 'hostile-vault';
const SYNC = '/sync/api/v1/sync/vaults';
const base = `${SYNC}/${ACCOUNT}/${VAULT}`;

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
    server = await startServer();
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
  after(() => server?.stop());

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
    { name: 'an id of two segments', status: 404, realOnly: true, request: () => fetchAs(`${SYNC}/${ACCOUNT}/${VAULT}/extra/more`, asDevice()) },
    { name: 'an empty vault id', status: 404, realOnly: true, request: () => fetchAs(`${SYNC}/${ACCOUNT}//backups`, asBackup()) },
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
        for (const secretText of [server.syncToken, tokens.backup_upload_token, tokens.device_sync_token])
          assert.ok(!answer.body.toString('latin1').includes(secretText), 'no token in the answer');
      }
      assert.equal(status, row.status);
      assert.deepEqual(await snapshot(), stored);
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
