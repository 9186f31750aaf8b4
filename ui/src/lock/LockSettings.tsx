import { Button } from '../components/Button';
import { NumberField, SelectField } from '../components/fields';
import { windowsHelloAvailabilityText } from '../messages/mappers';
import { CLIPBOARD_SECONDS_CHOICES, IDLE_LOCK_CHOICES, REVEAL_SECONDS_CHOICES } from '../prefs/preferences';
import type { Root } from '../state/root';
import { useStore, useStoreKeys } from '../state/useStore';
import type { LockFeature } from './feature';
import { PasswordDraftField } from './PasswordDraftField';

export type FocusLockMode = 'off' | 'immediate' | 'delayed';

/** 0 is off, a negative delay locks at once, a positive one after that many seconds. */
export const focusLockMode = (delay: number): FocusLockMode => (delay === 0 ? 'off' : delay < 0 ? 'immediate' : 'delayed');

/** The delay a mode stands for; "delayed" keeps a positive delay and otherwise starts at 60 s. */
export function focusLockDelayFor(mode: FocusLockMode, current: number): number {
  if (mode === 'off') return 0;
  if (mode === 'immediate') return -1;
  return current > 0 ? current : 60;
}

/** Typed seconds for the delayed focus lock: rounded and held to 1..3600; anything else is ignored (null). */
export function typedFocusLockDelay(typed: string): number | null {
  if (typed.trim() === '') return null;
  const value = Number(typed);
  if (!Number.isFinite(value)) return null;
  return Math.min(3600, Math.max(1, Math.round(value)));
}

const idleLabel = (minutes: number) => (minutes === 0 ? '不自动锁定' : minutes === 5 ? '5 分钟（默认）' : `${minutes} 分钟`);
const secondsLabel = (seconds: number) => (seconds === 30 ? '30 秒（默认）' : `${seconds} 秒`);

/**
 * The settings screen's local security: the lock timers, the application-lock card and the window
 * and reveal preferences. Device preferences take effect and are stored at once; the application
 * lock changes only through its command.
 */
