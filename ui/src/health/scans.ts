// The health centre's scans: the local scan, the paged breach check, cancel, and the ignore,
// restore and threshold actions that rescan. Plain code over a store, so the loop can be driven
// step by step over an in-memory back end.
import type { Invoke } from '../bridge/commands';
import { createStore } from '../state/store';
import {
  healthErrorMessage,
  ignoredUntilFor,
  normalizeHealthReport,
  progressOf,
  type HealthIssue,
  type HealthProgress,
  type HealthReport,
  type ScanKind,
} from './model';

export const PROGRESS_EVENT = 'tessaryn://password-health-progress';
export const BREACH_PAGE_SIZE = 100;
/** The age from which scope "expired" checks a field again; the page always sends it. */
export const BREACH_STALE_DAYS = 30;

export interface HealthScanState {
  report: HealthReport | null;
  scanKind: ScanKind;
  errorText: string;
  progress: HealthProgress | null;
}

export interface HealthScanDeps {
  invoke: Invoke;
  subscribeEvent: (event: typeof PROGRESS_EVENT, handler: (payload: unknown) => void) => () => void;
  /** The root reloads the vault view (the scans store their times and settings there). */
  onVaultDataChanged: () => Promise<unknown>;
  now?: () => number;
}

/**
 * One operation of the page. Cancel and unmount mark it; whatever it does afterwards (a next
 * page, the rescan, any change of state) is skipped, so an answer that arrives late is dropped.
 */
interface Run {
  cancelled: boolean;
}

type IssueKey = Pick<HealthIssue, 'recordId' | 'fieldKey' | 'issueType'>;

// The cancel commands still on their way to each back end, of this centre and of one that was
// left. A scan sent before the back end took an earlier cancel would be cancelled by it, so scans
// start after them.
const cancelsSent = new WeakMap<Invoke, Promise<void>>();

const cancelsAnswered = (invoke: Invoke) => cancelsSent.get(invoke) ?? Promise.resolve();

function sendCancel(invoke: Invoke) {
  const sent = invoke('cancel_password_health_scan').then(
    () => {},
    () => {},
  );
  cancelsSent.set(
    invoke,
    Promise.all([cancelsAnswered(invoke), sent]).then(() => {}),
  );
}

export function createHealthScans(deps: HealthScanDeps) {
  const { invoke } = deps;
  const now = deps.now ?? Date.now;
  const store = createStore<HealthScanState>({ report: null, scanKind: '', errorText: '', progress: null });
  let mounted = false;
  let current: Run | null = null;
  let stopEvents: (() => void) | null = null;
  // The end of the last breach loop; a new check sends its first page only after it.
  let breachLoop: Promise<void> = Promise.resolve();

  const owns = (run: Run) => mounted && current === run && !run.cancelled;

  function begin(kind: Exclude<ScanKind, ''>, progress: HealthProgress | null = null): Run | null {
    if (!mounted || store.get().scanKind !== '') return null;
    const run: Run = { cancelled: false };
    current = run;
    store.set({ scanKind: kind, errorText: '', progress });
    return run;
  }

  /** Runs the steps of one operation; its failure goes to the error line, its end clears the busy flag. */
  async function perform(run: Run, steps: () => Promise<void>): Promise<void> {
    try {
      await steps();
    } catch (error) {
      if (owns(run)) store.set({ errorText: healthErrorMessage(error) });
    } finally {
      if (owns(run)) {
        current = null;
        store.set({ scanKind: '', progress: null });
      }
    }
  }

  /** The local scan command: its report is shown, then the vault view reloaded. */
  async function rescan(run: Run) {
    await cancelsAnswered(invoke);
    if (!owns(run)) return;
    const report = normalizeHealthReport(await invoke('run_local_password_health_scan'));
    if (!owns(run)) return;
    store.set({ report });
    await deps.onVaultDataChanged();
  }

  function runLocalScan(): Promise<void> {
    const run = begin('local');
    return run ? perform(run, () => rescan(run)) : Promise.resolve();
  }

  function runBreachCheck(scope: string, recordId = ''): Promise<void> {
    const run = begin('breach', { kind: 'breach', completed: 0, total: 0 });
    if (!run) return Promise.resolve();
    const previous = breachLoop;
    const loop = perform(run, async () => {
      await previous;
      await cancelsAnswered(invoke);
      let offset = 0;
      for (;;) {
        if (!owns(run)) return;
        const page = await invoke('run_password_breach_scan', {
          request: { offset, limit: BREACH_PAGE_SIZE, scope, recordId, staleDays: BREACH_STALE_DAYS },
        });
        const next = page?.nextOffset;
        if (typeof next !== 'number') break;
        offset = next;
      }
      if (owns(run)) await rescan(run);
    });
    breachLoop = loop;
    return loop;
  }

  /** Stops the running operation at once; the back end is told without waiting for it. */
  function cancel() {
    if (!mounted || store.get().scanKind === '') return;
    if (current) current.cancelled = true;
    current = null;
    sendCancel(invoke);
    store.set({ scanKind: '', progress: null, errorText: healthErrorMessage('cancel') });
  }

  function ignore(issue: IssueKey, days: number | null): Promise<void> {
    const run = begin('local');
    if (!run) return Promise.resolve();
    const { recordId, fieldKey, issueType } = issue;
    const ignoredUntil = ignoredUntilFor(now(), days);
    return perform(run, async () => {
      await invoke('ignore_password_health_issue', { recordId, fieldKey, issueType, ignoredUntil, reason: '' });
      await rescan(run);
    });
  }

  function restore(issue: IssueKey): Promise<void> {
    const run = begin('local');
    if (!run) return Promise.resolve();
    const { recordId, fieldKey, issueType } = issue;
    return perform(run, async () => {
      await invoke('restore_password_health_issue', { recordId, fieldKey, issueType });
      await rescan(run);
    });
  }

  function saveThreshold(stalePasswordDays: number): Promise<void> {
    const run = begin('local');
    if (!run) return Promise.resolve();
    return perform(run, async () => {
      await invoke('save_password_health_settings', { stalePasswordDays });
      await rescan(run);
    });
  }

  /** Mounting: progress events are shown, and the local scan runs. */
  function mount(): Promise<void> {
    mounted = true;
    stopEvents = deps.subscribeEvent(PROGRESS_EVENT, (payload) => {
      const progress = progressOf(payload);
      if (progress && current && store.get().scanKind === 'breach') store.set({ progress });
    });
    return runLocalScan();
  }

  /** Unmounting: the running operation is dropped and the back end told to stop. */
  function unmount() {
    if (!mounted) return;
    mounted = false;
    if (current) current.cancelled = true;
    current = null;
    stopEvents?.();
    stopEvents = null;
    store.set({ scanKind: '', progress: null });
    sendCancel(invoke);
  }

  return { store, mount, unmount, runLocalScan, runBreachCheck, cancel, ignore, restore, saveThreshold };
}

export type HealthScans = ReturnType<typeof createHealthScans>;
