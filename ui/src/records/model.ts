// Pure pieces of the record screens: forms, validation, payloads and what the list and detail show.
import { looksSensitiveKey } from '../state/sensitiveKeys';
import { formatDateTime } from '../state/format';
import {
  normalizeRecord,
  type Category,
  type Project,
  type Template,
  type TemplateField,
  type VaultRecord,
  type VaultView,
} from '../state/vaultView';

/** The back end puts this before a field key to say a masked value exists. */
export const SECRET_PRESENCE_MARKER = '__tessaryn_secret_field_present__:';
export const BROWSER_MATCH_KEYS = ['browser_match_mode', 'browser_equivalent_domains'] as const;
/** Where an import took the record from: kept with it, never edited as a field. */
export const IMPORT_PROVENANCE_KEYS = ['import_file_hash', 'import_source', 'import_source_id', 'import_folder'] as const;
/** The sites where the user allowed browser fills "always" (one origin a line), kept by the back end. */
export const BROWSER_FILL_KEYS = ['browser_fill_allowed_origins'] as const;
/** Keys the record keeps that are no field the user edits. */
const KEPT_KEYS: readonly string[] = [...BROWSER_MATCH_KEYS, ...BROWSER_FILL_KEYS, ...IMPORT_PROVENANCE_KEYS];

/** The one line that says where an imported record came from; empty for any other record. */
export function importProvenanceLine(record: Pick<VaultRecord, 'fields'>): string {
  const source = (record.fields.import_source ?? '').trim();
  const folder = (record.fields.import_folder ?? '').trim();
  if (source === '') return '';
  return folder === '' ? `来源：从“${source}”导入` : `来源：从“${source}”导入 · 文件夹：${folder}`;
}

export interface RecordForm {
  id: string;
  category_id: string;
  template_id: string;
  project_id: string;
  title: string;
  fields: Record<string, string>;
  favorite: boolean;
  tagsText: string;
  reminder_enabled: boolean;
  reminder_at: string;
  reminder_days: string;
  created_at: string;
  updated_at: string;
}

export interface ReminderInput {
  enabled: boolean;
  title: string;
  remind_at: string;
  advance_days: number[];
  notify_in_app: boolean;
  notify_telegram: boolean;
  message_template: string;
}

export const EXPIRY_MESSAGE = '记录即将到期，请检查续费。';

export function blankRecordForm(): RecordForm {
  const now = new Date().toISOString();
  return {
    id: '',
    category_id: '',
    template_id: '',
    project_id: '',
    title: '',
    fields: {},
    favorite: false,
    tagsText: '',
    reminder_enabled: false,
    reminder_at: '',
    reminder_days: '30, 7, 1',
    created_at: now,
    updated_at: now,
  };
}

// ---- templates and new forms ----

const CATEGORY_TEMPLATE_TYPES: Record<string, string> = {
  网站: 'website',
  服务器: 'server',
  数据库: 'database',
  钱包: 'wallet_private_key',
  交易所: 'exchange_account',
  证件: 'document',
  公司资料: 'custom_template',
  个人资料: 'custom_template',
  其他: 'free_text',
};

export const templateTypeForCategoryName = (name: string) =>
  Object.hasOwn(CATEGORY_TEMPLATE_TYPES, name) ? CATEGORY_TEMPLATE_TYPES[name] : 'custom_template';

export function defaultTemplateIdFor(view: Pick<VaultView, 'templates'>, category: Category | undefined): string {
  const templates = view.templates;
  if (category) {
    if (category.default_template_id && templates.some((t) => t.id === category.default_template_id)) {
      return category.default_template_id;
    }
    const type = templateTypeForCategoryName(category.name);
    const byType = templates.find((t) => t.type === type);
    if (byType) return byType.id;
  }
  return templates[0]?.id ?? '';
}

