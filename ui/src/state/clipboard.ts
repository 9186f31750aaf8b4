// The one clipboard service of the page: a copied value is cleared after the chosen delay, but
// only while the clipboard still holds it; a newer copy replaces the older one's clearing, and a
// lock empties and forgets it at once.
import type { Invoke } from '../bridge/commands';
import { createStore, type Store } from './store';

/** How a timed clearing ended: emptied, left because the clipboard changed meanwhile, or failed. */
export type ClearOutcome = 'cleared' | 'changed' | 'failed';

export interface ClipboardState {
  /** Epoch milliseconds when the copied value will be cleared; 0 when nothing waits. */
  clearDeadline: number;
}

export interface CopyOptions {
  /** Told how the timed clearing of this copy ended; not called when a newer copy or a lock took over. */
  onCleared?: (outcome: ClearOutcome) => void;
}

export interface ClipboardService {
  readonly store: Store<ClipboardState>;
  /** Writes the text and schedules its clearing; rejects (scheduling nothing) when the write fails. */
  copy(text: string, options?: CopyOptions): Promise<void>;
  /** Cancels the pending clearing and empties the clipboard now if it still holds our value. */
  clearNow(): Promise<void>;
  /** A clearing whose time came while timers were held back (hidden page, sleep) runs now. */
  checkDeadline(now?: number): void;
  dispose(): void;
}

interface Copied {
  text: string;
  onCleared?: (outcome: ClearOutcome) => void;
  /** Set once its clearing has started: a check meeting the timer must not read our own emptying as a change. */
  expiring?: boolean;
}

export function createClipboardService(invoke: Invoke, delaySeconds: () => number): ClipboardService {
  const store = createStore<ClipboardState>({ clearDeadline: 0 });
  // The value the page last put on the clipboard; held only to recognise it when clearing.
  let copied: Copied | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  function forget(entry: Copied) {
    if (copied !== entry) return;
    clearTimeout(timer);
    copied = null;
    store.set({ clearDeadline: 0 });
  }

  /** Empties the clipboard when it still holds the entry's text. */
  async function emptyIfOurs(entry: Copied): Promise<ClearOutcome> {
    try {
      const current = await invoke('shell:clipboard_read_text');
      if (current !== entry.text) return 'changed';
      await invoke('shell:clipboard_write_text', { text: '' });
      return 'cleared';
    } catch {
      return 'failed';
    }
  }

  async function expire(entry: Copied) {
    if (copied !== entry || entry.expiring) return;
    entry.expiring = true;
    clearTimeout(timer);
    const outcome = await emptyIfOurs(entry);
    // A newer copy or a lock took over while the clipboard was read: the clearing is theirs now.
    if (copied !== entry) return;
    forget(entry);
    entry.onCleared?.(outcome);
  }

  return {
    store,
    async copy(text, options = {}) {
      await invoke('shell:clipboard_write_text', { text });
      const entry: Copied = { text, onCleared: options.onCleared };
      copied = entry;
      clearTimeout(timer);
      const delay = delaySeconds() * 1000;
      store.set({ clearDeadline: Date.now() + delay });
      timer = setTimeout(() => void expire(entry), delay);
    },
    async clearNow() {
      clearTimeout(timer);
      const entry = copied;
      copied = null;
      store.set({ clearDeadline: 0 });
      // Nothing more can be done when this fails; another program may hold the clipboard.
      if (entry) await emptyIfOurs(entry);
    },
    checkDeadline(now = Date.now()) {
      const { clearDeadline } = store.get();
      if (copied && clearDeadline > 0 && now >= clearDeadline) void expire(copied);
    },
    dispose() {
      clearTimeout(timer);
    },
  };
}
