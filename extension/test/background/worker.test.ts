import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createWorker, listen } from '../../src/background/service.ts';
import { FILL_POLL_MS } from '../../src/background/worker.ts';
import { EXTENSION_ID, desktopAnswer, frameSender, installFakeChrome, type FakeChrome, type NativeReply } from '../support/fakeChrome.ts';

const TOP = { id: 7, url: 'https://www.example.com/login?next=%2F#top', active: true };
const SECRET = 'S3cret-Passw0rd!';

let fake: FakeChrome;
let slept: number[];
let later: Promise<unknown>[];
let clock: number;
type Handler = (payload: Record<string, unknown>, message: Record<string, unknown>) => NativeReply;
let desktop: Record<string, Handler>;

const sent = (type: string) => fake.native.map((n) => n.message).filter((m) => m.message_type === type);

function records() {
  return [
    { recordId: 'rec-1', grantId: 'g1', usernameGrantId: 'g1u', passwordGrantId: 'g1p', title: '示例', username: 'alice', risk: 'normal' },
    { recordId: 'rec-2', grantId: 'g2', usernameGrantId: 'g2u', passwordGrantId: 'g2p', title: '示例（旧）', username: 'bob', risk: 'confirm' },
  ];
}

beforeEach(() => {
  fake = installFakeChrome();
  fake.tabs.set(TOP.id, TOP);
  slept = [];
  later = [];
  clock = 1_767_000_000_000;
  desktop = {
    status: (_p, m) => desktopAnswer(m, true, 'vault_unlocked', { hostVersion: '0.1.85' }),
    match_summaries: (_p, m) =>
      desktopAnswer(m, true, 'matches_found', { origin: 'https://www.example.com', records: records(), warnings: ['non_default_port'] }),
    request_fill: (_p, m) => desktopAnswer(m, true, 'fill_authorized', { autoSubmit: false, expiresAt: 1, password: SECRET, username: 'alice' }),
    copy_field: (p, m) => desktopAnswer(m, true, 'clipboard_copied', { clearAfterSeconds: 30, field: p.field }),
    propose_save: (_p, m) => desktopAnswer(m, true, 'desktop_confirmation_required', { captureId: 'cap-1', expiresAt: 1_767_000_120, saved: false }),
    propose_update: (_p, m) => desktopAnswer(m, true, 'desktop_confirmation_required', { captureId: 'cap-2', expiresAt: 1_767_000_120, saved: false }),
    confirm_capture: (_p, m) => desktopAnswer(m, true, 'capture_saved', { saved: true }),
    dismiss_capture: (_p, m) => desktopAnswer(m, true, 'capture_dismissed', {}),
    generate_password: (_p, m) => desktopAnswer(m, true, 'password_generated', { entropyBits: 140.2, persisted: false, strength: 'very_strong', value: SECRET }),
    show_desktop: (_p, m) => desktopAnswer(m, true, 'desktop_shown', { hostVersion: '0.1.85' }),
  };
  fake.hostAnswer = (m) => desktop[m.message_type as string]((m.payload ?? {}) as Record<string, unknown>, m);
  listen(
    createWorker({
      now: () => clock,
      sleep: async (ms) => {
        slept.push(ms);
        clock += ms;
      },
      runLater: (task) => later.push(task),
    }),
  );
});
afterEach(() => fake.uninstall());

const topFrame = () => frameSender(TOP, 0, TOP.url);
const popupSender = { id: EXTENSION_ID, url: `chrome-extension://${EXTENSION_ID}/popup.html` };

