// The content script of every frame: finds this frame's login forms, puts the icon into their
// fields, answers the worker's requests for this frame and watches for logins being sent. Each
// frame handles only itself; a form in another frame is that frame's business.

import type { ContentRequest, FrameRequest } from '../shared/messages';
import { CaptureWatcher, type Send } from './capture';
import { fieldsOf, findLoginForms, formsFromInputs, isElement, isInput, type DetectOptions, type LoginForm } from './detect';
import { handleFrameRequest } from './fill';
import { attachIcon, type InlineIcon } from './inline';

export interface ContentEnv {
  doc: Document;
  send: Send;
  /** Runs a function a little later, once; batches the page's changes. */
  schedule?: (run: () => void) => void;
  options?: DetectOptions;
  isTrusted?: (event: Event) => boolean;
  now?: () => number;
}

/** Script time spent by this frame's content script, for the bench (milliseconds). */
export interface ContentCost {
  scans: number;
  /** The first scan of the document at load. */
  firstScanMs: number;
  /** Every scan together: the first one, the rescans after changes, the focus lookups. */
  totalMs: number;
  /** The longest single scan. */
  worstMs: number;
  forms: number;
}

export interface ContentController {
  forms(): LoginForm[];
  icons(): InlineIcon[];
  /** Scan what changed since the last scan now, without waiting for the scheduled run. */
  flush(): void;
  handle(request: FrameRequest): unknown;
  cost(): ContentCost;
  stop(): void;
}

interface Entry {
  login: LoginForm;
  icons: InlineIcon[];
}

const DEFAULT_DELAY_MS = 150;

/** Start the content script's work in one document. */
export function startContent(env: ContentEnv): ContentController {
  const { doc, send } = env;
  const now = env.now ?? (() => performance.now());
  const schedule = env.schedule ?? ((run) => void setTimeout(run, DEFAULT_DELAY_MS));
  const entries = new Map<Element, Entry>();
  const cost: ContentCost = { scans: 0, firstScanMs: 0, totalMs: 0, worstMs: 0, forms: 0 };
  let pending = new Set<HTMLInputElement>();
  let scheduled = false;
  let stopped = false;

  const measure = <T>(work: () => T): T => {
    const start = now();
    try {
      return work();
    } finally {
      const spent = now() - start;
      cost.scans++;
      cost.totalMs += spent;
      cost.worstMs = Math.max(cost.worstMs, spent);
    }
  };

  const forms = () => Array.from(entries.values(), (e) => e.login);

  const sameFields = (a: LoginForm, b: LoginForm) =>
    a.kind === b.kind && a.username === b.username && a.password === b.password &&
    a.newPasswords.length === b.newPasswords.length && a.newPasswords.every((f, i) => f === b.newPasswords[i]);

  const adopt = (found: LoginForm[]) => {
    for (const login of found) {
      // The same fields may come back under another scope (a form-less login seen from a
      // different field): one entry per set of fields.
      const fields = fieldsOf(login);
      const olds = Array.from(entries).filter(
        ([scope, e]) => scope === login.scope || fieldsOf(e.login).some((f) => fields.includes(f)),
      );
      if (olds.length === 1 && sameFields(olds[0][1].login, login)) continue;
      for (const [scope, e] of olds) {
        e.icons.forEach((i) => i.destroy());
        entries.delete(scope);
      }
      const iconFields = [login.username, login.password].filter((f): f is HTMLInputElement => f !== null);
      const icons = iconFields.map((field) =>
        attachIcon(login, field, { doc, send, options: env.options, isTrusted: env.isTrusted }),
      );
      entries.set(login.scope, { login, icons });
    }
    cost.forms = entries.size;
  };

  const prune = () => {
    for (const [scope, entry] of entries) {
      if (!scope.isConnected || !fieldsOf(entry.login).some((f) => f.isConnected)) {
        entry.icons.forEach((i) => i.destroy());
        entries.delete(scope);
      }
    }
    cost.forms = entries.size;
  };

  const flush = () => {
    scheduled = false;
    if (stopped) return;
    const inputs = Array.from(pending).filter((i) => i.isConnected);
    pending = new Set();
    measure(() => {
      prune();
      if (inputs.length > 0) adopt(formsFromInputs(inputs, env.options));
    });
  };

  const queue = (input: HTMLInputElement) => {
    pending.add(input);
    if (!scheduled) {
      scheduled = true;
      schedule(flush);
    }
  };

  // Only what was added is looked at: a page that keeps changing pays for its changes, not for
  // its whole document each time.
  const observer = new (doc.defaultView?.MutationObserver ?? MutationObserver)((records) => {
    let removed = false;
    for (const record of records) {
      if (record.removedNodes.length > 0) removed = true;
      for (const node of Array.from(record.addedNodes)) {
        if (isInput(node)) queue(node);
        else if (isElement(node)) {
          node.querySelectorAll('input').forEach(queue);
        }
      }
    }
    if (removed && entries.size > 0 && !scheduled) {
      scheduled = true;
      schedule(flush);
    }
  });

  // A field shown later (a login dialog opening) was there, hidden, at the first scan: the first
  // focus on it looks again.
  const lookedAtOnFocus = new WeakSet<HTMLInputElement>();
  const onFocus = (e: Event) => {
    const field = e.target;
    if (!isInput(field)) return;
    if (forms().some((f) => f.scope.contains(field))) {
      entries.forEach((entry) => entry.icons.forEach((i) => i.field === field && i.place()));
      return;
    }
    // A field that led to nothing once is not scanned at every focus; fields added near it
    // reach the observer anyway.
    if (lookedAtOnFocus.has(field)) return;
    lookedAtOnFocus.add(field);
    measure(() => adopt(formsFromInputs([field], env.options)));
  };

  const capture = new CaptureWatcher(doc, send, forms, env.options);
  const first = now();
  measure(() => adopt(findLoginForms(doc, env.options)));
  cost.firstScanMs = now() - first;
  observer.observe(doc.documentElement, { childList: true, subtree: true });
  doc.addEventListener('focusin', onFocus, true);
  // The page's layout moves with the window; the icons follow.
  let placing = false;
  const onResize = () => {
    if (placing || entries.size === 0) return;
    placing = true;
    schedule(() => {
      placing = false;
      entries.forEach((entry) => entry.icons.forEach((i) => i.place()));
    });
  };
  doc.defaultView?.addEventListener('resize', onResize, { passive: true });

  return {
    forms,
    icons: () => Array.from(entries.values()).flatMap((e) => e.icons),
    flush,
    handle: (request) => measure(() => handleFrameRequest(request, doc, forms(), env.options)),
    cost: () => ({ ...cost }),
    stop() {
      stopped = true;
      observer.disconnect();
      capture.stop();
      doc.removeEventListener('focusin', onFocus, true);
      doc.defaultView?.removeEventListener('resize', onResize);
      entries.forEach((entry) => entry.icons.forEach((i) => i.destroy()));
      entries.clear();
    },
  };
}

