// The masked vault document as the page holds it. Every view received from the back end goes
// through normalizeVaultView once, so the screens can rely on the shapes below.

export interface Category {
  id: string;
  name: string;
  icon: string;
  default_template_id: string;
  sort_order: number;
  created_at: string;
  updated_at: string;
}

export interface Project {
  id: string;
  name: string;
  description: string;
  sort_order: number;
  created_at: string;
  updated_at: string;
}

export const FIELD_TYPES = ['text', 'password', 'textarea', 'url', 'number', 'date', 'select', 'boolean'] as const;
export type FieldType = (typeof FIELD_TYPES)[number];

export interface TemplateField {
  key: string;
  label: string;
  field_type: FieldType;
  sensitive: boolean;
  required: boolean;
  placeholder: string;
  options: string[];
  sort_order: number;
}

export interface Template {
  id: string;
  name: string;
  type: string;
  color: string;
  is_system: boolean;
  fields: TemplateField[];
  created_at: string;
  updated_at: string;
}

export interface VaultRecord {
  id: string;
  category_id: string;
  template_id: string;
  project_id: string;
  title: string;
  fields: Record<string, string>;
  favorite: boolean;
  view_count: number;
  tags: string[];
  reminder_ids: string[];
  reminder_enabled: boolean;
  created_at: string;
  updated_at: string;
}

export interface Reminder {
  id: string;
  record_id: string;
  enabled: boolean;
  title: string;
  remind_at: string;
  repeat: string;
  advance_days: number[];
  notify_in_app: boolean;
  notify_telegram: boolean;
  message_template: string;
  last_sent_at: string | null;
  created_at: string;
  updated_at: string;
}

export interface BackupTarget {
  enabled: boolean;
  automatic: boolean;
  trigger: 'on_change' | 'interval';
  interval_minutes: number;
  keep_latest: number;
  backup_dir: string;
  last_backup_at: string;
  pending: boolean;
}

export interface NotificationSettings {
  telegram_enabled: boolean;
  telegram_bot_token: string;
  telegram_chat_id: string;
  telegram_message_safe_mode: boolean;
}

export interface ServerSyncView {
  enabled: boolean;
  automatic: boolean;
  server_url: string;
  sync_token: string;
  backup_upload_token: string;
  device_sync_token: string;
  account_id: string;
  vault_id: string;
  totp_bound: boolean;
  remote_version: string;
  remote_hash: string;
  last_sync_at: string;
  last_sync_hash: string;
  status: string;
}

export interface RemoteUnlockView {
  enabled: boolean;
  server_url: string;
  account_id: string;
  vault_id: string;
  device_binding_required: boolean;
  device_id: string;
  device_name: string;
  device_public_key: string;
  server_share_version: number;
  status: string;
  bound_at: string;
  last_verified_at: string;
}

export interface VaultView {
  vault_data_version: number;
  vault_id: string;
  created_at: string;
  updated_at: string;
  categories: Category[];
  projects: Project[];
  templates: Template[];
  records: VaultRecord[];
  recycle_bin: unknown[];
  drafts: unknown[];
  login_history: unknown[];
  reminders: Reminder[];
  notification_settings: NotificationSettings;
  app_lock: { enabled: boolean };
  backup_settings: { local: BackupTarget; remote: BackupTarget };
  server_sync: ServerSyncView;
  remote_unlock: RemoteUnlockView;
  sync_metadata: Record<string, unknown>;
  [other: string]: unknown;
}

export const defaultBackupTarget = (): BackupTarget => ({
  enabled: false,
  automatic: false,
  trigger: 'on_change',
  interval_minutes: 60,
  keep_latest: 30,
  backup_dir: '',
  last_backup_at: '',
  pending: false,
});

export const defaultNotificationSettings = (): NotificationSettings => ({
  telegram_enabled: false,
  telegram_bot_token: '',
  telegram_chat_id: '',
  telegram_message_safe_mode: true,
});

const defaultServerSync = (): ServerSyncView => ({
  enabled: false,
  automatic: false,
  server_url: '',
  sync_token: '',
  backup_upload_token: '',
  device_sync_token: '',
  account_id: '',
  vault_id: '',
  totp_bound: false,
  remote_version: '',
  remote_hash: '',
  last_sync_at: '',
  last_sync_hash: '',
  status: 'not_configured',
});

const defaultRemoteUnlock = (): RemoteUnlockView => ({
  enabled: false,
  server_url: '',
  account_id: '',
  vault_id: '',
  device_binding_required: false,
  device_id: '',
  device_name: '',
  device_public_key: '',
  server_share_version: 0,
  status: 'not_configured',
  bound_at: '',
  last_verified_at: '',
});