export function LockSettings({ root, lock }: { root: Root; lock: LockFeature }) {
  const prefs = useStore(root.store, (s) => s.preferences);
  const busy = useStore(root.store, (s) => s.isBusy);
  const appLockOn = useStore(root.store, (s) => s.vaultView.app_lock.enabled);
  const remoteVault = useStore(root.store, (s) => s.vaultView.remote_unlock.enabled);
  const { appLockDraft: draft, windowsHelloAvailability } = useStoreKeys(lock.store, ['appLockDraft', 'windowsHelloAvailability']);
  const helloAvailable = windowsHelloAvailability === 'available';
  const setDraft = lock.setAppLockDraft;
  const delay = prefs.focusLockDelaySeconds;

  return (
    <div className="local-security">
      <div className="settings-group">
        <SelectField
          label="无操作自动锁定"
          value={String(prefs.idleLockMinutes)}
          onChange={(event) => root.setPreference('idleLockMinutes', Number(event.target.value))}
        >
          {IDLE_LOCK_CHOICES.map((minutes) => (
            <option key={minutes} value={minutes}>
              {idleLabel(minutes)}
            </option>
          ))}
        </SelectField>
        <SelectField
          label="窗口失去焦点后锁定"
          value={focusLockMode(delay)}
          onChange={(event) =>
            root.setPreference('focusLockDelaySeconds', focusLockDelayFor(event.target.value as FocusLockMode, delay))
          }
        >
          <option value="off">不自动锁定</option>
          <option value="immediate">立即锁定</option>
          <option value="delayed">延迟锁定</option>
        </SelectField>
        {delay > 0 && (
          <NumberField
            label="失焦锁定延迟（秒）"
            min={1}
            max={3600}
            hint="可输入 1 至 3600 秒；重新聚焦窗口会取消本次倒计时。"
            value={delay}
            onCommit={(typed) => {
              const seconds = typedFocusLockDelay(typed);
              if (seconds !== null) root.setPreference('focusLockDelaySeconds', seconds);
            }}
          />
        )}
      </div>

      <section className="app-lock-card" aria-label="应用锁二级密码">
        <h3>应用锁二级密码</h3>
        <p className="muted">
          {`当前状态：${appLockOn ? '已启用' : '未启用（默认）'}。首次打开保险箱仍需完整验证；本次进程内再次锁定时可只输入二级密码。`}
        </p>
        <PasswordDraftField label="当前主密码" member="currentPassword" draft={draft} onDraftChange={setDraft} disabled={busy} />
        {remoteVault && (
          <PasswordDraftField
            label="Google Authenticator 6 位验证码"
            member="totpCode"
            draft={draft}
            onDraftChange={setDraft}
            disabled={busy}
          />
        )}
        <div className="two-columns">
          <PasswordDraftField
            label={appLockOn ? '新的应用锁密码' : '应用锁密码'}
            member="newPassword"
            minLength={6}
            maxLength={64}
            hint="6 至 64 位，仅用于本次运行期间解除 Tessaryn 锁屏。"
            draft={draft}
            onDraftChange={setDraft}
            disabled={busy}
          />
          <PasswordDraftField
            label="确认应用锁密码"
            member="confirmPassword"
            minLength={6}
            maxLength={64}
            draft={draft}
            onDraftChange={setDraft}
            disabled={busy}
          />
        </div>
        <div className="button-row">
          <Button variant="primary" disabled={busy} onClick={() => void lock.onConfigureAppLock(true)}>
            {appLockOn ? '修改二级密码' : '启用应用锁'}
          </Button>
          {appLockOn && (
            <Button variant="danger" disabled={busy} onClick={() => void lock.onConfigureAppLock(false)}>
              关闭应用锁
            </Button>
          )}
        </div>
        <p className="muted">彻底退出、程序重启、崩溃或紧急锁定后，二级密码不能解锁，仍需主密码；高级保险箱还需 Google 验证器。</p>
      </section>

      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={prefs.screenCaptureProtection}
          onChange={(event) => root.setPreference('screenCaptureProtection', event.target.checked)}
        />
        阻止常规截图和录屏捕获 Tessaryn 窗口
      </label>
      <span className="field-hint">开启后，UU 远程等依赖屏幕采集的软件可能无法显示 Tessaryn 窗口；仅在不需要远程控制时启用。</span>
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={prefs.closeToTray}
          onChange={(event) => root.setPreference('closeToTray', event.target.checked)}
        />
        点击右上角关闭时缩小到系统托盘（默认）
      </label>
      <span className="field-hint">关闭此选项后，点击右上角关闭将退出 Tessaryn；存在未保存内容时仍会先确认。</span>

      <SelectField
        label="敏感字段显示后自动隐藏"
        value={String(prefs.sensitiveRevealSeconds)}
        onChange={(event) => root.setPreference('sensitiveRevealSeconds', Number(event.target.value))}
      >
        {REVEAL_SECONDS_CHOICES.map((seconds) => (
          <option key={seconds} value={seconds}>
            {secondsLabel(seconds)}
          </option>
        ))}
      </SelectField>
      <SelectField
        label="敏感内容复制后清理剪贴板"
        value={String(prefs.clipboardClearDelaySeconds)}
        onChange={(event) => root.setPreference('clipboardClearDelaySeconds', Number(event.target.value))}
      >
        {CLIPBOARD_SECONDS_CHOICES.map((seconds) => (
          <option key={seconds} value={seconds}>
            {secondsLabel(seconds)}
          </option>
        ))}
      </SelectField>

      <label className="checkbox-line">
        <input type="checkbox" checked readOnly disabled />
        全局紧急锁定快捷键：Ctrl + Shift + L
      </label>
      {/* Offered only where the device has it: this Linux build never does, so the option is left out. */}
      {helloAvailable && (
        <>
          <label className="checkbox-line">
            <input
              type="checkbox"
              checked={prefs.windowsHelloRequired}
              disabled={busy}
              onChange={(event) => void lock.onWindowsHelloRequiredChange(event.target.checked)}
            />
            解锁前要求 Windows Hello 额外确认
          </label>
          <span className="field-hint">{`${windowsHelloAvailabilityText(windowsHelloAvailability)} Windows Hello 不会保存或替代主密码。`}</span>
        </>
      )}
    </div>
  );
}
