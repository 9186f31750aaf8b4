import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { PREF_KEYS } from '../prefs/preferences';
import { createTestApp } from '../testApp';
import { LockSettings } from './LockSettings';

describe('LockSettings', () => {
  it.each(['device_not_present', 'checking', 'unavailable'])('leaves the Windows Hello option out while it is %s', (availability) => {
    window.localStorage.setItem(PREF_KEYS.windowsHelloRequired, 'true');
    const { root, features, backend } = createTestApp();
    features.lock.store.set({ windowsHelloAvailability: availability });
    render(<LockSettings root={root} lock={features.lock} />);
    expect(screen.queryByRole('checkbox', { name: '解锁前要求 Windows Hello 额外确认' })).toBeNull();
    expect(screen.queryByText(/Windows Hello/)).toBeNull();

    fireEvent.click(screen.getByRole('checkbox', { name: '点击右上角关闭时缩小到系统托盘（默认）' }));
    expect(window.localStorage.getItem(PREF_KEYS.closeToTray)).toBe('false');
    expect(backend.calls.filter((c) => c.cmd === 'set_close_to_tray').map((c) => c.args)).toEqual([{ enabled: false }]);
  });

  it('offers the Windows Hello option where the device has it', () => {
    const { root, features } = createTestApp();
    features.lock.store.set({ windowsHelloAvailability: 'available' });
    render(<LockSettings root={root} lock={features.lock} />);
    expect(screen.getByRole('checkbox', { name: '解锁前要求 Windows Hello 额外确认' })).toBeEnabled();
  });
});

describe('local security: the focus lock', () => {
  function renderWith(delay: string) {
    const app = createTestApp({}, { stored: { [PREF_KEYS.focusLockDelaySeconds]: delay } });
    render(<LockSettings root={app.root} lock={app.features.lock} />);
    const mode = screen.getByRole('combobox', { name: '窗口失去焦点后锁定' });
    return { ...app, mode, delay: () => app.state().preferences.focusLockDelaySeconds };
  }

  it.each([
    ['0', 'off'],
    ['-1', 'immediate'],
    ['45', 'delayed'],
  ])('a stored delay of %s shows %s', (stored, shown) => {
    expect(renderWith(stored).mode).toHaveValue(shown);
  });

  it.each([
    ['-1', 'delayed', 60],
    ['0', 'delayed', 60],
    ['45', 'delayed', 45],
    ['45', 'immediate', -1],
    ['45', 'off', 0],
  ])('from %s, choosing %s stores %d', (stored, choice, expected) => {
    const { mode, delay } = renderWith(stored);
    fireEvent.change(mode, { target: { value: choice } });
    expect(delay()).toBe(expected);
    expect(window.localStorage.getItem(PREF_KEYS.focusLockDelaySeconds)).toBe(String(expected));
  });

  it('shows the seconds field only for a delayed lock', () => {
    const { mode } = renderWith('-1');
    expect(screen.queryByLabelText(/^失焦锁定延迟（秒）/)).toBeNull();
    fireEvent.change(mode, { target: { value: 'delayed' } });
    expect(screen.getByLabelText(/^失焦锁定延迟（秒）/)).toHaveValue(60);
  });

  it.each([
    ['0', 1],
    ['9999', 3600],
    ['12.6', 13],
    ['', 45],
  ])('typing %j into the seconds field stores %d once the field is left', async (typed, expected) => {
    const { delay } = renderWith('45');
    const field = screen.getByLabelText(/^失焦锁定延迟（秒）/);
    fireEvent.change(field, { target: { value: typed } });
    // Nothing is taken while typing.
    expect(delay()).toBe(45);
    fireEvent.blur(field);
    expect(delay()).toBe(expected);
    await waitFor(() => expect(field).toHaveValue(expected));
  });

  it('takes the seconds on Enter too', () => {
    const { delay } = renderWith('45');
    const field = screen.getByLabelText(/^失焦锁定延迟（秒）/);
    fireEvent.change(field, { target: { value: '120' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(delay()).toBe(120);
  });
});

describe('local security: the application lock', () => {
  it('is switched on from the card with the typed passwords', async () => {
    const { root, features, calls, state } = createTestApp({ configure_app_lock: () => ({ enabled: true }) });
    render(<LockSettings root={root} lock={features.lock} />);
    expect(screen.getByText(/^当前状态：未启用（默认）。/)).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText('当前主密码'), { target: { value: 'master-pass' } });
    fireEvent.change(screen.getByLabelText(/^应用锁密码/), { target: { value: 'app-lock-1' } });
    fireEvent.change(screen.getByLabelText('确认应用锁密码'), { target: { value: 'app-lock-1' } });
    expect(screen.queryByRole('button', { name: '关闭应用锁' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '启用应用锁' }));
    await screen.findByText(/^当前状态：已启用。/);
    expect(calls('configure_app_lock')).toEqual([
      { enabled: true, currentPassword: 'master-pass', newAppPassword: 'app-lock-1', remoteTotpCode: '' },
    ]);
    expect(state().status).toBe('应用锁已启用，下次锁定后使用二级密码进入');
    expect(screen.getByLabelText(/^新的应用锁密码/)).toHaveValue('');
    expect(screen.getByRole('button', { name: '修改二级密码' })).toBeEnabled();
    expect(screen.getByRole('button', { name: '关闭应用锁' })).toBeEnabled();
  });
});