// The parts of the extension API this script uses, typed here so the script needs no more.
interface RuntimeLike {
  id?: string;
  sendMessage(message: ContentRequest): Promise<unknown>;
  onMessage: {
    addListener(
      listener: (message: unknown, sender: unknown, respond: (answer: unknown) => void) => boolean | undefined,
    ): void;
  };
}

/**
 * Whether this frame's origin differs from one of its ancestors'. The desktop refuses fills and
 * captures there, so such a frame offers nothing.
 */
export function isCrossOriginFrame(win: Window): boolean {
  if (win === win.top) return false;
  const ancestors = win.location.ancestorOrigins;
  if (ancestors) {
    for (let k = 0; k < ancestors.length; k++) if (ancestors[k] !== win.origin) return true;
    return false;
  }
  try {
    return win.top?.location.origin !== win.origin;
  } catch {
    // Reading another origin's location throws: that is the answer.
    return true;
  }
}

function isFrameRequest(message: unknown): message is FrameRequest {
  const kind = (message as { kind?: unknown } | null)?.kind;
  return kind === 'fill_values' || kind === 'insert_password' || kind === 'describe';
}

/** Wire the content script to the extension's runtime: the entry of the built script. */
export function main(): ContentController | null {
  const runtime = (globalThis as unknown as { chrome?: { runtime?: RuntimeLike } }).chrome?.runtime;
  if (!runtime?.id) return null;
  // Injected a second time into the same frame (the worker may inject into tabs opened before
  // the extension was): the first one is already at work.
  const world = globalThis as unknown as { tessarynContentCost?: () => ContentCost };
  if (world.tessarynContentCost) return null;
  if (isCrossOriginFrame(window)) {
    world.tessarynContentCost = () => ({ scans: 0, firstScanMs: 0, totalMs: 0, worstMs: 0, forms: 0 });
    runtime.onMessage.addListener((message, _sender, respond) => {
      if (!isFrameRequest(message)) return undefined;
      respond(message.kind === 'describe' ? { hasLoginForm: false } : { ok: false, status: 'cross_origin_frame_blocked' });
      return false;
    });
    return null;
  }
  const send = (request: ContentRequest): Promise<unknown> => {
    try {
      return runtime.sendMessage(request);
    } catch (error) {
      // The extension was reloaded under this page: its worker is gone.
      return Promise.reject(error);
    }
  };
  const controller = startContent({ doc: document, send });
  runtime.onMessage.addListener((message, _sender, respond) => {
    if (!isFrameRequest(message)) return undefined;
    respond(controller.handle(message));
    // The values of a fill are not kept past it.
    if (message.kind === 'fill_values') {
      message.username = undefined;
      message.password = undefined;
    } else if (message.kind === 'insert_password') {
      message.password = '';
    }
    return false;
  });
  // The bench reads the cost from this world (the extension's own, which the page cannot see).
  world.tessarynContentCost = () => controller.cost();
  return controller;
}

main();
