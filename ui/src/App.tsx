import { useEffect } from 'react';
import { DeviceDecisionDialog } from './access/DeviceDecisionDialog';
import { TotpBindingDialog } from './access/TotpBindingDialog';
import { VaultScreen } from './access/VaultScreen';
import { ConfirmDialog } from './components/ConfirmDialog';
import { FormDialog } from './components/FormDialog';
import { focusAuthenticatorInput } from './components/focusAuthenticator';
import type { Features } from './features';
import { AppLockScreen } from './lock/AppLockScreen';
import type { Root } from './state/root';
import { mentionsAuthenticator } from './state/status';
import { useStore } from './state/useStore';
import { WorkspaceShell } from './workspace/WorkspaceShell';

/** The status line's authenticator hint moves the focus to the code input after the render. */
function AuthenticatorFocus({ root }: { root: Root }) {
  const status = useStore(root.store, (state) => state.status);
  useEffect(() => {
    if (mentionsAuthenticator(status)) return focusAuthenticatorInput();
  }, [status]);
  return null;
}

function SharedDialogs({ root }: { root: Root }) {
  const confirmDialog = useStore(root.store, (state) => state.confirmDialog);
  const formDialog = useStore(root.store, (state) => state.formDialog);
  return (
    <>
      <ConfirmDialog dialog={confirmDialog} onCancel={root.closeConfirm} />
      <FormDialog request={formDialog} onChange={root.setFormDialog} />
    </>
  );
}

export function App({ root, features }: { root: Root; features: Features }) {
  const phase = useStore(root.store, (state) => state.phase);

  let screen;
  if (phase === 'unlocked') screen = <WorkspaceShell root={root} features={features} />;
  else if (phase === 'app_locked') screen = <AppLockScreen root={root} lock={features.lock} access={features.access} />;
  else screen = <VaultScreen root={root} access={features.access} />;

  return (
    <>
      <AuthenticatorFocus root={root} />
      {screen}
      {phase === 'unlocked' && <DeviceDecisionDialog root={root} devices={features.devices} />}
      {phase !== 'app_locked' && <TotpBindingDialog root={root} access={features.access} />}
      <SharedDialogs root={root} />
    </>
  );
}
