// The blocks that live only on the settings screen: display, advanced unlock status, master
// password, Telegram, and the recovery line of the login-history section.
import type { FormEvent } from 'react';
import { Button } from '../components/Button';
import { PasswordDraftField } from '../lock/PasswordDraftField';
import { SelectField, TextField } from '../components/fields';
import type { Root } from '../state/root';
import { useStore } from '../state/useStore';
import type { NotificationSettings, RemoteUnlockView } from '../state/vaultView';
import type { SettingsFeature } from './feature';
import { telegramConfigured } from './flows';

export function DisplaySection({ root }: { root: Root }) {
  const prefs = useStore(root.store, (s) => s.preferences);
  return (
    <div className="settings-group">
      <SelectField
        label="左侧类目列表"
        value={prefs.showEmptyCategories ? 'all' : 'with-records'}
        hint="进入类目管理时仍会临时显示全部类目，方便编辑、删除和拖动排序。"
        onChange={(event) => root.setPreference('showEmptyCategories', event.target.value === 'all')}
      >
        <option value="all">显示所有类目</option>
        <option value="with-records">只显示有记录的类目</option>
      </SelectField>
      <SelectField
        label="记录详情空字段"
        value={prefs.showEmptyRecordFields ? 'show' : 'hide'}
        hint="隐藏后，恢复码、备注、标签等没有内容的字段不会占用详情面板空间。"
        onChange={(event) => root.setPreference('showEmptyRecordFields', event.target.value === 'show')}
      >
        <option value="hide">隐藏空字段（默认）</option>
        <option value="show">显示空字段</option>
      </SelectField>
    </div>
  );
}

/**
 * The advanced unlock protection's switch and status. Turning it on (and replacing the
 * authenticator) is the binding flow's; without one the switch only shows the state.
 */
export function RemoteUnlockSection({ settings, onBind }: { settings: RemoteUnlockView; onBind?: () => void }) {
  const enabled = settings.enabled;
  return (
    <div className="settings-group">
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={enabled}
          readOnly={enabled}
          disabled={!enabled && onBind === undefined}
          onChange={(event) => {
            // The mode cannot be switched off here.
            if (!enabled && event.target.checked) onBind?.();
          }}
        />
        启用高级安全模式：主密码 + 远程授权密钥
      </label>
      <dl className="status-grid">
        <dt>状态：</dt>
        <dd>{enabled ? '已启用' : '未启用'}</dd>
        <dt>账号 ID：</dt>
        <dd>{settings.account_id || '自动生成'}</dd>
        <dt>Vault ID：</dt>
        <dd>{settings.vault_id || '绑定后生成'}</dd>
        <dt>设备绑定：</dt>
        <dd>{settings.device_binding_required ? '已绑定' : '未绑定'}</dd>
      </dl>
      {enabled && onBind && <Button onClick={onBind}>修改 Google 验证器</Button>}
    </div>
  );
}

export function MasterPasswordSection({ root, settings }: { root: Root; settings: SettingsFeature }) {
  const busy = useStore(root.store, (s) => s.isBusy);
  const remote = useStore(root.store, (s) => s.vaultView.remote_unlock.enabled);
  const draft = useStore(settings.store, (s) => s.passwordChangeDraft);
  const set = settings.setPasswordChangeDraft;
  function submit(event: FormEvent) {
    event.preventDefault();
    void settings.onChangeMasterPassword();
  }
  return (
    <form className="master-password-form" aria-busy={busy} aria-label="修改主密码" onSubmit={submit}>
      <PasswordDraftField label="当前主密码" member="currentPassword" draft={draft} onDraftChange={set} disabled={busy} />
      <PasswordDraftField label="新主密码" member="newPassword" draft={draft} onDraftChange={set} disabled={busy} />
      <PasswordDraftField label="确认新主密码" member="confirmPassword" draft={draft} onDraftChange={set} disabled={busy} />
      {remote && (
        <PasswordDraftField
          label="Google Authenticator 6 位验证码"
          type="text"
          member="totpCode"
          draft={draft}
          onDraftChange={set}
          disabled={busy}
        />
      )}
      {busy && <p className="muted">正在处理，请不要重复点击。</p>}
      <div className="button-row">
        <Button type="submit" variant="primary" disabled={busy}>
          {busy ? '正在修改...' : '修改主密码'}
        </Button>
      </div>
    </form>
  );
}

export function TelegramSection({ root, settings }: { root: Root; settings: SettingsFeature }) {
  const busy = useStore(root.store, (s) => s.isBusy);
  const draft = useStore(settings.store, (s) => s.telegramDraft);
  const set = settings.setTelegramDraft;
  function submit(event: FormEvent) {
    event.preventDefault();
    void settings.onTelegramSubmit();
  }
  return (
    <form className="telegram-form" aria-label="Telegram 提醒" onSubmit={submit}>
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={draft.telegram_enabled}
          onChange={(event) => set({ telegram_enabled: event.target.checked })}
        />
        开启 Telegram 提醒
      </label>
      <TextField
        label="Bot Token"
        type="password"
        autoComplete="off"
        capsLockWarning={false}
        value={draft.telegram_bot_token}
        onChange={(event) => set({ telegram_bot_token: event.target.value })}
      />
      <TextField
        label="Chat ID"
        type="password"
        autoComplete="off"
        capsLockWarning={false}
        value={draft.telegram_chat_id}
        onChange={(event) => set({ telegram_chat_id: event.target.value })}
      />
      <label className="checkbox-line">
        <input type="checkbox" checked readOnly disabled />
        Safe mode 强制开启
      </label>
      <div className="button-row">
        <Button type="submit" variant="primary" disabled={busy}>
          保存设置
        </Button>
        <Button disabled={busy} onClick={() => void settings.onTelegramTest()}>
          测试安全消息
        </Button>
      </div>
    </form>
  );
}

export function TelegramRecoveryLine({ draft }: { draft: NotificationSettings }) {
  return (
    <p className="muted">{`Telegram 恢复验证：${telegramConfigured(draft) ? '已设置（保存 Telegram 设置时自动绑定）' : '未设置'}`}</p>
  );
}
