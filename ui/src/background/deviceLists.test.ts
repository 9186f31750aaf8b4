import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { normalizeVaultView } from '../state/vaultView';
import { createTestApp } from '../testApp';
import { DEVICE_POLL_MS, startDeviceListPoll, type PageVisibility } from './deviceLists';

/** A page whose visibility the test switches. */
function fakeVisibility() {
  let hidden = false;
  const listeners = new Set<() => void>();
  const visibility: PageVisibility = {
    hidden: () => hidden,
    onVisible: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return {
    visibility,
    hide: () => void (hidden = true),
    show: () => {
      hidden = false;
      for (const listener of listeners) listener();
    },
  };
}

const VAULT = { vault_id: 'v1', server_sync: { account_id: '家庭', vault_id: 's1' } };

function setup(handlers: Record<string, CommandHandler> = {}) {
  const app = createTestApp({
    list_authorized_devices: () => [{ device_id: 'd1' }],
    list_pending_device_authorizations: () => [{ request_id: 'q1' }],
    ...handlers,
  });
  const page = fakeVisibility();
  const lists: Array<[string[], string[]]> = [];
  const revoked: Array<{ accountId: string; vaultId: string }> = [];
  const stop = startDeviceListPoll(
    app.root,
    {
      onLists: (authorized, pending) =>
        lists.push([authorized.map((d) => String(d.device_id)), pending.map((p) => String(p.request_id))]),
      onRevoked: (ids) => revoked.push(ids),
    },
    page.visibility,
  );
  const unlock = (view: Record<string, unknown> = VAULT) =>
    app.root.store.set({ vaultView: normalizeVaultView(view), phase: 'unlocked' });
  const polls = () => app.calls('list_authorized_devices').length;
  return { ...app, page, lists, revoked, stop, unlock, polls };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T08:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the device lists', () => {
  it('poll at once on unlocking, then every 30 s, both lists in order, and stop when the vault closes', async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(DEVICE_POLL_MS);
    expect(t.polls()).toBe(0);
    t.unlock();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.backend.calls.map((c) => c.cmd).filter((cmd) => cmd.startsWith('list_'))).toEqual([
      'list_authorized_devices',
      'list_pending_device_authorizations',
    ]);
    expect(t.lists).toEqual([[['d1'], ['q1']]]);
    await vi.advanceTimersByTimeAsync(DEVICE_POLL_MS);
    expect(t.polls()).toBe(2);
    t.root.store.set({ phase: 'unlock' });
    expect(t.lists.at(-1)).toEqual([[], []]);
    await vi.advanceTimersByTimeAsync(DEVICE_POLL_MS * 3);
    expect(t.polls()).toBe(2);
    t.stop();
  });

  it('skip ticks while the page is hidden and poll when it is shown again', async () => {
    const t = setup();
    t.page.hide();
    t.unlock();
    await vi.advanceTimersByTimeAsync(DEVICE_POLL_MS * 2);
    expect(t.polls()).toBe(0);
    t.page.show();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.polls()).toBe(1);
    t.stop();
  });

  it('run one poll at a time, and drop an answer that comes after the vault closed or its ids changed', async () => {
    let answer: (value: unknown) => void = () => {};
    const t = setup({ list_authorized_devices: () => new Promise((resolve) => (answer = resolve)) });
    t.unlock();
    await vi.advanceTimersByTimeAsync(DEVICE_POLL_MS * 2);
    t.page.show();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.polls()).toBe(1);

    // Another vault's ids: a new poll starts at once, the old answer is dropped.
    t.unlock({ vault_id: 'v2', server_sync: { account_id: '工作', vault_id: 's2' } });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.polls()).toBe(2);
    const first = answer;
    t.root.store.set({ phase: 'unlock' });
    first([{ device_id: 'late' }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.lists).toEqual([[[], []]]);
    expect(t.calls('list_pending_device_authorizations')).toEqual([]);
    t.stop();
  });

  it.each([
    ['the authorised list', 'list_authorized_devices'],
    ['the pending list', 'list_pending_device_authorizations'],
  ])('report a revocation from %s with the sync ids, and ignore other failures', async (_name, cmd) => {
    const t = setup({ [cmd]: () => Promise.reject('device_authorization_revoked: 403') });
    t.unlock({ vault_id: 'v1', server_sync: { account_id: '家庭', vault_id: '' } });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.revoked).toEqual([{ accountId: '家庭', vaultId: 'v1' }]);
    t.backend.handle(cmd, () => Promise.reject('device_authorization_unavailable'));
    await vi.advanceTimersByTimeAsync(DEVICE_POLL_MS);
    expect(t.revoked).toHaveLength(1);
    expect(t.lists).toEqual([]);
    t.stop();
  });
});