describe('requests from a content script', () => {
  it('take the tab, the frame and the address from the browser, never from the message', async () => {
    const sender = frameSender(TOP, 3, 'https://www.example.com/inner/Sign-In?x=1#f');
    const answer = await fake.dispatch(
      { kind: 'matches', actionOrigin: 'https://www.example.com', tabId: 99, frameId: 0, url: 'https://other.example/' },
      sender,
    );
    const [request] = sent('match_summaries');
    expect(request).toMatchObject({
      tab_id: 7,
      frame_id: 3,
      normalized_url: 'https://www.example.com/inner/Sign-In',
      extension_id: EXTENSION_ID,
      browser: 'chrome',
      payload: { actionOrigin: 'https://www.example.com', frameOrigin: 'https://www.example.com', topOrigin: 'https://www.example.com' },
    });
    expect(answer).toEqual({
      state: 'vault_unlocked',
      status: 'matches_found',
      matches: [
        { grantId: 'g1', recordId: 'rec-1', title: '示例', username: 'alice', risk: 'normal' },
        { grantId: 'g2', recordId: 'rec-2', title: '示例（旧）', username: 'bob', risk: 'confirm' },
      ],
      warnings: ['non_default_port'],
    });
  });

  it('name the top frame of another origin, so the desktop refuses a cross-origin frame', async () => {
    desktop.match_summaries = (_p, m) => desktopAnswer(m, false, 'cross_origin_frame_blocked');
    const answer = await fake.dispatch({ kind: 'matches' }, frameSender(TOP, 4, 'https://login.other.example/frame'));
    expect(sent('match_summaries')[0].payload).toEqual({ frameOrigin: 'https://login.other.example', topOrigin: 'https://www.example.com' });
    expect(answer).toEqual({ state: 'error', status: 'cross_origin_frame_blocked', matches: [], warnings: [] });
  });

  it('use the creating origin for a frame at about:blank', async () => {
    await fake.dispatch({ kind: 'matches' }, frameSender(TOP, 2, 'about:blank', 'https://www.example.com'));
    expect(sent('match_summaries')[0]).toMatchObject({ frame_id: 2, normalized_url: 'https://www.example.com/' });
  });

  it('are refused without asking the desktop when the page cannot be named', async () => {
    expect(await fake.dispatch({ kind: 'fill', grantId: 'g1' }, frameSender({ id: 7, url: 'file:///x' }, 0, 'file:///tmp/login.html', 'null'))).toEqual({
      ok: false,
      status: 'sender_invalid',
    });
    expect(fake.native).toEqual([]);
  });
});

