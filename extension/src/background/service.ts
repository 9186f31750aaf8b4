// The service worker's wiring to the browser: routes the content scripts' and the popup's
// messages to the desktop client.
import type { ContentRequest } from '../shared/messages.ts';
import type { PopupRequest } from '../shared/popupMessages.ts';
import { Bridge, chromeSendNative } from './bridge.ts';
import { browserKind } from './request.ts';
import { Worker, type Sender } from './worker.ts';

const CONTENT_KINDS = new Set(['matches', 'fill', 'copy', 'captured', 'show_desktop']);
const POPUP_KINDS = new Set(['popup_open', 'popup_fill', 'popup_copy', 'popup_generate', 'popup_show_desktop']);

export interface WorkerOptions {
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  runLater?: (task: Promise<unknown>) => void;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The worker over the browser's APIs; tests replace the clock, the waits and the follow-up work. */
export function createWorker(options: WorkerOptions = {}): Worker {
  const now = options.now ?? (() => Date.now());
  const sleep = options.sleep ?? wait;
  const bridge = new Bridge({
    extensionId: chrome.runtime.id,
    browser: browserKind((globalThis as { navigator?: Parameters<typeof browserKind>[0] }).navigator),
    now,
    randomBytes: (length) => crypto.getRandomValues(new Uint8Array(length)),
    requestId: () => crypto.randomUUID(),
    sendNative: chromeSendNative,
    sleep,
  });
  return new Worker({
    bridge,
    extensionId: chrome.runtime.id,
    now,
    sleep,
    getTab: (tabId) => chrome.tabs.get(tabId).catch(() => null),
    sendToFrame: (tabId, frameId, message) => chrome.tabs.sendMessage(tabId, message, { frameId }),
    runLater:
      options.runLater ??
      ((task) => {
        task.catch(() => undefined);
      }),
  });
}

/** Whether a message comes from one of this extension's own pages (the popup), never a web page's frame. */
function fromOwnPage(sender: Sender): boolean {
  return sender.id === chrome.runtime.id && (sender.url ?? '').startsWith(`chrome-extension://${chrome.runtime.id}/`);
}

export function listen(worker: Worker) {
  chrome.runtime.onMessage.addListener((message: unknown, sender: chrome.runtime.MessageSender, sendResponse) => {
    const kind = (message as { kind?: unknown } | null)?.kind;
    if (typeof kind !== 'string') return false;
    let answer: Promise<unknown>;
    if (CONTENT_KINDS.has(kind) && sender.tab !== undefined && !fromOwnPage(sender)) answer = worker.onContent(message as ContentRequest, sender);
    else if (POPUP_KINDS.has(kind) && fromOwnPage(sender)) answer = worker.onPopup(message as PopupRequest);
    else return false;
    answer.then(sendResponse, () => sendResponse({ ok: false, status: 'worker_failed' }));
    return true;
  });
}

