import { subscribe, type Bridge } from '../bridge/bridge';
import type { CommandArgs } from '../bridge/transport';
import { DEFAULT_VAULT_FILE } from '../config';
import { readPreferences, writePreference, writePreferences, type Preferences } from '../prefs/preferences';
import {
  hasStoredVaultProfiles,
  initialVaultProfile,
  loadVaultProfiles,
  normalizeVaultProfile,
  remoteUnlockDraftFromProfile,
  vaultProfileId,
  type RemoteUnlockDraft,
  type VaultProfile,
} from '../prefs/profiles';
import type { KeyValueStorage } from '../prefs/storage';
import { installCloseHandling } from '../lock/closeWindow';
import { browserLockEnvironment, installLockPolicies, type LockEnvironment } from '../lock/policies';
import type { ConfirmRequest, FormDialogRequest } from './dialogs';
import { BUSY_REFUSED_STATUS, STATUS_CLEAR_MS, isErrorLikeStatus } from './status';
import { createStore, type Store } from './store';
import { UNSAVED_KINDS, anyDirty, unsavedChangesMessage, type DirtyFlags, type UnsavedKind } from './unsaved';
import {
  defaultNotificationSettings,
  emptyVaultView,
  normalizeVaultView,
  type NotificationSettings,
  type VaultView,
} from './vaultView';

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

export interface CloudSyncDraft {
  totpCode: string;
  bindCode: string;
  totpSecret: string;
  qrSvg: string;
}

export interface CloudRestoreDraft {
  /** The account id: the vault's name on the server. */
  vaultName: string;
  vaultId: string;
  totpCode: string;
}

export interface CloudRestoreVault {
  vault_id: string;
  account_id: string;
  updated_at: string;
  size_bytes: number;
  version_tag?: string;
  sha256_hash?: string;
}

export type DeviceAuthorizationStatus =
  | 'waiting_for_trusted_device'
  | 'waiting_for_telegram'
  | 'cooling_down'
  | 'approved'
  | 'rejected'
  | 'expired'
  | string;

/** A new-device request of this device, as the key service answered it, with the page's own inputs. */
export interface DeviceAuthorization {
  request_id: string;
  matching_number: string;
  expires_at: string;
  status: DeviceAuthorizationStatus;
  recovery_method?: string;
  recovery_available_at?: string;
  handled_at?: string;
  telegramCode: string;
  lostMode: '' | 'telegram' | 'delayed_48h';
}

/** The authenticator binding dialog. */
export interface TotpBindingModal {
  context: 'create' | 'upgrade' | 'replace';
  accountId: string;
  setup: { secret_base64: string; otpauth_uri: string; qr_svg: string };
  currentCode: string;
  newCode: string;
  masterPassword: string;
}

export interface PasswordDraft {
  currentPassword: string;
  newPassword: string;
  confirmPassword: string;
  totpCode: string;
}

export const emptyPasswordDraft = (): PasswordDraft => ({
  currentPassword: '',
  newPassword: '',
  confirmPassword: '',
  totpCode: '',
});
export const emptyCloudRestoreDraft = (): CloudRestoreDraft => ({ vaultName: '', vaultId: '', totpCode: '' });

