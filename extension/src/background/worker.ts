// What the service worker does with the messages of its content scripts and its popup. Every
// request to the desktop is built from what the browser says about the sender; a secret (a filled
// value, a captured or generated password) lives only in the one answer that carries it.
import type {
  ContentRequest,
  DesktopState,
  FillAnswer,
  FrameDescription,
  FrameRequest,
  MatchesAnswer,
  MatchSummary,
  SimpleAnswer,
} from '../shared/messages.ts';
import type { PopupGenerated, PopupRequest, PopupView } from '../shared/popupMessages.ts';
import type { Bridge, BridgeAnswer } from './bridge.ts';
import { GENERATOR_CONFIG } from './generator.ts';
import { pageAddress } from './pageUrl.ts';
import type { RequestContext } from './request.ts';

export interface TabInfo {
  id?: number;
  url?: string;
}

/** What the browser tells about a message's sender (chrome.runtime.MessageSender). */
export interface Sender {
  id?: string;
  tab?: TabInfo;
  frameId?: number;
  url?: string;
  origin?: string;
}

export interface WorkerDeps {
  bridge: Bridge;
  extensionId: string;
  /** Milliseconds since 1970. */
  now(): number;
  sleep(ms: number): Promise<void>;
  getTab(tabId: number): Promise<TabInfo | null>;
  /** A message to one frame's content script; rejects when nothing there listens. */
  sendToFrame(tabId: number, frameId: number, message: FrameRequest): Promise<unknown>;
  /** Work that goes on after the answer (following a capture to the desktop's decision). */
  runLater(task: Promise<unknown>): void;
}

// The desktop answers these while a fill (or a password copy) waits for the user's answer on the
// desktop; asking again with the same grant gets the decision ("user_rejected" for a refusal).
const DESKTOP_PENDING = new Set(['desktop_confirmation_required', 'desktop_confirmation_pending']);
export const FILL_POLL_MS = 1000;
/** A grant that ran out (or was swept away) before the user chose its match. */
const STALE_GRANT = new Set(['context_changed', 'grant_invalid_or_used']);
/** How long a fill may wait for the user at the desktop. */
export const FILL_WAIT_MS = 120_000;
export const CAPTURE_POLL_MS = 2000;

/** The request context of a content script's message, or null when it is not one of ours from a page. */
export function senderContext(sender: Sender, extensionId: string): RequestContext | null {
  if (sender.id !== extensionId) return null;
  const tabId = sender.tab?.id;
  const frameId = sender.frameId;
  if (typeof tabId !== 'number' || tabId < 0 || typeof frameId !== 'number' || frameId < 0) return null;
  // A frame at about:blank (or srcdoc) belongs to the origin that made it.
  const frame =
    pageAddress(sender.url) ?? (sender.origin && sender.origin !== 'null' ? pageAddress(`${sender.origin}/`) : null);
  if (!frame) return null;
  const top = frameId === 0 ? frame : pageAddress(sender.tab?.url);
  return {
    tabId,
    frameId,
    normalizedUrl: frame.normalized,
    frameOrigin: frame.origin,
    ...(top ? { topOrigin: top.origin } : {}),
  };
}

interface GrantEntry {
  recordId: string;
  fill?: string;
  username?: string;
  password?: string;
  at: number;
}

const GRANT_BOOK_SIZE = 256;
const GRANT_BOOK_AGE_MS = 10 * 60_000;

/**
 * The other grants of each listed match, by its fill grant: the page's list knows only the fill
 * grant, and copying a field spends that field's own grant, so a copy leaves the fill possible.
 * Grants are one-time tickets, not secrets.
 */
class GrantBook {
  private readonly entries = new Map<string, GrantEntry>();

  add(grantId: string, entry: GrantEntry) {
    for (const [id, old] of this.entries) {
      if (this.entries.size < GRANT_BOOK_SIZE && entry.at - old.at < GRANT_BOOK_AGE_MS) break;
      this.entries.delete(id);
    }
    this.entries.set(grantId, entry);
  }

