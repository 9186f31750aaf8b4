// The fixed choices of the import and export centre and the pure steps between its state and the
// commands: the plan it sends, the sizes and hashes it shows, the default backup file name.
import type { FileFilter, ImportPlanRequest } from '../bridge/commands';

export interface ImportSourceOption {
  value: string;
  label: string;
  extensions: string[];
}

export const importSources: readonly ImportSourceOption[] = [
  { value: 'chrome_csv', label: 'Chrome CSV', extensions: ['csv'] },
  { value: 'edge_csv', label: 'Microsoft Edge CSV', extensions: ['csv'] },
  { value: 'firefox_csv', label: 'Firefox CSV', extensions: ['csv'] },
  { value: 'safari_csv', label: 'Safari CSV', extensions: ['csv'] },
  { value: 'bitwarden_json', label: 'Bitwarden JSON', extensions: ['json'] },
  { value: 'bitwarden_csv', label: 'Bitwarden CSV', extensions: ['csv'] },
  { value: 'one_password_csv', label: '1Password CSV', extensions: ['csv'] },
  { value: 'lastpass_csv', label: 'LastPass CSV', extensions: ['csv'] },
  { value: 'keepass_csv', label: 'KeePass CSV', extensions: ['csv'] },
  { value: 'keepass_xml', label: 'KeePass XML', extensions: ['xml'] },
  { value: 'generic_csv', label: '通用 CSV', extensions: ['csv'] },
];

export const importTargetFields: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'title', label: '标题' },
  { value: 'username', label: '用户名' },
  { value: 'password', label: '密码' },
  { value: 'url', label: '网址' },
  { value: 'notes', label: '备注' },
  { value: 'totp', label: 'TOTP' },
  { value: 'folder', label: '项目/文件夹' },
  { value: 'tags', label: '标签' },
  { value: 'custom_field', label: '创建自定义字段' },
  { value: 'ignore', label: '忽略' },
];

export type DuplicateAction = 'skip' | 'overwrite' | 'merge' | 'keep_both';

/** Each action with its label in the default select and in a row's select. */
export const duplicateActions: ReadonlyArray<{ value: DuplicateAction; label: string; rowLabel: string }> = [
  { value: 'skip', label: '跳过', rowLabel: '跳过' },
  { value: 'overwrite', label: '覆盖现有记录', rowLabel: '覆盖' },
  { value: 'merge', label: '合并空字段', rowLabel: '合并空字段' },
  { value: 'keep_both', label: '保留两份', rowLabel: '保留两份' },
];

export const isDuplicateAction = (value: string): value is DuplicateAction =>
  duplicateActions.some((action) => action.value === value);

const DUPLICATE_KIND_LABELS: Record<string, string> = {
  exact: '完全相同',
  same_file: '同一文件重复导入',
  source_id: '来源 ID 相同',
  uuid: 'UUID 相同',
  url_username: '网址和用户名相同',
  domain_username: '基础域名和用户名相同',
  title_username: '标题和用户名相同',
  title_password_conflict: '标题相同但密码不同',
  url_other_username: '网址相同但用户名不同',
  username_other_site: '用户名相同但网站不同',
};

/** The label of a duplicate kind; a kind this page does not know is shown as it came. */
export const duplicateKindLabel = (kind: string) =>
  Object.hasOwn(DUPLICATE_KIND_LABELS, kind) ? DUPLICATE_KIND_LABELS[kind] : kind;

/** A CSV source: its further columns are often export noise, so they are ignored unless chosen. */
export const isCsvSource = (value: string) => sourceOption(value).extensions.includes('csv');

/** The mapping a preview starts from: the suggestions, a CSV file's further columns ignored. */
export function initialMappings(source: string, fields: ReadonlyArray<{ source_field?: string; suggested_target?: string }>) {
  const csv = isCsvSource(source);
  const mappings: Record<string, string> = {};
  for (const field of fields) {
    const target = field.suggested_target ?? '';
    mappings[field.source_field ?? ''] = csv && target === 'custom_field' ? 'ignore' : target;
  }
  return mappings;
}

/** The name of the template an import row goes to by its type; the type itself when none has it. */
export const templateNameOfType = (templates: ReadonlyArray<{ type: string; name: string }>, type: string) =>
  templates.find((t) => t.type === type)?.name ?? templates.find((t) => t.type === 'free_text')?.name ?? type;

export const sourceOption = (value: string) => importSources.find((source) => source.value === value) ?? importSources[0];

export const sourceFilters = (value: string): FileFilter[] => {
  const source = sourceOption(value);
  return [{ name: source.label, extensions: [...source.extensions] }];
};

/** Bytes as "n B", "x.x KB" or "x.x MB". */
export function formatFileSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

/** The first twelve characters of a digest, as every backup line shows it. */
export const shortHash = (hash: string | undefined) => (hash ?? '').slice(0, 12);

export interface PlanChoices {
  sessionId: string;
  mappings: Record<string, string>;
  defaultDuplicateAction: DuplicateAction;
  duplicateDecisions: Record<number, DuplicateAction>;
  targetTemplateId: string;
  targetCategoryId: string;
  targetProjectId: string;
}

export function importPlan(choices: PlanChoices): ImportPlanRequest {
  return {
    session_id: choices.sessionId,
    mappings: Object.entries(choices.mappings).map(([source_field, target_field]) => ({ source_field, target_field })),
    default_duplicate_action: choices.defaultDuplicateAction,
    duplicate_decisions: Object.entries(choices.duplicateDecisions).map(([index, action]) => ({
      import_index: Number(index),
      action,
    })),
    target_category_id: choices.targetCategoryId,
    target_template_id: choices.targetTemplateId,
    target_project_id: choices.targetProjectId,
  };
}

const two = (n: number) => String(n).padStart(2, '0');

/** "vault-backup-YYYY-MM-DD-HH-MM-SS.enc" for the moment given, in UTC. */
/** In local time, as every time the screen shows, so the name matches the backup list. */
export function backupExportName(at: Date): string {
  const stamp = [
    at.getFullYear(),
    two(at.getMonth() + 1),
    two(at.getDate()),
    two(at.getHours()),
    two(at.getMinutes()),
    two(at.getSeconds()),
  ].join('-');
  return `vault-backup-${stamp}.enc`;
}

export const BACKUP_FILE_FILTERS: FileFilter[] = [{ name: 'Tessaryn encrypted backup', extensions: ['enc'] }];