export interface RootState {
  phase: Phase;
  currentView: WorkspaceView;
  status: string;
  isBusy: boolean;
  busyLabel: string;
  vaultProfiles: VaultProfile[];
  profileAvailability: Record<string, boolean>;
  vaultPath: string;
  resolvedVaultPath: string;
  vaultName: string;
  vaultNameError: string;
  /** The master password input; in memory only. */
  password: string;
  unlockDelaySeconds: number;
  remoteUnlockDraft: RemoteUnlockDraft;
  cloudRestoreDraft: CloudRestoreDraft;
  cloudRestoreVaults: CloudRestoreVault[];
  deviceAuthorization: DeviceAuthorization | null;
  totpBindingModal: TotpBindingModal | null;
  vaultView: VaultView;
  activeCategoryId: string;
  activeProjectId: string;
  search: string;
  advancedSearchFilters: AdvancedSearchFilters;
  selectedId: string;
  sortMode: SortMode;
  pageSize: number;
  page: number;
  /** Epoch milliseconds when the copied value will be cleared; 0 when nothing waits. */
  clipboardClearDeadline: number;
  /** The record editor is open (its form lives with the editor). */
  editorOpen: boolean;
  /** Plain values shown, keyed `${recordId}:${fieldKey}`. */
  revealedValues: Record<string, string>;
  helpOpen: boolean;
  generatorOpen: boolean;
  /** The editor field a generated password is for; null for the stand-alone generator. */
  generatorTarget: { fieldKey: string } | null;
  preferences: Preferences;
  windowsHelloAvailability: string;
  telegramDraft: NotificationSettings;
  backupVersionDir: string;
  cloudSyncDraft: CloudSyncDraft;
  rememberedTotp: { code: string; expiresAt: number };
  downloadProgress: unknown;
  appVersion: string;
  distributionChannel: string;
  passwordChangeDraft: PasswordDraft;
  appLockDraft: PasswordDraft;
  appLockPassword: string;
  appLockDelaySeconds: number;
  confirmDialog: ConfirmRequest | null;
  formDialog: FormDialogRequest | null;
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
   * unfinished record); answers false when that failed, and then nothing is left.
   */
  flush?(): Promise<boolean>;
}

export const REMEMBERED_TOTP_MS = 600_000;
const emptyCloudSyncDraft = (): CloudSyncDraft => ({ totpCode: '', bindCode: '', totpSecret: '', qrSvg: '' });
const noRememberedTotp = () => ({ code: '', expiresAt: 0 });
const asText = (value: unknown) => (typeof value === 'string' ? value : '');

