import type { Root } from '../state/root';

/** How often the locks are checked against the clock while a vault is open. */
export const LOCK_TICK_MS = 1000;
/**
 * After a dialog of the page closes, the window gets the focus back a moment later; only when it
 * has not come back by then does the focus loss start to count.
 */
export const DIALOG_FOCUS_GRACE_MS = 1500;

export const FOCUS_LOCK_MESSAGE = '窗口失去焦点，已自动锁定';
export const idleLockMessage = (minutes: number) => `已因 ${minutes} 分钟无操作自动锁定`;
export const SLEEP_LOCK_MESSAGE = '电脑进入睡眠，已自动锁定';
export const DESKTOP_LOCK_MESSAGE = '系统已锁屏，已自动锁定';
export const DESKTOP_LOCKED_EVENT = 'tessaryn://desktop-locked' as const;

/** What the lock policies listen to in the page around them. */
export interface LockEnvironment {
  /** Pointer presses, keys, scrolls, input and focus anywhere in the window, before their target. */
  onInput(listener: () => void): () => void;
  /** The document became visible (true) or hidden (false). */
  onVisibility(listener: (visible: boolean) => void): () => void;
  /** Moments after which held-back timers may be late: window focus, page shown again, resume. */
  onWake(listener: () => void): () => void;
}

const INPUT_EVENTS = ['pointerdown', 'mousedown', 'keydown', 'wheel', 'scroll', 'input', 'focusin', 'touchstart'];

export function browserLockEnvironment(): LockEnvironment | null {
  if (typeof window === 'undefined' || typeof document === 'undefined') return null;
  const listen = (target: EventTarget, names: string[], listener: () => void, capture: boolean) => {
    for (const name of names) target.addEventListener(name, listener, { capture, passive: true });
    return () => {
      for (const name of names) target.removeEventListener(name, listener, { capture });
    };
  };
  return {
    onInput: (listener) => listen(window, INPUT_EVENTS, listener, true),
    onVisibility: (listener) =>
      listen(document, ['visibilitychange'], () => listener(document.visibilityState !== 'hidden'), false),
    onWake: (listener) => {
      const stopWindow = listen(window, ['focus', 'pageshow', 'online'], listener, false);
      const stopDocument = listen(document, ['resume'], listener, false);
      return () => {
        stopWindow();
        stopDocument();
      };
    },
  };
}

/**
 * The idle and focus locks. Timers only say when to look; whether to lock is decided against the
 * wall clock (the last input, the moment the focus was lost), so a timer held back by a hidden
 * page or a sleeping machine cannot keep the vault open: every tick, input, focus change,
 * visibility change and wake-up checks the deadlines first.
 */
