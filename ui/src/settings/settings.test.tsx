import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { FormDialog } from '../components/FormDialog';
import { PASSWORD_PROBLEMS } from '../messages/password';
import { useStore } from '../state/useStore';
import { normalizeVaultView } from '../state/vaultView';
import { createTestApp } from '../testApp';
import { PASSWORD_CHANGED_STATUS, TELEGRAM_TEST_MESSAGE } from './flows';
import { DEVICE_KEY_IN_FILE_TEXT, DEVICE_KEY_IN_KEYRING_TEXT } from './DeviceKeyNote';
import { SettingsScreen } from './SettingsScreen';

const GOOD_PASSWORD = 'Tq7#mVx9!pLr2$wZ-new';

type RawView = Record<string, unknown>;

/** An unlocked vault on the settings view; `view` is overlaid on a small vault document. */
function setup(view: RawView = {}, handlers: Record<string, CommandHandler> = {}) {
  let stored: RawView = {
    vault_id: 'v1',
    login_history: [],
    notification_settings: { telegram_enabled: false, telegram_bot_token: '', telegram_chat_id: '' },
    ...view,
  };
  const app = createTestApp({
    get_vault_data: () => stored,
    save_backup_settings: ({ settings }) => {
      const saved = normalizeVaultView({ backup_settings: settings }).backup_settings;
      stored = { ...stored, backup_settings: saved };
      return saved;
    },
    save_notification_settings: ({ settings }) => {
      stored = { ...stored, notification_settings: settings };
      return settings;
    },
    change_master_password: () => null,
    clear_login_history: () => {
      stored = { ...stored, login_history: [] };
      return null;
    },
    ...handlers,
  });
  app.root.applyOpenedVault(stored);
  app.root.store.set({ phase: 'unlocked', currentView: 'settings' });
  function Page() {
    const confirm = useStore(app.root.store, (s) => s.confirmDialog);
    const form = useStore(app.root.store, (s) => s.formDialog);
    return (
      <>
        <SettingsScreen
          root={app.root}
          lock={app.features.lock}
          settings={app.features.settings}
          backups={app.features.backups}
          sync={app.features.sync}
          onClearLoginHistory={app.features.records.onClearLoginHistory}
          devices={app.features.devices}
        />
        <ConfirmDialog dialog={confirm} onCancel={app.root.closeConfirm} />
        <FormDialog request={form} onChange={app.root.setFormDialog} />
      </>
    );
  }
  render(<Page />);
  const open = (title: string) => fireEvent.click(screen.getByRole('button', { name: title }));
  const status = () => app.state().status;
  return { ...app, open, status, stored: () => stored };
}

const SECTION_TITLES = [
  '软件更新',
  '登录历史与设备',
  '本地安全',
  '浏览器集成',
  '界面显示',
  '高级解锁保护',
  '修改主密码',
  '导入、导出与迁移',
  '本地安全备份',
  'Tessaryn 云端跨平台同步',
  'Telegram 提醒',
];

