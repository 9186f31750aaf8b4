import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Button } from '../components/Button';
import { TextField } from '../components/fields';
import { Pagination, pageOf } from '../components/pagination';
import { PRODUCT_NAME } from '../config';
import { STRENGTH_LABELS } from '../generator/options';
import { LockReason } from '../lock/LockReason';
import {
  MASTER_PASSWORD_RULE,
  masterPasswordProblem,
  PASSWORD_REPEAT_MISMATCH,
  strengthOfEntropy,
  typedPasswordEntropy,
} from '../messages/password';
import { formatByteSize, formatDateTime } from '../state/format';
import type { Root } from '../state/root';
import { useStore, useStoreKeys } from '../state/useStore';
import { DeviceAuthorizationCard } from './DeviceAuthorizationCard';
import { NAME_MAX_LENGTH, type AccessFeature } from './feature';
import type { VaultScreenState } from './state';

const MODE_TITLES: Record<string, string> = {
  checking: '创建本地保险库',
  create: '创建本地保险库',
  unlock: '解锁保险库',
  restore: '从云端恢复保险箱',
};

const TABS = [
  { mode: 'create', label: '创建新保险箱' },
  { mode: 'unlock', label: '打开本地保险箱' },
  { mode: 'restore', label: '从云端恢复保险箱' },
] as const;

const PAGE_SIZE = 10;
// Which form the vault screen shows: the first check's, or the create or unlock form.
type FormLayout = 'checking' | 'create' | 'unlock';
const UNLOCK_ERROR_PARTS = ['失败', '错误', '损坏', '不正确', '无法', '请等待'];

export function VaultStatusBar({ state }: { state: VaultScreenState }) {
  const text = state.isBusy ? '正在处理，请稍候...' : state.status || '就绪';
  const error = !state.isBusy && state.phase === 'unlock' && UNLOCK_ERROR_PARTS.some((part) => state.status.includes(part));
  return (
    <footer className={['status-bar', error ? 'is-error' : ''].filter(Boolean).join(' ')} role="status" aria-live="polite">
      {text}
    </footer>
  );
}

/** The page of a list that holds the wanted index; 1 when it is not in the list. */
const pageHolding = (index: number) => (index < 0 ? 1 : Math.floor(index / PAGE_SIZE) + 1);

function ProfileList({ state, flows }: { state: VaultScreenState; flows: AccessFeature }) {
  const profiles = state.vaultProfiles;
  const selectedIndex = profiles.findIndex((profile) => profile.path === state.vaultPath);
  const [page, setPage] = useState(pageHolding(selectedIndex));
  useEffect(() => setPage(pageHolding(selectedIndex)), [state.vaultPath, profiles, selectedIndex]);
  const slice = pageOf(profiles, page, PAGE_SIZE);
  return (
    <section className="vault-profiles" aria-label="密码箱">
      <h3>密码箱</h3>
      <p className="muted">每个密码箱对应一个独立文件和主密码；换电脑时可直接导入原来的 .enc 文件。</p>
      <ul className="profile-list">
        {slice.pagedItems.map((profile) => {
          const active = profile.path === state.vaultPath;
          const known = profile.id in state.profileAvailability;
          return (
            <li key={profile.id} className={['profile-card', active ? 'is-active' : ''].filter(Boolean).join(' ')}>
              <button
                type="button"
                className="profile-select"
                aria-pressed={active}
                disabled={state.isBusy}
                onClick={() => void flows.onSelectVaultProfile(profile)}
              >
                <strong className="profile-name">{profile.name}</strong>
                <span className="muted profile-path">{profile.path}</span>
                <span className="muted">{`最近使用 ${formatDateTime(profile.updated_at)}`}</span>
                {known && (
                  <span className="profile-availability">
                    {state.profileAvailability[profile.id] ? '文件存在' : '未找到文件，将创建新保险库'}
                  </span>
                )}
              </button>
              {profiles.length > 1 && (
                <Button
                  variant="ghost"
                  className="profile-remove"
                  aria-label={`移除 ${profile.name}`}
                  disabled={state.isBusy}
                  onClick={() => void flows.onRemoveVaultProfile(profile)}
                >
                  移除
                </Button>
              )}
            </li>
          );
        })}
      </ul>
      <Pagination label="本地保险箱" page={slice.page} totalPages={slice.totalPages} onPageChange={setPage} />
    </section>
  );
}

