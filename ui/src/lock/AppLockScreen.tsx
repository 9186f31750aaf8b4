import { useEffect, useRef, type FormEvent } from 'react';
import { Button } from '../components/Button';
import { TextField } from '../components/fields';
import { PRODUCT_NAME } from '../config';
import type { AccessFeature } from '../access/feature';
import { LockReason } from './LockReason';
import { vaultDisplayLabel } from '../state/labels';
import type { Root } from '../state/root';
import { useStore, useStoreKeys } from '../state/useStore';
import type { LockFeature } from './feature';

const ERROR_PARTS = ['错误', '失败', '等待', '请输入'];

export interface AppLockScreenProps {
  appVersion: string;
  delaySeconds: number;
  isBusy: boolean;
  password: string;
  status: string;
  /** Why the vault was locked, shown until the user moves on. */
  lockReason?: string;
  vaultName: string;
  onSubmit: () => void;
  onFullUnlock: () => void;
  onPasswordChange: (password: string) => void;
}

/** The product mark, the packaged asset the style sheet shows too. */
function ProductMark() {
  return <img className="product-mark" src="/brand/tessaryn-mark.svg" alt="" aria-hidden="true" width={48} height={48} />;
}

/** The screen of the app_locked phase, fed from the root, the lock feature and the vault's name. */
export function AppLockScreen({ root, lock, access }: { root: Root; lock: LockFeature; access: AccessFeature }) {
  const { appVersion, isBusy, status, lockReason } = useStoreKeys(root.store, ['appVersion', 'isBusy', 'status', 'lockReason']);
  const { appLockDelaySeconds, appLockPassword } = useStoreKeys(lock.store, ['appLockDelaySeconds', 'appLockPassword']);
  const vaultName = useStore(access.store, (state) => vaultDisplayLabel(state.vaultProfiles, state.vaultPath, state.vaultName));
  return (
    <AppLockView
      appVersion={appVersion}
      delaySeconds={appLockDelaySeconds}
      isBusy={isBusy}
      password={appLockPassword}
      status={status}
      lockReason={lockReason}
      vaultName={vaultName}
      onSubmit={() => void lock.onSubmit()}
      onFullUnlock={() => void lock.onFullUnlock()}
      onPasswordChange={lock.onPasswordChange}
    />
  );
}

export function AppLockView(props: AppLockScreenProps) {
  const { delaySeconds, isBusy, status } = props;
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => inputRef.current?.focus(), []);
  const text = isBusy ? '正在处理，请稍候...' : status || '应用已锁定';
  const error = !isBusy && ERROR_PARTS.some((part) => status.includes(part));

  function submit(event: FormEvent) {
    event.preventDefault();
    if (!isBusy && delaySeconds <= 0) props.onSubmit();
  }

  return (
    <main className="shell app-lock-shell">
      <section className="vault-panel app-lock-panel">
        <div className="brand-line">
          <ProductMark />
          <h1>{PRODUCT_NAME}</h1>
          <span className="badge">{`版本 ${props.appVersion}`}</span>
        </div>
        <h2>应用已锁定</h2>
        {props.lockReason && <LockReason reason={props.lockReason} />}
        <p className="muted">{`${props.vaultName || '当前保险箱'}的完整解锁会话仍仅保留在本次 Tessaryn 进程内。`}</p>
        <form className="app-lock-form" onSubmit={submit}>
          <TextField
            ref={inputRef}
            label="应用锁密码"
            type="password"
            autoComplete="current-password"
            value={props.password}
            disabled={isBusy}
            onChange={(event) => props.onPasswordChange(event.target.value)}
          />
          <Button type="submit" variant="primary" disabled={isBusy || delaySeconds > 0}>
            {isBusy ? '正在解锁...' : delaySeconds > 0 ? `请等待 ${delaySeconds} 秒` : '进入 Tessaryn'}
          </Button>
          <Button disabled={isBusy} onClick={props.onFullUnlock}>
            改用主密码完整验证
          </Button>
        </form>
        <p className="muted">彻底退出软件后，仍需使用主密码；高级保险箱还需 Google 验证器。</p>
      </section>
      <footer className={['status-bar', error ? 'is-error' : ''].filter(Boolean).join(' ')} role="status" aria-live="polite">
        {text}
      </footer>
    </main>
  );
}
