// The lock feature: the application-lock screen and its wait, the lock settings form, the idle and
// focus locks and the window's close button.
import { countDownWait, followWaitStatus, waitAgainStatus } from '../state/countdown';
import type { Root } from '../state/root';
import { createStore } from '../state/store';
import { text as asText } from '../state/vaultView';
import { appLockFailureStatus, createAppLockFlows, emptyPasswordDraft, type LockState } from './appLock';
import { installCloseHandling } from './closeWindow';
import { browserLockEnvironment, installLockPolicies, type LockEnvironment } from './policies';

export interface LockFeatureOptions {
  /** Where the lock policies listen for input, focus and visibility; the page's window by default. */
  environment?: LockEnvironment | null;
}

export function createLockFeature(root: Root, { environment }: LockFeatureOptions = {}) {
  const store = createStore<LockState>({
    appLockPassword: '',
    appLockDelaySeconds: 0,
    appLockDraft: emptyPasswordDraft(),
    windowsHelloAvailability: 'checking',
  });
  const flows = createAppLockFlows(root, store);
  const stops: Array<() => void> = [];

  const wait = countDownWait(
    store,
    'appLockDelaySeconds',
    () => root.invoke('app_lock_delay_remaining'),
    followWaitStatus({ get: () => root.store.get().status, set: root.setStatus }, [appLockFailureStatus, waitAgainStatus]),
  );
  stops.push(() => wait.stop());

  stops.push(
    root.onLockReset(() => store.set({ appLockPassword: '', appLockDelaySeconds: 0, appLockDraft: emptyPasswordDraft() })),
  );

  async function readWindowsHello() {
    const answer = await root.invoke('windows_hello_availability').catch(() => 'unsupported');
    const availability = asText(answer) || 'unsupported';
    store.set({ windowsHelloAvailability: availability });
    // Requiring a confirmation this device cannot give would shut the user out of the vault.
    if (availability !== 'available') root.setPreference('windowsHelloRequired', false);
  }

  root.onStart(async () => {
    stops.push(installLockPolicies(root, environment === undefined ? browserLockEnvironment() : environment));
    stops.push(installCloseHandling(root));
    await readWindowsHello();
  });

  return {
    store,
    ...flows,
    dispose() {
      for (const stop of stops.splice(0)) stop();
    },
  };
}

export type LockFeature = ReturnType<typeof createLockFeature>;