/** The view while no vault is open; a fresh object each time, so no caller can share state. */
export function emptyVaultView(): VaultView {
  return {
    vault_data_version: 3,
    vault_id: '',
    created_at: '',
    updated_at: '',
    categories: [],
    projects: [],
    templates: [],
    records: [],
    recycle_bin: [],
    drafts: [],
    login_history: [],
    reminders: [],
    notification_settings: defaultNotificationSettings(),
    app_lock: { enabled: false },
    backup_settings: { local: defaultBackupTarget(), remote: defaultBackupTarget() },
    server_sync: defaultServerSync(),
    remote_unlock: defaultRemoteUnlock(),
    sync_metadata: {
      schema_version: 1,
      security_epoch: 1,
      security_operation_id: '',
      logical_counter: 0,
      field_versions: {},
      tombstones: [],
    },
  };
}

// ---- small readers ----

type Raw = Record<string, unknown>;
export const isObject = (value: unknown): value is Raw =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
export const asObject = (value: unknown): Raw => (isObject(value) ? value : {});
/** A text member as text; anything else (missing, null, a number) as empty. */
export const text = (value: unknown) => (typeof value === 'string' ? value : '');
const bool = (value: unknown) => value === true;
export const number = (value: unknown, fallback = 0) =>
  typeof value === 'number' && Number.isFinite(value) ? value : fallback;
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
export const texts = (value: unknown) => list(value).filter((item): item is string => typeof item === 'string');
const bySortOrder = <T extends { sort_order: number }>(items: T[]) =>
  [...items].sort((a, b) => a.sort_order - b.sort_order);

/** The defaults overlaid with what was received, for objects of plain values. */
function overlay<T extends object>(defaults: T, received: unknown): T {
  return { ...defaults, ...asObject(received) } as T;
}

// ---- normalisers ----

const CATEGORY_ICON_BY_NAME: Array<[string, string]> = [
  ['网站', 'globe'],
  ['服务器', 'server'],
  ['数据库', 'database'],
  ['钱包', 'wallet'],
  ['交易所', 'exchange'],
  ['证件', 'id-card'],
  ['公司', 'building'],
  ['个人', 'user'],
];

export function categoryIconForName(name: string): string {
  return CATEGORY_ICON_BY_NAME.find(([fragment]) => name.includes(fragment))?.[1] ?? 'tag';
}

export function normalizeCategory(value: unknown): Category {
  const raw = asObject(value);
  const name = text(raw.name) || '未命名类目';
  return {
    id: text(raw.id),
    name,
    icon: text(raw.icon) || categoryIconForName(name),
    default_template_id: text(raw.default_template_id),
    sort_order: number(raw.sort_order),
    created_at: text(raw.created_at),
    updated_at: text(raw.updated_at),
  };
}

export function normalizeProject(value: unknown): Project {
  const raw = asObject(value);
  return {
    id: text(raw.id),
    name: text(raw.name) || '未命名项目',
    description: text(raw.description),
    sort_order: number(raw.sort_order),
    created_at: text(raw.created_at),
    updated_at: text(raw.updated_at),
  };
}

const TEMPLATE_COLORS: Record<string, string> = {
  website: '#4F6DF5',
  server: '#3FA7F5',
  database: '#32A6A2',
  api_key: '#7B61D1',
  wallet_private_key: '#C98924',
  mnemonic: '#D16A5B',
  free_text: '#5D7A8C',
  bank_card: '#2F9E6F',
  document: '#D05A75',
  software_license: '#6D70C8',
  wifi: '#258D9E',
  ssh_key: '#8359B8',
  exchange_account: '#C46B32',
};

export const templateColorForType = (type: string) =>
  Object.hasOwn(TEMPLATE_COLORS, type) ? TEMPLATE_COLORS[type] : '#4F6DF5';

export function normalizeTemplateField(value: unknown): TemplateField {
  const raw = asObject(value);
  const key = text(raw.key);
  const fieldType = text(raw.field_type);
  return {
    key,
    label: text(raw.label) || key,
    field_type: (FIELD_TYPES as readonly string[]).includes(fieldType) ? (fieldType as FieldType) : 'text',
    sensitive: bool(raw.sensitive),
    required: bool(raw.required),
    placeholder: text(raw.placeholder),
    options: texts(raw.options),
    sort_order: number(raw.sort_order),
  };
}

