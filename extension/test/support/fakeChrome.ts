// A small stand-in for the parts of the `chrome` object the extension uses, installed as the
// global `chrome` for one test. The native host, the tabs and the frames' content scripts are
// scripted by the test; every native message, frame message and storage write is recorded.
import { vi } from 'vitest';

export const EXTENSION_ID = 'kbfknibhbpbibhgidichaojddakgdakm';

export type NativeReply = { answer: unknown } | { error: string };
type Listener = (message: unknown, sender: chrome.runtime.MessageSender, sendResponse: (answer: unknown) => void) => unknown;

export interface FakeTab {
  id: number;
  url?: string;
  active?: boolean;
}

export interface FrameMessage {
  tabId: number;
  frameId: number;
  message: unknown;
}

export interface FakeChrome {
  chrome: typeof chrome;
  /** Every message sent to the native host, in order. */
  native: Array<{ host: string; message: Record<string, unknown> }>;
  /** Answers the host gives, in order; when they run out, `hostAnswer` is asked. */
  nativeReplies: NativeReply[];
  hostAnswer: (message: Record<string, unknown>) => NativeReply;
  tabs: Map<number, FakeTab>;
  /** What each frame's content script answers (by "tabId/frameId"); a frame not listed has none. */
  frames: Map<string, (message: unknown) => unknown>;
  frameMessages: FrameMessage[];
  /** Everything written to chrome.storage, in any area. */
  storageWrites: unknown[];
  /** Delivers a message to the worker's listeners as the browser would, with this sender. */
  dispatch(message: unknown, sender: chrome.runtime.MessageSender): Promise<unknown>;
  uninstall(): void;
}

/** A desktop answer in the bridge's form, for the request it answers. */
export function desktopAnswer(message: Record<string, unknown>, ok: boolean, status: string, payload?: unknown): NativeReply {
  return { answer: { protocol_version: 1, request_id: message.request_id, ok, status, ...(payload === undefined ? {} : { payload }) } };
}

export function installFakeChrome(): FakeChrome {
  const listeners: Listener[] = [];
  let lastError: { message: string } | undefined;
  const storageArea = () => ({
    get: vi.fn(async () => ({})),
    set: vi.fn(async (items: unknown) => {
      fake.storageWrites.push(items);
    }),
    remove: vi.fn(async () => undefined),
    clear: vi.fn(async () => undefined),
  });

  const fake: FakeChrome = {
    chrome: undefined as unknown as typeof chrome,
    native: [],
    nativeReplies: [],
    hostAnswer: (message) => desktopAnswer(message, true, 'vault_unlocked', { hostVersion: '0.1.85' }),
    tabs: new Map(),
    frames: new Map(),
    frameMessages: [],
    storageWrites: [],
    dispatch(message, sender) {
      return new Promise((resolve) => {
        let answered = false;
        const respond = (answer: unknown) => {
          answered = true;
          resolve(answer);
        };
        let kept = false;
        for (const listener of listeners) if (listener(message, sender, respond) === true) kept = true;
        if (!kept && !answered) resolve(undefined);
      });
    },
    uninstall() {
      delete (globalThis as { chrome?: unknown }).chrome;
    },
  };

  const runtime = {
    id: EXTENSION_ID,
    get lastError() {
      return lastError;
    },
    sendNativeMessage: vi.fn((host: string, message: Record<string, unknown>, callback: (answer?: unknown) => void) => {
      // The browser hands the host a copy: later changes by the caller do not reach it.
      const sent = structuredClone(message);
      fake.native.push({ host, message: sent });
      const reply = fake.nativeReplies.shift() ?? fake.hostAnswer(sent);
      queueMicrotask(() => {
        if ('error' in reply) {
          lastError = { message: reply.error };
          callback(undefined);
          lastError = undefined;
        } else {
          callback(structuredClone(reply.answer));
        }
      });
    }),
    onMessage: {
      addListener: (listener: Listener) => listeners.push(listener),
      removeListener: (listener: Listener) => listeners.splice(listeners.indexOf(listener), 1),
    },
    sendMessage: vi.fn((message: unknown) =>
      fake.dispatch(message, { id: EXTENSION_ID, url: `chrome-extension://${EXTENSION_ID}/popup.html` }),
    ),
    getURL: (path: string) => `chrome-extension://${EXTENSION_ID}/${path.replace(/^\//, '')}`,
  };

  const tabs = {
    get: vi.fn(async (tabId: number) => {
      const tab = fake.tabs.get(tabId);
      if (!tab) throw new Error(`No tab with id: ${tabId}.`);
      return { ...tab };
    }),
    query: vi.fn(async () => [...fake.tabs.values()].filter((t) => t.active).map((t) => ({ ...t }))),
    sendMessage: vi.fn(async (tabId: number, message: unknown, options?: { frameId?: number }) => {
      const frameId = options?.frameId ?? 0;
      fake.frameMessages.push({ tabId, frameId, message: structuredClone(message) });
      const frame = fake.frames.get(`${tabId}/${frameId}`);
      if (!frame) throw new Error('Could not establish connection. Receiving end does not exist.');
      return frame(message);
    }),
  };

  fake.chrome = {
    runtime,
    tabs,
    storage: { local: storageArea(), session: storageArea(), sync: storageArea() },
  } as unknown as typeof chrome;
  (globalThis as { chrome?: unknown }).chrome = fake.chrome;
  return fake;
}

/** A sender as the browser describes a content script in a tab's frame. */
export function frameSender(tab: FakeTab, frameId: number, url: string, origin?: string): chrome.runtime.MessageSender {
  return {
    id: EXTENSION_ID,
    tab: { ...tab } as chrome.tabs.Tab,
    frameId,
    url,
    origin: origin ?? new URL(url).origin,
  };
}
