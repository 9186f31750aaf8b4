// A small vault for the record tests: two categories, a login template with a password and an
// expiry date, a key template with a sensitive text area, and one imported record.
import type { CommandHandler } from '../bridge/memory';
import { normalizeVaultView } from '../state/vaultView';
import { createTestApp } from '../testApp';

export const MARKER = '__tessaryn_secret_field_present__:';

export const rawView = () => ({
  vault_id: 'v1',
  categories: [
    { id: 'c-web', name: '网站', default_template_id: 't-login', sort_order: 0 },
    { id: 'c-wallet', name: '钱包', sort_order: 1 },
  ],
  projects: [{ id: 'p1', name: '项目一', created_at: '2025-01-01T00:00:00Z' }],
  templates: [
    {
      id: 't-login',
      name: '网站登录',
      type: 'website',
      fields: [
        { key: 'title', label: '标题', field_type: 'text', required: true, sort_order: 0 },
        { key: 'username', label: '用户名', field_type: 'text', sort_order: 1 },
        { key: 'password', label: '密码', field_type: 'password', sensitive: true, sort_order: 2 },
        { key: 'url', label: '网址', field_type: 'url', sort_order: 3 },
        { key: 'expires_at', label: '到期时间', field_type: 'date', sort_order: 4 },
      ],
    },
    {
      id: 't-wallet',
      name: '钱包私钥',
      type: 'wallet_private_key',
      fields: [
        { key: 'title', label: '标题', field_type: 'text', required: true, sort_order: 0 },
        { key: 'username', label: '用户名', field_type: 'text', sort_order: 1 },
        { key: 'private_key', label: '私钥', field_type: 'textarea', sensitive: true, sort_order: 2 },
      ],
    },
  ],
  records: [
    {
      id: 'r1',
      category_id: 'c-web',
      template_id: 't-login',
      title: 'Mail',
      fields: { title: 'Mail', username: 'me', password: '', [`${MARKER}password`]: '1', url: 'mail.example', imported_note: 'keep me' },
      reminder_ids: [],
      created_at: '2025-01-01T00:00:00Z',
      updated_at: '2025-01-02T00:00:00Z',
    },
  ],
});

/** The record as get_record_for_edit answers it: every value in plain text. */
export const plainRecord = () => ({
  ...rawView().records[0],
  fields: { title: 'Mail', username: 'me', password: 'hunter2', url: 'mail.example', imported_note: 'keep me' },
});

/** An unlocked workspace on the small vault; `records` is the records feature, `editor()` its state. */
export function setupRoot(handlers: Record<string, CommandHandler> = {}) {
  const app = createTestApp({
    get_vault_data: () => rawView(),
    increment_record_view_count: () => rawView().records[0],
    get_record_for_edit: () => plainRecord(),
    'shell:clipboard_write_text': ({ text }) => {
      clipboard.text = text as string;
      return null;
    },
    'shell:clipboard_read_text': () => clipboard.text,
    ...handlers,
  });
  const clipboard: { text: string | null } = { text: null };
  app.root.store.set({ phase: 'unlocked', vaultView: normalizeVaultView(rawView()) });
  const records = app.features.records;
  return { ...app, records, clipboard, editor: () => records.store.get() };
}
