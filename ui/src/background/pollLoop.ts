// A background loop of the page: ticks on a timer and on window events, one run at a time, and
// runs that end after the loop was stopped are told so, so their answers are dropped.

export interface PollLoop {
  /** Ends the loop: no more ticks, and the running round's `alive()` answers false from now on. */
  stop(): void;
}

export interface PollLoopOptions {
  /** The time between two timed ticks. */
  everyMs: number;
  /** The first tick after this long; 0 ticks at once. */
  firstAfterMs: number;
  /** Window events that tick as well ("focus", "online"). */
  windowEvents?: ReadonlyArray<'focus' | 'online'>;
  /** The document becoming visible or hidden ticks as well. */
  tickOnVisibilityChange?: boolean;
  /** A hidden document skips the run (the tick itself still happens). */
  skipWhileHidden: boolean;
  /** Called on every tick, hidden or not, before the run is considered. */
  onTick?: () => void;
  /** One round; `alive()` is false once the loop was stopped, and the round then changes nothing. */
  run: (alive: () => boolean) => Promise<unknown>;
}

export const documentHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';

export function startPollLoop(options: PollLoopOptions): PollLoop {
  let stopped = false;
  let running = false;
  const alive = () => !stopped;

  function tick() {
    if (stopped) return;
    options.onTick?.();
    if (running || (options.skipWhileHidden && documentHidden())) return;
    running = true;
    options
      .run(alive)
      .catch(() => {})
      .finally(() => {
        running = false;
      });
  }

  const first = setTimeout(() => {
    tick();
  }, options.firstAfterMs);
  const every = setInterval(tick, options.everyMs);
  const events = options.windowEvents ?? [];
  for (const name of events) window.addEventListener(name, tick);
  if (options.tickOnVisibilityChange) document.addEventListener('visibilitychange', tick);

  return {
    stop() {
      stopped = true;
      clearTimeout(first);
      clearInterval(every);
      for (const name of events) window.removeEventListener(name, tick);
      document.removeEventListener('visibilitychange', tick);
    },
  };
}
