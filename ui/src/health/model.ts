// What the health centre shows, as plain functions: the report as received, its labels, the
// tiles and filters over its issues, and the texts of a scan's state and failures.
import { errorText, firstMatch } from '../messages/errorText';
import { formatDateTime } from '../state/format';
import { asObject, isObject, number, text, texts } from '../state/vaultView';

export interface HealthExposure {
  targetType: string;
  exactMatch: boolean;
  breachTitle: string;
  breachDomain: string;
  breachDate: string;
  dataClasses: string[];
  passwordChangedAfterBreach: boolean;
  checkedAt: string;
}

export interface HealthIssue {
  id: string;
  issueType: string;
  severity: string;
  recordId: string;
  fieldKey: string;
  recordTitle: string;
  username: string;
  siteOrCategory: string;
  categoryId: string;
  projectId: string;
  templateId: string;
  reasons: string[];
  suggestion: string;
  ignored: boolean;
  ignoredUntil: string;
  exposure: HealthExposure | null;
}

export interface HealthSummary {
  score: number | null;
  scoreLabel: string;
  scoringVersion: string;
  analyzedRecords: number;
  analyzedPasswordFields: number;
  breachScanComplete: boolean;
  passwordBreachedFields: number;
  passwordNotFoundFields: number;
  passwordUnknownFields: number;
  counts: Record<string, number>;
  topRecommendations: string[];
}

export interface HealthReport {
  issues: HealthIssue[];
  summary: HealthSummary;
}

export interface HealthProgress {
  kind: string;
  completed: number;
  total: number;
}

// ---- reading what the back end sent ----

function exposureOf(value: unknown): HealthExposure | null {
  if (!isObject(value)) return null;
  const e = value;
  return {
    targetType: text(e.targetType),
    exactMatch: e.exactMatch === true,
    breachTitle: text(e.breachTitle),
    breachDomain: text(e.breachDomain),
    breachDate: text(e.breachDate),
    dataClasses: texts(e.dataClasses),
    passwordChangedAfterBreach: e.passwordChangedAfterBreach === true,
    checkedAt: text(e.checkedAt),
  };
}

function issueOf(value: unknown): HealthIssue {
  const i = asObject(value);
  return {
    id: text(i.id),
    issueType: text(i.issueType),
    severity: text(i.severity),
    recordId: text(i.recordId),
    fieldKey: text(i.fieldKey),
    recordTitle: text(i.recordTitle),
    username: text(i.username),
    siteOrCategory: text(i.siteOrCategory),
    categoryId: text(i.categoryId),
    projectId: text(i.projectId),
    templateId: text(i.templateId),
    reasons: texts(i.reasons),
    suggestion: text(i.suggestion),
    ignored: i.ignored === true,
    ignoredUntil: text(i.ignoredUntil),
    exposure: exposureOf(i.exposure),
  };
}

/** The report of a scan, every member read defensively. */
export function normalizeHealthReport(value: unknown): HealthReport {
  const report = asObject(value);
  const s = asObject(report.summary);
  const counts: Record<string, number> = {};
  for (const [key, n] of Object.entries(asObject(s.counts))) if (typeof n === 'number') counts[key] = n;
  return {
    issues: Array.isArray(report.issues) ? report.issues.map(issueOf) : [],
    summary: {
      score: typeof s.score === 'number' ? s.score : null,
      scoreLabel: text(s.scoreLabel),
      scoringVersion: text(s.scoringVersion),
      analyzedRecords: number(s.analyzedRecords),
      analyzedPasswordFields: number(s.analyzedPasswordFields),
      breachScanComplete: s.breachScanComplete === true,
      passwordBreachedFields: number(s.passwordBreachedFields),
      passwordNotFoundFields: number(s.passwordNotFoundFields),
      passwordUnknownFields: number(s.passwordUnknownFields),
      counts,
      topRecommendations: texts(s.topRecommendations),
    },
  };
}

/** A progress event's payload, or null when it is not one. */
export function progressOf(value: unknown): HealthProgress | null {
  if (!isObject(value)) return null;
  const p = value;
  return { kind: text(p.kind), completed: number(p.completed), total: number(p.total) };
}