function AdvancedSecurityPanel({ state, flows, layout }: { state: VaultScreenState; flows: AccessFeature; layout: FormLayout }) {
  const draft = state.remoteUnlockDraft;
  const create = layout === 'create' || layout === 'checking';
  return (
    <fieldset className="advanced-security">
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={draft.enabled}
          disabled={state.isBusy}
          onChange={(event) => flows.setRemoteEnabled(event.target.checked)}
        />
        高级安全模式：主密码 + 远程授权密钥
      </label>
      {draft.enabled && create && (
        <>
          <p className="muted">高级安全模式将使用上方填写的保险箱名称绑定远程恢复身份。</p>
          <Button variant="primary" disabled={state.isBusy || state.phase === 'checking'} onClick={() => void flows.onGenerateRemoteTotpSetup()}>
            绑定 Google 验证器并创建
          </Button>
        </>
      )}
      {draft.enabled && layout === 'unlock' && (
        <>
          <p className="muted">{`账号 ID：${draft.account_id || '未保存'}`}</p>
          <p className="muted">{`Vault ID：${draft.vault_id || '未保存'}`}</p>
          {draft.vault_id === '' && (
            <p className="form-error">当前密码箱入口没有远程授权身份，请选择创建高级安全保险库时保存的密码箱入口。</p>
          )}
          <TextField
            label="Google Authenticator 6 位验证码"
            required
            maxLength={6}
            inputMode="numeric"
            value={draft.totp_code}
            disabled={state.isBusy}
            onChange={(event) => flows.setRemoteDraft({ totp_code: event.target.value })}
          />
        </>
      )}
      {draft.enabled && (
        <Button disabled={state.isBusy} onClick={() => void flows.onCheckRemoteUnlockServer()}>
          检查远程服务
        </Button>
      )}
    </fieldset>
  );
}

/**
 * The master password field with its show/hide button; when creating, the rule and the strength
 * label as it is typed and a second field to confirm it, since a typo there cannot be undone.
 */
function MasterPasswordFields({
  state,
  flows,
  create,
  unlock,
}: {
  state: VaultScreenState;
  flows: AccessFeature;
  create: boolean;
  unlock: boolean;
}) {
  const type = state.passwordShown ? 'text' : 'password';
  const typed = state.password !== '';
  const problem = typed ? masterPasswordProblem(state.password) : '';
  const strength = STRENGTH_LABELS[strengthOfEntropy(typedPasswordEntropy(state.password))];
  const mismatch = state.passwordRepeat !== '' && state.passwordRepeat !== state.password;
  return (
    <>
      <div className="password-row">
        <TextField
          label="主密码"
          type={type}
          required
          minLength={8}
          autoComplete={create ? 'new-password' : 'current-password'}
          autoFocus={unlock}
          value={state.password}
          disabled={state.isBusy}
          aria-describedby={create ? 'master-password-rule' : undefined}
          onChange={(event) => flows.setPassword(event.target.value)}
        />
        <Button
          variant="ghost"
          aria-label={state.passwordShown ? '隐藏主密码' : '显示主密码'}
          aria-pressed={state.passwordShown}
          onClick={flows.togglePasswordShown}
        >
          {state.passwordShown ? '隐藏' : '显示'}
        </Button>
      </div>
      {create && (
        <div id="master-password-rule" className="password-guidance" aria-live="polite">
          <p className="muted">{`主密码要求：${MASTER_PASSWORD_RULE}`}</p>
          {typed && <p className="password-strength">{`强度：${strength}`}</p>}
          {problem !== '' && <p className="form-error">{problem}</p>}
          {typed && problem === '' && <p className="form-ok">主密码符合要求。忘记主密码将无法找回保险箱内容，请牢记。</p>}
        </div>
      )}
      {create && (
        <TextField
          label="确认主密码"
          type={type}
          required
          autoComplete="new-password"
          value={state.passwordRepeat}
          disabled={state.isBusy}
          aria-invalid={mismatch || undefined}
          aria-describedby={mismatch ? 'master-password-mismatch' : undefined}
          onChange={(event) => flows.setPasswordRepeat(event.target.value)}
        />
      )}
      {create && mismatch && (
        <p id="master-password-mismatch" className="form-error">
          {PASSWORD_REPEAT_MISMATCH}
        </p>
      )}
    </>
  );
}

