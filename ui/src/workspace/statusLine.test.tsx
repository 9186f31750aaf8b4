import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StatusBar } from './StatusBar';
import { statusLineText } from './statusLine';

const T0 = Date.parse('2025-03-01T08:00:00Z');
const copied = (deadline: number, patch = {}) => ({
  status: '已复制，30 秒后清空剪贴板',
  isBusy: false,
  busyLabel: '',
  clipboardClearDeadline: deadline,
  ...patch,
});

describe('status line text', () => {
  it.each([
    ['a minute left', copied(T0 + 60_000), '已复制，1 分钟后清空剪贴板'],
    ['59.001 s round up to the minute', copied(T0 + 59_001), '已复制，1 分钟后清空剪贴板'],
    ['59 s', copied(T0 + 59_000), '已复制，59 秒后清空剪贴板'],
    ['a fraction of a second', copied(T0 + 1), '已复制，1 秒后清空剪贴板'],
    ['deadline reached', copied(T0), '正在清理剪贴板...'],
    ['deadline passed', copied(T0 - 5_000), '正在清理剪贴板...'],
    ['busy wins, with its label', copied(T0 + 60_000, { isBusy: true, busyLabel: '正在创建类目...' }), '正在创建类目...'],
    ['busy without a label', copied(0, { isBusy: true }), '正在处理，请稍候...'],
    ['another status ignores the deadline', copied(T0 + 9_000, { status: '类目已创建' }), '类目已创建'],
    ['no deadline shows the status', copied(0), '已复制，30 秒后清空剪贴板'],
    ['nothing', copied(0, { status: '' }), '就绪'],
  ])('%s', (_name, input, expected) => {
    expect(statusLineText(input, T0)).toBe(expected);
  });
});

describe('StatusBar countdown', () => {
  beforeEach(() => vi.useFakeTimers({ now: T0 }));
  afterEach(() => vi.useRealTimers());

  it('shows 1 分钟 for the first second of a 60-second delay, then counts down in seconds', () => {
    render(<StatusBar status="已复制，1 分钟后清空剪贴板" isBusy={false} clipboardClearDeadline={T0 + 60_000} />);
    const line = screen.getByRole('status');
    expect(line).toHaveTextContent('已复制，1 分钟后清空剪贴板');
    act(() => void vi.advanceTimersByTime(999));
    expect(line).toHaveTextContent('1 分钟');
    act(() => void vi.advanceTimersByTime(1));
    expect(line).toHaveTextContent('已复制，59 秒后清空剪贴板');
    act(() => void vi.advanceTimersByTime(58_000));
    expect(line).toHaveTextContent('已复制，1 秒后清空剪贴板');
    act(() => void vi.advanceTimersByTime(1_000));
    expect(line).toHaveTextContent('正在清理剪贴板...');
  });

  it('is marked idle only with no status and nothing running', () => {
    const { rerender } = render(<StatusBar status="" isBusy={false} clipboardClearDeadline={0} />);
    expect(screen.getByRole('status')).toHaveClass('is-idle');
    expect(screen.getByRole('status')).toHaveTextContent('就绪');
    rerender(<StatusBar status="" isBusy clipboardClearDeadline={0} />);
    expect(screen.getByRole('status')).not.toHaveClass('is-idle');
  });

  it.each([
    ['保存失败：保险库已锁定', false, true],
    ['无法读取记录，保险库可能已锁定', false, true],
    ['记录已保存', false, false],
    ['', false, false],
    // While the next operation runs the line shows its label, not the old error.
    ['保存失败：保险库已锁定', true, false],
  ])('"%s" (busy %s) has the error style: %s', (status, isBusy, error) => {
    render(<StatusBar status={status} isBusy={isBusy} clipboardClearDeadline={0} />);
    expect(screen.getByRole('status').classList.contains('is-error')).toBe(error);
  });
});
