// Switching and deleting reminders.
import type { Root } from '../state/root';
import type { Reminder } from '../state/vaultView';

export function createReminderFlows(root: Root) {
  const invoke = root.invoke;

  // ---- reminders ----

  async function onToggleReminder(reminder: Reminder) {
    await root.runBusy('正在更新提醒状态...', async () => {
      try {
        await invoke('toggle_reminder', { reminderId: reminder.id, enabled: !reminder.enabled });
        await root.reloadVaultView();
      } catch {
        root.setStatus('提醒状态更新失败');
      }
    });
  }

  function onDeleteReminder(reminder: Reminder) {
    root.openConfirm({
      title: '删除提醒',
      message: `确认删除提醒「${reminder.title}」？此操作不可撤销。`,
      confirmText: '删除',
      tone: 'danger',
      onConfirm: () =>
        root.runBusy('正在删除提醒...', async () => {
          try {
            await invoke('delete_reminder', { reminderId: reminder.id });
            await root.reloadVaultView();
            root.setStatus('提醒已删除');
          } catch {
            root.setStatus('提醒删除失败');
          }
        }),
    });
  }

  return { onToggleReminder, onDeleteReminder };
}
