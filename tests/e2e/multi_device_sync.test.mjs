// Three devices of one vault on one sync service, each a test host of its own (data folder, HOME
// and XDG folders), driven by the real commands: A creates and configures the vault, B and C start
// from copies of A's file, connect and switch automatic sync on. Each row scripts edits, sync orders and
// service faults, then lets the automatic runs settle; every device must end with the same content,
// the service's file must be each device's file, and the vaults must still lock and unlock.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { copyFile, mkdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import {
  addRecordThroughHost,
  E2E_MASTER_PASSWORD,
  eventually,
  invokeOk,
  invokeRefused,
  totp,
  worldForSuite,
} from './support.mjs';

const ACCOUNT = 'e2e-devices';
const HOUR_MS = 3_600_000;
const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
const vaultFile = (host) => join(host.root, 'data', 'vaults', 'vault.enc');
const digestOf = async (host) => createHash('sha256').update(await readFile(vaultFile(host))).digest('hex');

describe('sync across three devices', () => {
  let fakes;
  let a;
  let b;
  let c;
  let devices;
  let vaultId;
  const secret = randomBytes(20);
  const code = async () => totp(secret, await fakes.clock());

  const autoRound = (host) => host.invoke('server_sync_auto', { backupDir: '' });
  const fault = (endpoint, kind, extra = {}) => fakes.syncControl('/fault', { endpoint, kind, ...extra });
  // A's next run waits in its fetch until `release()`.
  const heldRoundOfA = async () => {
    await fault('vault_get', 'hold');
    const round = autoRound(a);
    await eventually(async () => assert.ok((await fakes.syncControl('/held?endpoint=vault_get')).held >= 1), 'a held fetch');
    return { round, release: () => fakes.syncControl('/release', { endpoint: 'vault_get' }) };
  };
  const served = async () => (await fakes.syncState()).accounts[ACCOUNT].vaults[vaultId].current;
  const recordsOf = async (host) =>
    (await invokeOk(host, 'get_vault_data')).records.map((r) => `${r.id}:${r.title}`).sort();
  const titlesOf = async (host) => (await invokeOk(host, 'get_vault_data')).records.map((r) => r.title);
  const recordNamed = async (host, title) => {
    const found = (await invokeOk(host, 'get_vault_data')).records.find((r) => r.title === title);
    assert.ok(found, `no record "${title}"`);
    return found.id;
  };
  const retitle = async (host, id, title) => {
    const stored = await invokeOk(host, 'get_record_for_edit', { recordId: id });
    await invokeOk(host, 'update_record', { record: { ...stored, title, fields: { ...stored.fields, title } } });
  };

  // What the rounds told the user about an edit of theirs that another device's replaced.
  let told = [];
  // Automatic rounds on every device in turn until all answer "unchanged" (at most four rounds).
  const settle = async (among = devices) => {
    const seen = [];
    for (let round = 0; round < 4; round++) {
      const statuses = [];
      for (const host of among) {
        const answer = await autoRound(host);
        assert.equal(answer.ok, true, `server_sync_auto: ${answer.error}`);
        statuses.push(answer.value.status);
        for (const notice of answer.value.notices ?? []) told.push({ device: devices.indexOf(host), notice });
      }
      seen.push(statuses);
      if (statuses.every((s) => s === 'unchanged')) return seen.flat();
    }
    assert.fail(`no settled state after four rounds: ${JSON.stringify(seen)}`);
  };
  // The same content everywhere, and the service's file equal to each device's file and to the
  // digest each last synced.
  const expectConverged = async () => {
    const first = await recordsOf(a);
    for (const host of [b, c]) assert.deepEqual(await recordsOf(host), first);
    const current = await served();
    for (const host of devices) {
      assert.equal(await digestOf(host), current.sha256_hash);
      assert.equal((await invokeOk(host, 'server_sync_status')).last_sync_hash, current.sha256_hash);
    }
  };

  // A copy of A's file taken before A connects it: a copy of a connected vault opens only on a
  // device the key service knows.
  const copyOfA = async (host) => {
    await mkdir(join(host.root, 'data', 'vaults'), { recursive: true });
    await copyFile(vaultFile(a), vaultFile(host));
  };
  const joinWithCopy = async (host) => {
    await invokeOk(host, 'unlock_vault', credentials);
    await invokeOk(host, 'server_sync_configure', {
      config: { sync_token: '', account_id: ACCOUNT, vault_id: '', totp_secret: secret.toString('base64'), totp_code: await code() },
    });
    const on = await invokeOk(host, 'server_sync_set_automatic', { enabled: true, totpCode: await code(), backupDir: '' });
    // Switching on saves the copy as this device's own new version, which has no common base
    // with the service's yet: the new device takes the service's version once.
    if (on.status !== 'unchanged') {
      assert.equal(on.status, 'conflict');
      await invokeOk(host, 'server_sync_download', { force: true, backupDir: '', totpCode: await code() });
    }
    assert.equal((await invokeOk(host, 'server_sync_auto', { backupDir: '' })).status, 'unchanged');
  };

  worldForSuite((world) => ({ fakes, hosts: devices } = world), {
    fakes: {},
    // C's clock runs an hour ahead of the others.
    hosts: [{}, {}, { args: ['--clock-offset-ms', String(HOUR_MS)] }],
    browser: false,
  });
  before(async () => {
    [a, b, c] = devices;
    await fakes.syncControl('/options', { bootstrap_open: true });
    await invokeOk(a, 'create_vault', credentials);
    await invokeOk(a, 'unlock_vault', credentials);
    for (const title of ['共同-标题', '共同-删除', '共同-回收', '共同-还原', '共同-时钟']) await addRecordThroughHost(a, { title });
    await copyOfA(b);
    await copyOfA(c);
    await invokeOk(a, 'server_sync_configure', {
      config: { sync_token: '', account_id: ACCOUNT, vault_id: '', totp_secret: secret.toString('base64'), totp_code: await code() },
    });
    const on = await invokeOk(a, 'server_sync_set_automatic', { enabled: true, totpCode: await code(), backupDir: '' });
    assert.equal(on.status, 'uploaded');
    vaultId = (await invokeOk(a, 'server_sync_status')).vault_id;
    await joinWithCopy(b);
    await joinWithCopy(c);
    await expectConverged();
  });

  test('a second trigger while a run waits on the service is merged into it', async () => {
    const first = await heldRoundOfA();
    const second = await invokeOk(a, 'server_sync_auto', { backupDir: '' });
    assert.equal(second.status, 'coalesced');
    assert.equal(second.message, '同步检查已在后台进行，本次触发已合并');
    await first.release();
    assert.equal((await first.round).value.status, 'unchanged');
  });

  const rows = [
    {
      name: 'edits of different records on two devices both arrive',
      edit: async () => {
        await addRecordThroughHost(a, { title: '甲-独立' });
        await addRecordThroughHost(b, { title: '乙-独立' });
      },
      check: async () => {
        const titles = await titlesOf(c);
        assert.ok(titles.includes('甲-独立') && titles.includes('乙-独立'), JSON.stringify(titles));
      },
    },
    {
      name: 'the same field edited on two devices ends the same everywhere',
      edit: async () => {
        const id = await recordNamed(a, '共同-标题');
        await retitle(a, id, '标题-甲');
        await retitle(b, id, '标题-乙');
      },
      check: async () => {
        const titles = await titlesOf(c);
        assert.ok(titles.includes('标题-甲') !== titles.includes('标题-乙'), JSON.stringify(titles));
        // The title that lost is kept in every device's recycle bin, and only its device is told.
        const [stays, lost, loser] = titles.includes('标题-甲') ? ['标题-甲', '标题-乙', 1] : ['标题-乙', '标题-甲', 0];
        for (const host of devices) {
          const bin = (await invokeOk(host, 'get_vault_data')).recycle_bin.map((e) => e.record.title);
          assert.ok(bin.includes(`${lost}（同步时保留的旧版本）`), JSON.stringify(bin));
        }
        assert.deepEqual(told, [{ device: loser, notice: `同步时「${stays}」的「标题」被另一台设备的修改覆盖，原值已保存到回收站。` }]);
      },
    },
    {
      name: 'a record deleted on one device and edited on another',
      edit: async () => {
        const id = await recordNamed(a, '共同-删除');
        await invokeOk(a, 'delete_record', { recordId: id });
        const bin = (await invokeOk(a, 'get_vault_data')).recycle_bin;
        const entry = bin.find((e) => (e.record?.id ?? e.record_id) === id) ?? bin[bin.length - 1];
        await invokeOk(a, 'permanently_delete_recycle_bin_record', { entryId: entry.id });
        await retitle(b, id, '删除-乙改');
      },
    },
    {
      name: 'a record moved to the bin on one device and edited on another',
      edit: async () => {
        const id = await recordNamed(a, '共同-回收');
        await invokeOk(a, 'delete_record', { recordId: id });
        await retitle(c, id, '回收-丙改');
      },
    },
    {
      name: 'an edit taken back leaves the other device’s edit of the record',
      edit: async () => {
        const id = await recordNamed(a, '共同-还原');
        await retitle(a, id, '还原-临时');
        await retitle(a, id, '共同-还原');
        const stored = await invokeOk(b, 'get_record_for_edit', { recordId: id });
        await invokeOk(b, 'update_record', { record: { ...stored, tags: ['乙-标签'] } });
      },
      check: async () => {
        const id = await recordNamed(c, '共同-还原');
        assert.deepEqual((await invokeOk(c, 'get_record_for_edit', { recordId: id })).tags, ['乙-标签']);
      },
    },
    {
      name: 'a device offline for fifty commits catches up',
      edit: async () => {
        await fault('vault_get', 'status', { status: 503, body: '{"error":"unavailable"}' });
        assert.equal((await autoRound(c)).ok, false);
        for (let i = 0; i < 50; i++) {
          await addRecordThroughHost(a, { title: `离线期间-${i}` });
          if (i % 10 === 9) assert.equal((await invokeOk(a, 'server_sync_auto', { backupDir: '' })).status, 'uploaded');
        }
        await addRecordThroughHost(c, { title: '丙-离线新增' });
      },
      check: async () => {
        const titles = await titlesOf(c);
        assert.ok(titles.includes('离线期间-49') && titles.includes('丙-离线新增'));
      },
    },
    {
      name: 'devices whose clocks are an hour apart edit the same record',
      edit: async () => {
        const id = await recordNamed(a, '共同-时钟');
        await retitle(c, id, '时钟-丙');
        await retitle(a, id, '时钟-甲');
      },
      check: async () => {
        const titles = await titlesOf(b);
        assert.ok(titles.includes('时钟-甲') !== titles.includes('时钟-丙'), JSON.stringify(titles));
      },
    },
    {
      name: 'a record saved while the run waits on the service makes the run stale and is kept',
      edit: async () => {
        // A's run would download B's change; the record A saves meanwhile must not be lost to it.
        await addRecordThroughHost(b, { title: '乙-竞争之前' });
        assert.equal((await invokeOk(b, 'server_sync_auto', { backupDir: '' })).status, 'uploaded');
        const held = await heldRoundOfA();
        await addRecordThroughHost(a, { title: '甲-竞争' });
        await held.release();
        const answer = await held.round;
        assert.equal(answer.ok, false);
        assert.equal(answer.error, 'automatic_sync_snapshot_stale');
        assert.equal((await invokeOk(a, 'server_sync_status')).status, 'pending');
      },
      check: async () => {
        const titles = await titlesOf(c);
        assert.ok(titles.includes('甲-竞争') && titles.includes('乙-竞争之前'), JSON.stringify(titles));
      },
    },
    {
      name: 'an upload whose answer is lost is taken as done',
      edit: async () => {
        await addRecordThroughHost(b, { title: '乙-丢失应答' });
        await fault('backups_post', 'drop_after_store');
        assert.equal((await autoRound(b)).ok, false);
      },
      check: async () => assert.ok((await titlesOf(a)).includes('乙-丢失应答')),
    },
    {
      name: 'garbage from the service changes nothing',
      edit: async () => {
        await addRecordThroughHost(c, { title: '丙-乱码之后' });
        for (const kind of ['malformed_json', 'wrong_hash', 'bad_base64']) {
          const before = await digestOf(c);
          await fault('vault_get', kind);
          assert.equal((await autoRound(c)).ok, false, kind);
          assert.equal(await digestOf(c), before, kind);
        }
      },
      check: async () => assert.ok((await titlesOf(a)).includes('丙-乱码之后')),
    },
    {
      name: 'a locked device fast-forwards to the upload of another',
      edit: async () => {
        await invokeOk(b, 'lock_vault');
        assert.equal(await invokeRefused(b, 'server_sync_auto', { backupDir: '' }), '保险库未解锁');
        await addRecordThroughHost(a, { title: '甲-锁定期间' });
        assert.equal((await invokeOk(a, 'server_sync_auto', { backupDir: '' })).status, 'uploaded');
        const forward = await invokeOk(b, 'server_sync_locked_fast_forward', { vaultPath: 'vault.enc', backupDir: '' });
        assert.equal(forward.status, 'downloaded');
        assert.equal(forward.message, '已在锁定页安全快进云端加密版本');
        assert.equal(await digestOf(b), (await served()).sha256_hash);
        await invokeOk(b, 'unlock_vault', credentials);
      },
      check: async () => assert.ok((await titlesOf(b)).includes('甲-锁定期间')),
    },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      told = [];
      await row.edit();
      await settle();
      await expectConverged();
      await row.check?.();
    });
  }

  test('afterwards one more edit on each device merges without a conflict, and every vault reopens', async () => {
    await addRecordThroughHost(a, { title: '最后-甲' });
    await addRecordThroughHost(b, { title: '最后-乙' });
    await addRecordThroughHost(c, { title: '最后-丙' });
    const statuses = await settle();
    assert.equal(statuses.includes('conflict'), false, JSON.stringify(statuses));
    await expectConverged();
    for (const host of devices) {
      await invokeOk(host, 'lock_vault');
      await invokeOk(host, 'unlock_vault', credentials);
      const titles = await titlesOf(host);
      for (const title of ['最后-甲', '最后-乙', '最后-丙']) assert.ok(titles.includes(title), title);
    }
  });
});
