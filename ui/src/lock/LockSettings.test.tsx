import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { PREF_KEYS } from '../prefs/preferences';
import { createTestApp } from '../testApp';
import { LockSettings } from './LockSettings';

describe('LockSettings', () => {
  it('shows the Windows Hello requirement unavailable and off on a device without it', () => {
    window.localStorage.setItem(PREF_KEYS.windowsHelloRequired, 'true');
    const { root, features, backend } = createTestApp();
    features.lock.store.set({ windowsHelloAvailability: 'device_not_present' });
    render(<LockSettings root={root} lock={features.lock} />);
    const hello = screen.getByRole('checkbox', { name: '解锁前要求 Windows Hello 确认' });
    expect(hello).toBeDisabled();
    expect(hello).not.toBeChecked();
    expect(screen.getByText('此设备当前不支持 Windows Hello。')).toBeInTheDocument();

    fireEvent.click(screen.getByRole('checkbox', { name: '关闭窗口时最小化到托盘' }));
    expect(window.localStorage.getItem(PREF_KEYS.closeToTray)).toBe('false');
    expect(backend.calls.filter((c) => c.cmd === 'set_close_to_tray').map((c) => c.args)).toEqual([{ enabled: false }]);
  });
});