export function defaultTemplateFor(view: VaultView, category: Category | undefined): Template | undefined {
  const id = defaultTemplateIdFor(view, category);
  return view.templates.find((t) => t.id === id) ?? view.templates[0];
}

/** The form's template, or the first one when its id is unknown. */
export function selectedTemplateOf(view: VaultView, templateId: string): Template | undefined {
  return view.templates.find((t) => t.id === templateId) ?? view.templates[0];
}

/** One value per template field: the current one when given (empty counts), else the field's default. */
export function initialFieldValues(template: Template | undefined, current: Record<string, string> = {}) {
  const values: Record<string, string> = {};
  for (const field of template?.fields ?? []) {
    if (Object.hasOwn(current, field.key)) values[field.key] = current[field.key];
    else values[field.key] = template?.type === 'free_text' && field.key === 'sensitive_content' ? 'true' : '';
  }
  return values;
}

/**
 * Keys of the values that no template field names (imported records carry many). They are kept
 * through every change of template and sent back on save, so editing never deletes them.
 */
export function otherFieldKeys(template: Template | undefined, fields: Record<string, string>): string[] {
  const named = new Set((template?.fields ?? []).map((f) => f.key));
  return Object.keys(fields).filter(
    (key) =>
      !named.has(key) &&
      !key.startsWith(SECRET_PRESENCE_MARKER) &&
      !KEPT_KEYS.includes(key),
  );
}

/** The fields after a change of template: shared keys keep their values, the old template's others go, unknown keys stay. */
export function fieldsForTemplate(
  previous: Template | undefined,
  next: Template | undefined,
  fields: Record<string, string>,
): Record<string, string> {
  const kept: Record<string, string> = {};
  for (const key of [...otherFieldKeys(previous, fields), ...KEPT_KEYS]) {
    if (Object.hasOwn(fields, key)) kept[key] = fields[key];
  }
  return { ...kept, ...initialFieldValues(next, fields) };
}

export interface FormOverrides {
  categoryId?: string;
  templateId?: string;
  projectId?: string;
}

export function recordFormFor(view: VaultView, overrides: FormOverrides = {}): RecordForm {
  const category = view.categories.find((c) => c.id === overrides.categoryId) ?? view.categories[0];
  const categoryId = overrides.categoryId ?? category?.id ?? '';
  const templateId = overrides.templateId ?? defaultTemplateIdFor(view, category);
  const template = view.templates.find((t) => t.id === templateId) ?? view.templates[0];
  return {
    ...blankRecordForm(),
    category_id: categoryId,
    template_id: templateId,
    project_id: overrides.projectId ?? '',
    fields: initialFieldValues(template),
  };
}

/** The form of a record as get_record_for_edit answered it (every value in plain text). */
export function formOfRecord(record: VaultRecord, view: VaultView): RecordForm {
  const reminder = view.reminders.find((r) => record.reminder_ids.includes(r.id));
  return {
    id: record.id,
    category_id: record.category_id,
    template_id: record.template_id,
    project_id: record.project_id,
    title: record.title,
    fields: withoutMarkers(record.fields),
    favorite: record.favorite,
    tagsText: record.tags.join(', '),
    reminder_enabled: record.reminder_enabled,
    reminder_at: reminder?.remind_at ?? '',
    reminder_days: reminder ? reminder.advance_days.join(', ') : '',
    created_at: record.created_at,
    updated_at: record.updated_at,
  };
}

export interface DraftEntry {
  id: string;
  source_record_id: string;
  category_id: string;
  template_id: string;
  project_id: string;
  title: string;
  fields: Record<string, string>;
  favorite: boolean;
  tags: string[];
  reminder_enabled: boolean;
  created_at: string;
  updated_at: string;
}

const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