describe('the settings page', () => {
  it('has the eleven sections in order, each with its heading, all closed at first', () => {
    setup();
    const headers = screen.getAllByRole('button', { expanded: false });
    expect(headers.map((h) => h.getAttribute('aria-labelledby') && document.getElementById(h.getAttribute('aria-labelledby')!)?.textContent)).toEqual(
      SECTION_TITLES,
    );
    expect(screen.getAllByRole('heading', { level: 2 })).toHaveLength(11);
  });

  it('keeps at most one section open; the open header closes it', () => {
    const { open } = setup();
    open('本地安全');
    expect(screen.getByRole('combobox', { name: '无操作自动锁定' })).toBeInTheDocument();
    open('界面显示');
    expect(screen.queryByRole('combobox', { name: '无操作自动锁定' })).toBeNull();
    expect(screen.getByRole('combobox', { name: /^左侧类目列表/ })).toBeInTheDocument();
    expect(screen.getAllByRole('button', { expanded: true })).toHaveLength(1);
    open('界面显示');
    expect(screen.queryAllByRole('button', { expanded: true })).toHaveLength(0);
    expect(screen.queryByRole('combobox', { name: /^左侧类目列表/ })).toBeNull();
  });

  it('display choices are stored at once', () => {
    const { open, state } = setup();
    open('界面显示');
    fireEvent.change(screen.getByRole('combobox', { name: /^左侧类目列表/ }), { target: { value: 'with-records' } });
    fireEvent.change(screen.getByRole('combobox', { name: /^记录详情空字段/ }), { target: { value: 'show' } });
    expect(state().preferences.showEmptyCategories).toBe(false);
    expect(state().preferences.showEmptyRecordFields).toBe(true);
  });

  it('shows the advanced unlock status of a local vault, with nothing to switch here', () => {
    const { open } = setup();
    open('高级解锁保护');
    const box = screen.getByRole('checkbox', { name: '启用高级安全模式：主密码 + 远程授权密钥' });
    expect(box).not.toBeChecked();
    for (const text of ['未启用', '自动生成', '绑定后生成', '未绑定']) expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: '修改 Google 验证器' })).toBeNull();
  });
});

describe('the local-security section', () => {
  it('says the secrets needed before an unlock are only as safe as the home folder when the key file serves', async () => {
    const { open } = setup({}, { device_key_storage_status: () => 'file' });
    open('本地安全');
    const note = await screen.findByRole('note');
    expect(note).toHaveTextContent(DEVICE_KEY_IN_FILE_TEXT);
    expect(note).toHaveTextContent('只和主目录一样安全');
    expect(note).toHaveTextContent('GNOME Keyring 或 KWallet');
  });

  it('says briefly that the desktop keyring holds the key when it does', async () => {
    const { open } = setup({}, { device_key_storage_status: () => 'secret_service' });
    open('本地安全');
    expect(await screen.findByText(DEVICE_KEY_IN_KEYRING_TEXT)).toBeInTheDocument();
    expect(screen.queryByRole('note')).toBeNull();
  });

  it('shows nothing about the key when the answer cannot be had', async () => {
    const { open } = setup({}, { device_key_storage_status: () => Promise.reject('device_secure_store_failed') });
    open('本地安全');
    await act(async () => undefined);
    expect(screen.queryByText('本机密钥')).toBeNull();
  });
});

describe('the login-history section', () => {
  const entries = [
    { id: 'a', device_id: 'd1', device_name: 'desk', success: true, auth_mode: 'master', occurred_at: '2026-01-02T03:04:05Z' },
    { id: 'b', device_id: 'd1', device_name: 'desk', success: false, auth_mode: 'app_lock', occurred_at: '2026-01-03T03:04:05Z' },
  ];

  it('counts the entries, lists them and clears the local list after the confirmation', async () => {
    const { open, calls, status } = setup({ login_history: entries });
    expect(screen.getByText('查看当前保险箱的登录设备与安全摘要，共 2 条。')).toBeInTheDocument();
    open('登录历史与设备');
    expect(screen.getByText('登录失败 · 应用锁二级密码')).toBeInTheDocument();
    // The history, then the authorised devices, then the recovery line.
    const history = screen.getByText('登录失败 · 应用锁二级密码');
    const devices = screen.getByRole('heading', { name: '已授权设备' });
    const recovery = screen.getByText('Telegram 恢复验证：未设置');
    expect(history.compareDocumentPosition(devices) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(devices.compareDocumentPosition(recovery) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '清除本地展示' }));
    const dialog = screen.getByRole('dialog', { name: '清空登录历史' });
    fireEvent.click(within(dialog).getByRole('button', { name: '清空' }));
    await screen.findByText('暂无登录历史');
    expect(calls('clear_login_history')).toHaveLength(1);
    expect(status()).toBe('登录历史已清空');
    expect(screen.getByText('查看当前保险箱的登录设备与安全摘要，共 0 条。')).toBeInTheDocument();
  });
});

