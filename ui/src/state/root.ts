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

export interface CloudSyncDraft {
  totpCode: string;
  bindCode: string;
  totpSecret: string;
  qrSvg: string;
}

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
  vaultView: VaultView;
  selectedId: string;
  preferences: Preferences;
  windowsHelloAvailability: string;
  telegramDraft: NotificationSettings;
  backupVersionDir: string;
  cloudSyncDraft: CloudSyncDraft;
  rememberedTotp: { code: string; expiresAt: number };
  downloadProgress: unknown;
  appVersion: string;
  distributionChannel: string;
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
}

export const REMEMBERED_TOTP_MS = 600_000;
const emptyCloudSyncDraft = (): CloudSyncDraft => ({ totpCode: '', bindCode: '', totpSecret: '', qrSvg: '' });
const noRememberedTotp = () => ({ code: '', expiresAt: 0 });
const asText = (value: unknown) => (typeof value === 'string' ? value : '');

export interface RootDeps {
  bridge: Bridge;
  storage: KeyValueStorage;
}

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
    vaultView: view,
    selectedId: '',
    preferences: readPreferences(storage),
    windowsHelloAvailability: 'checking',
    telegramDraft: { ...view.notification_settings },
    backupVersionDir: '',
    cloudSyncDraft: emptyCloudSyncDraft(),
    rememberedTotp: noRememberedTotp(),
    downloadProgress: null,
    appVersion: '读取中',
    distributionChannel: 'portable',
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
export function createRoot({ bridge, storage }: RootDeps) {
  const store: Store<RootState> = createStore(initialRootState(storage));
  const get = store.get;
  const set = store.set;
  const invoke = <T = unknown>(cmd: string, args?: CommandArgs) => bridge.invokeCommand<T>(cmd, args);

  const stops: Array<() => void> = [];
  const unsaved = new Map<UnsavedKind, UnsavedSource>();
  const lockResets = new Set<() => void>();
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

  // ---- locking ----

  /** Screens that hold vault data add how to clear it; every lock runs them. */
  function onLockReset(reset: () => void): () => void {
    lockResets.add(reset);
    return () => {
      lockResets.delete(reset);
    };
  }

  /** Locks the vault; the page always ends on a lock screen with no vault data left in its state. */
  async function performLock(message = '保险库已锁定', full = false): Promise<void> {
    if (lockInProgress) return;
    lockInProgress = true;
    try {
      let appLockApplies = false;
      try {
        if (full) {
          await invoke('lock_vault');
        } else {
          const answer = await invoke<{ app_lock_required?: unknown } | null>('lock_vault_session');
          appLockApplies = answer?.app_lock_required === true;
        }
      } catch {
        appLockApplies = false;
        await invoke('lock_vault').catch(() => {});
      }
      for (const reset of [...lockResets]) {
        try {
          reset();
        } catch (error) {
          console.error('lock reset failed', error);
        }
      }
      forgetTotpCode();
      set({
        vaultView: emptyVaultView(),
        selectedId: '',
        telegramDraft: defaultNotificationSettings(),
        cloudSyncDraft: emptyCloudSyncDraft(),
        appLockPassword: '',
        appLockDelaySeconds: 0,
        confirmDialog: null,
        phase: appLockApplies ? 'app_locked' : 'unlock',
        status: appLockApplies ? `${message}，请输入应用锁密码继续` : message,
      });
    } finally {
      lockInProgress = false;
    }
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

  return {
    store,
    start,
    dispose,
    invoke,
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
}
