import { Button } from '../components/Button';
import { SelectField, TextField } from '../components/fields';
import { windowsHelloAvailabilityText } from '../messages/mappers';
import { IDLE_LOCK_CHOICES } from '../prefs/preferences';
import type { Root } from '../state/root';
import { useStore, useStoreKeys } from '../state/useStore';
import type { LockFeature } from './feature';

const FOCUS_DELAY_CHOICES: Array<[number, string]> = [
  [0, '关闭'],
  [-1, '立即锁定'],
  [10, '10 秒后'],
  [30, '30 秒后'],
  [60, '1 分钟后'],
  [300, '5 分钟后'],
];

/**
 * The lock and window preferences and the application-lock form, for the settings screen. Device
 * preferences take effect and are stored at once; the application lock changes through its command.
 */
export function LockSettings({ root, lock }: { root: Root; lock: LockFeature }) {
  const prefs = useStore(root.store, (s) => s.preferences);
  const busy = useStore(root.store, (s) => s.isBusy);
  const appLockOn = useStore(root.store, (s) => s.vaultView.app_lock.enabled);
  const remoteVault = useStore(root.store, (s) => s.vaultView.remote_unlock.enabled);
  const { appLockDraft: draft, windowsHelloAvailability } = useStoreKeys(lock.store, ['appLockDraft', 'windowsHelloAvailability']);
  const flows = lock;
  const helloAvailable = windowsHelloAvailability === 'available';
  const setDraft = flows.setAppLockDraft;
  const focusChoices = FOCUS_DELAY_CHOICES.some(([value]) => value === prefs.focusLockDelaySeconds)
    ? FOCUS_DELAY_CHOICES
    : [...FOCUS_DELAY_CHOICES, [prefs.focusLockDelaySeconds, `${prefs.focusLockDelaySeconds} 秒后`] as [number, string]];

  return (
    <section className="lock-settings" aria-label="锁定与窗口">
      <h3>锁定与窗口</h3>
      <SelectField
        label="无操作自动锁定"
        value={String(prefs.idleLockMinutes)}
        onChange={(event) => root.setPreference('idleLockMinutes', Number(event.target.value))}
      >
        {IDLE_LOCK_CHOICES.map((minutes) => (
          <option key={minutes} value={minutes}>
            {minutes === 0 ? '关闭' : `${minutes} 分钟`}
          </option>
        ))}
      </SelectField>
      <SelectField
        label="窗口失去焦点后锁定"
        value={String(prefs.focusLockDelaySeconds)}
        onChange={(event) => root.setPreference('focusLockDelaySeconds', Number(event.target.value))}
      >
        {focusChoices.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </SelectField>
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={prefs.closeToTray}
          onChange={(event) => root.setPreference('closeToTray', event.target.checked)}
        />
        关闭窗口时最小化到托盘
      </label>
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={prefs.screenCaptureProtection}
          onChange={(event) => root.setPreference('screenCaptureProtection', event.target.checked)}
        />
        防截屏保护
      </label>
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={helloAvailable && prefs.windowsHelloRequired}
          disabled={busy || !helloAvailable}
          onChange={(event) => void flows.onWindowsHelloRequiredChange(event.target.checked)}
        />
        解锁前要求 Windows Hello 确认
      </label>
      <span className="field-hint">{windowsHelloAvailabilityText(windowsHelloAvailability)}</span>

      <h3>应用锁</h3>
      <p className="muted">{appLockOn ? '应用锁已启用：普通锁定后使用应用锁密码进入。' : '应用锁未启用：锁定后需要主密码完整验证。'}</p>
      <TextField
        label="当前主密码"
        type="password"
        autoComplete="current-password"
        value={draft.currentPassword}
        disabled={busy}
        onChange={(event) => setDraft({ currentPassword: event.target.value })}
      />
      <TextField
        label="新应用锁密码"
        type="password"
        autoComplete="new-password"
        value={draft.newPassword}
        disabled={busy}
        onChange={(event) => setDraft({ newPassword: event.target.value })}
      />
      <TextField
        label="确认应用锁密码"
        type="password"
        autoComplete="new-password"
        value={draft.confirmPassword}
        disabled={busy}
        onChange={(event) => setDraft({ confirmPassword: event.target.value })}
      />
      {remoteVault && (
        <TextField
          label="Google Authenticator 6 位验证码"
          maxLength={6}
          value={draft.totpCode}
          disabled={busy}
          onChange={(event) => setDraft({ totpCode: event.target.value })}
        />
      )}
      <div className="button-row">
        <Button variant="primary" disabled={busy} onClick={() => void flows.onConfigureAppLock(true)}>
          {appLockOn ? '修改应用锁密码' : '启用应用锁'}
        </Button>
        {appLockOn && (
          <Button variant="danger" disabled={busy} onClick={() => void flows.onConfigureAppLock(false)}>
            关闭应用锁
          </Button>
        )}
      </div>
    </section>
  );
}
