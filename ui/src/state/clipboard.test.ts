import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge } from '../bridge/bridge';
import type { Invoke } from '../bridge/commands';
import { createMemoryTransport } from '../bridge/memory';
import { createClipboardService, type ClearOutcome } from './clipboard';

/** The service over a fake system clipboard that another program can write to as well. */
function setup(delaySeconds = 30) {
  // writeAnswerMs: the system takes that long to answer a write it has already made.
  const board = { text: '' as string | null, failReads: false, writeAnswerMs: 0 };
  const backend = createMemoryTransport({
    'shell:clipboard_write_text': async ({ text }) => {
      board.text = String(text);
      if (board.writeAnswerMs > 0) await new Promise((done) => setTimeout(done, board.writeAnswerMs));
    },
    'shell:clipboard_read_text': () => {
      if (board.failReads) throw 'clipboard_unavailable';
      return board.text;
    },
  });
  const bridge = createBridge(backend);
  const invoke = ((cmd: string, args?: Record<string, unknown>) => bridge.invokeCommand(cmd, args)) as Invoke;
  const service = createClipboardService(invoke, () => delaySeconds);
  const outcomes: Array<[string, ClearOutcome]> = [];
  const copy = (text: string) => service.copy(text, { onCleared: (outcome) => outcomes.push([text, outcome]) });
  return { board, service, outcomes, copy, deadline: () => service.store.get().clearDeadline };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T08:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

type Env = ReturnType<typeof setup>;

describe('the clipboard service', () => {
  it.each([
    [
      'clears our value after the delay, not a moment before',
      async (t: Env) => {
        await t.copy('hunter2');
        await vi.advanceTimersByTimeAsync(29_999);
        expect(t.board.text).toBe('hunter2');
        await vi.advanceTimersByTimeAsync(1);
      },
      '',
      [['hunter2', 'cleared']],
    ],
    [
      'leaves a text another program copied meanwhile',
      async (t: Env) => {
        await t.copy('hunter2');
        t.board.text = 'shopping list';
        await vi.advanceTimersByTimeAsync(30_000);
      },
      'shopping list',
      [['hunter2', 'changed']],
    ],
    [
      'never lets an older timer clear a newer copy',
      async (t: Env) => {
        await t.copy('first');
        await vi.advanceTimersByTimeAsync(20_000);
        await t.copy('second');
        // The first copy's time has come: the second is on the clipboard and stays.
        await vi.advanceTimersByTimeAsync(10_000);
        expect(t.board.text).toBe('second');
        await vi.advanceTimersByTimeAsync(20_000);
      },
      '',
      [['second', 'cleared']],
    ],
    [
      'reports a clearing that failed',
      async (t: Env) => {
        await t.copy('hunter2');
        t.board.failReads = true;
        await vi.advanceTimersByTimeAsync(30_000);
      },
      'hunter2',
      [['hunter2', 'failed']],
    ],
    [
      'runs a clearing whose timer was held back once its time is checked',
      async (t: Env) => {
        await t.copy('hunter2');
        vi.setSystemTime(Date.now() + 31_000);
        t.service.checkDeadline();
        await vi.advanceTimersByTimeAsync(0);
      },
      '',
      [['hunter2', 'cleared']],
    ],
    [
      'clears once when the check comes while its timer is clearing (no "changed" for our own emptying)',
      async (t: Env) => {
        await t.copy('hunter2');
        t.board.writeAnswerMs = 50;
        await vi.advanceTimersByTimeAsync(30_010);
        // The timer has emptied the clipboard and waits for the answer; a check asks again.
        t.service.checkDeadline();
        await vi.advanceTimersByTimeAsync(100);
      },
      '',
      [['hunter2', 'cleared']],
    ],
    [
      'empties and forgets our value on a lock; its timer then does nothing',
      async (t: Env) => {
        await t.copy('hunter2');
        await t.service.clearNow();
        expect(t.board.text).toBe('');
        t.board.text = 'hunter2';
        await vi.advanceTimersByTimeAsync(60_000);
        t.service.checkDeadline();
        await vi.advanceTimersByTimeAsync(0);
      },
      'hunter2',
      [],
    ],
    [
      'leaves another program’s text on a lock',
      async (t: Env) => {
        await t.copy('hunter2');
        t.board.text = 'shopping list';
        await t.service.clearNow();
      },
      'shopping list',
      [],
    ],
  ] as const)('%s', async (_name, steps, left, outcomes) => {
    const t = setup();
    await steps(t);
    expect(t.board.text).toBe(left);
    expect(t.outcomes).toEqual(outcomes);
    expect(t.deadline()).toBe(0);
  });

  it('shows when the copy will be cleared, and schedules nothing when the write fails', async () => {
    const t = setup(10);
    await t.copy('hunter2');
    expect(t.deadline()).toBe(Date.now() + 10_000);
    const refusing = createClipboardService((async () => {
      throw 'clipboard_unavailable';
    }) as unknown as Invoke, () => 10);
    await expect(refusing.copy('x')).rejects.toBe('clipboard_unavailable');
    expect(refusing.store.get().clearDeadline).toBe(0);
  });
});