function submitLabel(state: VaultScreenState, layout: FormLayout): string {
  if (state.isBusy) return '处理中...';
  if (layout === 'unlock') return state.unlockDelaySeconds > 0 ? `等待 ${state.unlockDelaySeconds} 秒` : '解锁';
  return '创建';
}

/**
 * The layout the form shows: a re-check of the path (leaving the path field, picking a profile)
 * keeps the create or unlock form of before, so no field moves under the pointer or loses the
 * focus while it runs; only the first check shows the checking form.
 */
function useFormLayout(phase: VaultScreenState['phase']): FormLayout {
  const settled = useRef<FormLayout>('checking');
  if (phase === 'create' || phase === 'unlock') settled.current = phase;
  return settled.current;
}

function VaultForm({ state, flows }: { state: VaultScreenState; flows: AccessFeature }) {
  const nameRef = flows.nameField;
  const { phase } = state;
  const layout = useFormLayout(phase);
  const create = layout === 'create';
  const unlock = layout === 'unlock';
  const pendingRequest = state.deviceAuthorization !== null && state.deviceAuthorization.status !== 'approved';
  const disabled =
    state.isBusy ||
    phase === 'checking' ||
    state.unlockDelaySeconds > 0 ||
    (create && state.remoteUnlockDraft.enabled) ||
    (unlock && pendingRequest);

  function submit(event: FormEvent) {
    event.preventDefault();
    if (!disabled) void flows.onSubmit();
  }

  return (
    <form className="vault-form" onSubmit={submit} noValidate={false}>
      {unlock && <ProfileList state={state} flows={flows} />}
      {create && (
        <section className="create-intro">
          <h3>创建新保险箱</h3>
          <p className="muted">保险箱名称为必填项，也是以后从云端恢复时的依据之一，请使用自己容易记住的唯一名称。</p>
          <TextField
            ref={nameRef}
            label="保险箱名称"
            requiredMark
            maxLength={NAME_MAX_LENGTH}
            placeholder="例如：我的工作保险箱"
            autoFocus
            value={state.vaultName}
            disabled={state.isBusy}
            aria-invalid={state.vaultNameError !== ''}
            hint={
              state.vaultNameError ? (
                <span className="form-error">{state.vaultNameError}</span>
              ) : (
                '请记牢这个名称。换电脑恢复时，需要输入保险箱名称、主密码和 Google 验证码。'
              )
            }
            onChange={(event) => flows.setVaultName(event.target.value)}
          />
        </section>
      )}
      {create ? (
        <div className="path-row">
          <TextField
            label="保险箱文件保存位置"
            value={state.vaultPath}
            disabled={state.isBusy}
            hint="默认保存在本机用户目录的 Tessaryn 文件夹，也可以选择其他磁盘或文件夹。"
            onChange={(event) => flows.setVaultPath(event.target.value)}
            onBlur={() => void flows.refreshVaultState(state.vaultPath)}
          />
          <Button disabled={state.isBusy} onClick={() => void flows.onSelectVaultSavePath()}>
            选择保存位置
          </Button>
        </div>
      ) : unlock ? (
        <div className="path-row">
          <TextField
            label="当前保险箱保存路径"
            readOnly
            value={state.resolvedVaultPath}
            hint="选择你从旧电脑复制来的 .enc 文件，然后输入原主密码解锁。"
            onBlur={() => void flows.refreshVaultState(state.vaultPath)}
          />
          <Button disabled={state.isBusy} onClick={() => void flows.onImportVaultFile()}>
            选择本地保险箱文件
          </Button>
        </div>
      ) : (
        <div className="path-row">
          <TextField
            label="当前保险箱保存路径"
            value={state.vaultPath}
            onChange={(event) => flows.setVaultPath(event.target.value)}
            onBlur={() => void flows.refreshVaultState(state.vaultPath)}
          />
        </div>
      )}
      {unlock && state.lockReason !== '' && <LockReason reason={state.lockReason} />}
      {unlock && state.createdVaultPath !== '' && state.createdVaultPath === state.vaultPath && (
        <p className="form-note" role="note">
          保险箱已创建。下一步：输入刚才设置的主密码，点击“解锁”进入保险箱。
        </p>
      )}
      <MasterPasswordFields state={state} flows={flows} create={create} unlock={unlock} />
      <AdvancedSecurityPanel state={state} flows={flows} layout={layout} />
      {unlock && state.deviceAuthorization && <DeviceAuthorizationCard mode="unlock" state={state} flows={flows} />}
      <Button type="submit" variant="primary" className="vault-submit" disabled={disabled}>
        {submitLabel(state, layout)}
      </Button>
    </form>
  );
}