export function normalizeDraft(value: unknown): DraftEntry {
  const raw = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const record = normalizeRecord(raw);
  return {
    id: record.id,
    source_record_id: textOf(raw.source_record_id),
    category_id: record.category_id,
    template_id: record.template_id,
    project_id: record.project_id,
    title: record.title,
    fields: record.fields,
    favorite: record.favorite,
    tags: record.tags,
    reminder_enabled: record.reminder_enabled,
    created_at: textOf(raw.created_at),
    updated_at: textOf(raw.updated_at),
  };
}

export function formOfDraft(draft: DraftEntry): RecordForm {
  return {
    ...blankRecordForm(),
    id: draft.source_record_id,
    category_id: draft.category_id,
    template_id: draft.template_id,
    project_id: draft.project_id,
    title: draft.title,
    fields: withoutMarkers(draft.fields),
    favorite: draft.favorite,
    tagsText: draft.tags.join(', '),
    reminder_enabled: draft.reminder_enabled,
    reminder_at: '',
    reminder_days: '',
    created_at: draft.created_at,
    updated_at: draft.updated_at,
  };
}

function withoutMarkers(fields: Record<string, string>): Record<string, string> {
  return Object.fromEntries(Object.entries(fields).filter(([key]) => !key.startsWith(SECRET_PRESENCE_MARKER)));
}

// ---- snapshot, blankness, tags ----

/** What decides whether the editor differs from what was loaded. */
export function formSnapshot(form: RecordForm): string {
  const fields = Object.keys(form.fields)
    .sort()
    .map((key) => [key, form.fields[key] ?? '']);
  return JSON.stringify([
    form.id,
    form.category_id,
    form.template_id,
    form.project_id,
    form.title,
    fields,
    form.favorite,
    form.tagsText,
    form.reminder_enabled,
    form.reminder_at,
    form.reminder_days,
  ]);
}

export const formTitle = (form: RecordForm) => (form.fields.title ?? '').trim() || form.title.trim();

export function formIsBlank(form: RecordForm): boolean {
  return formTitle(form) === '' && Object.values(form.fields).every((value) => value.trim() === '');
}

export const parseTags = (text: string) =>
  text
    .split(',')
    .map((part) => part.trim())
    .filter((part) => part !== '');

// ---- sensitivity and field kinds ----

/**
 * A field is shown masked when the back end masked it (its presence marker), or when the page's
 * own rule says so: the template marks it sensitive, it is a password field (ticked or not), or
 * its key names a secret.
 */
export function isSensitiveField(
  field: Pick<TemplateField, 'key' | 'sensitive'> & Partial<Pick<TemplateField, 'field_type'>>,
  record?: Pick<VaultRecord, 'fields'>,
) {
  if (record && Object.hasOwn(record.fields, SECRET_PRESENCE_MARKER + field.key)) return true;
  return field.sensitive || field.field_type === 'password' || looksSensitiveKey(field.key);
}

export const hasPresenceMarker = (record: Pick<VaultRecord, 'fields'>, key: string) =>
  record.fields[SECRET_PRESENCE_MARKER + key] === '1';

/** A field shown as a large text area: never a boolean one, whatever its key or label says. */
export function isWideField(field: Pick<TemplateField, 'key' | 'label' | 'field_type'>): boolean {
  if (field.field_type === 'boolean') return false;
  const key = field.key.toLowerCase();
  return (
    field.field_type === 'textarea' ||
    ['content', 'notes', 'description'].some((part) => key.includes(part)) ||
    ['内容', '备注', '说明'].some((part) => field.label.includes(part))
  );
}