export interface RootDeps {
  bridge: Bridge;
  storage: KeyValueStorage;
  /** Where the lock policies listen for input, focus and visibility; the page's window by default. */
  environment?: LockEnvironment | null;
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

export const LOCK_INCOMPLETE_STATUS = '锁定失败：无法确认保险库已在后台关闭，请退出 Tessaryn 以结束会话';

export function initialRootState(storage: KeyValueStorage): RootState {
  const profiles = loadVaultProfiles(storage);
  const initial = initialVaultProfile(storage, profiles);
  const view = emptyVaultView();
  return {
    phase: 'checking',
    currentView: 'records',
    status: '',
    isBusy: false,
    busyLabel: '',
    vaultProfiles: profiles,
    profileAvailability: {},
    vaultPath: initial.path,
    resolvedVaultPath: initial.path,
    vaultName: hasStoredVaultProfiles(storage) ? initial.name : '',
    vaultNameError: '',
    password: '',
    unlockDelaySeconds: 0,
    remoteUnlockDraft: remoteUnlockDraftFromProfile(initial),
    cloudRestoreDraft: emptyCloudRestoreDraft(),
    cloudRestoreVaults: [],
    deviceAuthorization: null,
    totpBindingModal: null,
    vaultView: view,
    activeCategoryId: 'all',
    activeProjectId: '',
    search: '',
    advancedSearchFilters: defaultAdvancedSearchFilters(),
    selectedId: '',
    sortMode: 'latest',
    pageSize: 10,
    page: 1,
    clipboardClearDeadline: 0,
    editorOpen: false,
    revealedValues: {},
    helpOpen: false,
    generatorOpen: false,
    generatorTarget: null,
    preferences: readPreferences(storage),
    windowsHelloAvailability: 'checking',
    telegramDraft: { ...view.notification_settings },
    backupVersionDir: '',
    cloudSyncDraft: emptyCloudSyncDraft(),
    rememberedTotp: noRememberedTotp(),
    downloadProgress: null,
    appVersion: '读取中',
    distributionChannel: 'portable',
    passwordChangeDraft: emptyPasswordDraft(),
    appLockDraft: emptyPasswordDraft(),
    appLockPassword: '',
    appLockDelaySeconds: 0,
    confirmDialog: null,
    formDialog: null,
  };
}

export type Root = ReturnType<typeof createRoot>;

/**
 * The page's root: its state, the shared operations the screens call, the start-up sequence and
 * the timers that belong to no single screen. Plain code over a store, so every flow can be run
 * with fake timers and an in-memory back end.
 */
export function createRoot({ bridge, storage, environment }: RootDeps) {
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

  const invoke = <T = unknown>(cmd: string, args?: CommandArgs): Promise<T> =>
    PAGE_DIALOG_COMMANDS.has(cmd)
      ? withPageDialog(() => bridge.invokeCommand<T>(cmd, args))
      : bridge.invokeCommand<T>(cmd, args);

  const stops: Array<() => void> = [];
  const unsaved = new Map<UnsavedKind, UnsavedSource>();
  const lockResets = new Set<() => void | Promise<void>>();
  let started: Promise<void> | null = null;
  let activeScope: BusyScope | null = null;
  let lockInProgress = false;
  let refreshSeq = 0;
  let availabilitySeq = 0;

  // ---- status line ----

  const setStatus = (status: string) => set({ status });

  let statusTimer: ReturnType<typeof setTimeout> | undefined;
  stops.push(() => clearTimeout(statusTimer));
  stops.push(
    store.subscribe((state, previous) => {
      if (state.status === previous.status && state.isBusy === previous.isBusy) return;
      clearTimeout(statusTimer);
      const shown = state.status;
      if (shown === '' || isErrorLikeStatus(shown) || state.isBusy) return;
      statusTimer = setTimeout(() => {
        if (get().status === shown && !get().isBusy) set({ status: '' });
      }, STATUS_CLEAR_MS);
    }),
  );

  // ---- countdowns of the two waits ----

  function countdown(key: 'unlockDelaySeconds' | 'appLockDelaySeconds') {
    let timer: ReturnType<typeof setTimeout> | undefined;
    stops.push(() => clearTimeout(timer));
    stops.push(
      store.subscribe((state, previous) => {
        if (state[key] === previous[key]) return;
        clearTimeout(timer);
        if (state[key] > 0) timer = setTimeout(() => set({ [key]: Math.max(0, get()[key] - 1) }), 1000);
      }),
    );
  }
  countdown('unlockDelaySeconds');
  countdown('appLockDelaySeconds');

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

  // ---- vault state ----

  /** Checks the selected file; answers that arrive after the phase became unlocked, or after a newer check began, are dropped. */
  async function refreshVaultState(path: string): Promise<void> {
    if (get().phase === 'unlocked') return;
    const seq = ++refreshSeq;
    const stale = () => seq !== refreshSeq || get().phase === 'unlocked';
    set({ phase: 'checking', status: '' });
    try {
      const resolved = await invoke('resolved_vault_path', { vaultPath: path });
      if (stale()) return;
      set({ resolvedVaultPath: asText(resolved) || path });
      const exists = await invoke('vault_exists', { vaultPath: path });
      if (stale()) return;
      set({ phase: exists === true ? 'unlock' : 'create' });
    } catch {
      if (stale()) return;
      set({ phase: 'create', status: '无法检查保险库状态' });
    }
  }

  async function reloadVaultView(keepId?: string): Promise<VaultView> {
    const view = normalizeVaultView(await invoke('get_vault_data'));
    const wanted = keepId ?? get().selectedId;
    set({
      vaultView: view,
      backupVersionDir: view.backup_settings.local.backup_dir,
      telegramDraft: { ...view.notification_settings },
      selectedId: view.records.some((record) => record.id === wanted) ? wanted : '',
    });
    return view;
  }

  // ---- profile availability ----

  async function checkProfileAvailability(profiles: readonly VaultProfile[]) {
    const seq = ++availabilitySeq;
    const entries = await Promise.all(
      profiles.map(async (profile) => {
        const exists = await invoke('vault_exists', { vaultPath: profile.path }).catch(() => false);
        return [profile.id, exists === true] as const;
      }),
    );
    if (seq === availabilitySeq) set({ profileAvailability: Object.fromEntries(entries) });
  }

  // ---- preferences ----

  function pushWindowSetting(name: 'closeToTray' | 'screenCaptureProtection', enabled: boolean) {
    if (name === 'closeToTray') {
      invoke('set_close_to_tray', { enabled }).catch(() => {});
    } else {
      invoke('set_window_capture_protection', { enabled }).catch(() =>
        setStatus('无法更新防截屏保护，请重新启动 Tessaryn 后再试'),
      );
    }
  }

  function setPreference<K extends keyof Preferences>(name: K, value: Preferences[K]) {
    if (get().preferences[name] === value) return;
    set({ preferences: { ...get().preferences, [name]: value } });
    writePreference(storage, name, value);
    if (name === 'closeToTray' || name === 'screenCaptureProtection') pushWindowSetting(name, value as boolean);
  }

  // ---- remembered authenticator code ----

  let totpTimer: ReturnType<typeof setTimeout> | undefined;
  stops.push(() => clearTimeout(totpTimer));

  function rememberTotpCode(code: string) {
    const trimmed = code.trim();
    if (trimmed === '') return;
    clearTimeout(totpTimer);
    const expiresAt = Date.now() + REMEMBERED_TOTP_MS;
    set({ rememberedTotp: { code: trimmed, expiresAt }, cloudSyncDraft: { ...get().cloudSyncDraft, totpCode: '' } });
    totpTimer = setTimeout(forgetTotpCode, REMEMBERED_TOTP_MS);
  }

  function forgetTotpCode() {
    clearTimeout(totpTimer);
    set({ rememberedTotp: noRememberedTotp() });
  }

  function syncTotpCode(): string {
    const typed = get().cloudSyncDraft.totpCode.trim();
    if (typed !== '') return typed;
    const { code, expiresAt } = get().rememberedTotp;
    return code !== '' && Date.now() < expiresAt ? code : '';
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

  function discardUnsavedChanges() {
    for (const kind of UNSAVED_KINDS) {
      const source = unsaved.get(kind);
      if (source?.isDirty()) source.discard();
    }
  }

  /** Runs the action at once when nothing is unsaved, else after the user agrees to drop the changes. */
  async function confirmLeaveUnsaved(action: () => unknown): Promise<void> {
    const dirty = dirtyFlags();
    if (!anyDirty(dirty)) {
      await action();
      return;
    }
    // The message below says where the work was kept; it may only be shown once that is true.
    for (const kind of UNSAVED_KINDS) {
      const source = unsaved.get(kind);
      if (source?.flush && source.isDirty() && !(await source.flush())) return;
    }
    openConfirm({
      title: '内容尚未保存',
      message: unsavedChangesMessage(dirty, 'leaving'),
      confirmText: '继续',
      onConfirm: async () => {
        discardUnsavedChanges();
        await action();
      },
    });
  }

  // ---- clipboard ----

  // The value the page last put on the clipboard; held only to recognise it when clearing.
  let copiedValue: string | null = null;
  let clipboardTimer: ReturnType<typeof setTimeout> | undefined;
  stops.push(() => clearTimeout(clipboardTimer));

  /** Writes a value to the clipboard and clears it after the chosen delay, if it is still ours. */
  async function copyToClipboard(text: string): Promise<void> {
    await invoke('shell:clipboard_write_text', { text });
    copiedValue = text;
    clearTimeout(clipboardTimer);
    const delay = get().preferences.clipboardClearDelaySeconds * 1000;
    set({ clipboardClearDeadline: Date.now() + delay });
    clipboardTimer = setTimeout(() => void clearCopiedClipboard(), delay);
  }

  /** Also remembers a value that another step wrote to the clipboard, so the clearing knows it. */
  function trackCopiedValue(text: string) {
    copiedValue = text;
  }

  /** That step has dealt with its value itself: the page no longer keeps a copy of it. */
  function forgetCopiedValue(text: string) {
    if (copiedValue === text) copiedValue = null;
  }

  /** Cancels the pending clearing and empties the clipboard now if it still holds our value. */
  async function clearCopiedClipboard(): Promise<void> {
    clearTimeout(clipboardTimer);
    set({ clipboardClearDeadline: 0 });
    const ours = copiedValue;
    copiedValue = null;
    if (ours === null) return;
    try {
      const current = await invoke('shell:clipboard_read_text');
      if (current === ours) await invoke('shell:clipboard_write_text', { text: '' });
    } catch {
      // Nothing more can be done; another program may hold the clipboard.
    }
  }

  /** A clearing whose time came while timers were held back (hidden page, sleep) runs now. */
  function checkClipboardDeadline(now = Date.now()) {
    const deadline = get().clipboardClearDeadline;
    if (deadline > 0 && now >= deadline) void clearCopiedClipboard();
  }

  // ---- the one reset of every lock, quit and return to the vault screen ----

  /** Screens that hold vault data add how to clear it; every lock, quit and return to the vault screen runs them. */
  function onLockReset(reset: () => void | Promise<void>): () => void {
    lockResets.add(reset);
    return () => {
      lockResets.delete(reset);
    };
  }

  /**
   * Drops everything the open vault left in the page: the screens' own state (their hooks), the
   * copied value, the remembered code, and the root's vault, editor, filter and dialog state.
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
    forgetTotpCode();
    set({
      vaultView: emptyVaultView(),
      selectedId: '',
      editorOpen: false,
      revealedValues: {},
      search: '',
      advancedSearchFilters: defaultAdvancedSearchFilters(),
      activeCategoryId: 'all',
      activeProjectId: '',
      page: 1,
      telegramDraft: defaultNotificationSettings(),
      cloudSyncDraft: emptyCloudSyncDraft(),
      passwordChangeDraft: emptyPasswordDraft(),
      appLockDraft: emptyPasswordDraft(),
      appLockPassword: '',
      appLockDelaySeconds: 0,
      password: '',
      confirmDialog: null,
      formDialog: null,
      totpBindingModal: null,
      generatorOpen: false,
      generatorTarget: null,
      helpOpen: false,
    });
    running.push(clearCopiedClipboard());
    await Promise.all(running);
  }

  /** The vault was closed elsewhere (revocation, a restored backup): back to the vault screen's unlock mode. */
  async function returnToUnlock(status: string): Promise<void> {
    await resetVaultSession();
    set({ phase: 'unlock', status });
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
          const answer = await invoke<{ app_lock_required?: unknown } | null>('lock_vault_session');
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
        set({ phase: 'app_locked', status: `${message}，请输入应用锁密码继续` });
      } else {
        // From the vault screen itself (an emergency lock before any unlock) the screen keeps its mode.
        set({ phase: onVaultScreen && from !== 'checking' ? from : 'unlock', status: message });
      }
    } finally {
      lockInProgress = false;
    }
  }

