import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Bridge, RETRY_DELAYS_MS, answerState, chromeSendNative, nativeErrorState } from '../../src/background/bridge.ts';
import { desktopAnswer, installFakeChrome, type FakeChrome } from '../support/fakeChrome.ts';

let fake: FakeChrome;
let slept: number[];
let bridge: Bridge;
let random = 0;

beforeEach(() => {
  fake = installFakeChrome();
  slept = [];
  bridge = new Bridge({
    extensionId: 'kbfknibhbpbibhgidichaojddakgdakm',
    browser: 'chrome',
    now: () => 1_767_000_000_000,
    randomBytes: (n) => Uint8Array.from({ length: n }, () => random++ & 0xff),
    requestId: () => `r-${random}`,
    sendNative: chromeSendNative,
    sleep: async (ms) => {
      slept.push(ms);
    },
  });
});
afterEach(() => fake.uninstall());

const page = { tabId: 5, frameId: 0, normalizedUrl: 'https://example.com/login', frameOrigin: 'https://example.com', topOrigin: 'https://example.com' };

describe('Bridge.ask', () => {
  it('talks to the Tessaryn host, one native message per request', async () => {
    const answer = await bridge.ask('status', page);
    expect(answer).toEqual({ ok: true, status: 'vault_unlocked', payload: { hostVersion: '0.1.85' }, state: 'vault_unlocked' });
    expect(fake.native.map((n) => n.host)).toEqual(['com.tessaryn.browser']);
  });

  it.each(['nonce_replayed', 'rate_limited', 'request_expired'])('retries %s with a new nonce after a pause', async (code) => {
    fake.hostAnswer = (m) => (fake.native.length === 1 ? desktopAnswer(m, false, code) : desktopAnswer(m, true, 'matches_found', { records: [] }));
    const answer = await bridge.ask('match_summaries', page, {});
    expect(answer.status).toBe('matches_found');
    expect(fake.native).toHaveLength(2);
    const [first, second] = fake.native.map((n) => n.message);
    expect(second.nonce).not.toBe(first.nonce);
    expect(second.request_id).not.toBe(first.request_id);
    expect(slept).toEqual([RETRY_DELAYS_MS[0]]);
  });

  it('gives up after a few retries, each pause longer', async () => {
    fake.hostAnswer = (m) => desktopAnswer(m, false, 'rate_limited');
    const answer = await bridge.ask('match_summaries', page, {});
    expect(answer).toMatchObject({ ok: false, status: 'rate_limited' });
    expect(fake.native).toHaveLength(RETRY_DELAYS_MS.length + 1);
    expect(slept).toEqual(RETRY_DELAYS_MS);
    expect([...slept].sort((a, b) => a - b)).toEqual(slept);
    expect(new Set(fake.native.map((n) => n.message.nonce)).size).toBe(fake.native.length);
  });

  it.each(['grant_invalid_or_used', 'context_changed', 'risk_confirmation_required', 'url_not_normalized'])(
    'does not repeat %s, whose request ran',
    async (code) => {
      fake.hostAnswer = (m) => desktopAnswer(m, false, code);
      expect(await bridge.ask('request_fill', page, { grantId: 'g' })).toMatchObject({ ok: false, status: code });
      expect(fake.native).toHaveLength(1);
      expect(slept).toEqual([]);
    },
  );

  it.each([
    ['Specified native messaging host not found.', 'host_missing'],
    ['Access to the specified native messaging host is forbidden.', 'host_refused'],
    ['Native host has exited.', 'desktop_not_running'],
    ['Error when communicating with the native messaging host.', 'desktop_not_running'],
  ])('maps the browser error "%s" to %s', async (error, state) => {
    fake.nativeReplies.push({ error });
    const answer = await bridge.ask('status', page);
    expect(answer).toEqual({ ok: false, status: state, payload: {}, state });
    expect(nativeErrorState(error).state).toBe(state);
    expect(fake.native).toHaveLength(1);
  });
});

describe('answerState', () => {
  const answer = (ok: boolean, status: string) => ({ protocol_version: 1, request_id: 'r', ok, status });
  it.each([
    ['status', true, 'vault_unlocked', 'vault_unlocked'],
    ['status', true, 'vault_locked', 'vault_locked'],
    ['status', true, 'screen_locked', 'screen_locked'],
    ['match_summaries', true, 'no_matches', 'vault_unlocked'],
    ['match_summaries', false, '保险库未解锁', 'vault_locked'],
    ['request_fill', false, '应用界面已锁定', 'screen_locked'],
    ['status', false, 'extension_not_allowed', 'host_refused'],
    ['status', false, 'bridge_authentication_failed', 'host_refused'],
    ['status', false, 'browser_integration_not_registered', 'host_refused'],
    ['match_summaries', false, 'cross_origin_frame_blocked', 'error'],
  ] as const)('%s answered %s %s is %s', (type, ok, status, state) => {
    expect(answerState(type, answer(ok, status))).toBe(state);
  });
});