/** The vault's own health settings and timestamps, from its `password_health` member. */
export function vaultHealthState(value: unknown) {
  const health = asObject(value);
  const days = health.stale_password_days;
  return {
    stalePasswordDays: typeof days === 'number' ? days : 365,
    lastLocalScanAt: text(health.last_local_scan_at),
    lastBreachScanAt: text(health.last_breach_scan_at),
  };
}

// ---- groups and labels ----

export const URL_RISK_ISSUE_TYPES = [
  'http_url',
  'invalid_url',
  'similar_domain',
  'idn_domain',
  'ip_address_login',
  'non_default_port',
  'browser_match_conflict',
  'equivalent_domain_overbroad',
];

export const INCOMPLETE_ISSUE_TYPES = [
  'missing_url',
  'missing_username',
  'missing_password',
  'missing_required_field',
  'missing_template',
  'missing_category',
  'missing_project',
];

const PASSWORD_ISSUE_TYPES = ['weak_password', 'reused_password', 'breached_password', 'reused_breached_password', 'stale_password'];

export const isPasswordIssue = (issue: Pick<HealthIssue, 'issueType'>) => PASSWORD_ISSUE_TYPES.includes(issue.issueType);

const SEVERITY_LABELS: Record<string, string> = {
  critical: '严重',
  high: '高风险',
  medium: '中风险',
  low: '低风险',
  informational: '提示',
  safe: '安全',
};

export const severityLabel = (severity: string) => SEVERITY_LABELS[severity] ?? severity;

const ISSUE_TYPE_LABELS: Record<string, string> = {
  weak_password: '弱密码',
  reused_password: '重复密码',
  breached_password: '已泄露密码',
  reused_breached_password: '泄露密码重复使用',
  stale_password: '长期未更换',
  account_in_breach: '账号出现在泄露事件',
  account_in_password_breach: '账号所在事件包含密码',
  account_and_domain_correlated: '账号与网站泄露关联',
  stealer_log_domain_match: 'Stealer Log 与网站关联',
  http_url: 'HTTP 网站',
  invalid_url: '网址无效',
  similar_domain: '相似域名',
  two_factor_not_enabled: '未启用两步验证',
  expiry: '到期风险',
  missing_url: '缺少网址',
  missing_username: '缺少用户名',
  missing_password: '缺少密码',
  missing_required_field: '缺少必填字段',
  duplicate_username: '重复用户名',
  idn_domain: 'IDN 域名',
  ip_address_login: 'IP 地址登录',
  non_default_port: '非默认端口',
  missing_template: '模板引用错误',
  missing_category: '类目引用错误',
  missing_project: '项目引用错误',
  browser_match_conflict: '浏览器匹配配置冲突',
  equivalent_domain_overbroad: '等价域名范围过宽',
  ambiguous_sensitive_field: '敏感字段分类不明确',
};

export const healthIssueTypeLabel = (type: string) => ISSUE_TYPE_LABELS[type] ?? type;

const URL_FIELD_LABELS: Record<string, string> = {
  url: '网址',
  website: '网址',
  login_url: '登录网址',
  site_url: '网站地址',
  panel_url: '管理后台地址',
  admin_url: '管理地址',
  browser_match_mode: '浏览器匹配设置',
  browser_equivalent_domains: '等价域名',
};

export const urlFieldLabel = (fieldKey: string) => URL_FIELD_LABELS[fieldKey] ?? '网址字段';

const TARGET_LABELS: Record<string, string> = { password: '密码', account: '账号', stealer: '信息窃取器风险' };

export const exposureTargetLabel = (targetType: string) => TARGET_LABELS[targetType] ?? '凭据';

/** Two characters or fewer hide completely; longer names keep their first and last character. */
export function maskUsername(username: string): string {
  const chars = Array.from(username);
  if (chars.length <= 2) return '**';
  return `${chars[0]}***${chars[chars.length - 1]}`;
}

const URL_KIND_TYPES = new Set([...URL_RISK_ISSUE_TYPES, 'missing_url']);