describe('fill', () => {
  it('answers the values to the sending frame only', async () => {
    const sender = topFrame();
    await fake.dispatch({ kind: 'matches' }, sender);
    const answer = await fake.dispatch({ kind: 'fill', grantId: 'g1', actionOrigin: 'https://www.example.com' }, sender);
    expect(answer).toEqual({ ok: true, status: 'fill_authorized', username: 'alice', password: SECRET });
    expect(sent('request_fill')[0].payload).toEqual({
      grantId: 'g1',
      actionOrigin: 'https://www.example.com',
      frameOrigin: 'https://www.example.com',
      topOrigin: 'https://www.example.com',
    });
    expect(fake.frameMessages).toEqual([]);
  });

  it('never confirms a risk itself, whatever the match', async () => {
    const sender = topFrame();
    await fake.dispatch({ kind: 'matches' }, sender);
    await fake.dispatch({ kind: 'fill', grantId: 'g2' }, sender);
    await fake.dispatch({ kind: 'fill', grantId: 'g1' }, sender);
    for (const request of sent('request_fill')) expect(request.payload).not.toHaveProperty('riskConfirmed');
  });

  it('waits for the answer on the desktop with the same grant, without a second click', async () => {
    const grantEnds = Math.floor(clock / 1000) + 15;
    const steps = ['desktop_confirmation_required', 'desktop_confirmation_pending', 'desktop_confirmation_pending'];
    desktop.request_fill = (_p, m) => {
      const step = steps.shift();
      return step
        ? desktopAnswer(m, true, step, { expiresAt: grantEnds, grantId: 'g1' })
        : desktopAnswer(m, true, 'fill_authorized', { password: SECRET, username: 'alice' });
    };
    const answer = await fake.dispatch({ kind: 'fill', grantId: 'g1' }, topFrame());
    expect(answer).toMatchObject({ ok: true, password: SECRET });
    expect(sent('request_fill').map((m) => (m.payload as { grantId: string }).grantId)).toEqual(['g1', 'g1', 'g1', 'g1']);
    expect(slept).toEqual([FILL_POLL_MS, FILL_POLL_MS, FILL_POLL_MS]);
  });

  it('passes the refusal on the desktop on', async () => {
    desktop.request_fill = (_p, m) =>
      sent('request_fill').length === 1
        ? desktopAnswer(m, true, 'desktop_confirmation_required', { expiresAt: Math.floor(clock / 1000) + 15, grantId: 'g1' })
        : desktopAnswer(m, false, 'user_rejected');
    expect(await fake.dispatch({ kind: 'fill', grantId: 'g1' }, topFrame())).toEqual({ ok: false, status: 'user_rejected' });
  });

  it('stops asking once the grant has run out unanswered', async () => {
    const grantEnds = Math.floor(clock / 1000) + 15;
    desktop.request_fill = (_p, m) => desktopAnswer(m, true, 'desktop_confirmation_pending', { expiresAt: grantEnds, grantId: 'g1' });
    const answer = await fake.dispatch({ kind: 'fill', grantId: 'g1' }, topFrame());
    expect(answer).toEqual({ ok: false, status: 'desktop_confirmation_timeout' });
    const asked = sent('request_fill');
    expect(asked.length).toBeGreaterThan(10);
    expect(asked.every((m) => (m.issued_at as number) <= grantEnds + 1)).toBe(true);
  });

  it('renews a grant that ran out while the list was open, for the same record', async () => {
    const sender = topFrame();
    await fake.dispatch({ kind: 'matches' }, sender);
    desktop.request_fill = (p, m) =>
      p.grantId === 'g2'
        ? desktopAnswer(m, false, 'context_changed')
        : desktopAnswer(m, true, 'fill_authorized', { password: SECRET, username: 'bob' });
    desktop.match_summaries = (_p, m) =>
      desktopAnswer(m, true, 'matches_found', {
        records: records().map((r) => ({ ...r, grantId: `${r.grantId}-new` })),
        warnings: [],
      });
    const answer = await fake.dispatch({ kind: 'fill', grantId: 'g2' }, sender);
    expect(answer).toMatchObject({ ok: true, username: 'bob' });
    expect(sent('request_fill').map((m) => (m.payload as { grantId: string }).grantId)).toEqual(['g2', 'g2-new']);
  });

  it('does not ask again when the question on the desktop ran out unanswered', async () => {
    const sender = topFrame();
    await fake.dispatch({ kind: 'matches' }, sender);
    desktop.request_fill = (_p, m) =>
      sent('request_fill').length === 1
        ? desktopAnswer(m, true, 'desktop_confirmation_required', { expiresAt: Math.floor(clock / 1000) + 15, grantId: 'g1' })
        : desktopAnswer(m, false, 'context_changed');
    expect(await fake.dispatch({ kind: 'fill', grantId: 'g1' }, sender)).toEqual({ ok: false, status: 'context_changed' });
    expect(sent('request_fill')).toHaveLength(2);
    expect(sent('match_summaries')).toHaveLength(1);
  });

  it('renews a grant once only', async () => {
    const sender = topFrame();
    await fake.dispatch({ kind: 'matches' }, sender);
    desktop.request_fill = (_p, m) => desktopAnswer(m, false, 'grant_invalid_or_used');
    expect(await fake.dispatch({ kind: 'fill', grantId: 'g1' }, sender)).toEqual({ ok: false, status: 'grant_invalid_or_used' });
    expect(sent('request_fill')).toHaveLength(2);
  });

  it('passes a refusal on without values', async () => {
    desktop.request_fill = (_p, m) => desktopAnswer(m, false, 'cross_origin_form_action_blocked');
    expect(await fake.dispatch({ kind: 'fill', grantId: 'g1' }, topFrame())).toEqual({ ok: false, status: 'cross_origin_form_action_blocked' });
  });
});

describe('copy', () => {
  it("spends the field's own grant, so the fill grant stays usable", async () => {
    const sender = topFrame();
    await fake.dispatch({ kind: 'matches' }, sender);
    expect(await fake.dispatch({ kind: 'copy', grantId: 'g1', field: 'username' }, sender)).toEqual({ ok: true, status: 'clipboard_copied' });
    await fake.dispatch({ kind: 'copy', grantId: 'g1', field: 'password' }, sender);
    await fake.dispatch({ kind: 'fill', grantId: 'g1' }, sender);
    expect(sent('copy_field').map((m) => m.payload)).toMatchObject([
      { grantId: 'g1u', field: 'username' },
      { grantId: 'g1p', field: 'password' },
    ]);
    expect((sent('request_fill')[0].payload as { grantId: string }).grantId).toBe('g1');
  });

  it('waits for the desktop when a password copy is asked about there', async () => {
    desktop.copy_field = (p, m) =>
      sent('copy_field').length === 1
        ? desktopAnswer(m, true, 'desktop_confirmation_required', { expiresAt: Math.floor(clock / 1000) + 15, grantId: p.grantId })
        : desktopAnswer(m, true, 'clipboard_copied', { clearAfterSeconds: 30, field: 'password' });
    expect(await fake.dispatch({ kind: 'copy', grantId: 'g1', field: 'password' }, topFrame())).toEqual({ ok: true, status: 'clipboard_copied' });
    expect(sent('copy_field')).toHaveLength(2);
  });
});