  /** The grant to spend for a use, taken out of the book; the given id when the book has none. */
  take(grantId: string, use: 'fill' | 'username' | 'password'): { grant: string; recordId?: string } {
    const entry = this.entries.get(grantId);
    if (!entry) return { grant: grantId };
    const grant = entry[use];
    entry[use] = undefined;
    if (!entry.fill && !entry.username && !entry.password) this.entries.delete(grantId);
    return { grant: grant ?? grantId, recordId: entry.recordId };
  }
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

const RISKS = new Set(['normal', 'confirm', 'high']);

function unsupported(state: DesktopState, status: string): MatchesAnswer {
  return { state, status, matches: [], warnings: [] };
}

export class Worker {
  private readonly grants = new GrantBook();

  constructor(private readonly deps: WorkerDeps) {}

  // ---- the content scripts ----

  async onContent(message: ContentRequest, sender: Sender): Promise<MatchesAnswer | FillAnswer | SimpleAnswer> {
    const context = senderContext(sender, this.deps.extensionId);
    if (!context) {
      if (message.kind === 'matches') return unsupported('error', 'sender_invalid');
      return { ok: false, status: 'sender_invalid' };
    }
    switch (message.kind) {
      case 'matches':
        return this.matches(context, message.actionOrigin);
      case 'fill':
        return this.fill(context, message.grantId, message.actionOrigin);
      case 'copy':
        return this.copy(context, message.grantId, message.field);
      case 'captured':
        return this.captured(context, message);
      case 'show_desktop':
        return this.simple(await this.deps.bridge.ask('show_desktop', context));
      default:
        return { ok: false, status: 'message_unknown' };
    }
  }

  private simple(answer: BridgeAnswer): SimpleAnswer {
    return { ok: answer.ok, status: answer.status };
  }

  async matches(context: RequestContext, actionOrigin?: string): Promise<MatchesAnswer> {
    const answer = await this.deps.bridge.ask('match_summaries', context, actionOrigin ? { actionOrigin } : {});
    if (!answer.ok) return unsupported(answer.state, answer.status);
    const at = this.deps.now();
    const records = Array.isArray(answer.payload.records) ? answer.payload.records : [];
    const matches: MatchSummary[] = [];
    for (const item of records) {
      if (item === null || typeof item !== 'object') continue;
      const record = item as Record<string, unknown>;
      const grantId = text(record.grantId);
      if (!grantId) continue;
      const risk = RISKS.has(text(record.risk)) ? (text(record.risk) as MatchSummary['risk']) : undefined;
      this.grants.add(grantId, {
        recordId: text(record.recordId),
        fill: grantId,
        username: text(record.usernameGrantId) || undefined,
        password: text(record.passwordGrantId) || undefined,
        at,
      });
      matches.push({
        grantId,
        recordId: text(record.recordId),
        title: text(record.title),
        username: text(record.username),
        ...(risk ? { risk } : {}),
      });
    }
    const warnings = Array.isArray(answer.payload.warnings)
      ? answer.payload.warnings.filter((w): w is string => typeof w === 'string')
      : [];
    return { state: 'vault_unlocked', status: answer.status, matches, warnings };
  }

  /**
   * A grant's request, asked again with the same grant while the desktop waits for the user's
   * answer (a first fill on a site, a risky page, a password copy), until the answer or the end of
   * the grant's life. The page's click started it; no second click is needed.
   */
  private async untilDecided(
    type: 'request_fill' | 'copy_field',
    context: RequestContext,
    payload: Record<string, unknown>,
  ): Promise<BridgeAnswer & { waited?: boolean }> {
    const deadline = this.deps.now() + FILL_WAIT_MS;
    let answer: BridgeAnswer & { waited?: boolean } = await this.deps.bridge.ask(type, context, payload);
    while (answer.ok && DESKTOP_PENDING.has(answer.status)) {
      const grantEnds = typeof answer.payload.expiresAt === 'number' ? answer.payload.expiresAt * 1000 : deadline;
      if (this.deps.now() >= Math.min(deadline, grantEnds + 1000)) {
        return { ok: false, status: 'desktop_confirmation_timeout', payload: {}, state: answer.state };
      }
      await this.deps.sleep(FILL_POLL_MS);
      answer = { ...(await this.deps.bridge.ask(type, context, payload)), waited: true };
    }
    return answer;
  }

