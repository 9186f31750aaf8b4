import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { FormDialog } from '../components/FormDialog';
import { DevicesBlock } from '../settings/DevicesBlock';
import { useStore } from '../state/useStore';
import { createTestApp } from '../testApp';
import { DECISION_HINT, DeviceDecisionDialog } from './DeviceDecisionDialog';
import { DEVICE_REVOKED_OFFLINE_STATUS, DEVICE_REVOKED_STATUS, deviceDetails } from './trustedDevices';
import { formatDateTime } from '../state/format';

const VAULT = {
  vault_id: 'v1',
  records: [{ id: 'r1', title: '网银', fields: { password: 'hunter2-field' } }],
  server_sync: { account_id: '家庭', vault_id: 's1' },
};

const REQUEST = {
  request_id: 'q1',
  status: 'waiting_for_trusted_device',
  created_at: '2025-03-01T07:59:00Z',
  device_name: '新笔记本',
  platform: 'Linux',
  device_model: 'x86_64',
  app_version: '0.1.85',
  public_ip: '203.0.113.9',
  approximate_region: 'Tokyo',
  choices: ['17', 42, '88'],
};

function setup(handlers: Record<string, CommandHandler> = {}) {
  let clipboard = '';
  const app = createTestApp({
    get_vault_data: () => VAULT,
    list_authorized_devices: () => [],
    list_pending_device_authorizations: () => [],
    decide_device_authorization: () => null,
    begin_device_authorization: () => ({ request_id: 'mine', matching_number: '42', expires_at: '' }),
    'shell:clipboard_write_text': ({ text }) => void (clipboard = String(text)),
    'shell:clipboard_read_text': () => clipboard,
    ...handlers,
  });
  const devices = app.features.devices;
  async function unlock() {
    await app.root.start();
    app.root.applyOpenedVault(VAULT);
    app.root.store.set({ phase: 'unlocked' });
    await vi.advanceTimersByTimeAsync(0);
  }
  return { ...app, devices, unlock, clipboard: () => clipboard };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T08:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('this device revoked', () => {
  it('ends the vault as every lock does, once per unlocked period, and asks to be trusted again', async () => {
    const t = setup({ list_authorized_devices: () => Promise.reject('device_authorization_revoked') });
    await t.unlock();
    expect(t.state().phase).toBe('unlock');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.state().status).toBe(DEVICE_REVOKED_STATUS);
    expect(t.calls('begin_device_authorization')).toEqual([{ serverUrl: expect.any(String), accountId: '家庭', vaultId: 's1' }]);
    expect(t.features.access.store.get().deviceAuthorization?.matching_number).toBe('42');
    expect(t.state().vaultView.records).toEqual([]);
  });

  it('drops the copied value and the open editor, and runs once while the same period lasts', async () => {
    let list: CommandHandler = () => [];
    const t = setup({ list_authorized_devices: (args) => list(args) });
    await t.unlock();
    await t.root.clipboard.copy('hunter2-field');
    t.features.records.store.set({ editorOpen: true, revealedValues: { 'r1:password': 'hunter2-field' } });
    t.features.access.setPassword('MASTER-PASSWORD-1');
    await t.devices.onDeviceRevoked({ accountId: '家庭', vaultId: 's1' });
    expect(t.clipboard()).toBe('');
    expect(t.features.records.store.get()).toMatchObject({ editorOpen: false, revealedValues: {} });
    expect(t.features.access.store.get().password).toBe('');

    // A second report of the same period changes nothing; a new unlock arms it again.
    t.root.store.set({ status: 'kept' });
    await t.devices.onDeviceRevoked({ accountId: '家庭', vaultId: 's1' });
    expect(t.state().status).toBe('kept');
    list = () => Promise.reject('device_authorization_revoked');
    t.backend.handle('begin_device_authorization', () => Promise.reject('device_authorization_unavailable'));
    t.root.applyOpenedVault(VAULT);
    t.root.store.set({ phase: 'unlocked' });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.state()).toMatchObject({ phase: 'unlock', status: DEVICE_REVOKED_OFFLINE_STATUS });
  });
});