describe('the backup policy editor', () => {
  const enabledInterval = {
    backup_settings: { local: { enabled: true, automatic: true, trigger: 'interval', interval_minutes: 60, keep_latest: 30 } },
  };

  /** Types the text one key at a time, as a user does, each key an input event. */
  function typeKeys(field: HTMLElement, text: string) {
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: '' } });
    for (let i = 1; i <= text.length; i += 1) fireEvent.change(field, { target: { value: text.slice(0, i) } });
  }

  it.each([
    ['间隔分钟', '20000', 'interval_minutes', 10080],
    ['间隔分钟', '', 'interval_minutes', 60],
    ['间隔分钟', '0', 'interval_minutes', 60],
    ['最多保留份数', '500', 'keep_latest', 100],
    ['最多保留份数', '0', 'keep_latest', 30],
    ['最多保留份数', '7', 'keep_latest', 7],
  ])('typing %s %j key by key saves once, on leaving the field, as %s %d', async (label, typed, member, expected) => {
    const { open, calls, state, status } = setup(
      label === '间隔分钟' && typed === '' ? { backup_settings: { local: { ...enabledInterval.backup_settings.local, interval_minutes: 90 } } } : enabledInterval,
    );
    open('本地安全备份');
    const field = screen.getByRole('spinbutton', { name: label });
    typeKeys(field, typed);
    expect(calls('save_backup_settings')).toEqual([]);
    fireEvent.blur(field);
    await waitFor(() => expect(status()).toBe('自动备份设置已加密保存'));
    const saves = calls('save_backup_settings') as Array<{ settings: { local: Record<string, unknown> } }>;
    expect(saves).toHaveLength(1);
    expect(saves[0].settings.local[member]).toBe(expected);
    expect((state().vaultView.backup_settings.local as unknown as Record<string, unknown>)[member]).toBe(expected);
    await waitFor(() => expect(field).toHaveValue(expected));
  });

  it('saves a checkbox at once, keeps the other target, and disables what does not apply', async () => {
    const { open, calls, status } = setup({ backup_settings: { remote: { enabled: true, keep_latest: 50 } } });
    open('本地安全备份');
    expect(screen.getByRole('checkbox', { name: '自动备份' })).toBeDisabled();
    expect(screen.getByRole('spinbutton', { name: '最多保留份数' })).toBeDisabled();
    expect(screen.getByText('上次备份：暂无')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('checkbox', { name: '开启备份' }));
    await waitFor(() => expect(status()).toBe('自动备份设置已加密保存'));
    const [save] = calls('save_backup_settings') as Array<{ settings: { local: { enabled: boolean }; remote: { keep_latest: number } } }>;
    expect(save.settings.local.enabled).toBe(true);
    expect(save.settings.remote.keep_latest).toBe(50);
    expect(screen.getByRole('checkbox', { name: '自动备份' })).toBeEnabled();
    expect(screen.getByRole('combobox', { name: '自动方式' })).toBeDisabled();
  });

  it('a change right after a save is saved too, while the quiet list refresh still waits', async () => {
    let answerList: (value: unknown) => void = () => {};
    const { open, calls, status } = setup(
      { backup_settings: { local: { enabled: true } } },
      { list_encrypted_backups: () => new Promise((resolve) => (answerList = resolve)) },
    );
    open('本地安全备份');
    fireEvent.click(screen.getByRole('checkbox', { name: '自动备份' }));
    await waitFor(() => expect(calls('save_backup_settings')).toHaveLength(1));
    await waitFor(() => expect(status()).toBe('自动备份设置已加密保存'));
    fireEvent.change(screen.getByRole('combobox', { name: '自动方式' }), { target: { value: 'interval' } });
    await waitFor(() => expect(calls('save_backup_settings')).toHaveLength(2));
    const saves = calls('save_backup_settings') as Array<{ settings: { local: { trigger: string } } }>;
    expect(saves[1].settings.local.trigger).toBe('interval');
    answerList([]);
  });

  it('shows the stored value again after a failed save', async () => {
    const { open, status } = setup(enabledInterval, {
      save_backup_settings: () => {
        throw 'disk full';
      },
    });
    open('本地安全备份');
    const field = screen.getByRole('spinbutton', { name: '最多保留份数' });
    typeKeys(field, '12');
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(status()).toBe('自动备份设置保存失败'));
    await waitFor(() => expect(field).toHaveValue(30));
  });

  it.each([
    ['never bound: no history is read and no error shows', { enabled: false }, 0],
    ['bound: its history is read', { enabled: true, totp_bound: true }, 1],
  ])('opening the sync section of a vault %s', async (_name, serverSync, reads) => {
    const { open, calls, status } = setup({ server_sync: serverSync }, { server_sync_list_backups: () => Promise.reject('backup_credential_required') });
    open('Tessaryn 云端跨平台同步');
    await act(() => Promise.resolve());
    expect(calls('server_sync_list_backups')).toHaveLength(reads);
    if (reads === 0) expect(status()).toBe('');
  });

  it('ticking automatic sync before the binding asks for the binding, with no code tips and no call', async () => {
    const { open, calls, status } = setup({ server_sync: { enabled: false } });
    open('Tessaryn 云端跨平台同步');
    await act(async () => fireEvent.click(screen.getByRole('checkbox', { name: '开启 Tessaryn 云端自动同步当前加密保险箱' })));
    expect(status()).toBe('请先生成云同步验证器并完成绑定，再开启自动同步');
    expect(calls('server_sync_set_automatic')).toEqual([]);
  });

  it('the remote policy carries the retention note', () => {
    const { open } = setup();
    open('Tessaryn 云端跨平台同步');
    expect(screen.getByRole('heading', { name: '远程备份策略' })).toBeInTheDocument();
    expect(screen.getByText('云端最多保留 100 个历史版本，超出后自动淘汰最早版本。')).toBeInTheDocument();
  });
});

