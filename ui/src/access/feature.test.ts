import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { PREF_KEYS } from '../prefs/preferences';
import type { RootState } from '../state/root';
import { createTestApp, DEFAULT_PATH } from '../testApp';
import type { AccessState } from './state';
import { NOT_REMOTE_ASSISTED_STATUS } from './restoreFlow';
import { refusedSyncIds } from './unlockFlow';
const GOOD_PASSWORD = 'Tq7#mVx9!pLr2$wZ';

function setup(handlers: Record<string, CommandHandler> = {}, stored: Record<string, string> = {}) {
  const { root, features, backend, calls } = createTestApp({
    create_vault: () => null,
    unlock_vault: () => ({ records: [{ id: 'r1', title: '网银' }] }),
    unlock_delay_remaining: () => 0,
    send_login_telegram_notification: () => 'Telegram 登录提醒未开启',
    verify_vault_profile_removal: () => null,
    ...handlers,
  }, { stored });
  const flows = features.access;
  const focusName = vi.fn();
  flows.nameField.current = { focus: focusName } as unknown as HTMLInputElement;
  /** The vault screen's view of both stores: the root's shared state and the access feature's own. */
  const state = (): RootState & AccessState => ({ ...root.store.get(), ...flows.store.get() });
  const own = new Set(Object.keys(flows.store.get()));
  const set = (patch: Partial<RootState & AccessState>) => {
    const entries = Object.entries(patch);
    flows.store.set(Object.fromEntries(entries.filter(([key]) => own.has(key))));
    root.store.set(Object.fromEntries(entries.filter(([key]) => !own.has(key))) as Partial<RootState>);
  };
  return { root, flows, backend, calls, focusName, state, set };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T08:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('creating a local vault', () => {
  const otherProfile = JSON.stringify([{ path: '/v/work.enc', name: ' 工作 ' }]);
  it.each([
    ['an empty name', { vaultName: '  ' }, {}, '请先填写保险箱名称', '请输入保险箱名称。这个名称会作为以后恢复保险箱的依据之一。'],
    ['a name another profile uses (case, spaces)', { vaultName: '工作' }, {}, '保险箱名称重复', '该保险箱名称已在本机使用，请换一个名称。'],
    ['an empty path', { vaultPath: ' ' }, {}, '请选择保险库文件的保存位置', ''],
    [
      'a path where a vault exists',
      {},
      { vault_exists: () => true },
      '所选位置已经存在保险箱文件。为避免覆盖，请更换文件名或保存位置。',
      '',
    ],
    [
      'a path that cannot be checked',
      {},
      { vault_exists: () => Promise.reject('保险库状态不可用') },
      '无法确认保存位置是否可用，请重新选择保存位置',
      '',
    ],
    ['a weak master password', { password: 'short' }, {}, '主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。', ''],
    ['a confirmation that differs', { passwordRepeat: `${GOOD_PASSWORD}x` }, {}, '两次输入的主密码不一致，请重新输入确认主密码。', ''],
    ['no confirmation', { passwordRepeat: '' }, {}, '两次输入的主密码不一致，请重新输入确认主密码。', ''],
  ])('refuses %s without creating anything', async (_name, change, handlers, status, nameError) => {
    const { flows, state, calls, set } = setup(handlers as Record<string, CommandHandler>, {
      [PREF_KEYS.vaultProfiles]: otherProfile,
    });
    set({ phase: 'create', vaultName: '个人', vaultPath: '/v/new.enc', password: GOOD_PASSWORD, passwordRepeat: GOOD_PASSWORD, ...change });
    await flows.onSubmit();
    expect(state()).toMatchObject({ status, vaultNameError: nameError, phase: 'create', isBusy: false });
    expect(calls('create_vault')).toEqual([]);
  });

  it('creates, records the profile under the typed name and asks for the unlock next', async () => {
    const { flows, state, calls, set } = setup();
    set({ phase: 'create', vaultPath: DEFAULT_PATH, password: GOOD_PASSWORD, passwordRepeat: GOOD_PASSWORD, passwordShown: true });
    flows.setVaultName('  我的保险箱 ');
    expect(state().remoteUnlockDraft.account_id).toBe('我的保险箱');
    await flows.onSubmit();
    expect(calls('create_vault')).toEqual([{ password: GOOD_PASSWORD, vaultPath: DEFAULT_PATH }]);
    expect(state()).toMatchObject({
      phase: 'unlock',
      status: '保险库已创建',
      password: '',
      passwordRepeat: '',
      passwordShown: false,
      createdVaultPath: DEFAULT_PATH,
    });
    const stored = JSON.parse(window.localStorage.getItem(PREF_KEYS.vaultProfiles)!);
    expect(stored.map((p: { name: string; path: string }) => [p.name, p.path])).toContainEqual(['我的保险箱', DEFAULT_PATH]);
  });

  it('reports one message for any failure of the back end', async () => {
    const { flows, state, set } = setup({ create_vault: () => Promise.reject('写入失败: EACCES') });
    set({ phase: 'create', vaultName: 'a', vaultPath: '/v/a.enc', password: GOOD_PASSWORD, passwordRepeat: GOOD_PASSWORD });
    await flows.onSubmit();
    expect(state()).toMatchObject({ status: '创建保险库失败', isBusy: false, phase: 'create' });
  });
});

describe('unlocking', () => {
  it('enters the workspace, records the profile and clears the password', async () => {
    const { flows, state, calls, set } = setup();
    set({ phase: 'unlock', vaultPath: '/v/a.enc', password: GOOD_PASSWORD });
    await flows.onSubmit();
    expect(calls('unlock_vault')).toEqual([{ password: GOOD_PASSWORD, vaultPath: '/v/a.enc' }]);
    expect(state()).toMatchObject({ phase: 'unlocked', status: '保险库已解锁', password: '', selectedId: 'r1' });
    expect(window.localStorage.getItem(PREF_KEYS.vaultProfiles)).toContain('/v/a.enc');
    expect(window.localStorage.getItem(PREF_KEYS.lastSelectedVaultPath)).toBe('/v/a.enc');
  });

  it('counts the wait down in the button and the status alike, and re-enables only once the back end answers 0', async () => {
    // The back end's throttle: the seconds left rounded down, never 0 while any time is left.
    let retryAt = 0;
    const remaining = () => {
      const left = retryAt - Date.now();
      return left <= 0 ? 0 : Math.max(1, Math.floor(left / 1000));
    };
    let failures = 0;
    const { flows, state, calls, set } = setup({
      unlock_vault: ({ password }) => {
        if (remaining() > 0) return Promise.reject('unlock_throttled');
        if (password === GOOD_PASSWORD) return { records: [{ id: 'r1', title: '网银' }] };
        failures += 1;
        if (failures >= 5) retryAt = Date.now() + 29_600;
        return Promise.reject('密码错误或保险库损坏');
      },
      unlock_delay_remaining: remaining,
    });
    set({ phase: 'unlock', vaultPath: '/v/a.enc' });
    for (let i = 0; i < 4; i += 1) {
      set({ password: `wrong-password-${i}` });
      await flows.onSubmit();
      expect(state()).toMatchObject({ status: '密码错误或保险库损坏', unlockDelaySeconds: 0 });
    }
    set({ password: 'wrong-password-5' });
    await flows.onSubmit();
    expect(state()).toMatchObject({ status: '密码错误或保险库损坏，请等待 29 秒后再试', unlockDelaySeconds: 29 });
    // While waiting, a submit is refused without asking the back end.
    set({ password: GOOD_PASSWORD });
    await flows.onSubmit();
    expect(calls('unlock_vault')).toHaveLength(5);
    expect(state().status).toBe('请等待 29 秒后再试');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state()).toMatchObject({ unlockDelaySeconds: 19, status: '请等待 19 秒后再试' });
    await flows.onSubmit();
    await vi.advanceTimersByTimeAsync(9_000);
    expect(state()).toMatchObject({ unlockDelaySeconds: 10, status: '请等待 10 秒后再试' });
    // The count reaches its last second while the back end still wants 0.6 s: it stays at 1.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state().unlockDelaySeconds).toBe(1);
    expect(remaining()).toBe(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(remaining()).toBe(0);
    expect(state()).toMatchObject({ unlockDelaySeconds: 0, status: '' });
    // The moment the form is enabled again, the right password unlocks.
    await flows.onSubmit();
    expect(state()).toMatchObject({ phase: 'unlocked', status: '保险库已解锁' });
    expect(calls('unlock_vault')).toHaveLength(6);
  });

  it('keeps the failure message in step with the count', async () => {
    let left = 3;
    const { flows, state, set } = setup({
      unlock_vault: () => Promise.reject('密码错误或保险库损坏'),
      unlock_delay_remaining: () => left,
    });
    set({ phase: 'unlock', vaultPath: '/v/a.enc', password: 'wrong-password' });
    await flows.onSubmit();
    expect(state()).toMatchObject({ status: '密码错误或保险库损坏，请等待 3 秒后再试', unlockDelaySeconds: 3 });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(state().status).toBe('密码错误或保险库损坏，请等待 2 秒后再试');
    left = 0;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(state()).toMatchObject({ status: '密码错误或保险库损坏', unlockDelaySeconds: 0 });
  });

  it.each([
    ['remote_restore_auth_failed', 'Google Authenticator 验证码错误或已失效，请使用当前验证码重试。'],
    ['remote_unlock_challenge_unavailable', '云端安全服务暂时不可用，本地加密保险箱未受影响，请稍后重试。'],
    ['remote_restore_rate_limited', '安全验证尝试过多，请等待服务端限制解除后再试。'],
    ['remote_unlock_release_invalid', '云端安全服务未能完成分片验证，本地加密保险箱未受影响，请稍后重试。'],
    ['remote_unlock_release_input_invalid', '请输入当前有效的 Google Authenticator 6 位验证码。'],
    ['检测到保险箱版本回滚，已拒绝打开', '检测到保险箱版本回滚，已拒绝打开'],
    ['云端同步正在更新此保险库文件，请稍后再解锁', '云端同步正在更新此保险库文件，请稍后再解锁'],
    ['保险库文件的密钥头比本机已知的旧（来自主密码更改之前），已拒绝打开，文件未改动。请从主密码更改之后的备份恢复保险库，或在已更改主密码的设备上同步后再试。', '保险库文件的密钥头比本机已知的旧（来自主密码更改之前），已拒绝打开，文件未改动。请从主密码更改之后的备份恢复保险库，或在已更改主密码的设备上同步后再试。'],
    ['Command unlock_remote_assisted_vault not found', '密码错误或保险库损坏'],
  ])('maps a remote-assisted failure %j', async (error, status) => {
    const { flows, state, calls, set } = setup({ unlock_remote_assisted_vault: () => Promise.reject(error) });
    set({
      phase: 'unlock',
      vaultPath: '/v/r.enc',
      password: GOOD_PASSWORD,
      remoteUnlockDraft: { ...state().remoteUnlockDraft, enabled: true, account_id: 'acct', vault_id: 'v-1', totp_code: '123456' },
    });
    await flows.onSubmit();
    expect(state()).toMatchObject({ status, phase: 'unlock', isBusy: false });
    expect(calls('unlock_remote_assisted_vault')[0]).toMatchObject({ accountId: 'acct', vaultId: 'v-1', totpCode: '123456' });
  });

  it.each([
    '检测到保险库文件被替换为旧版本（不是本机上次写入的版本），已拒绝打开。请通过“恢复备份”明确恢复所需版本。',
    '保险库文件已损坏，无法打开；旁边的上一版本文件（.previous）不是本机可以确认的版本，因此没有替换任何文件，已拒绝打开。请通过“恢复备份”恢复所需版本。',
  ])('shows a refused vault file as the back end says it, without a wait', async (error) => {
    const { flows, state, calls, set } = setup({
      unlock_vault: () => Promise.reject(error),
      unlock_delay_remaining: () => 0,
    });
    set({ phase: 'unlock', vaultPath: '/v/a.enc', password: GOOD_PASSWORD });
    await flows.onSubmit();
    expect(state()).toMatchObject({ status: error, phase: 'unlock', isBusy: false });
    expect(calls('unlock_delay_remaining')).toHaveLength(0);
  });

  it('starts a new-device request when this device is no longer authorised', async () => {
    const { flows, state, calls, set } = setup({
      unlock_vault: () => Promise.reject('remote_restore_device_not_authorized'),
      begin_device_authorization: () => ({ request_id: 'q1', matching_number: 42, expires_at: 'x' }),
    });
    const profiles = JSON.stringify([{ path: '/v/a.enc', name: 'a', server_sync_account_id: 'acct', server_sync_vault_id: 'v-9' }]);
    window.localStorage.setItem(PREF_KEYS.vaultProfiles, profiles);
    set({ phase: 'unlock', vaultPath: '/v/a.enc', password: GOOD_PASSWORD, vaultProfiles: JSON.parse(profiles) });
    await flows.onSubmit();
    expect(calls('begin_device_authorization')[0]).toMatchObject({ accountId: 'acct', vaultId: 'v-9' });
    expect(state().deviceAuthorization).toMatchObject({ matching_number: '42', status: 'waiting_for_trusted_device' });
    expect(state().status).toContain('新设备申请已发送');
  });

  it('a device that never had the vault is told it needs authorising, and unlocks by itself once approved', async () => {
    const refusal = 'remote_restore_device_not_authorized:{"account_id":"vault","new_device":true,"vault_id":"v-7"}';
    let authorised = false;
    let status = 'waiting_for_trusted_device';
    const { flows, state, calls } = setup({
      'shell:open_dialog': () => '/media/usb/vault.enc',
      vault_exists: () => true,
      unlock_vault: () => (authorised ? { records: [{ id: 'r1', title: '网银' }] } : Promise.reject(refusal)),
      begin_device_authorization: () => ({ request_id: 'q1', matching_number: 17, expires_at: 'x' }),
      device_authorization_status: () => ({ status }),
    });
    await flows.onImportVaultFile();
    flows.setPassword(GOOD_PASSWORD);
    await flows.onSubmit();
    expect(state().status).toBe(
      '这台设备第一次打开此保险箱，需要由已授权的设备确认后才能解锁。新设备申请已发送，请在一台已授权且已解锁的旧设备上确认两位数字。',
    );
    expect(state().status).not.toContain('撤销');
    expect(state().deviceAuthorization).toMatchObject({ newDevice: true, status: 'waiting_for_trusted_device' });
    // Still waiting: nothing moves.
    await flows.onRefreshDeviceAuthorization();
    expect(calls('unlock_vault')).toHaveLength(1);
    authorised = true;
    status = 'approved';
    await flows.onRefreshDeviceAuthorization();
    expect(calls('unlock_vault')).toHaveLength(2);
    expect(state()).toMatchObject({ phase: 'unlocked', deviceAuthorization: null });
  });

  it('an approval with the password field emptied asks for it once, in one wording', async () => {
    const { flows, state, calls, root } = setup({ device_authorization_status: () => ({ status: 'approved' }) });
    flows.store.set({
      cloudRestoreDraft: { vaultName: 'vault', vaultId: 'v-7', totpCode: '' },
      deviceAuthorization: { request_id: 'q', matching_number: '17', expires_at: '', status: 'waiting_for_trusted_device', telegramCode: '', lostMode: '' },
      password: '',
    });
    root.store.set({ phase: 'unlock' });
    await flows.onRefreshDeviceAuthorization();
    expect(state().status).toBe('设备已授权，请输入主密码后点击“解锁”。');
    expect(calls('unlock_vault')).toEqual([]);
  });

  it('a copy opened from the dialog asks with the ids the refusal names, and keeps them in its profile', async () => {
    const refusal = 'remote_restore_device_not_authorized:{"account_id":"vault","vault_id":"v-7"}';
    const { flows, state, calls } = setup({
      'shell:open_dialog': () => '/media/usb/vault.enc',
      vault_exists: () => true,
      unlock_vault: () => Promise.reject(refusal),
      begin_device_authorization: () => ({ request_id: 'q1', matching_number: 17, expires_at: 'x' }),
    });
    await flows.onImportVaultFile();
    flows.setPassword(GOOD_PASSWORD);
    await flows.onSubmit();
    expect(calls('begin_device_authorization')).toEqual([{ serverUrl: expect.any(String), accountId: 'vault', vaultId: 'v-7' }]);
    expect(state().deviceAuthorization).toMatchObject({ matching_number: '17', status: 'waiting_for_trusted_device' });
    expect(state().cloudRestoreDraft).toMatchObject({ vaultName: 'vault', vaultId: 'v-7' });
    const stored = JSON.parse(window.localStorage.getItem(PREF_KEYS.vaultProfiles) ?? '[]');
    expect(stored.find((p: { path: string }) => p.path === '/media/usb/vault.enc')).toMatchObject({
      server_sync_account_id: 'vault',
      server_sync_vault_id: 'v-7',
    });
  });

  it.each([
    ['no detail', 'remote_restore_device_not_authorized', null],
    ['a detail that is not JSON', 'remote_restore_device_not_authorized:vault', null],
    ['an id missing', 'remote_restore_device_not_authorized:{"account_id":"a"}', null],
    ['both ids', 'remote_restore_device_not_authorized:{"account_id":" a:b ","vault_id":"v"}', { accountId: 'a:b', vaultId: 'v' }],
    ['a new device', 'remote_restore_device_not_authorized:{"account_id":"a","new_device":true,"vault_id":"v"}', { accountId: 'a', vaultId: 'v' }],
  ])('reads the refusal\'s ids: %s', (_name, error, ids) => {
    expect(refusedSyncIds(error)).toEqual(ids);
  });
});

describe('choosing files', () => {
  it('appends .enc to a chosen save path and refuses an existing vault', async () => {
    const { flows, state, set } = setup({
      'shell:save_dialog': () => '/v/mine',
      vault_exists: ({ vaultPath }) => vaultPath === '/v/taken.enc',
    });
    set({ phase: 'create' });
    await flows.onSelectVaultSavePath();
    expect(state()).toMatchObject({ vaultPath: '/v/mine.enc', status: '已选择保险箱保存位置' });
    const taken = setup({ 'shell:save_dialog': () => '/v/taken.ENC'.replace('.ENC', ''), vault_exists: () => true });
    await taken.flows.onSelectVaultSavePath();
    expect(taken.state().status).toBe('所选位置已经存在保险箱文件。为避免覆盖，请更换文件名或保存位置。');
  });

  it('opens an .enc file as a new profile in unlock mode', async () => {
    const { flows, state, calls } = setup({ 'shell:open_dialog': () => '/media/usb/旧电脑.enc', vault_exists: () => true });
    await flows.onImportVaultFile();
    expect(calls('shell:open_dialog')[0]).toMatchObject({ filters: [{ name: 'Tessaryn encrypted vault', extensions: ['enc'] }] });
    expect(state()).toMatchObject({ phase: 'unlock', vaultPath: '/media/usb/旧电脑.enc', vaultName: '旧电脑' });
    expect(state().status).toBe('已导入本地保险箱文件，请输入对应主密码解锁。');
  });

  it('the unlock tab on a device without any vault file offers the file picker, not the create form', async () => {
    const { flows, state } = setup({ vault_exists: () => false });
    await flows.onSetMode('unlock');
    expect(state().phase).toBe('unlock');
    // Choosing a profile card still ends in create mode when its file is missing.
    await flows.onSelectVaultProfile(state().vaultProfiles[0]);
    expect(state().phase).toBe('create');
  });

  it('picks a free numbered path for the create tab', async () => {
    const { flows, state } = setup({ vault_exists: ({ vaultPath }) => vaultPath === DEFAULT_PATH });
    await flows.onSetMode('create');
    expect(state()).toMatchObject({ phase: 'create', vaultPath: DEFAULT_PATH.replace('vault.enc', 'vault-2.enc') });
  });
});

describe('removing a profile', () => {
  const two = JSON.stringify([
    { path: '/v/a.enc', name: 'A' },
    { path: '/v/b.enc', name: 'B' },
  ]);

  it('keeps the dialog open with an error when the password is wrong', async () => {
    const { flows, state } = setup(
      { verify_vault_profile_removal: () => Promise.reject('x'), vault_exists: () => true },
      { [PREF_KEYS.vaultProfiles]: two },
    );
    await flows.onRemoveVaultProfile(state().vaultProfiles[0]);
    expect(await state().formDialog!.onConfirm({ password: 'nope' })).toBe(false);
    expect(state().formDialog?.error).toBe('主密码不正确，无法移除。');
    expect(state().vaultProfiles).toHaveLength(2);
  });

  it('removes the selected one, selects the other and checks its file', async () => {
    const { flows, state, calls } = setup(
      { vault_exists: () => true },
      { [PREF_KEYS.vaultProfiles]: two, [PREF_KEYS.lastSelectedVaultPath]: '/v/a.enc' },
    );
    await flows.onRemoveVaultProfile(state().vaultProfiles[0]);
    expect(await state().formDialog!.onConfirm({ password: GOOD_PASSWORD })).toBe(true);
    expect(calls('verify_vault_profile_removal')[0]).toMatchObject({ vaultPath: '/v/a.enc', remoteUnlockEnabled: false, totpCode: '' });
    expect(state().vaultProfiles.map((p) => p.path)).toEqual(['/v/b.enc']);
    expect(state().vaultPath).toBe('/v/b.enc');
    expect(calls('vault_exists').at(-1)).toEqual({ vaultPath: '/v/b.enc' });
    expect(state().status).toBe('已从本机列表移除「A」，加密文件和云端数据均未删除');
  });

  it.each([
    ['a local profile', { path: '/v/a.enc', name: 'A' }],
    ['a remote-assisted profile', { path: '/v/a.enc', name: 'A', remote_unlock_enabled: true, remote_unlock_account_id: 'A' }],
  ])('removes %s whose file is gone after a plain confirmation naming the file', async (_name, gone) => {
    const stored = JSON.stringify([gone, { path: '/v/b.enc', name: 'B' }]);
    const { flows, state, calls } = setup(
      { vault_exists: ({ vaultPath }) => vaultPath !== '/v/a.enc' },
      { [PREF_KEYS.vaultProfiles]: stored, [PREF_KEYS.lastSelectedVaultPath]: '/v/b.enc' },
    );
    await flows.onRemoveVaultProfile(state().vaultProfiles[0]);
    expect(state().formDialog).toBeNull();
    const confirm = state().confirmDialog!;
    expect(confirm.message).toContain('/v/a.enc');
    await confirm.onConfirm();
    expect(calls('verify_vault_profile_removal')).toEqual([]);
    expect(state().vaultProfiles.map((p) => p.path)).toEqual(['/v/b.enc']);
    expect(state().vaultPath).toBe('/v/b.enc');
    expect(state().status).toBe('已从本机列表移除「A」，加密文件和云端数据均未删除');
  });

  it('asks for the password when the file cannot be checked', async () => {
    const { flows, state } = setup({ vault_exists: () => Promise.reject('保险库状态不可用') }, { [PREF_KEYS.vaultProfiles]: two });
    await flows.onRemoveVaultProfile(state().vaultProfiles[0]);
    expect(state().confirmDialog).toBeNull();
    expect(state().formDialog?.title).toBe('验证后移除密码箱');
  });
});

describe('restoring from the server', () => {
  function restoreSetup(handlers: Record<string, CommandHandler> = {}) {
    const t = setup({
      list_remote_server_vaults: () => [{ vault_id: 'v1', account_id: '家庭', updated_at: '', size_bytes: 10 }],
      restore_remote_server_vault: () => Promise.reject('remote_restore_master_password_invalid'),
      ...handlers,
    });
    t.set({ phase: 'restore', vaultPath: '/v/恢复的保险箱.enc', password: GOOD_PASSWORD });
    return t;
  }

  it('refuses the lookup code for the restore, and a code already used for an attempt', async () => {
    const { flows, state, calls } = restoreSetup();
    flows.setCloudRestoreDraft({ vaultName: '家庭', totpCode: '111111' });
    await flows.onListCloudRestoreVaults();
    expect(state().cloudRestoreDraft).toMatchObject({ vaultId: 'v1', totpCode: '' });
    flows.setCloudRestoreDraft({ totpCode: '111111' });
    await flows.onCloudRestoreSubmit();
    expect(state().status).toBe('查找时使用的验证码不能再次用于恢复。请等待 Google Authenticator 显示下一组验证码。');
    expect(calls('restore_remote_server_vault')).toEqual([]);

    flows.setCloudRestoreDraft({ totpCode: '222222' });
    await flows.onCloudRestoreSubmit();
    expect(state().status).toBe('云端身份验证已通过，但主密码无法解开该保险箱。请确认使用的是创建时的主密码。');
    await flows.onCloudRestoreSubmit();
    expect(state().status).toBe('这个验证码已用于一次恢复尝试。请等待 Google Authenticator 显示下一组验证码后重试。');
    expect(calls('restore_remote_server_vault')).toHaveLength(1);
  });

  it('lets the same code be sent again after a network failure', async () => {
    const { flows, calls } = restoreSetup({ restore_remote_server_vault: () => Promise.reject('remote_restore_network_unavailable') });
    flows.setCloudRestoreDraft({ vaultName: '家庭', totpCode: '111111' });
    await flows.onListCloudRestoreVaults();
    flows.setCloudRestoreDraft({ totpCode: '333333' });
    await flows.onCloudRestoreSubmit();
    await flows.onCloudRestoreSubmit();
    expect(calls('restore_remote_server_vault')).toHaveLength(2);
  });

  it.each([
    ['a remote-assisted vault', () => ({ available: false, occupied: true }), 1, /^找到 1 个可恢复保险箱/],
    ['a plain synced vault', () => ({ available: true, occupied: false }), 0, /打开本地保险箱/],
    ['an unclear answer', () => Promise.reject('remote_service_unavailable'), 1, /^找到 1 个可恢复保险箱/],
  ] as const)('a lookup that finds %s', async (_name, nameStatus, listed, status) => {
    const { flows, state, calls } = restoreSetup({ remote_vault_name_status: nameStatus });
    flows.setCloudRestoreDraft({ vaultName: '家庭', totpCode: '111111' });
    await flows.onListCloudRestoreVaults();
    expect(calls('remote_vault_name_status')).toEqual([{ accountId: '家庭' }]);
    expect(state().cloudRestoreVaults).toHaveLength(listed);
    expect(state().status).toMatch(status);
    if (listed === 0) expect(state().status).toBe(NOT_REMOTE_ASSISTED_STATUS);
  });

  it('tells a name the server does not know from a wrong code', async () => {
    const { flows, state, calls } = restoreSetup({ list_remote_server_vaults: () => Promise.reject('remote_restore_not_found') });
    flows.setCloudRestoreDraft({ vaultName: '家庭', totpCode: '111111' });
    await flows.onListCloudRestoreVaults();
    expect(state().status).toContain('云端没有以这个名字同步的保险箱');
    expect(calls('remote_vault_name_status')).toEqual([]);
  });

  it('shows the mapped message while the back end does not offer the commands yet', async () => {
    const { flows, state } = restoreSetup({ list_remote_server_vaults: () => Promise.reject('Command list_remote_server_vaults not found') });
    flows.setCloudRestoreDraft({ vaultName: '家庭', totpCode: '111111' });
    await flows.onListCloudRestoreVaults();
    expect(state().status).toBe('无法查找云端保险箱。请检查保险箱名字、Google 验证码和网络。');
  });
});
