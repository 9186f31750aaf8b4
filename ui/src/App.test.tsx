import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { App } from './App';
import type { CommandHandler } from './bridge/memory';
import { PREF_KEYS } from './prefs/preferences';
import { createTestApp } from './testApp';

function startApp(handlers: Record<string, CommandHandler> = {}, stored: Record<string, string> = {}) {
  const { root, features, backend } = createTestApp(handlers, { stored });
  render(<App root={root} features={features} />);
  return { root, features, backend, started: act(() => root.start()) };
}

describe('App', () => {
  it('shows the create phase with the profile "新保险箱" on a first start, and pushes close-to-tray', async () => {
    const { backend, started } = startApp();
    await started;
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('创建本地保险库');
    // The profile list belongs to the open tab, which keeps its file picker without a vault file.
    expect(screen.queryByText('新保险箱')).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('tab', { name: '打开本地保险箱' })));
    expect(screen.getByRole('button', { name: '选择本地保险箱文件' })).toBeInTheDocument();
    expect(screen.getByText('新保险箱')).toBeInTheDocument();
    expect(screen.getByText('版本 0.1.85')).toBeInTheDocument();
    expect(screen.getByText('未找到文件，将创建新保险库')).toBeInTheDocument();
    expect(backend.calls.find((c) => c.cmd === 'set_close_to_tray')?.args).toEqual({ enabled: true });
  });

  it.each([
    ['an object', '{"path":"/v/a.enc"}'],
    ['malformed JSON', '[{"path":'],
  ])('shows the single profile "默认保险库" when the stored profiles are %s', async (_name, stored) => {
    const { started } = startApp({ vault_exists: () => true }, { [PREF_KEYS.vaultProfiles]: stored });
    await started;
    expect(screen.getAllByRole('listitem')).toHaveLength(1);
    expect(screen.getByText('默认保险库')).toBeInTheDocument();
    expect(screen.getByText('vault.enc')).toBeInTheDocument();
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('解锁保险库');
  });

  it('reads a stored idle value of "7" back as 5', async () => {
    const { root, started } = startApp({}, { [PREF_KEYS.idleLockMinutes]: '7' });
    await started;
    expect(root.store.get().preferences.idleLockMinutes).toBe(5);
    expect(window.localStorage.getItem(PREF_KEYS.idleLockMinutes)).toBe('5');
  });

  it('follows the phase: workspace when unlocked, the lock screen after a lock', async () => {
    const { root, started } = startApp({ lock_vault_session: () => ({ app_lock_required: true }) });
    await started;
    act(() => root.store.set({ phase: 'unlocked' }));
    expect(screen.getByRole('button', { name: '锁定' })).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '锁定' })));
    expect(screen.getByRole('heading', { name: '应用已锁定' })).toBeInTheDocument();
    expect(screen.getByRole('status')).toHaveTextContent('保险库已锁定，请输入应用锁密码继续');
  });

  it('shows the shared confirmation over any screen', async () => {
    const { root, started } = startApp();
    await started;
    act(() => root.openConfirm({ title: '内容尚未保存', message: 'm', confirmText: '继续', onConfirm: () => {} }));
    expect(screen.getByRole('dialog')).toHaveTextContent('内容尚未保存');
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('offers a waiting device request over the workspace only, and forgets it on a lock', async () => {
    const { root, started } = startApp({
      get_vault_data: () => ({ vault_id: 'v1' }),
      list_authorized_devices: () => [],
      list_pending_device_authorizations: () => [
        { request_id: 'q1', status: 'waiting_for_trusted_device', device_name: '新笔记本', choices: ['17', '42', '88'] },
      ],
    });
    await started;
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(async () => root.store.set({ phase: 'unlocked' }));
    expect(screen.getByRole('dialog', { name: '新设备正在申请打开此保险箱' })).toHaveTextContent('新笔记本');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '锁定' })));
    expect(screen.queryByRole('dialog', { name: '新设备正在申请打开此保险箱' })).toBeNull();
  });
});
