import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PREF_KEYS } from '../prefs/preferences';
import { readSidebarWidth, useSidebarWidth } from './sidebarWidth';

const memory = (stored: string | null) => {
  const data = new Map<string, string>(stored === null ? [] : [[PREF_KEYS.sidebarWidth, stored]]);
  return {
    data,
    getItem: (key: string) => data.get(key) ?? null,
    setItem: vi.fn((key: string, value: string) => void data.set(key, value)),
  };
};

describe('readSidebarWidth', () => {
  it.each([
    [null, 280],
    ['', 280],
    ['wide', 280],
    ['Infinity', 280],
    ['300', 300],
    ['1000', 460],
    ['100', 220],
    ['-5', 220],
  ])('stored %j starts at %i', (stored, expected) => {
    expect(readSidebarWidth(memory(stored))).toBe(expected);
  });
});

function Resizer({ storage }: { storage: ReturnType<typeof memory> }) {
  const { width, resizerProps } = useSidebarWidth(storage);
  return <div role="separator" tabIndex={0} aria-valuenow={width} {...resizerProps} />;
}

describe('resizer', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('arrow keys move by 16 within the bounds; the width is stored 160 ms after the last change', () => {
    const storage = memory('450');
    render(<Resizer storage={storage} />);
    const separator = screen.getByRole('separator');
    fireEvent.keyDown(separator, { key: 'ArrowRight' });
    expect(separator).toHaveAttribute('aria-valuenow', '460');
    fireEvent.keyDown(separator, { key: 'ArrowRight' });
    fireEvent.keyDown(separator, { key: 'ArrowLeft' });
    fireEvent.keyDown(separator, { key: 'ArrowLeft' });
    expect(separator).toHaveAttribute('aria-valuenow', '428');
    act(() => void vi.advanceTimersByTime(159));
    expect(storage.setItem).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1));
    expect(storage.setItem).toHaveBeenCalledTimes(1);
    expect(storage.data.get(PREF_KEYS.sidebarWidth)).toBe('428');
  });

  it('a drag follows the pointer, stops at the bounds and marks the body while it runs', () => {
    const storage = memory(null);
    render(<Resizer storage={storage} />);
    const separator = screen.getByRole('separator');
    fireEvent.pointerDown(separator, { button: 0, pointerId: 1, clientX: 280 });
    expect(document.body).toHaveClass('is-resizing-sidebar');
    fireEvent.pointerMove(separator, { pointerId: 1, clientX: 900 });
    act(() => void vi.advanceTimersByTime(20));
    expect(separator).toHaveAttribute('aria-valuenow', '460');
    fireEvent.pointerMove(separator, { pointerId: 1, clientX: 0 });
    fireEvent.pointerUp(separator, { pointerId: 1, clientX: 0 });
    expect(separator).toHaveAttribute('aria-valuenow', '220');
    expect(document.body).not.toHaveClass('is-resizing-sidebar');
    act(() => void vi.advanceTimersByTime(200));
    expect(storage.data.get(PREF_KEYS.sidebarWidth)).toBe('220');
  });
});