  async fill(context: RequestContext, grantId: string, actionOrigin?: string): Promise<FillAnswer> {
    const { grant, recordId } = this.grants.take(grantId, 'fill');
    // No `riskConfirmed`: a risky page is confirmed by the user on the desktop, never by the caller.
    const payload: Record<string, unknown> = { grantId: grant };
    if (actionOrigin) payload.actionOrigin = actionOrigin;
    let answer = await this.untilDecided('request_fill', context, payload);
    // Grants live seconds, a list may stay open longer: the user's choice of that record on this
    // page still stands, so it is asked once more with a fresh grant for the same record. Not
    // after a question on the desktop ran out unanswered: that is not asked a second time.
    if (!answer.ok && !answer.waited && STALE_GRANT.has(answer.status) && recordId) {
      const listed = await this.matches(context, actionOrigin);
      const again = listed.matches.find((m) => m.recordId === recordId);
      if (again) {
        payload.grantId = this.grants.take(again.grantId, 'fill').grant;
        answer = await this.untilDecided('request_fill', context, payload);
      }
    }
    if (!answer.ok || answer.status !== 'fill_authorized') {
      return { ok: false, status: answer.ok ? `unexpected_${answer.status}` : answer.status };
    }
    return { ok: true, status: answer.status, username: text(answer.payload.username), password: text(answer.payload.password) };
  }

  async copy(context: RequestContext, grantId: string, field: 'username' | 'password'): Promise<SimpleAnswer> {
    if (field !== 'username' && field !== 'password') return { ok: false, status: 'copy_field_invalid' };
    const { grant } = this.grants.take(grantId, field);
    return this.simple(await this.untilDecided('copy_field', context, { grantId: grant, field }));
  }

  async captured(
    context: RequestContext,
    message: Extract<ContentRequest, { kind: 'captured' }>,
  ): Promise<SimpleAnswer> {
    const origin = message.actionOrigin ? { actionOrigin: message.actionOrigin } : {};
    // A saved login of this page with the same user name is an update of its password; the list
    // of matches says which logins the page has (names only, never a secret).
    let recordId: string | undefined;
    const listed = await this.matches(context, message.actionOrigin);
    if (listed.state === 'vault_unlocked') {
      const known = (id: string) => listed.matches.some((m) => m.recordId === id);
      const name = message.username.trim();
      if (message.recordId && known(message.recordId)) recordId = message.recordId;
      else if (name) recordId = listed.matches.find((m) => m.username.trim() === name)?.recordId;
    }
    const type = recordId ? 'propose_update' : 'propose_save';
    const answer = await this.deps.bridge.ask(type, context, {
      username: message.username,
      password: message.password,
      ...origin,
      ...(recordId ? { recordId } : {}),
    });
    if (answer.ok) {
      const captureId = text(answer.payload.captureId);
      const expiresAt = typeof answer.payload.expiresAt === 'number' ? answer.payload.expiresAt : 0;
      if (captureId) this.deps.runLater(this.followCapture(context, captureId, answer.status, expiresAt));
    }
    return this.simple(answer);
  }

  /**
   * Asks for the desktop's decision until there is one, so that a decided proposal leaves the
   * desktop's list and the same login may be proposed again later; withdraws it when it expires.
   */
  async followCapture(context: RequestContext, captureId: string, status: string, expiresAt: number): Promise<void> {
    const ask = (type: 'confirm_capture' | 'dismiss_capture') => this.deps.bridge.ask(type, context, { captureId });
    if (status !== 'desktop_confirmation_required') {
      await ask('confirm_capture');
      return;
    }
    while (Math.floor(this.deps.now() / 1000) <= expiresAt) {
      await this.deps.sleep(CAPTURE_POLL_MS);
      const answer = await ask('confirm_capture');
      if (!(answer.ok && answer.status === 'desktop_confirmation_pending')) return;
    }
    await ask('dismiss_capture');
  }

  // ---- the popup ----

  async onPopup(message: PopupRequest): Promise<PopupView | SimpleAnswer | PopupGenerated> {
    switch (message.kind) {
      case 'popup_open':
        return this.popupView(message.tabId);
      case 'popup_fill':
        return this.popupFill(message.tabId, message.grantId);
      case 'popup_copy': {
        const page = await this.topFrame(message.tabId);
        if (!page) return { ok: false, status: 'page_unsupported' };
        return this.copy(page.context, message.grantId, message.field);
      }
      case 'popup_generate':
        return this.popupGenerate(message.tabId);
      case 'popup_show_desktop': {
        const page = await this.topFrame(message.tabId);
        return this.simple(await this.deps.bridge.ask('show_desktop', page?.context ?? this.neutralContext(message.tabId)));
      }
      default:
        return { ok: false, status: 'message_unknown' };
    }
  }

