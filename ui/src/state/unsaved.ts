import { formatShortDateTime } from './format';
import type { NotificationSettings, Template, TemplateField } from './vaultView';

/** The editors that can hold unsaved work, in the order their message is chosen. */
export const UNSAVED_KINDS = ['recordEditor', 'templateEditor', 'settings'] as const;
export type UnsavedKind = (typeof UNSAVED_KINDS)[number];
export type DirtyFlags = Record<UnsavedKind, boolean>;

type Messages = { leaving: string; closing: string };

const MESSAGES: Record<UnsavedKind, Messages> = {
  recordEditor: {
    leaving: '当前记录尚未正式保存，已自动加密保存到未完成记录。继续操作后可从未完成记录恢复。',
    closing: '当前记录尚未正式保存，已自动加密保存到未完成记录。关闭后可再次打开继续编辑。',
  },
  templateEditor: {
    leaving: '当前模板修改还没有保存。继续操作会丢弃刚调整的字段。',
    closing: '当前模板修改还没有保存。关闭软件会丢弃刚调整的字段。',
  },
  settings: {
    leaving: '当前设置修改还没有保存。继续操作会丢弃刚填写的内容。',
    closing: '当前设置修改还没有保存。关闭软件会丢弃刚填写的内容。',
  },
};

export function anyDirty(dirty: DirtyFlags): boolean {
  return UNSAVED_KINDS.some((kind) => dirty[kind]);
}

// When the record could not be kept as an unfinished record (nothing worth keeping, or writing it
// failed), the message must not claim it was.
const RECORD_NOT_KEPT: Messages = {
  leaving: '当前记录尚未正式保存。继续操作会丢弃刚填写的内容。',
  closing: '当前记录尚未正式保存。关闭软件会丢弃刚填写的内容。',
};

/**
 * The message of the first dirty editor; empty when nothing is unsaved. `kept` names the editors
 * whose work was really kept somewhere before the message is shown.
 */
export function unsavedChangesMessage(
  dirty: DirtyFlags,
  when: 'leaving' | 'closing',
  kept: ReadonlySet<UnsavedKind> = new Set(),
): string {
  const kind = UNSAVED_KINDS.find((k) => dirty[k]);
  if (!kind) return '';
  return (kind === 'recordEditor' && !kept.has(kind) ? RECORD_NOT_KEPT : MESSAGES[kind])[when];
}

export function localSaveStatus(dirty: DirtyFlags, updatedAt: string): string {
  if (anyDirty(dirty)) return '有未保存修改';
  return updatedAt ? `已保存 ${formatShortDateTime(updatedAt)}` : '本地已保存';
}

// ---- comparisons behind the template and settings flags ----

function fieldShape(field: TemplateField) {
  return [
    field.key,
    field.label,
    field.field_type,
    field.sensitive,
    field.required,
    field.placeholder,
    [...field.options].sort(),
    field.sort_order,
  ];
}

function templateShape(template: Template) {
  const fields = [...template.fields].sort((a, b) => a.sort_order - b.sort_order || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  return JSON.stringify([template.id, template.name, template.type, template.is_system, fields.map(fieldShape)]);
}

/** The template draft differs from what it was made from (the blank template when it is new). */
export function templateDraftDiffers(draft: Template, saved: Template): boolean {
  return templateShape(draft) !== templateShape(saved);
}

export function telegramDraftDiffers(draft: NotificationSettings, saved: NotificationSettings): boolean {
  return (
    draft.telegram_enabled !== saved.telegram_enabled ||
    draft.telegram_bot_token !== saved.telegram_bot_token ||
    draft.telegram_chat_id !== saved.telegram_chat_id ||
    draft.telegram_message_safe_mode !== saved.telegram_message_safe_mode
  );
}

/** Any field of the password-change or application-lock drafts holds something. */
export function draftHasInput(draft: Record<string, string>): boolean {
  return Object.values(draft).some((value) => value.trim() !== '');
}
