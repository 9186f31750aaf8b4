// The desktop client: one native message per request (the host relays exactly one request per
// process and then exits, so a kept port would buy nothing), with the retries the answers ask for.
import type { DesktopState } from '../shared/messages.ts';
import {
  buildRequest,
  type BridgeResponse,
  type MessageType,
  type RequestContext,
  type RequestSources,
} from './request.ts';

export const NATIVE_HOST = 'com.tessaryn.browser';

/** What one native message gave: the desktop's answer, or the browser's error text. */
export type NativeResult = { answer: BridgeResponse } | { error: string };

export interface BridgeDeps extends RequestSources {
  sendNative(message: object): Promise<NativeResult>;
  sleep(ms: number): Promise<void>;
}

/** The outcome of one request as the rest of the worker sees it. */
export interface BridgeAnswer {
  ok: boolean;
  /** The desktop's status or error code, or the local code for a browser-side failure. */
  status: string;
  payload: Record<string, unknown>;
  state: DesktopState;
}

// Answers that a fresh request may pass: a nonce seen before (never ours, but cheap to mend), the
// rate window, and a clock step between building and admission. Nothing of the request ran.
const RETRIED = new Set(['nonce_replayed', 'rate_limited', 'request_expired']);
/** Waits before the retries; the rate window is 10 seconds. */
export const RETRY_DELAYS_MS = [300, 1500, 4000];

// The browser's own texts for a host that is not registered and one that does not allow us.
const HOST_NOT_FOUND = 'Specified native messaging host not found.';
const HOST_FORBIDDEN = 'Access to the specified native messaging host is forbidden.';
const HOST_START_FAILED = 'Failed to start native messaging host.';

/** Local codes for what the browser reported instead of an answer. */
export function nativeErrorState(error: string): { status: string; state: DesktopState } {
  if (error === HOST_NOT_FOUND || error === HOST_START_FAILED) return { status: 'host_missing', state: 'host_missing' };
  if (error === HOST_FORBIDDEN) return { status: 'host_refused', state: 'host_refused' };
  // The host ends without an answer when the desktop is not running (and cannot be started) or
  // when it has no bridge token; the browser then says the host exited.
  return { status: 'desktop_not_running', state: 'desktop_not_running' };
}

// Refusals that say this extension is not (or no longer) the registered one: the mend is the
// same, registering again on the desktop.
const REGISTRATION_CODES = new Set([
  'extension_not_allowed',
  'extension_id_mismatch',
  'extension_origin_invalid',
  'bridge_authentication_failed',
  'browser_integration_not_registered',
  'browser_token_unprotect_failed',
  'browser_token_invalid',
]);

/** The desktop's state as an answer shows it. */
export function answerState(type: MessageType, answer: BridgeResponse): DesktopState {
  if (answer.ok) {
    if (type === 'status') {
      if (answer.status === 'vault_locked' || answer.status === 'screen_locked') return answer.status;
      return answer.status === 'vault_unlocked' ? 'vault_unlocked' : 'error';
    }
    // The record handlers answer only past the unlocked-session gate; the other types work while
    // the vault is locked, and their answer says only that the desktop is there.
    return 'vault_unlocked';
  }
  if (answer.status === '保险库未解锁') return 'vault_locked';
  if (answer.status === '应用界面已锁定') return 'screen_locked';
  if (REGISTRATION_CODES.has(answer.status)) return 'host_refused';
  return 'error';
}

function asObject(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export class Bridge {
  constructor(private readonly deps: BridgeDeps) {}

  async ask(type: MessageType, context: RequestContext, payload: Record<string, unknown> | null = null): Promise<BridgeAnswer> {
    for (let attempt = 0; ; attempt++) {
      // A new request every time: new id, new nonce, new time window.
      const request = buildRequest(type, context, payload, this.deps);
      const result = await this.deps.sendNative(request);
      if ('error' in result) {
        const { status, state } = nativeErrorState(result.error);
        return { ok: false, status, payload: {}, state };
      }
      const answer = result.answer;
      if (!answer || typeof answer !== 'object' || typeof answer.status !== 'string') {
        return { ok: false, status: 'answer_invalid', payload: {}, state: 'error' };
      }
      if (!answer.ok && RETRIED.has(answer.status) && attempt < RETRY_DELAYS_MS.length) {
        await this.deps.sleep(RETRY_DELAYS_MS[attempt]);
        continue;
      }
      return { ok: answer.ok === true, status: answer.status, payload: asObject(answer.payload), state: answerState(type, answer) };
    }
  }
}

/** The browser's native messaging, one message per request. */
export function chromeSendNative(message: object): Promise<NativeResult> {
  return new Promise((resolve) => {
    try {
      chrome.runtime.sendNativeMessage(NATIVE_HOST, message, (response: unknown) => {
        const error = chrome.runtime.lastError;
        if (error) resolve({ error: error.message ?? String(error) });
        else resolve({ answer: response as BridgeResponse });
      });
    } catch (thrown) {
      resolve({ error: thrown instanceof Error ? thrown.message : String(thrown) });
    }
  });
}
