// The text of the workspace's status line, with the countdown to the clipboard clearing.

export const BUSY_FALLBACK_LABEL = '正在处理，请稍候...';
const COPIED_PREFIX = '已复制，';

export interface StatusLineInput {
  status: string;
  isBusy: boolean;
  busyLabel: string;
  /** Epoch ms; 0 when nothing waits to be cleared. */
  clipboardClearDeadline: number;
}

/** Whether the line counts down (and so needs a tick every second). */
export const showsClipboardCountdown = ({ status, isBusy, clipboardClearDeadline }: StatusLineInput) =>
  !isBusy && clipboardClearDeadline > 0 && status.startsWith(COPIED_PREFIX);

export function statusLineText(input: StatusLineInput, now: number): string {
  if (input.isBusy) return input.busyLabel || BUSY_FALLBACK_LABEL;
  if (showsClipboardCountdown(input)) {
    const seconds = Math.max(0, Math.ceil((input.clipboardClearDeadline - now) / 1000));
    if (seconds === 0) return '正在清理剪贴板...';
    return `已复制，${seconds >= 60 ? '1 分钟' : `${seconds} 秒`}后清空剪贴板`;
  }
  return input.status || '就绪';
}

/** Milliseconds until the shown second changes, so the countdown ticks on the second. */
export function msUntilNextSecond(deadline: number, now: number): number {
  const left = deadline - now;
  if (left <= 0) return 1000;
  return left % 1000 || 1000;
}
