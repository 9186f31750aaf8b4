// Lost-device recovery against a running tessaryn-server: a trusted device binds the recovery
// chat, a device that lost its way in asks to be authorised and recovers, once with the code the
// server sends to the chat through a stand-in Bot API on loopback, once with the 48-hour wait,
// whose end the server keeps in its store: the server's clock is moved by its test setting, the
// server is stopped and started again in between, and the wait is over only when the stored
// time has passed on the server's own clock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer } from './support.mjs';
import { bodyOf, movableClock, recoveryAccount, startBotApi } from './recovery_support.mjs';

const HOUR_MS = 3600_000;
const BOT_TOKEN = '7654321:e2e-recovery-Bot_token';
const CHAT_ID = '-100987654321';

describe('lost-device recovery against a running server', () => {
  let bot;
  let clock;
  let server;
  let account;

  before(async () => {
    bot = await startBotApi();
    clock = await movableClock();
    server = await startServer({
      env: { TESSARYN_SERVER_TELEGRAM_URL: bot.url, TESSARYN_SERVER_CLOCK_OFFSET_FILE: clock.file },
    });
    account = await recoveryAccount(server, clock);
    const bound = await account.bindChat(BOT_TOKEN, CHAT_ID);
    assert.equal(bound.status, 200, `the recovery chat: ${bound.body}`);
  });
  after(async () => {
    if (server) await server.stop();
    if (bot) await bot.stop();
    if (clock) await clock.remove();
  });

  test('the code goes to the bound chat through the Bot API and approves the request once', async () => {
    const begun = await account.begin();
    const totpCode = await account.code();
    // A send that fails answers an error the program reports and uses nothing up.
    bot.failNext(502);
    const failed = await account.step(begun, 'lost-device', { method: 'telegram', totp_code: totpCode });
    assert.equal(failed.status, 502);
    assert.equal((await account.status(begun)).status, 'waiting_for_trusted_device');
    const started = await account.step(begun, 'lost-device', { method: 'telegram', totp_code: totpCode });
    assert.equal(started.status, 200, `the start: ${started.body}`);
    assert.equal(bodyOf(started).status, 'waiting_for_telegram');
    assert.equal(bodyOf(started).recovery_method, 'telegram');

    const messages = bot.messages();
    assert.equal(messages.length, 2);
    const sent = messages.at(-1);
    assert.equal(sent.method, 'POST');
    assert.equal(sent.path, `/bot${BOT_TOKEN}/sendMessage`);
    assert.match(sent.contentType ?? '', /^application\/json/);
    assert.equal(sent.body.chat_id, CHAT_ID);
    const codes = bot.codes();
    assert.equal(codes.length, 2);
    const code = codes.at(-1);

    const wrong = code === '000000' ? '000001' : '000000';
    assert.equal((await account.step(begun, 'telegram/verify', { code: wrong })).status, 403);
    // The code the failed send carried was never in force.
    if (codes[0] !== code) assert.equal((await account.step(begun, 'telegram/verify', { code: codes[0] })).status, 403);
    const approved = await account.step(begun, 'telegram/verify', { code });
    assert.equal(approved.status, 200, `the code: ${approved.body}`);
    assert.equal(bodyOf(approved).status, 'approved');
    assert.ok(bodyOf(approved).device_sync_token.startsWith(`v2.${begun.device.id}.`));
    assert.equal(approved.headers['cache-control'], 'no-store');
    assert.equal((await account.step(begun, 'telegram/verify', { code })).status, 409, 'a code serves once');

    // Nothing of the chat or the code in what the server wrote.
    assert.ok(!server.stderr().includes(code), 'no code in the server log');
    assert.ok(!server.stderr().includes(BOT_TOKEN), 'no bot token in the server log');
    assert.ok(!server.stderr().includes(CHAT_ID), 'no chat id in the server log');
  });

  test('the 48-hour wait is stored: a client cannot shorten it, and it is over after a restart', async () => {
    const begun = await account.begin();
    const cooling = await account.step(begun, 'lost-device', { method: 'delayed_48h', totp_code: await account.code() });
    assert.equal(cooling.status, 200, `the start: ${cooling.body}`);
    assert.equal(bodyOf(cooling).status, 'cooling_down');
    const availableAt = bodyOf(cooling).recovery_available_at;
    const endMs = Date.parse(availableAt);
    assert.ok(Math.abs(endMs - (await clock.now()) - 48 * HOUR_MS) < 5 * 60_000, `${availableAt} is 48 hours ahead`);

    const finalize = async (headers = {}) => account.step(begun, 'delayed/finalize', { totp_code: await account.code() }, headers);
    assert.equal((await finalize()).status, 423);
    // What the client says about the time counts for nothing.
    assert.equal(
      (await finalize({ date: new Date(endMs + HOUR_MS).toUTCString(), 'x-tessaryn-clock-offset': String(48 * HOUR_MS) })).status,
      423,
    );
    // Nor does starting again: the wait is never restarted or moved.
    assert.equal((await account.step(begun, 'lost-device', { method: 'delayed_48h', totp_code: await account.code() })).status, 409);
    assert.equal((await account.status(begun)).recovery_available_at, availableAt);

    // A minute short of the end on the running server's clock: still waiting.
    await clock.move(endMs - (await clock.now()) - 60_000);
    assert.equal((await finalize()).status, 423);

    // Stopped, its clock moved past the end, started again: the stored end holds.
    assert.equal(await server.kill('SIGTERM'), 0);
    await clock.move(2 * 60_000);
    await server.restart();
    const after = await account.status(begun);
    assert.equal(after.status, 'cooling_down');
    assert.equal(after.recovery_available_at, availableAt);
    const approved = await finalize();
    assert.equal(approved.status, 200, `the finalize: ${approved.body}`);
    assert.equal(bodyOf(approved).status, 'approved');
    assert.ok(bodyOf(approved).device_sync_token.startsWith(`v2.${begun.device.id}.`));
    assert.equal((await finalize()).status, 409);
  });
});
