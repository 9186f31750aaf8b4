import { useEffect } from 'react';
import { Button } from './components/Button';
import { ConfirmDialog } from './components/ConfirmDialog';
import { FormDialog } from './components/FormDialog';
import { focusAuthenticatorInput } from './components/focusAuthenticator';
import { PRODUCT_NAME } from './config';
import { formatDateTime } from './state/format';
import { vaultDisplayLabel } from './state/labels';
import type { Phase, Root, RootState } from './state/root';
import { mentionsAuthenticator } from './state/status';
import { useStore } from './state/useStore';

const MODE_TITLES: Partial<Record<Phase, string>> = {
  checking: '创建本地保险库',
  create: '创建本地保险库',
  unlock: '解锁保险库',
  restore: '从云端恢复保险箱',
};

function StatusBar({ text, error = false }: { text: string; error?: boolean }) {
  return (
    <footer className={['status-bar', error ? 'is-error' : ''].filter(Boolean).join(' ')} role="status">
      {text}
    </footer>
  );
}

// The vault screen's forms come with their own flows; until then it shows the mode and the chooser.
function VaultScreen({ state }: { state: RootState }) {
  return (
    <main className="shell vault-shell" data-phase={state.phase}>
      <section className="vault-panel">
        <div className="brand-line">
          <h1>{PRODUCT_NAME}</h1>
          <span className="badge">{`版本 ${state.appVersion}`}</span>
        </div>
        <h2>{MODE_TITLES[state.phase]}</h2>
        <section aria-label="密码箱">
          <h3>密码箱</h3>
          <ul className="profile-list">
            {state.vaultProfiles.map((profile) => (
              <li key={profile.id} className={profile.path === state.vaultPath ? 'is-active' : undefined}>
                <strong>{profile.name}</strong>
                <span className="muted">{profile.path}</span>
                <span className="muted">{`最近使用 ${formatDateTime(profile.updated_at)}`}</span>
                {profile.id in state.profileAvailability && (
                  <span>{state.profileAvailability[profile.id] ? '文件存在' : '未找到文件，将创建新保险库'}</span>
                )}
              </li>
            ))}
          </ul>
        </section>
      </section>
      <StatusBar text={state.isBusy ? '正在处理，请稍候...' : state.status || '就绪'} />
    </main>
  );
}

function AppLockScreen({ state }: { state: RootState }) {
  return (
    <main className="shell app-lock-shell">
      <section className="vault-panel">
        <h1>{PRODUCT_NAME}</h1>
        <h2>应用已锁定</h2>
      </section>
      <StatusBar text={state.isBusy ? '正在处理，请稍候...' : state.status || '应用已锁定'} />
    </main>
  );
}

function Workspace({ root, state }: { root: Root; state: RootState }) {
  return (
    <main className="shell workspace-shell">
      <header className="workspace-top">
        <h1>{vaultDisplayLabel(state.vaultProfiles, state.vaultPath, state.vaultName)}</h1>
        <Button icon="lock" onClick={() => void root.confirmLeaveUnsaved(() => root.performLock())}>
          锁定
        </Button>
      </header>
      <p>{`${state.vaultView.records.length} 条记录`}</p>
      <StatusBar text={state.status} />
    </main>
  );
}

export function App({ root }: { root: Root }) {
  const state = useStore(root.store);

  useEffect(() => {
    if (mentionsAuthenticator(state.status)) return focusAuthenticatorInput();
  }, [state.status]);

  let screen;
  if (state.phase === 'unlocked') screen = <Workspace root={root} state={state} />;
  else if (state.phase === 'app_locked') screen = <AppLockScreen state={state} />;
  else screen = <VaultScreen state={state} />;

  return (
    <>
      {screen}
      <ConfirmDialog dialog={state.confirmDialog} onCancel={root.closeConfirm} />
      <FormDialog request={state.formDialog} onChange={root.setFormDialog} />
    </>
  );
}
