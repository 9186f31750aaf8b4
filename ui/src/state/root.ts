import { subscribe, type Bridge } from '../bridge/bridge';
import type { AnswerOf, CommandName, EventName, Invoke } from '../bridge/commands';
import { readPreferences, writePreference, writePreferences, type Preferences } from '../prefs/preferences';
import type { KeyValueStorage } from '../prefs/storage';
import { createClipboardService, type ClearOutcome } from './clipboard';
import { describeSeconds } from './format';
import type { ConfirmRequest, FormDialogRequest } from './dialogs';
import { BUSY_REFUSED_STATUS, STATUS_CLEAR_MS, isErrorLikeStatus } from './status';
import { createStore, type Store } from './store';
import { UNSAVED_KINDS, anyDirty, unsavedChangesMessage, type DirtyFlags, type UnsavedKind } from './unsaved';
import { emptyVaultView, normalizeVaultView, text as asText, type VaultView } from './vaultView';
import { captureProtectionRefusal } from './windowSettings';

export type Phase = 'checking' | 'create' | 'unlock' | 'restore' | 'unlocked' | 'app_locked';
export type WorkspaceView =
  | 'records'
  | 'favorites'
  | 'recent'
  | 'password_health'
  | 'drafts'
  | 'recycle_bin'
  | 'templates'
  | 'reminders'
  | 'settings';

export type SortMode = 'latest' | 'view_count' | 'last_modified' | 'expires_at';
export type TimeField = 'created_at' | 'updated_at' | 'expires_at';
export type TimeRange = 'all' | 'today' | 'last_7_days' | 'last_30_days' | 'custom';

export interface AdvancedSearchFilters {
  categoryId: string;
  timeField: TimeField;
  timeRange: TimeRange;
  /** YYYY-MM-DD or empty. */
  startDate: string;
  endDate: string;
}

export const defaultAdvancedSearchFilters = (): AdvancedSearchFilters => ({
  categoryId: 'all',
  timeField: 'updated_at',
  timeRange: 'all',
  startDate: '',
  endDate: '',
});

/** The screens a lock ends on, which show why it happened. */
const LOCK_SCREEN_PHASES: readonly Phase[] = ['unlock', 'app_locked'];

/** What every screen shares; each feature keeps the rest in its own store. */
export interface RootState {
  phase: Phase;
  currentView: WorkspaceView;
  status: string;
  /** Why the vault was last locked; the lock screens keep showing it until the user unlocks or moves on. */
  lockReason: string;
  isBusy: boolean;
  busyLabel: string;
  appVersion: string;
  preferences: Preferences;
  vaultView: VaultView;
  activeCategoryId: string;
  activeProjectId: string;
  search: string;
  advancedSearchFilters: AdvancedSearchFilters;
  selectedId: string;
  sortMode: SortMode;
  pageSize: number;
  page: number;
  helpOpen: boolean;
  generatorOpen: boolean;
  /** The editor field a generated password is for; null for the stand-alone generator. */
  generatorTarget: { fieldKey: string } | null;
  confirmDialog: ConfirmRequest | null;
  formDialog: FormDialogRequest | null;
}

/** The part of the state that belongs to an open vault: its start value is also what every lock leaves. */
function sessionState() {
  return {
    vaultView: emptyVaultView(),
    activeCategoryId: 'all',
    activeProjectId: '',
    search: '',
    advancedSearchFilters: defaultAdvancedSearchFilters(),
    selectedId: '',
    page: 1,
    helpOpen: false,
    generatorOpen: false,
    generatorTarget: null,
    confirmDialog: null,
    formDialog: null,
  } satisfies Partial<RootState>;
}

export function initialRootState(storage: KeyValueStorage): RootState {
  return {
    phase: 'checking',
    currentView: 'records',
    status: '',
    lockReason: '',
    isBusy: false,
    busyLabel: '',
    appVersion: '读取中',
    preferences: readPreferences(storage),
    sortMode: 'latest',
    pageSize: 10,
    ...sessionState(),
  };
}

/** Handed to a runBusy action; passing it on lets one operation call another without refusal. */
export interface BusyScope {
  readonly label: string;
}

