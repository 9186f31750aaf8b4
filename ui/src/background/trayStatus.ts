// Keeps the tray's reminder tooltip current: after a change of phase or of the reminder list, and every minute.
import type { Root, RootState } from '../state/root';
import { dueReminderSummary, remindersWithExpiry } from '../records/reminders';

export const TRAY_TICK_MS = 60_000;

function statusOf(state: RootState) {
  if (state.phase !== 'unlocked') return { due_count: 0, next_at: '' };
  return dueReminderSummary(remindersWithExpiry(state.vaultView));
}

export function startTrayReminderStatus(root: Root): () => void {
  const send = () => {
    root.invoke('update_tray_reminder_status', { status: statusOf(root.store.get()) }).catch(() => {});
  };
  const stop = root.store.subscribe((state, previous) => {
    const listChanged =
      state.vaultView.reminders !== previous.vaultView.reminders ||
      state.vaultView.records !== previous.vaultView.records ||
      state.vaultView.templates !== previous.vaultView.templates;
    if (state.phase !== previous.phase || listChanged) send();
  });
  const tick = setInterval(send, TRAY_TICK_MS);
  send();
  return () => {
    stop();
    clearInterval(tick);
  };
}