  const lockInProgressNow = () => lockInProgress;

  /**
   * Takes a vault view that an unlock, creation or restore answered: the root's vault state for
   * entering the workspace (the caller sets the phase and the message).
   */
  function applyOpenedVault(answer: unknown): VaultView {
    const view = normalizeVaultView(answer);
    set({
      vaultView: view,
      backupVersionDir: view.backup_settings.local.backup_dir,
      telegramDraft: { ...view.notification_settings },
      selectedId: view.records[0]?.id ?? '',
      editorOpen: false,
      revealedValues: {},
    });
    return view;
  }

  // ---- start-up ----

  async function startCheck() {
    const { vaultPath } = get();
    if (hasStoredVaultProfiles(storage) || vaultPath !== DEFAULT_VAULT_FILE) {
      await refreshVaultState(vaultPath);
      return;
    }
    try {
      if ((await invoke('vault_exists', { vaultPath: DEFAULT_VAULT_FILE })) === true) {
        await refreshVaultState(vaultPath);
        return;
      }
      const path = asText(await invoke('default_vault_path'));
      if (path === '') throw new Error('no default vault path');
      // Shown in the chooser only; stored once a vault is really created or opened.
      const profile = normalizeVaultProfile({
        id: vaultProfileId(path),
        name: '新保险箱',
        path,
        updated_at: new Date().toISOString(),
      });
      set({ vaultProfiles: [profile], vaultPath: path, remoteUnlockDraft: remoteUnlockDraftFromProfile(profile) });
      await refreshVaultState(path);
    } catch {
      await refreshVaultState(get().vaultPath);
    }
  }