/** An editor that can hold unsaved work registers how to tell and how to drop it. */
export interface UnsavedSource {
  isDirty(): boolean;
  discard(): void;
  /**
   * Keeps the unsaved work somewhere safe before leaving is offered (the record editor writes its
   * unfinished record); answers false when nothing was kept.
   */
  flush?(): Promise<boolean>;
  /** Tells the listener whenever the answer of isDirty may have changed. */
  subscribe?(listener: () => void): () => void;
}

export interface RootDeps {
  bridge: Bridge;
  storage: KeyValueStorage;
}

/**
 * Commands during which the page itself has a window of the system in front of it (file dialogs,
 * system identity prompts). The focus that window takes is not the user leaving the vault.
 */
export const PAGE_DIALOG_COMMANDS: ReadonlySet<string> = new Set([
  'shell:open_dialog',
  'shell:save_dialog',
  'verify_windows_hello',
  'decide_device_authorization',
  'revoke_authorized_device',
  'revoke_current_device',
  'bind_device_recovery_telegram',
]);

export const CLIPBOARD_CLEARED_STATUS: Record<ClearOutcome, string> = {
  cleared: '剪贴板已清理',
  changed: '剪贴板内容已更改，无需清理',
  failed: '剪贴板自动清理失败，请手动清理',
};

export const LOCK_INCOMPLETE_STATUS = '锁定失败：无法确认保险库已在后台关闭，请退出 Tessaryn 以结束会话';

export type Root = ReturnType<typeof createRoot>;

/**
 * The page's root: the state every screen shares, the shared operations the features call, the
 * lock and its one reset, and the start-up steps. Plain code over a store, so every flow can be
 * run with fake timers and an in-memory back end.
 */
