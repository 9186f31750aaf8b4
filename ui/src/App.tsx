import { useEffect, useMemo, useRef } from 'react';
import { createAccessFlows } from './access/flows';
import { TotpBindingDialog } from './access/TotpBindingDialog';
import { VaultScreen } from './access/VaultScreen';
import { ConfirmDialog } from './components/ConfirmDialog';
import { FormDialog } from './components/FormDialog';
import { focusAuthenticatorInput } from './components/focusAuthenticator';
import { createAppLockFlows } from './lock/appLock';
import { AppLockScreen, appLockScreenProps } from './lock/AppLockScreen';
import { vaultDisplayLabel } from './state/labels';
import type { Root } from './state/root';
import { mentionsAuthenticator } from './state/status';
import { useStore } from './state/useStore';
import { WorkspaceShell } from './workspace/WorkspaceShell';

export function App({ root }: { root: Root }) {
  const state = useStore(root.store);
  const nameRef = useRef<HTMLInputElement>(null);
  const access = useMemo(() => createAccessFlows(root, { focusName: () => nameRef.current?.focus() }), [root]);
  const appLock = useMemo(() => createAppLockFlows(root), [root]);

  useEffect(() => {
    if (mentionsAuthenticator(state.status)) return focusAuthenticatorInput();
  }, [state.status]);

  let screen;
  if (state.phase === 'unlocked') {
    screen = <WorkspaceShell root={root} state={state} />;
  } else if (state.phase === 'app_locked') {
    screen = (
      <AppLockScreen
        {...appLockScreenProps(state, vaultDisplayLabel(state.vaultProfiles, state.vaultPath, state.vaultName))}
        onSubmit={() => void appLock.onSubmit()}
        onFullUnlock={() => void appLock.onFullUnlock()}
        onPasswordChange={appLock.onPasswordChange}
      />
    );
  } else {
    screen = <VaultScreen state={state} flows={access} nameRef={nameRef} />;
  }

  return (
    <>
      {screen}
      {state.phase !== 'unlocked' && state.phase !== 'app_locked' && (
        <TotpBindingDialog root={root} state={state} flows={access} />
      )}
      <ConfirmDialog dialog={state.confirmDialog} onCancel={root.closeConfirm} />
      <FormDialog request={state.formDialog} onChange={root.setFormDialog} />
    </>
  );
}