describe('changing the master password', () => {
  const submitPasswordChange = () =>
    fireEvent.click(within(screen.getByRole('form', { name: '修改主密码' })).getByRole('button', { name: '修改主密码' }));
  function fill(current: string, next: string, confirm: string) {
    fireEvent.change(screen.getByLabelText('当前主密码'), { target: { value: current } });
    fireEvent.change(screen.getByLabelText('新主密码'), { target: { value: next } });
    fireEvent.change(screen.getByLabelText('确认新主密码'), { target: { value: confirm } });
  }

  it.each([
    ['an empty field', ['old', GOOD_PASSWORD, ''], '请完整填写当前主密码和新主密码'],
    ['a different confirmation', ['old', GOOD_PASSWORD, `${GOOD_PASSWORD}x`], '两次输入的新主密码不一致'],
    ['a weak new password', ['old', 'short', 'short'], PASSWORD_PROBLEMS.tooShort],
  ])('refuses %s before any command', (_case, [current, next, confirm], message) => {
    const { open, calls, status } = setup();
    open('修改主密码');
    fill(current, next, confirm);
    submitPasswordChange();
    expect(status()).toBe(message);
    expect(calls('change_master_password')).toEqual([]);
  });

  it('asks an advanced vault for its six-digit code', () => {
    const { open, calls, status } = setup({ remote_unlock: { enabled: true } });
    open('修改主密码');
    fill('old', GOOD_PASSWORD, GOOD_PASSWORD);
    fireEvent.change(screen.getByLabelText('Google Authenticator 6 位验证码'), { target: { value: '12345' } });
    submitPasswordChange();
    expect(status()).toBe('当前保险箱启用了高级安全模式，修改主密码需要输入 Google Authenticator 6 位验证码');
    expect(calls('change_master_password')).toEqual([]);
  });

  it('re-encrypts, clears the form and says so', async () => {
    const { open, calls, status, state } = setup();
    open('修改主密码');
    fill('old-password', GOOD_PASSWORD, GOOD_PASSWORD);
    submitPasswordChange();
    await waitFor(() => expect(status()).toBe(PASSWORD_CHANGED_STATUS));
    expect(calls('change_master_password')).toEqual([{ currentPassword: 'old-password', newPassword: GOOD_PASSWORD, remoteTotpCode: '' }]);
    expect(calls('server_sync_auto')).toEqual([]);
    expect(screen.getByLabelText('当前主密码')).toHaveValue('');
    expect(state().isBusy).toBe(false);
  });

  it.each([
    ['coalesced', '后台同步仍在处理，请稍候再修改主密码', 0],
    ['conflict', '其他设备仍有无法安全确认的修改，请先完成同步后再修改主密码', 0],
    ['merged', PASSWORD_CHANGED_STATUS, 1],
  ])('with automatic sync on, a %s round first gives %s', async (outcome, message, changes) => {
    const { open, calls, status, features } = setup(
      { server_sync: { enabled: true, automatic: true }, backup_settings: { local: { backup_dir: '/backups' } } },
      { server_sync_auto: () => ({ status: outcome }) },
    );
    // Without the background rounds, the only round is the change's own.
    features.sync.dispose();
    open('修改主密码');
    fill('old-password', GOOD_PASSWORD, GOOD_PASSWORD);
    submitPasswordChange();
    await waitFor(() => expect(status()).toBe(message));
    expect(calls('server_sync_auto')).toEqual([{ backupDir: '/backups' }]);
    expect(calls('change_master_password')).toHaveLength(changes);
  });

  it('shows the back end refusal', async () => {
    const { open, status } = setup({}, {
      change_master_password: () => {
        throw '当前主密码错误';
      },
    });
    open('修改主密码');
    fill('wrong', GOOD_PASSWORD, GOOD_PASSWORD);
    submitPasswordChange();
    await waitFor(() => expect(status()).toBe('当前主密码错误'));
    expect(screen.getByLabelText('当前主密码')).toHaveValue('wrong');
  });
});

