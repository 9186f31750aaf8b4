// The access feature: the vault screen's state and flows (profiles, create and unlock, device
// authorisation, restore from the server, the authenticator binding), its start check and the
// unlock wait.
import { DEFAULT_VAULT_FILE } from '../config';
import { hasStoredVaultProfiles, normalizeVaultProfile, remoteUnlockDraftFromProfile, vaultProfileId, type VaultProfile } from '../prefs/profiles';
import { countDownWait, followWaitStatus, waitAgainStatus } from '../state/countdown';
import type { Root } from '../state/root';
import { createStore } from '../state/store';
import { createBindingFlows } from './bindingFlow';
import { createDeviceFlows } from './deviceFlow';
import { createProfileFlows } from './profilesFlow';
import { createRestoreFlows } from './restoreFlow';
import { createAccessContext, text } from './shared';
import { initialAccessState } from './state';
import { createUnlockFlows } from './unlockFlow';

export const NAME_MAX_LENGTH = 64;

export function createAccessFeature(root: Root) {
  const store = createStore(initialAccessState(root.storage));
  const get = store.get;
  const set = store.set;
  /** The name input of the create form, focused after a refused name. */
  const nameField: { current: HTMLInputElement | null } = { current: null };
  const ctx = createAccessContext(root, store, { focusName: () => nameField.current?.focus() });
  const restore = createRestoreFlows(ctx);
  const unlock = createUnlockFlows(ctx);
  const stops: Array<() => void> = [];

  const wait = countDownWait(
    store,
    'unlockDelaySeconds',
    () => root.invoke('unlock_delay_remaining'),
    followWaitStatus({ get: () => root.store.get().status, set: root.setStatus }, [ctx.waitText, waitAgainStatus]),
  );
  stops.push(() => wait.stop());
  // The vault screen never keeps a typed master password or a binding across a lock, nor the
  // authenticator seed or code of a binding that was left unfinished.
  stops.push(
    root.onLockReset(() =>
      set({ password: '', passwordRepeat: '', passwordShown: false, totpBindingModal: null, remoteUnlockDraft: { ...get().remoteUnlockDraft, totp_secret: '', totp_code: '' } }),
    ),
  );

  // ---- start-up ----

  let availabilitySeq = 0;
  async function checkProfileAvailability(profiles: readonly VaultProfile[]) {
    const seq = ++availabilitySeq;
    const entries = await Promise.all(
      profiles.map(async (profile) => [profile.id, await ctx.vaultExists(profile.path).catch(() => false)] as const),
    );
    if (seq === availabilitySeq) set({ profileAvailability: Object.fromEntries(entries) });
  }

  async function startCheck() {
    const { vaultPath } = get();
    if (hasStoredVaultProfiles(root.storage) || vaultPath !== DEFAULT_VAULT_FILE) {
      await ctx.refreshVaultState(vaultPath);
      return;
    }
    try {
      if (await ctx.vaultExists(DEFAULT_VAULT_FILE)) {
        await ctx.refreshVaultState(vaultPath);
        return;
      }
      const path = text(await root.invoke('default_vault_path'));
      if (path === '') throw new Error('no default vault path');
      // Shown in the chooser only; stored once a vault is really created or opened.
      const profile = normalizeVaultProfile({
        id: vaultProfileId(path),
        name: '新保险箱',
        path,
        updated_at: new Date().toISOString(),
      });
      set({ vaultProfiles: [profile], vaultPath: path, remoteUnlockDraft: remoteUnlockDraftFromProfile(profile) });
      await ctx.refreshVaultState(path);
    } catch {
      await ctx.refreshVaultState(get().vaultPath);
    }
  }

  root.onStart(async () => {
    stops.push(
      store.subscribe((state, previous) => {
        if (state.vaultProfiles !== previous.vaultProfiles) void checkProfileAvailability(state.vaultProfiles);
      }),
    );
    await Promise.all([startCheck(), checkProfileAvailability(get().vaultProfiles)]);
  });

  return {
    store,
    nameField,
    refreshVaultState: ctx.refreshVaultState,
    startDeviceAuthorization: ctx.startDeviceAuthorization,
    ...createProfileFlows(ctx),
    ...unlock,
    ...restore,
    ...createDeviceFlows(ctx, restore, unlock),
    ...createBindingFlows(ctx),
    dispose() {
      for (const stop of stops.splice(0)) stop();
    },
  };
}

export type AccessFeature = ReturnType<typeof createAccessFeature>;