export function installLockPolicies(root: Root, env: LockEnvironment | null): () => void {
  const stops: Array<() => void> = [];
  let lastInputAt = Date.now();
  /** When the focus loss began to count; null while the window has the focus (or it does not count). */
  let focusLostAt: number | null = null;
  let windowFocused = true;
  let idleTimer: ReturnType<typeof setTimeout> | undefined;
  let focusTimer: ReturnType<typeof setTimeout> | undefined;
  let tick: ReturnType<typeof setInterval> | undefined;

  const state = () => root.store.get();
  const unlocked = () => state().phase === 'unlocked';

  function clearTimers() {
    clearTimeout(idleTimer);
    clearTimeout(focusTimer);
    idleTimer = undefined;
    focusTimer = undefined;
  }

  function focusDeadline(): number | null {
    const delay = state().preferences.focusLockDelaySeconds;
    if (delay === 0 || focusLostAt === null || root.pageDialogOpen()) return null;
    return focusLostAt + Math.max(0, delay) * 1000;
  }

  function lock(message: string) {
    clearTimers();
    focusLostAt = null;
    void root.performLock(message);
  }

  /** Locks when a deadline has passed; answers whether it did. */
  function check(now = Date.now()): boolean {
    root.clipboard.checkDeadline(now);
    if (!unlocked() || root.lockInProgress()) return false;
    const minutes = state().preferences.idleLockMinutes;
    if (minutes > 0 && now - lastInputAt >= minutes * 60_000) {
      lock(idleLockMessage(minutes));
      return true;
    }
    const deadline = focusDeadline();
    if (deadline !== null && now >= deadline) {
      lock(FOCUS_LOCK_MESSAGE);
      return true;
    }
    return false;
  }

  function schedule() {
    clearTimers();
    if (!unlocked()) return;
    const now = Date.now();
    const minutes = state().preferences.idleLockMinutes;
    if (minutes > 0) idleTimer = setTimeout(() => check(), Math.max(0, lastInputAt + minutes * 60_000 - now));
    const deadline = focusDeadline();
    if (deadline !== null) focusTimer = setTimeout(() => check(), Math.max(0, deadline - now));
  }

  function startTick() {
    if (tick === undefined) tick = setInterval(() => check(), LOCK_TICK_MS);
  }
  function stopTick() {
    clearInterval(tick);
    tick = undefined;
  }

  function onInput() {
    // An input after a long absence must not count as activity before the absence is judged.
    if (check()) return;
    lastInputAt = Date.now();
    if (unlocked() && state().preferences.idleLockMinutes > 0) {
      clearTimeout(idleTimer);
      idleTimer = setTimeout(() => check(), state().preferences.idleLockMinutes * 60_000);
    }
  }

  function onFocusChanged(focused: boolean) {
    if (focused) {
      windowFocused = true;
      if (check()) return;
      focusLostAt = null;
      schedule();
      return;
    }
    windowFocused = false;
    if (!unlocked() || root.pageDialogOpen()) return;
    focusLostAt ??= Date.now();
    if (!check()) schedule();
  }

  function onPageDialog(open: boolean) {
    if (open) {
      // The page's own dialog takes the focus; that is not the user leaving.
      focusLostAt = null;
      schedule();
      return;
    }
    if (!windowFocused && unlocked()) {
      focusLostAt = Date.now() + DIALOG_FOCUS_GRACE_MS;
      schedule();
    }
  }

  stops.push(
    root.subscribeEvent('tessaryn://focus-changed', (payload) => {
      if (typeof payload === 'boolean') onFocusChanged(payload);
    }),
  );
  // The desktop locking or the machine going to sleep: the user is away, whatever the timers say.
  stops.push(
    root.subscribeEvent(DESKTOP_LOCKED_EVENT, (payload) => {
      if (!unlocked() || root.lockInProgress()) return;
      lock(payload === 'sleep' ? SLEEP_LOCK_MESSAGE : DESKTOP_LOCK_MESSAGE);
    }),
  );
  stops.push(root.onPageDialogChange(onPageDialog));
  if (env) {
    stops.push(env.onInput(onInput));
    stops.push(env.onVisibility((visible) => onFocusChanged(visible)));
    stops.push(env.onWake(() => void check()));
  }
  stops.push(
    root.store.subscribe((next, previous) => {
      const wasUnlocked = previous.phase === 'unlocked';
      const isUnlocked = next.phase === 'unlocked';
      if (isUnlocked && !wasUnlocked) {
        lastInputAt = Date.now();
        focusLostAt = null;
        startTick();
        schedule();
      } else if (!isUnlocked && wasUnlocked) {
        clearTimers();
        stopTick();
        focusLostAt = null;
      } else if (
        isUnlocked &&
        (next.preferences.idleLockMinutes !== previous.preferences.idleLockMinutes ||
          next.preferences.focusLockDelaySeconds !== previous.preferences.focusLockDelaySeconds)
      ) {
        schedule();
      }
    }),
  );
  if (unlocked()) {
    startTick();
    schedule();
  }

  return () => {
    clearTimers();
    stopTick();
    for (const stop of stops.splice(0)) stop();
  };
}
