// The page's root and every feature over an in-memory back end, for the tests: the start answers
// of a first start, which a test replaces where it needs to.
import { createBridge } from './bridge/bridge';
import { createMemoryTransport, type CommandHandler } from './bridge/memory';
import { createFeatures } from './features';
import type { LockEnvironment } from './lock/policies';
import { createRoot } from './state/root';

export const DEFAULT_PATH = '/home/me/.local/share/TessarynData/vaults/vault.enc';

export const startHandlers = (): Record<string, CommandHandler> => ({
  vault_exists: () => false,
  default_vault_path: () => DEFAULT_PATH,
  resolved_vault_path: ({ vaultPath }) => vaultPath,
  windows_hello_availability: () => 'unsupported',
  tessaryn_current_version: () => '0.1.85',
  take_tessaryn_update_status: () => null,
  set_close_to_tray: () => null,
  set_window_capture_protection: () => null,
  lock_vault: () => null,
  lock_vault_session: () => ({ app_lock_required: false }),
  update_tray_reminder_status: () => null,
  // The sync loops of a vault without server sync.
  server_sync_locked_fast_forward: () => ({ status: 'not_configured', message: '锁定页自动同步尚未配置' }),
  retry_pending_remote_backup: () => 'idle',
});

export interface TestAppOptions {
  /** Local storage written before the page starts. */
  stored?: Record<string, string>;
  /** The lock policies' page; none by default. */
  environment?: LockEnvironment | null;
}

export function createTestApp(handlers: Record<string, CommandHandler> = {}, { stored = {}, environment = null }: TestAppOptions = {}) {
  for (const [key, value] of Object.entries(stored)) window.localStorage.setItem(key, value);
  const backend = createMemoryTransport({ ...startHandlers(), ...handlers });
  const root = createRoot({ bridge: createBridge(backend), storage: window.localStorage });
  const features = createFeatures(root, { environment });
  const calls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { root, features, backend, calls, state: () => root.store.get() };
}

/** An answer a test gives when it wants to. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