const LINK_KEY = /url|website|site|link|网址|链接/i;
export const isLinkField = (key: string, value: string) => LINK_KEY.test(key) && value.trim() !== '';
export function linkAddress(value: string): string {
  const trimmed = value.trim();
  return /^https?:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`;
}

/** A field that an unknown-to-the-template key becomes, so it can be shown and edited. */
export function otherFieldAsTemplateField(key: string): TemplateField {
  return {
    key,
    label: key,
    field_type: 'text',
    sensitive: looksSensitiveKey(key),
    required: false,
    placeholder: '',
    options: [],
    sort_order: 0,
  };
}

// ---- list rows ----

const SUMMARY_KEYS = ['username', 'account_email', 'url', 'host', 'address', 'provider'];

export function recordSummary(record: VaultRecord): string {
  for (const key of SUMMARY_KEYS) {
    const value = (record.fields[key] ?? '').trim();
    if (value !== '') return value;
  }
  return '无摘要';
}

export function projectLabel(projects: readonly Project[], projectId: string): string {
  if (!projectId) return '无项目';
  return projects.find((p) => p.id === projectId)?.name ?? '未知项目';
}

export const updatedLabel = (value: string) => (value ? formatDateTime(value) : '未保存');

export function listRangeLine(total: number, page: number, pageSize: number): string {
  const start = total === 0 ? 0 : (page - 1) * pageSize + 1;
  const end = Math.min(total, page * pageSize);
  return `${total} 条记录 · ${start}-${end}`;
}

/** FNV-1a over UTF-16 code units, read as a signed 32-bit number. */
export function fnv1a32(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash | 0;
}

function mixTowardWhite(hex: string, t: number): string {
  const channels = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return (
    '#' +
    channels
      .map((c) =>
        Math.round(c * (1 - t) + 255 * t)
          .toString(16)
          .toUpperCase()
          .padStart(2, '0'),
      )
      .join('')
  );
}

export interface TemplateColors {
  color: string;
  border: string;
  soft: string;
}

export function templateColors(template: Pick<Template, 'id' | 'type' | 'color'> | undefined): TemplateColors {
  const color = (template?.color ?? '').trim().toUpperCase();
  if (/^#[0-9A-F]{6}$/.test(color)) {
    return { color, border: mixTowardWhite(color, 0.68), soft: mixTowardWhite(color, 0.92) };
  }
  const seed = template?.id || template?.type || 'tessaryn-default-template';
  const hue = Math.abs(fnv1a32(seed)) % 360;
  return { color: `hsl(${hue} 68% 44%)`, border: `hsl(${hue} 52% 79%)`, soft: `hsl(${hue} 76% 96%)` };
}

export function templateColorStyle(template: Pick<Template, 'id' | 'type' | 'color'> | undefined) {
  const { color, border, soft } = templateColors(template);
  return { '--template-color': color, '--template-border': border, '--template-soft': soft } as Record<string, string>;
}

// ---- connections ----

export interface ConnectionTarget {
  protocol: 'rdp' | 'ssh';
}

const protocolText = (record: VaultRecord) =>
  (record.fields.protocol || record.fields.connection_type || '').trim().toLowerCase();

export function connectionHost(record: VaultRecord): string {
  for (const key of ['host', 'hostname', 'ip', 'server']) {
    const value = (record.fields[key] ?? '').trim();
    if (value !== '') return value;
  }
  return '';
}

export function connectionTarget(record: VaultRecord, template: Template | undefined): ConnectionTarget | null {
  if (connectionHost(record) === '') return null;
  const protocol = protocolText(record);
  const named = ['rdp', 'ssh', 'sftp'].some((p) => protocol.includes(p));
  if (template?.type !== 'server' && !named) return null;
  return { protocol: protocol.includes('rdp') ? 'rdp' : 'ssh' };
}

export function connectionInput(record: VaultRecord) {
  return {
    protocol: protocolText(record).includes('rdp') ? 'rdp' : 'ssh',
    host: connectionHost(record),
    port: (record.fields.port ?? '').trim(),
    username: (record.fields.username || record.fields.user || '').trim(),
  };
}

// ---- validation, expiry and the payload ----

export interface FormProblem {
  key: string;
  message: string;
}

export function validateRecordForm(form: RecordForm, view: VaultView): FormProblem | null {
  if (!form.category_id) return { key: '__category', message: '请选择类目' };
  const template = selectedTemplateOf(view, form.template_id);
  if (!form.template_id || !template) return { key: '__template', message: '请选择模板' };
  if (formTitle(form) === '') return { key: 'title', message: '标题不能为空' };
  for (const field of template.fields) {
    if (!field.required || field.key === 'panel_url') continue;
    if ((form.fields[field.key] ?? '').trim() === '') return { key: field.key, message: `${field.label}不能为空` };
  }
  return null;
}

const EXPIRY_KEY_PARTS = ['expire', 'expiry', 'expires', 'due', 'valid_until'];
const EXPIRY_LABEL_PARTS = ['到期', '有效期', '过期'];

/** The record's expiry as midnight UTC, from the first date field that names an expiry; empty when none. */
export function recordExpiryDate(fields: Record<string, string>, template: Template | undefined): string {
  const field = template?.fields.find(
    (f) =>
      f.field_type === 'date' &&
      (EXPIRY_KEY_PARTS.some((part) => f.key.toLowerCase().includes(part)) ||
        EXPIRY_LABEL_PARTS.some((part) => f.label.includes(part))),
  );
  if (!field) return '';
  const date = (fields[field.key] ?? '').trim().slice(0, 10);
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return '';
  const parsed = new Date(`${date}T00:00:00Z`);
  if (Number.isNaN(parsed.getTime()) || parsed.toISOString().slice(0, 10) !== date) return '';
  return `${date}T00:00:00Z`;
}

export function expiryReminderInput(form: RecordForm, template: Template | undefined): ReminderInput | null {
  const date = recordExpiryDate(form.fields, template);
  if (!date) return null;
  return {
    enabled: true,
    title: `${formTitle(form) || '未命名记录'} 到期提醒`.trim(),
    remind_at: date,
    advance_days: [30, 7, 1],
    notify_in_app: true,
    notify_telegram: false,
    message_template: EXPIRY_MESSAGE,
  };
}

const WEBSITE_KEYS = ['url', 'login_url', 'website', 'host'];
export const showsBrowserMatching = (template: Template | undefined) =>
  !!template &&
  template.fields.some((f) => WEBSITE_KEYS.includes(f.key)) &&
  template.fields.some((f) => f.field_type === 'password');

export function recordPayload(form: RecordForm, template: Template | undefined) {
  const fields: Record<string, string> = {};
  for (const field of template?.fields ?? []) fields[field.key] = form.fields[field.key] ?? '';
  // Values no template field names are the record's own data: send them back untouched.
  for (const key of otherFieldKeys(template, form.fields)) fields[key] = form.fields[key];
  for (const key of KEPT_KEYS) if (Object.hasOwn(form.fields, key)) fields[key] = form.fields[key];
  const reminder = expiryReminderInput(form, template);
  return {
    category_id: form.category_id,
    template_id: form.template_id,
    project_id: form.project_id,
    title: formTitle(form),
    fields,
    favorite: form.favorite,
    tags: parseTags(form.tagsText),
    reminder_enabled: reminder !== null,
    reminder,
  };
}

export function draftPayload(form: RecordForm, draftId: string) {
  return {
    id: draftId,
    source_record_id: form.id,
    category_id: form.category_id,
    template_id: form.template_id,
    project_id: form.project_id,
    title: formTitle(form),
    fields: { ...form.fields },
    favorite: form.favorite,
    tags: parseTags(form.tagsText),
    reminder_enabled: form.reminder_enabled,
    reminder: null,
    created_at: form.created_at,
    updated_at: form.updated_at,
  };
}

export function daysUntil(time: string, now = Date.now()): number {
  const at = Date.parse(time);
  if (Number.isNaN(at)) return 0;
  return Math.max(0, Math.ceil((at - now) / 86_400_000));
}

export const byTextDesc = <T>(key: (item: T) => string) => (a: T, b: T) => {
  const x = key(a);
  const y = key(b);
  return x < y ? 1 : x > y ? -1 : 0;
};