/** The line under an issue card's heading: the URL field and site, or the masked user and site. */
export function healthIssueSubtitle(issue: Pick<HealthIssue, 'issueType' | 'fieldKey' | 'username' | 'siteOrCategory'>): string {
  if (URL_KIND_TYPES.has(issue.issueType)) return `${urlFieldLabel(issue.fieldKey)} · ${issue.siteOrCategory || '网站'}`;
  const user = issue.username ? `${maskUsername(issue.username)} · ` : '';
  return `${user}${issue.siteOrCategory}`;
}

export function healthErrorMessage(error: unknown): string {
  return (
    firstMatch(errorText(error), [
      [['cancel'], '扫描已取消'],
      [['stale'], '扫描期间记录发生变化，请重新检查'],
      [['locked'], '保险箱已锁定'],
      [['rate', 'network'], '泄露检查暂时不可用，请稍后重试'],
    ]) ?? '健康检查暂时失败，请稍后重试'
  );
}

export function breachResultText(summary: Pick<HealthSummary, 'breachScanComplete' | 'passwordBreachedFields' | 'passwordUnknownFields'>): string {
  if (!summary.breachScanComplete) return '尚未检查，当前状态未知。';
  if (summary.passwordBreachedFields > 0) {
    return `已确认 ${summary.passwordBreachedFields} 个密码出现在已知泄露密码库中，请查看下方问题并尽快处理。`;
  }
  if (summary.passwordUnknownFields > 0) return '部分密码因网络、限流或数据源异常而无法确认，请稍后重试。';
  return '未在当前已知泄露数据源中发现此密码。';
}

export type ScanKind = '' | 'local' | 'breach';

/** The line shown while a scan runs. */
export function scanningText(kind: ScanKind, progress: HealthProgress | null): string {
  if (kind === 'local') return '正在本地分析...';
  const total = progress?.total ? String(progress.total) : '-';
  return `正在检查密码泄露 ${progress?.completed ?? 0}/${total}`;
}

/** A scan time in local form; "尚未执行" for none or one that is no time. */
export function scanTimeText(value: string): string {
  return value === '' || Number.isNaN(Date.parse(value)) ? '尚未执行' : formatDateTime(value);
}

/** The local date of a time (YYYY-MM-DD); the text itself when it is no time. */
export const localDateText = (value: string) => (Number.isNaN(Date.parse(value)) ? value : formatDateTime(value).slice(0, 10));

export function analysisScopeText(report: HealthReport | null): string {
  if (!report) return '尚未扫描';
  return `${report.summary.analyzedRecords} 条记录 · ${report.summary.analyzedPasswordFields} 个密码字段`;
}

const DAY_MS = 86_400_000;

/** The end of a postponement by `days` from `nowMs`, as ISO 8601 UTC; empty for a permanent ignore. */
export const ignoredUntilFor = (nowMs: number, days: number | null) => (days === null ? '' : new Date(nowMs + days * DAY_MS).toISOString());

// ---- tiles and filters ----

export interface HealthFilters {
  severity: string;
  issueType: string;
  categoryId: string;
  projectId: string;
  templateId: string;
  /** "active", "ignored" or "all". */
  status: string;
  search: string;
  /** Issue types a tile restricts the list to; empty for none. */
  typeSet: string[];
  /** "all", "severity:…", "issues:…" or "custom". */
  activeTile: string;
}

export const defaultHealthFilters = (): HealthFilters => ({
  severity: 'all',
  issueType: 'all',
  categoryId: 'all',
  projectId: 'all',
  templateId: 'all',
  status: 'active',
  search: '',
  typeSet: [],
  activeTile: 'all',
});

export const SEVERITY_TILES = ['critical', 'high', 'medium', 'low'];

export interface IssueTile {
  key: string;
  label: string;
  types: string[];
}

export const ISSUE_TILES: IssueTile[] = [
  { key: 'breached_password', label: '泄露密码', types: ['breached_password', 'reused_breached_password'] },
  { key: 'reused_password', label: '重复密码', types: ['reused_password', 'reused_breached_password'] },
  { key: 'weak_password', label: '弱密码', types: ['weak_password'] },
  { key: 'stale_password', label: '长期未更新', types: ['stale_password'] },
  { key: 'url_risk', label: 'HTTP / URL 风险', types: URL_RISK_ISSUE_TYPES },
  { key: 'two_factor_not_enabled', label: '2FA 提示', types: ['two_factor_not_enabled'] },
  { key: 'expiry', label: '到期风险', types: ['expiry'] },
  { key: 'incomplete', label: '不完整记录', types: INCOMPLETE_ISSUE_TYPES },
];

