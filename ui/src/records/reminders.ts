// The reminder list the page shows: stored reminders plus the expiry reminders it derives from records.
import type { Reminder, VaultView } from '../state/vaultView';
import { EXPIRY_MESSAGE, recordExpiryDate } from './model';

export const AUTO_EXPIRY_PREFIX = 'auto-expiry:';
export const isAutomaticReminder = (reminder: Pick<Reminder, 'id'>) => reminder.id.startsWith(AUTO_EXPIRY_PREFIX);

export function remindersWithExpiry(view: Pick<VaultView, 'reminders' | 'records' | 'templates'>): Reminder[] {
  const referred = new Set(view.reminders.map((r) => r.record_id));
  const automatic: Reminder[] = [];
  for (const record of view.records) {
    if (referred.has(record.id)) continue;
    const template = view.templates.find((t) => t.id === record.template_id);
    const date = recordExpiryDate(record.fields, template);
    if (!date) continue;
    automatic.push({
      id: `${AUTO_EXPIRY_PREFIX}${record.id}`,
      record_id: record.id,
      enabled: true,
      title: `${record.title || '未命名记录'} 到期提醒`,
      remind_at: date,
      repeat: 'none',
      advance_days: [30, 7, 1],
      notify_in_app: true,
      notify_telegram: false,
      message_template: EXPIRY_MESSAGE,
      last_sent_at: null,
      created_at: record.created_at,
      updated_at: record.updated_at,
    });
  }
  return [...view.reminders, ...automatic];
}

/** Future (at or after now) and past reminders; those whose time does not parse are in neither. */
export function splitReminders(reminders: readonly Reminder[], now = Date.now()) {
  const future: Reminder[] = [];
  const past: Reminder[] = [];
  for (const reminder of reminders) {
    const at = Date.parse(reminder.remind_at);
    if (Number.isNaN(at)) continue;
    (at >= now ? future : past).push(reminder);
  }
  return { future, past };
}

export interface TrayReminderStatus {
  due_count: number;
  next_at: string;
}

export function dueReminderSummary(reminders: readonly Reminder[], now = Date.now()): TrayReminderStatus {
  let due = 0;
  let next: { at: number; text: string } | null = null;
  for (const reminder of reminders) {
    if (!reminder.enabled || !reminder.notify_in_app) continue;
    const at = Date.parse(reminder.remind_at);
    if (Number.isNaN(at)) continue;
    if (at <= now) due += 1;
    else if (!next || at < next.at) next = { at, text: reminder.remind_at };
  }
  return { due_count: due, next_at: next ? next.text.slice(0, 10) : '' };
}
