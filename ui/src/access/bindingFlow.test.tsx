import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { PREF_KEYS } from '../prefs/preferences';
import { createTestApp } from '../testApp';
import { TOTP_REPLACED_UNSAVED_STATUS } from './bindingFlow';
import { TotpBindingDialog, qrImageSource } from './TotpBindingDialog';

const SETUP = { secret_base64: 'c2VjcmV0', otpauth_uri: 'otpauth://totp/Tessaryn:x?secret=ONSWG4TFOQ', qr_svg: '<svg id="q"/>' };
const PASSWORD = 'Tq7#mVx9!pLr2$wZ';

const localVault = { vault_id: 'v1', records: [{ id: 'r1', title: '网银' }, { id: 'r2', title: '邮箱' }] };
const remoteVault = { ...localVault, remote_unlock: { enabled: true, account_id: '家庭', vault_id: 'k1' } };

function setup(view: Record<string, unknown>, handlers: Record<string, CommandHandler> = {}) {
  let clipboard = '';
  const app = createTestApp(
    {
      remote_vault_name_status: () => ({ available: true, occupied: false }),
      generate_remote_totp_setup: () => SETUP,
      enable_remote_unlock_for_current_vault: () => ({ ...remoteVault, server_sync: { status: 'backup_saved' } }),
      replace_remote_unlock_totp: () => remoteVault,
      get_vault_data: () => remoteVault,
      'shell:clipboard_write_text': ({ text }) => void (clipboard = String(text)),
      'shell:clipboard_read_text': () => clipboard,
      ...handlers,
    },
    { stored: { [PREF_KEYS.vaultProfiles]: JSON.stringify([{ path: '/v/home.enc', name: '家里' }]) } },
  );
  const access = app.features.access;
  access.store.set({ vaultPath: '/v/home.enc' });
  app.root.applyOpenedVault(view);
  app.root.store.set({ phase: 'unlocked', selectedId: 'r2' });
  return { ...app, access, modal: () => access.store.get().totpBindingModal, clipboard: () => clipboard };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T08:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('what the first cloud backup of a remote-assisted vault is said to be', () => {
  const remote = (pending: boolean, last: string) => ({ remote: { pending, last_backup_at: last } });
  const answers = [
    ['saved', { status: 'backup_saved' }, true],
    ['uploaded by a first sync', { status: 'synced', backup_settings: remote(false, '2025-03-01T08:00:00Z') }, true],
    ['waiting for the network', { status: 'automatic_retry_pending', backup_settings: remote(true, '') }, false],
    ['a backup older than one still waiting', { status: 'automatic_retry_pending', backup_settings: remote(true, '2025-02-01T00:00:00Z') }, false],
  ] as const;
  const split = ({ backup_settings, ...sync }: { status: string; backup_settings?: unknown }) => ({
    server_sync: sync,
    ...(backup_settings ? { backup_settings } : {}),
  });

  it.each(answers)('an upgrade whose backup was %s', async (_name, answer, done) => {
    const t = setup(localVault, { enable_remote_unlock_for_current_vault: () => ({ ...remoteVault, ...split(answer) }) });
    await t.access.onRemoteUnlockBind();
    t.access.setBindingCode('123456');
    t.access.setBindingPassword(PASSWORD);
    await t.access.onConfirmTotpBinding();
    expect(t.state().status).toBe(
      done ? '当前保险箱已升级为高级安全模式，首份云端备份已完成' : '高级安全模式已启用，首份云端备份暂未完成，将在网络恢复后自动重试',
    );
  });

  it('refuses to bind a new vault whose master password was not confirmed', async () => {
    const t = setup(localVault);
    t.root.store.set({ phase: 'create' });
    t.access.store.set({ vaultPath: '/v/new.enc', vaultName: '新家', password: PASSWORD, passwordRepeat: `${PASSWORD}-` });
    await t.access.onGenerateRemoteTotpSetup();
    expect(t.modal()).toBeNull();
    expect(t.state().status).toBe('两次输入的主密码不一致，请重新输入确认主密码。');
  });

  it.each(answers)('a creation whose backup was %s', async (_name, answer, done) => {
    const t = setup(localVault, { create_remote_assisted_vault: () => ({ ...remoteVault, ...split(answer) }) });
    t.root.store.set({ phase: 'create' });
    t.access.store.set({ vaultPath: '/v/new.enc', vaultName: '新家', password: PASSWORD, passwordRepeat: PASSWORD });
    await t.access.onGenerateRemoteTotpSetup();
    expect(t.modal()).toMatchObject({ context: 'create' });
    t.access.setBindingCode('123456');
    await t.access.onConfirmTotpBinding();
    expect(t.calls('create_remote_assisted_vault')).toHaveLength(1);
    expect(t.state().status).toBe(
      done ? '高级安全保险库已创建，首份云端备份已完成' : '高级安全保险库已创建，首份云端备份暂未完成，将在网络恢复后自动重试',
    );
  });
});

describe('binding from the settings', () => {
  it('upgrades the open vault under its display name, keeping the selection, and drops the typed password', async () => {
    const t = setup(localVault);
    await t.access.onRemoteUnlockBind();
    expect(t.calls('remote_vault_name_status')).toEqual([{ accountId: '家里' }]);
    expect(t.modal()).toMatchObject({ context: 'upgrade', accountId: '家里', masterPassword: '' });
    t.access.setBindingCode('123456');
    await t.access.onConfirmTotpBinding();
    expect(t.state().status).toBe('请输入当前主密码后再升级');
    t.access.setBindingPassword(PASSWORD);
    await t.access.onConfirmTotpBinding();
    expect(t.calls('enable_remote_unlock_for_current_vault')).toEqual([
      { currentPassword: PASSWORD, serverUrl: expect.any(String), accountId: '家里', totpSecret: 'c2VjcmV0', totpCode: '123456' },
    ]);
    expect(t.state()).toMatchObject({ status: '当前保险箱已升级为高级安全模式，首份云端备份已完成', selectedId: 'r2' });
    expect(t.state().vaultView.remote_unlock.enabled).toBe(true);
    expect(t.modal()).toBeNull();
    expect(t.access.store.get()).toMatchObject({ vaultName: '家里', remoteUnlockDraft: { totp_secret: '', account_id: '家庭' } });
    expect(t.access.store.get().vaultProfiles[0]).toMatchObject({ remote_unlock_enabled: true, remote_unlock_vault_id: 'k1' });
  });

  it.each([
    ['a lock', (t: ReturnType<typeof setup>) => t.root.performLock()],
    ['an emergency lock', (t: ReturnType<typeof setup>) => t.root.performLock('已通过全局紧急快捷键完整锁定', true)],
  ])('drops the seed of an unfinished binding on %s', async (_name, lock) => {
    const t = setup(localVault, { lock_vault_session: () => ({ app_lock_required: false }), lock_vault: () => null });
    await t.access.onRemoteUnlockBind();
    expect(t.access.store.get().remoteUnlockDraft.totp_secret).toBe('c2VjcmV0');
    await lock(t);
    expect(t.modal()).toBeNull();
    expect(t.access.store.get().remoteUnlockDraft).toMatchObject({ totp_secret: '', totp_code: '' });
    expect(JSON.stringify(t.access.store.get())).not.toContain('c2VjcmV0');
  });

  it('asks for a new name when the display name is taken, and keeps asking while the names are taken', async () => {
    const taken = new Set(['家里', '家里2']);
    let lookup: CommandHandler = ({ accountId }) => ({ available: !taken.has(String(accountId)), occupied: taken.has(String(accountId)) });
    const t = setup(localVault, { remote_vault_name_status: (args) => lookup(args) });
    await t.access.onRemoteUnlockBind();
    expect(t.state().status).toBe('该保险箱名称已被占用，请输入新的恢复名称后继续升级');
    expect(t.calls('generate_remote_totp_setup')).toEqual([]);
    const dialog = () => t.state().formDialog!;
    expect(dialog()).toMatchObject({ title: '保险箱名称已被占用', confirmText: '验证名称并继续' });
    expect(dialog().message).toBe('云端已经存在名为“家里”的保险箱。请输入新的唯一名称，验证通过后才能继续升级。');

    expect(await dialog().onConfirm({ vaultName: ' 家里2 ' })).toBe(false);
    expect(dialog().error).toBe('该名称也已被占用，请换一个名称后重试。');
    lookup = () => Promise.reject('remote_service_unavailable');
    expect(await dialog().onConfirm({ vaultName: '家里3' })).toBe(false);
    expect(dialog().error).toBe('暂时无法验证该名称，请检查网络后重试。');
    lookup = () => ({ available: true, occupied: false });
    expect(await dialog().onConfirm({ vaultName: ' 家里3 ' })).toBe(true);
    expect(t.calls('generate_remote_totp_setup')).toEqual([{ accountLabel: '家里3', issuer: 'Tessaryn' }]);
    expect(t.modal()).toMatchObject({ context: 'upgrade', accountId: '家里3' });
  });

  it('replaces the authenticator of a remote-assisted vault after both codes are six digits', async () => {
    const t = setup(remoteVault);
    t.access.store.set({ remoteUnlockDraft: { ...t.access.store.get().remoteUnlockDraft, account_id: '家庭' } });
    await t.access.onRemoteUnlockBind();
    expect(t.calls('remote_vault_name_status')).toEqual([]);
    expect(t.modal()).toMatchObject({ context: 'replace', accountId: '家庭' });
    t.access.setBindingCode('654321');
    t.access.setBindingCurrentCode('12345');
    await t.access.onConfirmTotpBinding();
    expect(t.state().status).toBe('请输入当前 Google 验证器的 6 位验证码');
    t.access.setBindingCurrentCode('123456');
    await t.access.onConfirmTotpBinding();
    expect(t.calls('replace_remote_unlock_totp')).toEqual([
      { serverUrl: expect.any(String), currentTotpCode: '123456', newTotpSecret: 'c2VjcmV0', newTotpCode: '654321' },
    ]);
    expect(t.state().status).toBe('Google 验证器已修改');
    expect(t.modal()).toBeNull();
  });

  it.each([
    ['replaced but not saved here', 'remote_unlock_totp_replaced_local_failed', TOTP_REPLACED_UNSAVED_STATUS, false],
    ['refused', 'remote_totp_invalid', 'Google 验证码未通过：请确认扫的是当前弹窗二维码，输入最新 6 位验证码，并检查手机时间自动同步。', true],
  ])('a replacement %s', async (_name, error, status, stillOpen) => {
    const t = setup(remoteVault, { replace_remote_unlock_totp: () => Promise.reject(error) });
    await t.access.onRemoteUnlockBind();
    t.access.setBindingCode('654321');
    t.access.setBindingCurrentCode('123456');
    await t.access.onConfirmTotpBinding();
    expect(t.state().status).toBe(status);
    expect(t.modal() !== null).toBe(stillOpen);
    expect(t.access.store.get().remoteUnlockDraft.totp_secret).toBe(stillOpen ? 'c2VjcmV0' : '');
  });

  it('a five-digit new code calls nothing', async () => {
    const t = setup(localVault);
    await t.access.onRemoteUnlockBind();
    t.access.setBindingCode('12345');
    t.access.setBindingPassword(PASSWORD);
    await t.access.onConfirmTotpBinding();
    expect(t.state().status).toBe('请输入新的 6 位 Google 验证码');
    expect(t.calls('enable_remote_unlock_for_current_vault')).toEqual([]);
  });

  it('a lock drops the dialog with its password and secret', async () => {
    const t = setup(localVault);
    await t.access.onRemoteUnlockBind();
    t.access.setBindingPassword(PASSWORD);
    await t.root.performLock();
    expect(t.modal()).toBeNull();
  });
});

describe('the binding dialog', () => {
  it.each([
    ['upgrade', localVault, '绑定 Google 验证器并升级保险箱', ['当前主密码', '新 Google 验证器 6 位验证码'], '验证并升级'],
    ['replace', remoteVault, '修改 Google 验证器', ['当前 Google 验证器 6 位验证码', '新 Google 验证器 6 位验证码'], '验证并修改'],
  ])('for %s shows its own title, fields and button, the QR code as an image, and copies a URI that is cleared', async (_c, view, title, labels, confirm) => {
    const t = setup(view);
    await t.access.onRemoteUnlockBind();
    render(<TotpBindingDialog root={t.root} access={t.access} />);
    const dialog = screen.getByRole('dialog', { name: title });
    const image = within(dialog).getByRole('img', { name: 'Google Authenticator 绑定二维码' });
    expect(image.getAttribute('src')).toBe(qrImageSource(SETUP.qr_svg));
    expect(image.getAttribute('src')).toMatch(/^data:image\/svg\+xml;charset=utf-8,/);
    expect(dialog.querySelector('svg#q')).toBeNull();
    for (const label of labels) expect(within(dialog).getByLabelText(label)).toBeTruthy();
    expect(within(dialog).getAllByRole('textbox').length + dialog.querySelectorAll('input[type=password]').length).toBe(labels.length + 1);
    expect(within(dialog).getByRole('button', { name: confirm })).toBeTruthy();
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: '复制 URI' }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(t.clipboard()).toBe(SETUP.otpauth_uri);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(t.state().preferences.clipboardClearDelaySeconds * 1000);
    });
    expect(t.clipboard()).toBe('');
    fireEvent.click(within(dialog).getByRole('button', { name: '取消' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(t.access.store.get().remoteUnlockDraft.totp_secret).toBe('');
  });
});
