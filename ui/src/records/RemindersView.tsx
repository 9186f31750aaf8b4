import { Button } from '../components/Button';
import { EmptyState } from '../components/fields';
import { Pagination, paginateItems } from '../components/pagination';
import type { Reminder, VaultRecord } from '../state/vaultView';
import { isAutomaticReminder, splitReminders } from './reminders';

interface PanelProps {
  label: string;
  reminders: Reminder[];
  records: VaultRecord[];
  onToggle: (reminder: Reminder) => void;
  onDelete: (reminder: Reminder) => void;
}

function ReminderPanel({ label, reminders, records, onToggle, onDelete }: PanelProps) {
  const paged = paginateItems(reminders, 10);
  return (
    <section className="reminder-panel" aria-label={label}>
      <header className="list-screen-header">
        <h2>{label}</h2>
        <span className="muted">{`${reminders.length} 个提醒`}</span>
      </header>
      {reminders.length === 0 ? (
        <EmptyState title="暂无提醒" description="这里会显示到期、续费和证件提醒。" />
      ) : (
        <ul className="list-entries">
          {paged.pagedItems.map((r) => {
            const record = records.find((rec) => rec.id === r.record_id);
            return (
              <li key={r.id} className="list-entry" data-reminder-id={r.id}>
                <div>
                  <strong className="entry-title">{r.title}</strong>
                  <p>{record ? record.title : '未知记录'}</p>
                  <p className="muted">{`${r.remind_at.slice(0, 10)} · 提前 ${r.advance_days.length ? r.advance_days.join(', ') : '0'} 天`}</p>
                </div>
                {isAutomaticReminder(r) ? (
                  <span className="badge">记录到期时间</span>
                ) : (
                  <div className="button-row">
                    <Button onClick={() => onToggle(r)}>{r.enabled ? '关闭' : '开启'}</Button>
                    <Button variant="danger" onClick={() => onDelete(r)}>
                      删除
                    </Button>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <Pagination label={label} page={paged.page} totalPages={paged.totalPages} totalItems={reminders.length} onPageChange={paged.setPage} />
    </section>
  );
}

export function RemindersView({
  reminders,
  records,
  onToggle,
  onDelete,
}: {
  reminders: Reminder[];
  records: VaultRecord[];
  onToggle: (reminder: Reminder) => void;
  onDelete: (reminder: Reminder) => void;
}) {
  const { future, past } = splitReminders(reminders);
  return (
    <div className="reminders-view">
      <ReminderPanel label="未来提醒" reminders={future} records={records} onToggle={onToggle} onDelete={onDelete} />
      <ReminderPanel label="已过期提醒" reminders={past} records={records} onToggle={onToggle} onDelete={onDelete} />
    </div>
  );
}