  async function readWindowsHello() {
    const answer = await invoke('windows_hello_availability').catch(() => 'unsupported');
    const availability = asText(answer) || 'unsupported';
    set({ windowsHelloAvailability: availability });
    // Requiring a confirmation this device cannot give would shut the user out of the vault.
    if (availability !== 'available') setPreference('windowsHelloRequired', false);
  }

  async function readAppInfo() {
    const [version, channel, update] = await Promise.all([
      invoke('tessaryn_current_version').catch(() => ''),
      invoke('tessaryn_distribution_channel').catch(() => ''),
      invoke('take_tessaryn_update_status').catch(() => null),
    ]);
    set({ appVersion: asText(version) || '未知', distributionChannel: asText(channel) || 'portable' });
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
      stops.push(subscribe(bridge, 'tessaryn://download-progress', (payload) => set({ downloadProgress: payload })));
      stops.push(
        subscribe(bridge, 'tessaryn://emergency-lock', () => void performLock('已通过全局紧急快捷键完整锁定', true)),
      );
      stops.push(
        store.subscribe((state, previous) => {
          if (state.vaultProfiles !== previous.vaultProfiles) void checkProfileAvailability(state.vaultProfiles);
        }),
      );
      stops.push(installLockPolicies(api, environment === undefined ? browserLockEnvironment() : environment));
      stops.push(installCloseHandling(api));
      applyPreferencesAtStart();
      await Promise.all([
        startCheck(),
        readWindowsHello(),
        readAppInfo(),
        checkProfileAvailability(get().vaultProfiles),
      ]);
    })();
    return started;
  }

  function dispose() {
    for (const stop of stops.splice(0)) stop();
  }

  const api = {
    store,
    start,
    dispose,
    invoke,
    pageDialogOpen,
    onPageDialogChange,
    withPageDialog,
    copyToClipboard,
    trackCopiedValue,
    forgetCopiedValue,
    clearCopiedClipboard,
    checkClipboardDeadline,
    resetVaultSession,
    returnToUnlock,
    quitApp,
    isQuitting,
    lockInProgress: lockInProgressNow,
    applyOpenedVault,
    subscribeEvent: (event: string, handler: (payload: unknown) => void) => subscribe(bridge, event, handler),
    storage,
    setStatus,
    setBusy,
    runBusy,
    refreshVaultState,
    reloadVaultView,
    setPreference,
    rememberTotpCode,
    forgetTotpCode,
    syncTotpCode,
    openConfirm,
    closeConfirm,
    setFormDialog,
    registerUnsaved,
    dirtyFlags,
    discardUnsavedChanges,
    confirmLeaveUnsaved,
    onLockReset,
    performLock,
  };
  return api;
}