export function createRoot({ bridge, storage }: RootDeps) {
  const store: Store<RootState> = createStore(initialRootState(storage));
  const get = store.get;
  const set = store.set;

  // ---- page-started dialogs ----

  let pageDialogDepth = 0;
  const pageDialogListeners = new Set<(open: boolean) => void>();
  function changePageDialogDepth(delta: number) {
    const wasOpen = pageDialogDepth > 0;
    pageDialogDepth = Math.max(0, pageDialogDepth + delta);
    const open = pageDialogDepth > 0;
    if (open !== wasOpen) for (const listener of [...pageDialogListeners]) listener(open);
  }
  /** True while a dialog or identity prompt that the page asked for is in front of the window. */
  const pageDialogOpen = () => pageDialogDepth > 0;
  function onPageDialogChange(listener: (open: boolean) => void): () => void {
    pageDialogListeners.add(listener);
    return () => {
      pageDialogListeners.delete(listener);
    };
  }
  /** Runs a step that brings a window of the system to the front, with the focus lock held off. */
  async function withPageDialog<T>(step: () => Promise<T>): Promise<T> {
    changePageDialogDepth(1);
    try {
      return await step();
    } finally {
      changePageDialogDepth(-1);
    }
  }

  const invoke: Invoke = <N extends CommandName>(cmd: N, ...args: [object?]) => {
    const call = () => bridge.invokeCommand<AnswerOf<N>>(cmd, args[0] as Record<string, unknown> | undefined);
    return PAGE_DIALOG_COMMANDS.has(cmd) ? withPageDialog(call) : call();
  };

  const stops: Array<() => void> = [];
  const unsaved = new Map<UnsavedKind, UnsavedSource>();
  const lockResets = new Set<() => void | Promise<void>>();
  const startSteps: Array<() => void | Promise<void>> = [];
  let started: Promise<void> | null = null;
  let activeScope: BusyScope | null = null;
  let lockInProgress = false;

  // ---- status line ----

  const setStatus = (status: string) => set({ status });

  let statusTimer: ReturnType<typeof setTimeout> | undefined;
  stops.push(() => clearTimeout(statusTimer));
  stops.push(
    store.subscribe((state, previous) => {
      if (state.status === previous.status && state.isBusy === previous.isBusy) return;
      clearTimeout(statusTimer);
      const shown = state.status;
      // A lock's reason stays on the status line too, until something else is said there.
      if (shown === '' || isErrorLikeStatus(shown) || state.isBusy || (state.lockReason !== '' && shown.startsWith(state.lockReason))) return;
      statusTimer = setTimeout(() => {
        if (get().status === shown && !get().isBusy) set({ status: '' });
      }, STATUS_CLEAR_MS);
    }),
  );

  // ---- busy ----

  function setBusy(isBusy: boolean, busyLabel = '') {
    set({ isBusy, busyLabel: isBusy ? busyLabel : '' });
  }

  /**
   * Runs one user operation. Called with the scope of the running operation, the action runs
   * directly (one operation calling another); any other call while something is busy is refused.
   * The busy state is reset however the action ends; its failure reaches the caller.
   */
  async function runBusy<T>(
    label: string,
    action: (scope: BusyScope) => Promise<T> | T,
    scope?: BusyScope,
  ): Promise<T | undefined> {
    if (scope !== undefined && scope === activeScope) return action(scope);
    if (get().isBusy) {
      setStatus(BUSY_REFUSED_STATUS);
      return undefined;
    }
    const own: BusyScope = { label };
    activeScope = own;
    setBusy(true, label);
    try {
      return await action(own);
    } finally {
      if (activeScope === own) activeScope = null;
      setBusy(false);
    }
  }

  // ---- the vault view ----

  /** The selection kept when the record still exists, else none. */
  const keptSelection = (view: VaultView, wanted: string) => (view.records.some((record) => record.id === wanted) ? wanted : '');

  async function reloadVaultView(keepId?: string): Promise<VaultView> {
    const view = normalizeVaultView(await invoke('get_vault_data'));
    set({ vaultView: view, selectedId: keptSelection(view, keepId ?? get().selectedId) });
    return view;
  }

  /**
   * Takes a vault view that an unlock, creation or restore answered, for entering the workspace
   * (the caller sets the phase and the message).
   */
  function applyOpenedVault(answer: unknown): VaultView {
    const view = normalizeVaultView(answer);
    set({ vaultView: view, selectedId: view.records[0]?.id ?? '', lockReason: '' });
    return view;
  }

  // ---- preferences ----

  function pushWindowSetting(name: 'closeToTray' | 'screenCaptureProtection', enabled: boolean) {
    if (name === 'closeToTray') {
      invoke('set_close_to_tray', { enabled }).catch(() => {});
    } else {
      invoke('set_window_capture_protection', { enabled }).catch((error) => {
        const refusal = captureProtectionRefusal(error);
        setStatus(refusal.text);
        // The box and the stored choice say what the window does: off, so no start repeats the refusal.
        if (refusal.turnOff && get().preferences.screenCaptureProtection) {
          set({ preferences: { ...get().preferences, screenCaptureProtection: false } });
          writePreference(storage, 'screenCaptureProtection', false);
        }
      });
    }
  }

  function setPreference<K extends keyof Preferences>(name: K, value: Preferences[K]) {
    if (get().preferences[name] === value) return;
    set({ preferences: { ...get().preferences, [name]: value } });
    writePreference(storage, name, value);
    if (name === 'closeToTray' || name === 'screenCaptureProtection') pushWindowSetting(name, value as boolean);
  }

  // ---- clipboard ----

  const clipboard = createClipboardService(invoke, () => get().preferences.clipboardClearDelaySeconds);
  stops.push(() => clipboard.dispose());

  /**
   * Copies a secret through the clipboard service; the status tells when it will be cleared, and
   * how that went. Answers false when the copy failed (the caller says so).
   */
  async function copySecret(text: string): Promise<boolean> {
    try {
      await clipboard.copy(text, { onCleared: (outcome) => setStatus(CLIPBOARD_CLEARED_STATUS[outcome]) });
    } catch {
      return false;
    }
    setStatus(`已复制，${describeSeconds(get().preferences.clipboardClearDelaySeconds)}后清空剪贴板`);
    return true;
  }

  // ---- dialogs ----

  const openConfirm = (confirmDialog: ConfirmRequest) => set({ confirmDialog });
  const closeConfirm = () => set({ confirmDialog: null });
  function setFormDialog(
    change: FormDialogRequest | null | ((current: FormDialogRequest | null) => FormDialogRequest | null),
  ) {
    set((state) => ({ formDialog: typeof change === 'function' ? change(state.formDialog) : change }));
  }

  // ---- unsaved changes ----

  function registerUnsaved(kind: UnsavedKind, source: UnsavedSource): () => void {
    unsaved.set(kind, source);
    return () => {
      if (unsaved.get(kind) === source) unsaved.delete(kind);
    };
  }

  function dirtyFlags(): DirtyFlags {
    const flags = {} as DirtyFlags;
    for (const kind of UNSAVED_KINDS) flags[kind] = unsaved.get(kind)?.isDirty() ?? false;
    return flags;
  }

  /** Tells the listener whenever the dirty flags may have changed (the root's or an editor's state). */
  function subscribeUnsaved(listener: () => void): () => void {
    const unsubscribes = [store.subscribe(listener)];
    for (const source of unsaved.values()) if (source.subscribe) unsubscribes.push(source.subscribe(listener));
    return () => {
      for (const unsubscribe of unsubscribes) unsubscribe();
    };
  }

  function discardUnsavedChanges() {
    for (const kind of UNSAVED_KINDS) {
      const source = unsaved.get(kind);
      if (source?.isDirty()) source.discard();
    }
  }

  /**
   * Runs the action at once when nothing is unsaved. Otherwise the editors that can keep their
   * work do so first, and the confirmation says truthfully whether it was kept; confirming
   * discards the changes and runs the action. The confirmation is always offered: a failed keep
   * never leaves the user's step silently undone.
   */
  async function confirmUnsaved(
    when: 'leaving' | 'closing',
    request: Pick<ConfirmRequest, 'confirmText' | 'tone'>,
    action: () => unknown,
  ): Promise<void> {
    if (!anyDirty(dirtyFlags())) {
      await action();
      return;
    }
    const kept = new Set<UnsavedKind>();
    for (const kind of UNSAVED_KINDS) {
      const source = unsaved.get(kind);
      if (source?.flush && source.isDirty() && (await source.flush())) kept.add(kind);
    }
    // Keeping the work may have found it equal to what was saved.
    const dirty = dirtyFlags();
    if (!anyDirty(dirty)) {
      await action();
      return;
    }
    openConfirm({
      title: '内容尚未保存',
      message: unsavedChangesMessage(dirty, when, kept),
      ...request,
      onConfirm: async () => {
        discardUnsavedChanges();
        await action();
      },
    });
  }

  const confirmLeaveUnsaved = (action: () => unknown) => confirmUnsaved('leaving', { confirmText: '继续' }, action);

  // ---- the one reset of every lock, quit and return to the vault screen ----

  /** Features that hold vault data add how to clear it; every lock, quit and return to the vault screen runs them. */
  function onLockReset(reset: () => void | Promise<void>): () => void {
    lockResets.add(reset);
    return () => {
      lockResets.delete(reset);
    };
  }

  /**
   * Drops everything the open vault left in the page: every feature's own state (their resets),
   * the copied value, and the root's vault, filter and dialog state.
   */
  async function resetVaultSession(): Promise<void> {
    const running: Array<Promise<void>> = [];
    for (const reset of [...lockResets]) {
      try {
        const result = reset();
        if (result instanceof Promise) running.push(result.catch((error) => console.error('lock reset failed', error)));
      } catch (error) {
        console.error('lock reset failed', error);
      }
    }
    set(sessionState());
    running.push(clipboard.clearNow());
    await Promise.all(running);
  }

  /** The vault was closed elsewhere (revocation, a restored backup): back to the vault screen's unlock mode. */
  async function returnToUnlock(status: string): Promise<void> {
    await resetVaultSession();
    set({ phase: 'unlock', status, lockReason: '' });
  }

  let quitting = false;
  const isQuitting = () => quitting;

  /** Ends the program: the page's vault state is dropped before the back end is asked to quit. */
  async function quitApp(): Promise<void> {
    if (quitting) return;
    quitting = true;
    await resetVaultSession();
    if (get().phase === 'unlocked' || get().phase === 'app_locked') set({ phase: 'unlock' });
    try {
      await invoke('quit_tessaryn_app');
    } catch {
      quitting = false;
      setStatus('退出 Tessaryn 失败，请从托盘菜单选择“退出”');
    }
  }

  /** Locks the vault; the page always ends on a lock screen with no vault data left in its state. */
  async function performLock(message = '保险库已锁定', full = false): Promise<void> {
    if (lockInProgress) return;
    lockInProgress = true;
    try {
      const from = get().phase;
      let appLockApplies = false;
      let locked = true;
      try {
        if (full) {
          await invoke('lock_vault');
        } else {
          const answer = await invoke('lock_vault_session');
          appLockApplies = answer?.app_lock_required === true;
        }
      } catch {
        appLockApplies = false;
        locked = await invoke('lock_vault').then(
          () => true,
          () => false,
        );
      }
      await resetVaultSession();
      const onVaultScreen = from !== 'unlocked' && from !== 'app_locked';
      if (!locked) {
        // Neither lock was confirmed: the session may still be open in the back end. Never
        // claim it is locked; offer the one step that surely ends it.
        set({ phase: onVaultScreen ? from : 'unlock', status: LOCK_INCOMPLETE_STATUS });
        openConfirm({
          title: '锁定未完成',
          message: '后台没有确认保险库已经锁定，解锁会话可能仍在运行。退出 Tessaryn 可以确保会话结束。',
          confirmText: '退出 Tessaryn',
          tone: 'danger',
          onConfirm: () => quitApp(),
        });
        return;
      }
      if (appLockApplies) {
        set({ phase: 'app_locked', status: `${message}，请输入应用锁密码继续`, lockReason: message });
      } else {
        // From the vault screen itself (an emergency lock before any unlock) the screen keeps its mode.
        const phase = onVaultScreen && from !== 'checking' ? from : 'unlock';
        set({ phase, status: message, lockReason: LOCK_SCREEN_PHASES.includes(phase) ? message : '' });
      }
    } finally {
      lockInProgress = false;
    }
  }

  const lockInProgressNow = () => lockInProgress;

  // ---- start-up ----

  /** A feature's own start step (reading its settings, installing its listeners); runs once in start(). */
  function onStart(step: () => void | Promise<void>) {
    startSteps.push(step);
  }

  async function readAppInfo() {
    const [version, update] = await Promise.all([
      invoke('tessaryn_current_version').catch(() => ''),
      invoke('take_tessaryn_update_status').catch(() => null),
    ]);
    set({ appVersion: asText(version) || '未知' });
    if (asText(update) !== '') setStatus(asText(update));
  }

  function applyPreferencesAtStart() {
    const { preferences } = get();
    writePreferences(storage, preferences);
    pushWindowSetting('closeToTray', preferences.closeToTray);
    pushWindowSetting('screenCaptureProtection', preferences.screenCaptureProtection);
  }

  /** Runs once, right after the first render. Answers when every start step has finished. */
  function start(): Promise<void> {
    started ??= (async () => {
      stops.push(subscribeEvent('tessaryn://emergency-lock', () => void performLock('已通过全局紧急快捷键完整锁定', true)));
      applyPreferencesAtStart();
      await Promise.all([readAppInfo(), ...startSteps.map(async (step) => step())]);
    })();
    return started;
  }

  function dispose() {
    for (const stop of stops.splice(0)) stop();
  }

  const subscribeEvent = (event: EventName, handler: (payload: unknown) => void) => subscribe(bridge, event, handler);

  return {
    store,
    start,
    onStart,
    dispose,
    invoke,
    pageDialogOpen,
    onPageDialogChange,
    withPageDialog,
    clipboard,
    copySecret,
    resetVaultSession,
    returnToUnlock,
    quitApp,
    isQuitting,
    lockInProgress: lockInProgressNow,
    applyOpenedVault,
    subscribeEvent,
    storage,
    setStatus,
    setBusy,
    runBusy,
    reloadVaultView,
    setPreference,
    openConfirm,
    closeConfirm,
    setFormDialog,
    registerUnsaved,
    dirtyFlags,
    subscribeUnsaved,
    discardUnsavedChanges,
    confirmUnsaved,
    confirmLeaveUnsaved,
    onLockReset,
    performLock,
  };
}