describe('Telegram', () => {
  function fillTelegram() {
    fireEvent.click(screen.getByRole('checkbox', { name: '开启 Telegram 提醒' }));
    fireEvent.change(screen.getByLabelText('Bot Token'), { target: { value: '123:abc' } });
    fireEvent.change(screen.getByLabelText('Chat ID'), { target: { value: '42' } });
  }
  const expectedSettings = {
    telegram_enabled: true,
    telegram_bot_token: '123:abc',
    telegram_chat_id: '42',
    telegram_message_safe_mode: true,
  };

  it('saves without a code or recovery binding when advanced protection is off', async () => {
    const { open, calls, status, root } = setup();
    open('Telegram 提醒');
    fillTelegram();
    expect(root.dirtyFlags().settings).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '保存设置' }));
    await waitFor(() => expect(status()).toBe('Telegram 设置已加密保存'));
    expect(calls('save_notification_settings')).toEqual([{ settings: expectedSettings }]);
    expect(calls('bind_device_recovery_telegram')).toEqual([]);
    expect(root.dirtyFlags().settings).toBe(false);
  });

  it('an advanced vault binds the recovery channel before it saves; a failed binding saves nothing', async () => {
    let bindings = 0;
    const { open, calls, status } = setup({ remote_unlock: { enabled: true } }, {
      bind_device_recovery_telegram: () => {
        bindings += 1;
        if (bindings === 1) throw 'device_authorization_totp_invalid';
        return null;
      },
    });
    open('Telegram 提醒');
    fillTelegram();
    fireEvent.click(screen.getByRole('button', { name: '保存设置' }));
    const dialog = screen.getByRole('dialog', { name: '保存 Telegram 设置' });
    fireEvent.change(within(dialog).getByLabelText(/Google Authenticator 当前 6 位验证码/), { target: { value: '111111' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '验证并保存' }));
    await waitFor(() => expect(status()).toBe('Telegram 设置保存失败，请检查 Google 验证码、Bot 配置和网络'));
    expect(screen.getByRole('dialog', { name: '保存 Telegram 设置' })).toBeInTheDocument();
    expect(calls('save_notification_settings')).toEqual([]);
    fireEvent.click(within(screen.getByRole('dialog', { name: '保存 Telegram 设置' })).getByRole('button', { name: '验证并保存' }));
    await waitFor(() => expect(status()).toBe('Telegram 设置已加密保存，恢复验证已绑定'));
    expect(calls('bind_device_recovery_telegram')).toEqual([
      { botToken: '123:abc', chatId: '42', totpCode: '111111' },
      { botToken: '123:abc', chatId: '42', totpCode: '111111' },
    ]);
    expect(calls('save_notification_settings')).toEqual([{ settings: expectedSettings }]);
    expect(screen.queryByRole('dialog', { name: '保存 Telegram 设置' })).toBeNull();
  });

  it('asks for both values before a test', () => {
    const { open, calls, status } = setup();
    open('Telegram 提醒');
    fireEvent.click(screen.getByRole('button', { name: '测试安全消息' }));
    expect(status()).toBe('请先填写 Telegram Bot Token 和 Chat ID，再发送测试消息');
    expect(calls('test_telegram_safe_message')).toEqual([]);
  });

  it('a successful test offers to save, and cancelling keeps the vault and the draft as they were', async () => {
    const { open, calls, status, root, stored } = setup({}, { test_telegram_safe_message: () => 'Telegram 测试消息已发送' });
    open('Telegram 提醒');
    fillTelegram();
    fireEvent.click(screen.getByRole('button', { name: '测试安全消息' }));
    const dialog = await screen.findByRole('dialog', { name: 'Telegram 测试成功' });
    expect(status()).toBe('Telegram 测试消息已发送');
    expect(calls('test_telegram_safe_message')).toEqual([{ settings: expectedSettings, message: TELEGRAM_TEST_MESSAGE }]);
    fireEvent.click(within(dialog).getByRole('button', { name: '取消' }));
    expect(calls('save_notification_settings')).toEqual([]);
    expect((stored().notification_settings as Record<string, unknown>).telegram_enabled).toBe(false);
    expect(screen.getByLabelText('Chat ID')).toHaveValue('42');
    expect(root.dirtyFlags().settings).toBe(true);
  });

  it('a failed test maps the error and saves nothing', async () => {
    const { open, calls, status } = setup({}, {
      test_telegram_safe_message: () => {
        throw 'Telegram 请求失败：Bot Token 无效';
      },
    });
    open('Telegram 提醒');
    fillTelegram();
    fireEvent.click(screen.getByRole('button', { name: '测试安全消息' }));
    await waitFor(() => expect(status()).toBe('Telegram 测试失败：请检查 Bot Token 和 Chat ID 是否正确'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(calls('save_notification_settings')).toEqual([]);
  });
});

describe('unsaved settings', () => {
  it('count only on the settings view, and discarding restores the stored settings and empties the forms', () => {
    const { open, root, features } = setup();
    open('修改主密码');
    fireEvent.change(screen.getByLabelText('当前主密码'), { target: { value: 'typed' } });
    expect(root.dirtyFlags().settings).toBe(true);
    act(() => root.store.set({ currentView: 'records' }));
    expect(root.dirtyFlags().settings).toBe(false);
    act(() => root.store.set({ currentView: 'settings' }));
    act(() => features.lock.setAppLockDraft({ newPassword: 'x' }));
    act(() => root.discardUnsavedChanges());
    expect(features.settings.store.get().passwordChangeDraft.currentPassword).toBe('');
    expect(features.lock.store.get().appLockDraft.newPassword).toBe('');
    expect(root.dirtyFlags().settings).toBe(false);
  });
});