function RestoreForm({ state, flows }: { state: VaultScreenState; flows: AccessFeature }) {
  const draft = state.cloudRestoreDraft;
  const vaults = state.cloudRestoreVaults;
  const chosenIndex = vaults.findIndex((vault) => vault.vault_id === draft.vaultId);
  const [page, setPage] = useState(pageHolding(chosenIndex));
  useEffect(() => setPage(pageHolding(chosenIndex)), [chosenIndex, vaults]);
  const slice = pageOf(vaults, page, PAGE_SIZE);
  const request = state.deviceAuthorization;
  const approved = request?.status === 'approved';
  const disabled = state.isBusy || state.unlockDelaySeconds > 0 || (request !== null && !approved);

  function submit(event: FormEvent) {
    event.preventDefault();
    if (!disabled) void flows.onCloudRestoreSubmit();
  }

  return (
    <form className="vault-form restore-form" onSubmit={submit}>
      <div className="path-row">
        <TextField
          label="恢复后的保险箱保存位置"
          requiredMark
          value={state.vaultPath}
          disabled={state.isBusy}
          hint="请选择恢复后的 .enc 文件保存位置；为保护现有数据，不能覆盖已有保险箱文件。"
          onChange={(event) => flows.setVaultPath(event.target.value)}
        />
        <Button disabled={state.isBusy} onClick={() => void flows.onSelectCloudRestorePath()}>
          选择恢复位置
        </Button>
      </div>
      <TextField
        label="保险箱名字"
        required
        value={draft.vaultName}
        disabled={state.isBusy}
        onChange={(event) => flows.setCloudRestoreDraft({ vaultName: event.target.value })}
      />
      <TextField
        label="主密码"
        type="password"
        required
        autoComplete="current-password"
        value={state.password}
        disabled={state.isBusy}
        onChange={(event) => flows.setPassword(event.target.value)}
      />
      <TextField
        label="Google Authenticator 6 位验证码"
        required
        maxLength={6}
        inputMode="numeric"
        value={draft.totpCode}
        disabled={state.isBusy}
        onChange={(event) => flows.setCloudRestoreDraft({ totpCode: event.target.value })}
      />
      <Button disabled={state.isBusy} onClick={() => void flows.onListCloudRestoreVaults()}>
        查找云端保险箱
      </Button>
      {vaults.length > 0 && (
        <ul className="cloud-vault-list" aria-label="云端保险箱">
          {slice.pagedItems.map((vault) => (
            <li key={vault.vault_id}>
              <button
                type="button"
                className={['cloud-vault-card', vault.vault_id === draft.vaultId ? 'is-active' : ''].filter(Boolean).join(' ')}
                aria-pressed={vault.vault_id === draft.vaultId}
                disabled={state.isBusy}
                onClick={() => flows.chooseCloudRestoreVault(vault)}
              >
                <strong>{vault.account_id}</strong>
                <span className="muted">{`更新时间：${formatDateTime(vault.updated_at)}`}</span>
                <span className="muted">{`大小：${formatByteSize(vault.size_bytes)}`}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <Pagination label="云端保险箱" page={slice.page} totalPages={slice.totalPages} onPageChange={setPage} />
      {request && <DeviceAuthorizationCard mode="restore" state={state} flows={flows} />}
      <p className="muted">
        恢复会优先下载云端当前版本；若尚未建立当前版本，则使用最新历史备份。主密码验证成功后保存到本机并自动解锁，服务器不会得到主密码或明文。
      </p>
      <Button type="submit" variant="primary" className="vault-submit" disabled={disabled}>
        {state.isBusy ? '正在恢复...' : approved ? '继续恢复并解锁' : '恢复并解锁'}
      </Button>
    </form>
  );
}

/**
 * Restore and unlock mode ask the key service about a waiting new-device request every 2 s, on
 * focus and when shown again, so the approval moves the screen on by itself.
 */
function useRestorePolling(state: VaultScreenState, flows: AccessFeature) {
  const waiting =
    (state.phase === 'restore' || state.phase === 'unlock') && state.deviceAuthorization?.status === 'waiting_for_trusted_device';
  useEffect(() => {
    if (!waiting) return;
    const poll = () => {
      if (document.visibilityState !== 'hidden') void flows.onRefreshDeviceAuthorization();
    };
    const timer = setInterval(poll, 2000);
    window.addEventListener('focus', poll);
    document.addEventListener('visibilitychange', poll);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', poll);
      document.removeEventListener('visibilitychange', poll);
    };
  }, [waiting, flows]);
}

/** The vault screen's state: re-rendered by its own store and by the root's phase, busy state, status and version. */
export function useVaultScreenState(root: Root, access: AccessFeature): VaultScreenState {
  const shared = useStoreKeys(root.store, ['phase', 'isBusy', 'busyLabel', 'status', 'appVersion', 'lockReason']);
  const own = useStore(access.store, (state) => state);
  return { ...own, ...shared };
}

export function VaultScreen({ root, access }: { root: Root; access: AccessFeature }) {
  const state = useVaultScreenState(root, access);
  const flows = access;
  useRestorePolling(state, flows);
  return (
    <main className="shell vault-shell" data-phase={state.phase}>
      <section className="vault-panel">
        <div className="brand-line">
          <h1>{PRODUCT_NAME}</h1>
          <span className="badge">{`版本 ${state.appVersion}`}</span>
        </div>
        <p className="muted">一个专门保存密码、密钥、私密信息的安全保险库。</p>
        <h2>{MODE_TITLES[state.phase] ?? '创建本地保险库'}</h2>
        <aside className="first-use" aria-label="首次使用">
          <h3>首次使用</h3>
          <p>先选择或新建一个密码箱文件，再设置主密码。</p>
          <p>需要换电脑也能恢复时，创建时勾选高级安全模式并绑定 Google 验证器；保险箱名字将作为恢复依据。</p>
          <p>解锁或同步失败时，优先检查主密码、6 位验证码和网络。</p>
        </aside>
        <div className="mode-tabs" role="tablist">
          {TABS.map((tab) => (
            <button
              key={tab.mode}
              type="button"
              role="tab"
              aria-selected={state.phase === tab.mode}
              className={['mode-tab', state.phase === tab.mode ? 'is-active' : ''].filter(Boolean).join(' ')}
              disabled={state.isBusy}
              onClick={() => void flows.onSetMode(tab.mode)}
            >
              {tab.label}
            </button>
          ))}
        </div>
        {state.phase === 'restore' ? (
          <RestoreForm state={state} flows={flows} />
        ) : (
          <VaultForm state={state} flows={flows} />
        )}
      </section>
      <VaultStatusBar state={state} />
    </main>
  );
}