describe('captured logins', () => {
  it('propose an update of the saved login with the same user name, then follow the decision', async () => {
    desktop.confirm_capture = (_p, m) =>
      sent('confirm_capture').length < 2
        ? desktopAnswer(m, true, 'desktop_confirmation_pending', { saved: false })
        : desktopAnswer(m, true, 'capture_saved', { saved: true });
    const answer = await fake.dispatch({ kind: 'captured', username: ' bob ', password: SECRET, actionOrigin: 'https://www.example.com' }, topFrame());
    expect(answer).toEqual({ ok: true, status: 'desktop_confirmation_required' });
    expect(sent('propose_update')[0].payload).toMatchObject({ username: ' bob ', password: SECRET, recordId: 'rec-2', actionOrigin: 'https://www.example.com' });
    expect(sent('propose_save')).toEqual([]);
    await Promise.all(later);
    expect(sent('confirm_capture').map((m) => m.payload)).toMatchObject([{ captureId: 'cap-2' }, { captureId: 'cap-2' }]);
    expect(sent('dismiss_capture')).toEqual([]);
  });

  it('propose a new login when no saved one has that user name', async () => {
    await fake.dispatch({ kind: 'captured', username: 'carol', password: SECRET }, topFrame());
    expect(sent('propose_save')[0].payload).toEqual({
      username: 'carol',
      password: SECRET,
      frameOrigin: 'https://www.example.com',
      topOrigin: 'https://www.example.com',
    });
    expect(sent('propose_update')).toEqual([]);
  });

  it('propose a new login while the vault is locked (the desktop decides later)', async () => {
    desktop.match_summaries = (_p, m) => desktopAnswer(m, false, '保险库未解锁');
    await fake.dispatch({ kind: 'captured', username: 'bob', password: SECRET }, topFrame());
    expect(sent('propose_save')).toHaveLength(1);
  });

  it('withdraw a proposal nobody decided before it expired', async () => {
    desktop.confirm_capture = (_p, m) => desktopAnswer(m, true, 'desktop_confirmation_pending', { saved: false });
    await fake.dispatch({ kind: 'captured', username: 'carol', password: SECRET }, topFrame());
    await Promise.all(later);
    expect(sent('dismiss_capture').map((m) => m.payload)).toMatchObject([{ captureId: 'cap-1' }]);
    expect(Math.floor(clock / 1000)).toBeGreaterThan(1_767_000_120);
  });
});

