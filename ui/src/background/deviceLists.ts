// Keeps the open vault's device lists current: at once, every 30 s and when the page becomes
// visible again, never while it is hidden, one poll at a time.
import { errorText } from '../messages/errorText';
import type { Root, RootState } from '../state/root';
import type { JsonObject } from '../bridge/commands';

export const DEVICE_POLL_MS = 30_000;
export const DEVICE_REVOKED_ERROR = 'device_authorization_revoked';

/** The vault's identity on the services; a change restarts the poll. */
export interface VaultIds {
  accountId: string;
  vaultId: string;
}

export function vaultIdsOf(state: RootState): VaultIds {
  const sync = state.vaultView.server_sync;
  return { accountId: sync.account_id, vaultId: sync.vault_id || state.vaultView.vault_id };
}

/** Whether the page is visible, and a listener for it becoming visible again. */
export interface PageVisibility {
  hidden(): boolean;
  onVisible(listener: () => void): () => void;
}

export function documentVisibility(): PageVisibility {
  return {
    hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
    onVisible: (listener) => {
      if (typeof document === 'undefined') return () => {};
      const handler = () => {
        if (document.visibilityState !== 'hidden') listener();
      };
      document.addEventListener('visibilitychange', handler);
      return () => document.removeEventListener('visibilitychange', handler);
    },
  };
}

export interface DeviceListHandlers {
  /** The answers of one poll; called with two empty lists when the unlocked phase ends. */
  onLists(authorized: JsonObject[], pending: JsonObject[]): void;
  /** This device's authorisation was revoked; `ids` are the vault's at the poll's start. */
  onRevoked(ids: VaultIds): void;
}

const asList = (value: unknown): JsonObject[] =>
  Array.isArray(value) ? value.filter((item): item is JsonObject => typeof item === 'object' && item !== null) : [];

export function startDeviceListPoll(
  root: Root,
  handlers: DeviceListHandlers,
  visibility: PageVisibility = documentVisibility(),
): () => void {
  // Each unlocked period with the same ids is one generation; an answer of an older one is dropped.
  let generation = 0;
  let running: number | null = null;
  let timer: ReturnType<typeof setInterval> | undefined;
  let active = false;
  let ids: VaultIds = { accountId: '', vaultId: '' };

  async function poll() {
    if (!active || visibility.hidden() || running === generation) return;
    const own = generation;
    const pollIds = ids;
    running = own;
    try {
      const authorized = asList(await root.invoke('list_authorized_devices'));
      if (own !== generation) return;
      const pending = asList(await root.invoke('list_pending_device_authorizations'));
      if (own !== generation) return;
      handlers.onLists(authorized, pending);
    } catch (error) {
      if (own === generation && errorText(error).includes(DEVICE_REVOKED_ERROR)) handlers.onRevoked(pollIds);
    } finally {
      if (running === own) running = null;
    }
  }

  function stop() {
    generation++;
    clearInterval(timer);
    timer = undefined;
    active = false;
  }

  function follow(state: RootState) {
    const unlocked = state.phase === 'unlocked';
    const next = vaultIdsOf(state);
    const sameIds = next.accountId === ids.accountId && next.vaultId === ids.vaultId;
    if (unlocked && active && sameIds) return;
    if (!unlocked) {
      if (active) {
        stop();
        handlers.onLists([], []);
      }
      return;
    }
    stop();
    ids = next;
    active = true;
    timer = setInterval(() => void poll(), DEVICE_POLL_MS);
    void poll();
  }

  const stops = [root.store.subscribe((state) => follow(state)), visibility.onVisible(() => void poll())];
  follow(root.store.get());
  return () => {
    stop();
    for (const unsubscribe of stops) unsubscribe();
  };
}