describe('deciding another device request', () => {
  async function withRequest(handlers: Record<string, CommandHandler> = {}) {
    const t = setup({ list_pending_device_authorizations: () => [REQUEST], ...handlers });
    await t.unlock();
    return t;
  }

  it.each([
    ['approve', '42', '42', '新设备申请已确认，其他旧设备无需再处理'],
    ['reject', '42', '', '新设备申请已拒绝并终止'],
    ['not_me', '', '', '新设备申请已拒绝并终止'],
  ] as const)('%s sends the chosen number only when approving', async (decision, chosen, sent, status) => {
    const t = await withRequest();
    const request = t.devices.store.get().pendingDeviceAuthorizations[0];
    expect(request.choices).toEqual(['17', '42', '88']);
    await t.devices.onDecideDeviceAuthorization(request, decision, chosen);
    expect(t.calls('decide_device_authorization')).toEqual([{ requestId: 'q1', decision, selectedNumber: sent }]);
    expect(t.devices.store.get().pendingDeviceAuthorizations).toEqual([]);
    expect(t.state().status).toBe(status);
  });

  it.each([
    ['decided elsewhere', 'device_authorization_already_handled', '这次申请已由另一台受信任设备处理'],
    ['refused', 'device_authorization_wrong_number', '未能处理新设备申请；数字错误会立即终止本次申请'],
  ])('a request %s leaves the list with its text, and the next poll brings back an open one', async (_name, error, status) => {
    const t = await withRequest({ decide_device_authorization: () => Promise.reject(error) });
    const request = t.devices.store.get().pendingDeviceAuthorizations[0];
    await t.devices.onDecideDeviceAuthorization(request, 'approve', '17');
    expect(t.state().status).toBe(status);
    expect(t.devices.store.get().pendingDeviceAuthorizations).toEqual([]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(t.devices.store.get().pendingDeviceAuthorizations).toHaveLength(1);
  });

  it('shows the server texts as text, focuses the first number and approves with the one pressed', async () => {
    const t = await withRequest({
      list_pending_device_authorizations: () => [{ ...REQUEST, device_name: '<img src=x onerror=alert(1)>' }],
    });
    render(<DeviceDecisionDialog root={t.root} devices={t.devices} />);
    const dialog = screen.getByRole('dialog', { name: '新设备正在申请打开此保险箱' });
    expect(within(dialog).getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(dialog.querySelector('img')).toBeNull();
    expect(within(dialog).getByText('Linux · x86_64 · 版本 0.1.85')).toBeTruthy();
    expect(within(dialog).getByText('公网 IP：203.0.113.9 · 大致地区：Tokyo')).toBeTruthy();
    expect(within(dialog).getByText(DECISION_HINT)).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('17');
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: '88' }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(t.calls('decide_device_authorization')).toEqual([{ requestId: 'q1', decision: 'approve', selectedNumber: '88' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('offers no numbers during the lost-device wait', async () => {
    const t = await withRequest({ list_pending_device_authorizations: () => [{ ...REQUEST, status: 'cooling_down' }] });
    render(<DeviceDecisionDialog root={t.root} devices={t.devices} />);
    const dialog = screen.getByRole('dialog', { name: '新设备正在进行 48 小时丢失恢复' });
    expect(within(dialog).queryByRole('button', { name: '17' })).toBeNull();
    expect(within(dialog).getByText('等待期间任何已授权且已解锁的旧设备都可以拒绝。')).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('拒绝申请');
  });
});

describe('what a device card says of the device', () => {
  it.each([
    [{ platform: 'Linux', device_model: 'x86_64', app_version: '0.1.85' }, 'Linux · x86_64 · 版本 0.1.85'],
    [{ platform: 'Linux', device_model: '', app_version: '0.1.85' }, 'Linux · 版本 0.1.85'],
    [{ platform: '', device_model: ' ', app_version: '' }, ''],
  ])('%j reads %j', (device, shown) => {
    expect(deviceDetails(device)).toBe(shown);
  });
});

describe('the device block', () => {
  const DEVICES = [
    { device_id: 'd-me', device_name: '这台电脑', platform: 'Linux', is_current: true, created_at: '2025-02-01T00:00:00Z' },
    { device_id: 'd-old', device_name: '旧电脑', platform: 'Linux', is_current: false, last_seen_at: '2025-02-20T00:00:00Z' },
  ];

  function renderBlock(t: ReturnType<typeof setup>) {
    function Page() {
      const form = useStore(t.root.store, (s) => s.formDialog);
      return (
        <>
          <DevicesBlock root={t.root} devices={t.devices} />
          <FormDialog request={form} onChange={t.root.setFormDialog} />
        </>
      );
    }
    render(<Page />);
  }

  async function submitForm(values: Record<string, string>) {
    const form = screen.getByRole('dialog');
    for (const [label, value] of Object.entries(values)) fireEvent.change(within(form).getByLabelText(label, { exact: false }), { target: { value } });
    await act(async () => {
      fireEvent.submit(form.querySelector('form') ?? form);
      await vi.advanceTimersByTimeAsync(0);
    });
  }

  it('tells two devices of one host name apart by their authorisation time and number; others stay as they were', async () => {
    const twins = [
      ...DEVICES,
      { device_id: '3f2a9c10-aaaa', device_name: 'laptop', platform: 'Linux', is_current: false, created_at: '2025-01-05T00:00:00Z' },
      { device_id: '7b41e2d0-bbbb', device_name: 'laptop', platform: 'Linux', is_current: false, created_at: '2025-03-09T00:00:00Z' },
    ];
    const t = setup({ list_authorized_devices: () => twins });
    await t.unlock();
    renderBlock(t);
    const cards = screen.getAllByText('laptop').map((name) => name.closest('li')!);
    expect(within(cards[0]).getByText(`授权时间：${formatDateTime('2025-01-05T00:00:00Z')} · 设备编号 3F2A9C10`)).toBeTruthy();
    expect(within(cards[1]).getByText(`授权时间：${formatDateTime('2025-03-09T00:00:00Z')} · 设备编号 7B41E2D0`)).toBeTruthy();
    expect(screen.getByText('旧电脑').closest('li')!.textContent).not.toContain('设备编号');
  });

  it('revokes another device with password and code, and keeps the dialog with the mapped text on failure', async () => {
    let revoke: CommandHandler = () => Promise.reject('device_revocation_auth_failed');
    const t = setup({ list_authorized_devices: () => DEVICES, revoke_authorized_device: (args) => revoke(args) });
    await t.unlock();
    renderBlock(t);
    expect(screen.getByText('这台电脑 · 当前设备')).toBeTruthy();
    // The creator's card, without platform, model or version, has no empty "· · 版本" line; its
    // time is the local date and time of the service's RFC 3339 text.
    const mine = screen.getByText('这台电脑 · 当前设备').closest('li')!;
    expect(mine.textContent).not.toContain('· ·');
    expect(within(mine).getByText(`最近使用：${formatDateTime('2025-02-01T00:00:00Z')}`)).toBeTruthy();
    expect(formatDateTime('2025-02-01T00:00:00Z')).toMatch(/^2025-02-0[12] \d{2}:\d{2}:00$/);
    fireEvent.click(screen.getByRole('button', { name: '撤销这台设备' }));
    await submitForm({ 当前主密码: 'MASTER-PASSWORD-1', 'Google Authenticator 当前验证码（已绑定时必填）': ' 123456 ' });
    expect(t.state().status).toBe('撤销失败：主密码或 Google 验证码未通过。');
    expect(within(screen.getByRole('dialog')).getByText('撤销失败：主密码或 Google 验证码未通过。')).toBeTruthy();

    revoke = () => null;
    await submitForm({});
    expect(t.calls('revoke_authorized_device').at(-1)).toEqual({
      targetDeviceId: 'd-old',
      masterPassword: 'MASTER-PASSWORD-1',
      totpCode: '123456',
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByText('旧电脑')).toBeNull();
    expect(t.state()).toMatchObject({ phase: 'unlocked', status: '已撤销设备「旧电脑」；未删除任何本地或云端加密保险箱文件' });
  });

  it('revoking this device ends the vault as every lock does', async () => {
    const t = setup({ list_authorized_devices: () => DEVICES, revoke_current_device: () => null });
    await t.unlock();
    await t.root.clipboard.copy('hunter2-field');
    t.features.records.store.set({ editorOpen: true });
    renderBlock(t);
    fireEvent.click(screen.getByRole('button', { name: '退出并撤销本机授权' }));
    await submitForm({ 当前主密码: 'MASTER-PASSWORD-1' });
    expect(t.calls('revoke_current_device')).toEqual([{ masterPassword: 'MASTER-PASSWORD-1', totpCode: '' }]);
    expect(t.state()).toMatchObject({ phase: 'unlock', status: '已退出并撤销设备「这台电脑」；未删除任何本地或云端加密保险箱文件' });
    expect(t.state().vaultView.records).toEqual([]);
    expect(t.clipboard()).toBe('');
    expect(t.features.records.store.get().editorOpen).toBe(false);
    expect(t.devices.store.get().authorizedDevices).toEqual([]);
  });

  it.each([
    ['a vault with devices', 'existing_devices_require_approval', '这个保险箱已有受信任设备，本机必须按新设备申请流程获得确认'],
    ['another failure', 'device_authorization_unavailable', '设备登记失败，请检查验证码和网络'],
  ])('registering this device on %s keeps the dialog with its text', async (_name, error, text) => {
    const t = setup({ bootstrap_current_device_authorization: () => Promise.reject(error) });
    await t.unlock();
    renderBlock(t);
    expect(screen.getByText('当前保险箱尚未建立云端设备授权，或设备列表暂时不可用。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '登记本机为首台受信任设备' }));
    await submitForm({ 'Google Authenticator 当前 6 位验证码': '123456' });
    expect(t.state().status).toBe(text);
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('registering the first device lists it at once', async () => {
    let devices: unknown[] = [];
    const t = setup({
      list_authorized_devices: () => devices,
      bootstrap_current_device_authorization: () => void (devices = [DEVICES[0]]),
    });
    await t.unlock();
    renderBlock(t);
    fireEvent.click(screen.getByRole('button', { name: '登记本机为首台受信任设备' }));
    await submitForm({ 'Google Authenticator 当前 6 位验证码': '123456' });
    expect(t.calls('bootstrap_current_device_authorization')).toEqual([{ totpCode: '123456' }]);
    expect(screen.getByText('这台电脑 · 当前设备')).toBeTruthy();
    expect(t.state().status).toBe('当前设备已登记为这个保险箱的第一台受信任设备');
  });
});