describe('the popup', () => {
  it('shows the state of a locked vault without asking for matches', async () => {
    desktop.status = (_p, m) => desktopAnswer(m, true, 'vault_locked', { hostVersion: '0.1.85' });
    const view = await fake.dispatch({ kind: 'popup_open', tabId: 7 }, popupSender);
    expect(view).toEqual({ state: 'vault_locked', status: 'vault_locked', pageSupported: true, site: 'www.example.com', matches: [], warnings: [] });
    expect(sent('match_summaries')).toEqual([]);
  });

  it("lists the top frame's matches with its form's action origin", async () => {
    fake.frames.set('7/0', () => ({ hasLoginForm: true, actionOrigin: 'https://auth.example.com' }));
    const view = (await fake.dispatch({ kind: 'popup_open', tabId: 7 }, popupSender)) as { matches: unknown[] };
    expect(view.matches).toHaveLength(2);
    expect(sent('match_summaries')[0]).toMatchObject({
      tab_id: 7,
      frame_id: 0,
      normalized_url: 'https://www.example.com/login',
      payload: { actionOrigin: 'https://auth.example.com' },
    });
  });

  it('fills the top frame of its tab and hands no value back to the popup', async () => {
    fake.frames.set('7/0', () => ({ ok: true, status: 'filled' }));
    const answer = await fake.dispatch({ kind: 'popup_fill', tabId: 7, grantId: 'g1' }, popupSender);
    expect(answer).toEqual({ ok: true, status: 'filled' });
    expect(fake.frameMessages.at(-1)).toEqual({ tabId: 7, frameId: 0, message: { kind: 'fill_values', username: 'alice', password: SECRET } });
  });

  it("says when the page's frame had no login form to fill", async () => {
    fake.frames.set('7/0', (m) => ((m as { kind: string }).kind === 'describe' ? { hasLoginForm: false } : { ok: false, status: 'no_login_form' }));
    expect(await fake.dispatch({ kind: 'popup_fill', tabId: 7, grantId: 'g1' }, popupSender)).toEqual({ ok: false, status: 'no_login_form' });
  });

  it('does not fill a tab that went to another site meanwhile', async () => {
    fake.frames.set('7/0', () => {
      fake.tabs.set(7, { ...TOP, url: 'https://elsewhere.example/' });
      return {};
    });
    expect(await fake.dispatch({ kind: 'popup_fill', tabId: 7, grantId: 'g1' }, popupSender)).toEqual({ ok: false, status: 'frame_context_changed' });
    expect(fake.frameMessages.filter((f) => (f.message as { kind: string }).kind === 'fill_values')).toEqual([]);
  });

  it('generates with the full generator settings and puts the password into the page', async () => {
    fake.frames.set('7/0', () => ({ ok: true, status: 'filled' }));
    const answer = await fake.dispatch({ kind: 'popup_generate', tabId: 7 }, popupSender);
    expect(answer).toEqual({ ok: true, status: 'password_generated', password: SECRET, inserted: true });
    const config = (sent('generate_password')[0].payload as { config: Record<string, unknown> }).config;
    expect(Object.keys(config)).toHaveLength(14);
    expect(fake.frameMessages.at(-1)).toEqual({ tabId: 7, frameId: 0, message: { kind: 'insert_password', password: SECRET } });
  });

  it('says why the page did not take a generated password', async () => {
    fake.frames.set('7/0', () => ({ ok: false, status: 'cross_origin_form_action_blocked' }));
    expect(await fake.dispatch({ kind: 'popup_generate', tabId: 7 }, popupSender)).toMatchObject({
      ok: true,
      inserted: false,
      insertStatus: 'cross_origin_form_action_blocked',
    });
  });

  it('shows how to mend a missing host', async () => {
    fake.nativeReplies.push({ error: 'Specified native messaging host not found.' });
    expect(await fake.dispatch({ kind: 'popup_open', tabId: 7 }, popupSender)).toMatchObject({ state: 'host_missing' });
  });

  it("is not obeyed from a page's frame", async () => {
    const answer = await fake.dispatch({ kind: 'popup_fill', tabId: 7, grantId: 'g1' }, topFrame());
    expect(answer).toBeUndefined();
    expect(fake.native).toEqual([]);
  });
});

describe('secrets', () => {
  it('never reach storage or the console', async () => {
    const spies = (['log', 'info', 'warn', 'error', 'debug', 'trace'] as const).map((name) => vi.spyOn(console, name));
    fake.frames.set('7/0', () => ({ ok: true }));
    const sender = topFrame();
    await fake.dispatch({ kind: 'matches' }, sender);
    await fake.dispatch({ kind: 'fill', grantId: 'g1' }, sender);
    await fake.dispatch({ kind: 'captured', username: 'carol', password: SECRET }, sender);
    await fake.dispatch({ kind: 'popup_fill', tabId: 7, grantId: 'g2' }, popupSender);
    await fake.dispatch({ kind: 'popup_generate', tabId: 7 }, popupSender);
    desktop.request_fill = () => ({ error: 'Native host has exited.' });
    await fake.dispatch({ kind: 'fill', grantId: 'g1' }, sender);
    await Promise.all(later);
    expect(fake.storageWrites).toEqual([]);
    for (const spy of spies) expect(spy).not.toHaveBeenCalled();
  });
});
