// What the vault screen's flows share: the vault-file check, entering the workspace, the unlock
// wait with its message, and starting a new-device request.
import { keyServiceBaseUrl } from '../config';
import { defaultRemoteAccountId, recordVaultProfile, type RemoteUnlockDraft } from '../prefs/profiles';
import { waitSeconds } from '../state/countdown';
import type { Root } from '../state/root';
import type { Store } from '../state/store';
import { text, type RemoteUnlockView, type VaultView } from '../state/vaultView';

export { text };
import type { AccessState } from './state';

/** Where the vault screen moves the focus (the name field after a refused name). */
export interface AccessFocus {
  focusName(): void;
}

export function remoteUnlockDraftFromSettings(settings: RemoteUnlockView, vaultPath: string): RemoteUnlockDraft {
  return {
    enabled: settings.enabled,
    server_url: keyServiceBaseUrl,
    account_id: settings.account_id || defaultRemoteAccountId(vaultPath),
    vault_id: settings.vault_id,
    totp_secret: '',
    totp_code: '',
  };
}

export type AccessContext = ReturnType<typeof createAccessContext>;

export function createAccessContext(root: Root, store: Store<AccessState>, focus: AccessFocus) {
  const get = store.get;
  const set = store.set;
  const storage = root.storage;
  let refreshSeq = 0;
  // The message that shows the running unlock wait, made again for each count.
  let waitText: (seconds: number) => string = () => '';

  const vaultExists = async (path: string) => (await root.invoke('vault_exists', { vaultPath: path })) === true;

  /**
   * Checks the selected file; answers that arrive after the phase became unlocked, or after a newer
   * check began, are dropped. A missing file leads to create mode, except when the user chose to
   * open a file (`keepUnlock`): the unlock form with its file picker stays.
   */
  async function refreshVaultState(path: string, { keepUnlock = false }: { keepUnlock?: boolean } = {}): Promise<void> {
    if (root.store.get().phase === 'unlocked') return;
    const seq = ++refreshSeq;
    const stale = () => seq !== refreshSeq || root.store.get().phase === 'unlocked';
    root.store.set({ phase: 'checking', status: '' });
    try {
      const resolved = await root.invoke('resolved_vault_path', { vaultPath: path });
      if (stale()) return;
      set({ resolvedVaultPath: text(resolved) || path });
      const exists = await root.invoke('vault_exists', { vaultPath: path });
      if (stale()) return;
      root.store.set({ phase: exists === true || keepUnlock ? 'unlock' : 'create' });
    } catch {
      if (stale()) return;
      root.store.set({ phase: 'create', status: '无法检查保险库状态' });
    }
  }

  /** The vault an unlock, creation or restore opened: recorded as a profile, the workspace shown. */
  function enterWorkspace(answer: unknown, message: string | ((view: VaultView) => string), name: string): VaultView {
    const view = root.applyOpenedVault(answer);
    const { vaultPath, vaultProfiles } = get();
    const profiles = recordVaultProfile(storage, vaultProfiles, vaultPath, {
      name,
      remoteUnlock: view.remote_unlock,
      serverSync: view.server_sync,
    });
    set({
      vaultProfiles: profiles,
      unlockDelaySeconds: 0,
      password: '',
      passwordRepeat: '',
      passwordShown: false,
      createdVaultPath: '',
      deviceAuthorization: null,
    });
    root.store.set({ status: typeof message === 'function' ? message(view) : message, phase: 'unlocked' });
    return view;
  }

  async function sendLoginNotification() {
    try {
      const answer = text(await root.invoke('send_login_telegram_notification'));
      if (answer !== '' && answer !== 'Telegram 登录提醒未开启') root.setStatus(answer);
    } catch {
      root.setStatus('Telegram 登录提醒发送失败，请检查设置');
    }
  }

  /**
   * After a refused attempt: the wait the back end imposes starts counting, and the status shows
   * `message` of it (of 0 when there is none); the count keeps that message in step.
   */
  async function showWait(message: (seconds: number) => string): Promise<void> {
    const wait = waitSeconds(await root.invoke('unlock_delay_remaining').catch(() => 0));
    waitText = message;
    set({ unlockDelaySeconds: wait });
    root.setStatus(message(wait));
  }

  /** A vault name the form refuses: the message beside the name, the status, the focus on the name. */
  function refuseName(error: string, status: string) {
    set({ vaultNameError: error });
    root.setStatus(status);
    focus.focusName();
  }

  /** Starts a new-device request; fails with `device_authorization_identity_missing` without the ids. */
  async function startDeviceAuthorization(accountId: string, vaultId: string, newDevice = false): Promise<void> {
    const account = accountId.trim();
    const vault = vaultId.trim();
    if (account === '' || vault === '') throw new Error('device_authorization_identity_missing');
    const answer =
      (await root.invoke('begin_device_authorization', { serverUrl: keyServiceBaseUrl, accountId: account, vaultId: vault })) ?? {};
    set({
      cloudRestoreDraft: { ...get().cloudRestoreDraft, vaultName: account, vaultId: vault },
      deviceAuthorization: {
        request_id: text(answer.request_id),
        matching_number: String(answer.matching_number ?? ''),
        expires_at: text(answer.expires_at),
        status: 'waiting_for_trusted_device',
        telegramCode: '',
        lostMode: '',
        newDevice,
      },
    });
  }

  return {
    root,
    store,
    get,
    set,
    storage,
    refuseName,
    vaultExists,
    refreshVaultState,
    enterWorkspace,
    sendLoginNotification,
    showWait,
    waitText: (seconds: number) => waitText(seconds),
    startDeviceAuthorization,
  };
}