/** A tile's count: the group's sum for the two group tiles, else the `counts` entry of its key. */
export function issueTileCount(tile: IssueTile, counts: Record<string, number>): number {
  const group = tile.key === 'url_risk' || tile.key === 'incomplete';
  return group ? tile.types.reduce((sum, type) => sum + (counts[type] ?? 0), 0) : (counts[tile.key] ?? 0);
}

export function severityTileFilters(current: HealthFilters, severity: string): HealthFilters {
  const activeTile = `severity:${severity}`;
  if (current.activeTile === activeTile) return defaultHealthFilters();
  return { ...defaultHealthFilters(), severity, activeTile };
}

export function issueTileFilters(current: HealthFilters, tile: IssueTile): HealthFilters {
  const activeTile = `issues:${tile.key}`;
  if (current.activeTile === activeTile) return defaultHealthFilters();
  return {
    ...defaultHealthFilters(),
    typeSet: [...tile.types],
    issueType: tile.types.length === 1 ? tile.types[0] : 'all',
    activeTile,
  };
}

export type ManualFilter = 'severity' | 'issueType' | 'categoryId' | 'projectId' | 'templateId' | 'status' | 'search';

/** A change by hand: the tile becomes "custom"; the severity and type selects also drop a tile's type set. */
export function manualFilterChange(current: HealthFilters, key: ManualFilter, value: string): HealthFilters {
  const dropsTypeSet = key === 'severity' || key === 'issueType';
  return { ...current, [key]: value, activeTile: 'custom', typeSet: dropsTypeSet ? [] : current.typeSet };
}

const matchesSelect = (filter: string, value: string) => filter === 'all' || filter === value;

const SEVERITY_RANK = ['critical', 'high', 'medium', 'low', 'informational'];
const severityRank = (severity: string) => {
  const rank = SEVERITY_RANK.indexOf(severity);
  return rank < 0 ? SEVERITY_RANK.length : rank;
};

/** The issues the filters list, in the report's order. */
export function filterIssues(issues: readonly HealthIssue[], filters: HealthFilters): HealthIssue[] {
  const search = filters.search.trim().toLocaleLowerCase();
  return issues.filter(
    (issue) =>
      matchesSelect(filters.severity, issue.severity) &&
      matchesSelect(filters.issueType, issue.issueType) &&
      (filters.typeSet.length === 0 || filters.typeSet.includes(issue.issueType)) &&
      matchesSelect(filters.categoryId, issue.categoryId) &&
      matchesSelect(filters.projectId, issue.projectId) &&
      matchesSelect(filters.templateId, issue.templateId) &&
      (filters.status === 'all' || (filters.status === 'ignored') === issue.ignored) &&
      (search === '' || `${issue.recordTitle} ${issue.username}`.toLocaleLowerCase().includes(search)),
  );
}

/**
 * The issues as listed, the most severe first: a later check (the breach check) adds its findings
 * after the others, and a leaked password must not sit below a medium one. Within a severity the
 * report's order stays.
 */
export const sortBySeverity = (issues: readonly HealthIssue[]) =>
  issues
    .map((issue, index) => ({ issue, index }))
    .sort((a, b) => severityRank(a.issue.severity) - severityRank(b.issue.severity) || a.index - b.index)
    .map(({ issue }) => issue);

/** The scoring rules' version as a user reads it ("评分规则第 1 版"); empty for a code of another form. */
export function scoringVersionText(code: string): string {
  const version = /-v(\d+)$/.exec(code.trim());
  return version ? `评分规则第 ${version[1]} 版` : '';
}

/** The distinct issue types of the report, sorted, for the type select. */
export const issueTypeChoices = (issues: readonly HealthIssue[]) => [...new Set(issues.map((i) => i.issueType))].sort();