export function normalizeTemplate(value: unknown): Template {
  const raw = asObject(value);
  const type = text(raw.type) || 'custom';
  const color = text(raw.color);
  return {
    id: text(raw.id),
    name: text(raw.name) || '未命名模板',
    type,
    color: /^#[0-9a-f]{6}$/i.test(color) ? color.toUpperCase() : templateColorForType(type),
    is_system: bool(raw.is_system),
    fields: bySortOrder(list(raw.fields).map(normalizeTemplateField)),
    created_at: text(raw.created_at),
    updated_at: text(raw.updated_at),
  };
}

export function normalizeRecord(value: unknown): VaultRecord {
  const raw = asObject(value);
  const fields: Record<string, string> = {};
  for (const [key, fieldValue] of Object.entries(asObject(raw.fields))) {
    fields[key] = fieldValue === null || fieldValue === undefined ? '' : String(fieldValue);
  }
  const now = new Date().toISOString();
  return {
    id: text(raw.id),
    category_id: text(raw.category_id),
    template_id: text(raw.template_id),
    project_id: text(raw.project_id),
    title: text(raw.title),
    fields,
    favorite: bool(raw.favorite),
    view_count: Math.max(0, number(raw.view_count)),
    tags: texts(raw.tags),
    reminder_ids: texts(raw.reminder_ids),
    reminder_enabled: bool(raw.reminder_enabled),
    created_at: text(raw.created_at) || now,
    updated_at: text(raw.updated_at) || now,
  };
}

export function normalizeReminder(value: unknown): Reminder {
  const raw = asObject(value);
  return {
    id: text(raw.id),
    record_id: text(raw.record_id),
    enabled: raw.enabled !== false,
    title: text(raw.title) || '提醒',
    remind_at: text(raw.remind_at),
    repeat: text(raw.repeat) || 'none',
    advance_days: list(raw.advance_days).filter((d): d is number => typeof d === 'number' && Number.isFinite(d)),
    notify_in_app: raw.notify_in_app !== false,
    notify_telegram: bool(raw.notify_telegram),
    message_template: text(raw.message_template) || '记录即将到期，请检查续费。',
    last_sent_at: typeof raw.last_sent_at === 'string' ? raw.last_sent_at : null,
    created_at: text(raw.created_at),
    updated_at: text(raw.updated_at),
  };
}

function boundedWhole(value: unknown, fallback: number, max: number): number {
  const n = typeof value === 'number' && Number.isFinite(value) && value !== 0 ? value : fallback;
  return Math.min(max, Math.max(1, Math.trunc(n)));
}

export function normalizeBackupTarget(value: unknown): BackupTarget {
  const raw: Raw = { ...defaultBackupTarget(), ...asObject(value) };
  return {
    ...raw,
    enabled: bool(raw.enabled),
    automatic: bool(raw.automatic),
    pending: bool(raw.pending),
    trigger: raw.trigger === 'interval' ? 'interval' : 'on_change',
    interval_minutes: boundedWhole(raw.interval_minutes, 60, 10080),
    keep_latest: boundedWhole(raw.keep_latest, 30, 100),
    backup_dir: text(raw.backup_dir),
    last_backup_at: text(raw.last_backup_at),
  };
}

export function normalizeVaultView(value: unknown): VaultView {
  const received = asObject(value);
  const base = emptyVaultView();
  const view = { ...base, ...received } as VaultView;
  view.categories = bySortOrder(list(received.categories).map(normalizeCategory));
  view.projects = bySortOrder(list(received.projects).map(normalizeProject));
  view.templates = list(received.templates).map(normalizeTemplate);
  view.records = list(received.records).map(normalizeRecord);
  view.reminders = list(received.reminders).map(normalizeReminder);
  for (const key of ['recycle_bin', 'drafts', 'login_history'] as const) {
    if (!Array.isArray(view[key])) view[key] = [];
  }
  view.notification_settings = {
    ...overlay(base.notification_settings, received.notification_settings),
    telegram_message_safe_mode: true,
  };
  view.app_lock = { enabled: bool(asObject(received.app_lock).enabled) };
  const backups = asObject(received.backup_settings);
  view.backup_settings = {
    ...backups,
    local: normalizeBackupTarget(backups.local),
    remote: normalizeBackupTarget(backups.remote),
  };
  // The page never holds the sync token, whatever the back end sent.
  view.server_sync = { ...overlay(base.server_sync, received.server_sync), sync_token: '' };
  view.remote_unlock = overlay(base.remote_unlock, received.remote_unlock);
  return view;
}
