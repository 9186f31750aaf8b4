import { describe, expect, it } from 'vitest';
import { normalizeReminder, normalizeVaultView } from '../state/vaultView';
import { dueReminderSummary, remindersWithExpiry, splitReminders } from './reminders';
import { rawView } from './testFixture';

const NOW = Date.parse('2026-07-01T12:00:00Z');

describe('the reminder list', () => {
  it('adds an expiry reminder for a record until a stored reminder refers to it', () => {
    const raw = rawView();
    (raw.records[0].fields as Record<string, string>).expires_at = '2026-08-01';
    const derived = remindersWithExpiry(normalizeVaultView(raw));
    expect(derived).toEqual([
      expect.objectContaining({ id: 'auto-expiry:r1', remind_at: '2026-08-01T00:00:00Z', title: 'Mail 到期提醒' }),
    ]);
    const stored = remindersWithExpiry(normalizeVaultView({ ...raw, reminders: [{ id: 'm1', record_id: 'r1', remind_at: '2026-09-01T00:00:00Z' }] }));
    expect(stored.map((r) => r.id)).toEqual(['m1']);
  });

  it('counts what is due regardless of advance days, and names the next date', () => {
    const reminders = [
      { id: 'a', remind_at: '2026-07-01T11:59:00Z', advance_days: [30] },
      { id: 'b', remind_at: '2026-07-09T00:00:00Z' },
      { id: 'c', remind_at: '2026-07-05T00:00:00Z' },
      { id: 'off', remind_at: '2026-06-01T00:00:00Z', enabled: false },
      { id: 'tg', remind_at: '2026-06-01T00:00:00Z', notify_in_app: false },
      { id: 'bad', remind_at: 'soon' },
    ].map(normalizeReminder);
    expect(dueReminderSummary(reminders, NOW)).toEqual({ due_count: 1, next_at: '2026-07-05' });
    const { future, past } = splitReminders(reminders, NOW);
    expect(future.map((r) => r.id)).toEqual(['b', 'c']);
    expect(past.map((r) => r.id)).toEqual(['a', 'off', 'tg']);
  });
});
