// A wait the back end imposes (the unlock and application-lock back-offs), counted down once a
// second. The back end decides when the wait is over: at the last second it is asked again, and
// the count only reaches 0 (which re-enables the form) once it answers 0.
import type { Store } from './store';

type NumberKeys<T> = { [K in keyof T]: T[K] extends number ? K : never }[keyof T];

/** A wait in whole seconds, rounded up: the back end's answer may fall between two seconds. */
export function waitSeconds(answer: unknown): number {
  return typeof answer === 'number' && Number.isFinite(answer) && answer > 0 ? Math.ceil(answer) : 0;
}

export interface WaitCountdown {
  stop(): void;
}

/**
 * Counts `store[key]` down. `remaining` asks the back end for the wait left (its failure counts
 * as none); `onChange` hears every new count, so a message can show the same number.
 */
export function countDownWait<T extends object>(
  store: Store<T>,
  key: NumberKeys<T>,
  remaining: () => Promise<unknown>,
  onChange: (seconds: number, previous: number) => void = () => {},
): WaitCountdown {
  let timer: ReturnType<typeof setTimeout> | undefined;
  // Bumped whenever the count changes, so an answer for an older count is dropped.
  let generation = 0;
  const read = () => store.get()[key] as number;
  const write = (seconds: number) => store.set({ [key]: seconds } as unknown as Partial<T>);

  function schedule() {
    clearTimeout(timer);
    if (read() > 0) timer = setTimeout(() => void tick(), 1000);
  }

  async function tick() {
    const current = read();
    if (current > 1) {
      write(current - 1);
      return;
    }
    const asked = generation;
    const left = await remaining().then(waitSeconds, () => 0);
    if (asked !== generation || read() !== current) return;
    if (left === current) schedule();
    else write(left);
  }

  const unsubscribe = store.subscribe((state, previous) => {
    const next = state[key] as number;
    const before = previous[key] as number;
    if (next === before) return;
    generation += 1;
    schedule();
    onChange(next, before);
  });

  return {
    stop() {
      clearTimeout(timer);
      generation += 1;
      unsubscribe();
    },
  };
}

/** "请等待 {seconds} 秒后再试" while a wait runs; nothing once it is over. */
export const waitAgainStatus = (seconds: number) => (seconds > 0 ? `请等待 ${seconds} 秒后再试` : '');

/**
 * Keeps a status line that shows the wait in step with the count: a status that is still the
 * text one of `texts` made for the previous count becomes its text for the new count.
 */
export function followWaitStatus(
  status: { get(): string; set(text: string): void },
  texts: ReadonlyArray<(seconds: number) => string>,
): (seconds: number, previous: number) => void {
  return (seconds, previous) => {
    const shown = status.get();
    const text = texts.find((of) => of(previous) === shown);
    if (text) status.set(text(seconds));
  };
}