  /** The top frame of a tab as the browser reports it, when the desktop can take its address. */
  private async topFrame(tabId: number): Promise<{ context: RequestContext; site: string; url: string } | null> {
    if (!Number.isInteger(tabId) || tabId < 0) return null;
    const tab = await this.deps.getTab(tabId).catch(() => null);
    const page = pageAddress(tab?.url);
    if (!tab || !page) return null;
    return {
      context: { tabId, frameId: 0, normalizedUrl: page.normalized, frameOrigin: page.origin, topOrigin: page.origin },
      site: new URL(page.origin).hostname,
      url: page.normalized,
    };
  }

  /** For the requests that are about no page (status, show_desktop) from a tab the desktop cannot take. */
  private neutralContext(tabId: number): RequestContext {
    return {
      tabId: Number.isInteger(tabId) && tabId >= 0 ? tabId : 0,
      frameId: 0,
      normalizedUrl: `chrome-extension://${this.deps.extensionId}/popup.html`,
    };
  }

  private async actionOrigin(tabId: number): Promise<string | undefined> {
    const described = (await this.deps.sendToFrame(tabId, 0, { kind: 'describe' }).catch(() => null)) as FrameDescription | null;
    return typeof described?.actionOrigin === 'string' && described.actionOrigin ? described.actionOrigin : undefined;
  }

  async popupView(tabId: number): Promise<PopupView> {
    const page = await this.topFrame(tabId);
    const status = await this.deps.bridge.ask('status', page?.context ?? this.neutralContext(tabId));
    const view: PopupView = {
      state: status.state,
      status: status.status,
      pageSupported: page !== null,
      site: page?.site ?? '',
      matches: [],
      warnings: [],
    };
    if (!page || status.state !== 'vault_unlocked') return view;
    const listed = await this.matches(page.context, await this.actionOrigin(tabId));
    return { ...view, state: listed.state, status: listed.status, matches: listed.matches, warnings: listed.warnings };
  }

  async popupFill(tabId: number, grantId: string): Promise<SimpleAnswer> {
    const page = await this.topFrame(tabId);
    if (!page) return { ok: false, status: 'page_unsupported' };
    const answer = await this.fill(page.context, grantId, await this.actionOrigin(tabId));
    if (!answer.ok) return { ok: false, status: answer.status };
    // The values go to the page they were granted for: not if the tab went elsewhere meanwhile.
    const now = await this.topFrame(tabId);
    if (!now || now.context.frameOrigin !== page.context.frameOrigin) return { ok: false, status: 'frame_context_changed' };
    const reply = await this.deps
      .sendToFrame(tabId, 0, { kind: 'fill_values', username: answer.username, password: answer.password })
      .catch(() => null);
    if (reply === null || typeof reply !== 'object') return { ok: false, status: 'frame_unreachable' };
    const filled = reply as Partial<SimpleAnswer>;
    return filled.ok === true ? { ok: true, status: 'filled' } : { ok: false, status: text(filled.status) || 'no_login_form' };
  }

  async popupGenerate(tabId: number): Promise<PopupGenerated> {
    const page = await this.topFrame(tabId);
    if (!page) return { ok: false, status: 'page_unsupported' };
    const answer = await this.deps.bridge.ask('generate_password', page.context, { config: { ...GENERATOR_CONFIG } });
    const password = text(answer.payload.value);
    if (!answer.ok || !password) return { ok: false, status: answer.ok ? 'password_missing' : answer.status };
    const reply = (await this.deps.sendToFrame(tabId, 0, { kind: 'insert_password', password }).catch(() => null)) as Partial<SimpleAnswer> | null;
    if (reply?.ok === true) return { ok: true, status: answer.status, password, inserted: true };
    return { ok: true, status: answer.status, password, inserted: false, insertStatus: text(reply?.status) || 'frame_unreachable' };
  }
}
