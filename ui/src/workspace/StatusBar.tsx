import { useEffect, useState } from 'react';
import { isErrorLikeStatus } from '../state/status';
import { msUntilNextSecond, showsClipboardCountdown, statusLineText } from './statusLine';

export interface StatusBarProps {
  status: string;
  isBusy: boolean;
  busyLabel?: string;
  clipboardClearDeadline: number;
}

/** The fixed status line at the bottom of the workspace; counts down to the clipboard clearing. */
export function StatusBar({ status, isBusy, busyLabel = '', clipboardClearDeadline }: StatusBarProps) {
  const input = { status, isBusy, busyLabel, clipboardClearDeadline };
  const counting = showsClipboardCountdown(input);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    if (!counting) return;
    let timer: ReturnType<typeof setTimeout>;
    const tick = () => {
      const current = Date.now();
      setNow(current);
      timer = setTimeout(tick, msUntilNextSecond(clipboardClearDeadline, current));
    };
    tick();
    return () => clearTimeout(timer);
  }, [counting, clipboardClearDeadline]);

  const idle = status === '' && !isBusy;
  const error = !isBusy && isErrorLikeStatus(status);
  return (
    <footer
      className={['status-bar', 'workspace-status', idle ? 'is-idle' : '', error ? 'is-error' : ''].filter(Boolean).join(' ')}
      role="status"
      aria-live="polite"
    >
      {statusLineText(input, counting ? now : Date.now())}
    </footer>
  );
}
