// Which records the record views list, in which order and on which page. Plain functions over the
// vault view so every rule can be table-tested without rendering.
import { SECRET_PRESENCE_MARKER, recordExpiryDate } from '../records/model';
import type { AdvancedSearchFilters, SortMode, TimeField, WorkspaceView } from '../state/root';
import { looksSensitiveKey } from '../state/sensitiveKeys';
import type { Category, Project, Template, VaultRecord } from '../state/vaultView';

export const RECORD_VIEWS: readonly WorkspaceView[] = ['records', 'favorites', 'recent'];
export const isRecordView = (view: WorkspaceView) => RECORD_VIEWS.includes(view);

/** The masked view marks each hidden value with an entry under this key prefix; the marker is no content. */
const SECRET_PRESENT_PREFIX = SECRET_PRESENCE_MARKER;

const parsedTime = (value: string): number | null => {
  const time = Date.parse(value);
  return Number.isNaN(time) ? null : time;
};
/** For ordering: a timestamp that does not parse counts as time 0. */
const sortTime = (value: string) => parsedTime(value) ?? 0;

// ---- expiry ----

const EXPIRY_KEY_PARTS = ['expires', 'expiry', 'expire', 'expired', 'valid_until', 'renewal', '到期', '过期', '有效期', '续费'];

export function isExpiryKey(key: string): boolean {
  const lowered = key.toLowerCase();
  return EXPIRY_KEY_PARTS.some((part) => lowered.includes(part));
}

/** The earliest parseable date among the record's expiry-like fields; null when none. */
export function earliestExpiryTime(record: VaultRecord): number | null {
  let best: number | null = null;
  for (const [key, value] of Object.entries(record.fields)) {
    if (key.startsWith(SECRET_PRESENT_PREFIX) || !isExpiryKey(key)) continue;
    const time = parsedTime(value.trim());
    if (time !== null && (best === null || time < best)) best = time;
  }
  return best;
}

// ---- advanced filters ----

export function recordTimeValue(record: VaultRecord, timeField: TimeField, templates: readonly Template[]): number | null {
  if (timeField === 'created_at') return parsedTime(record.created_at);
  if (timeField === 'updated_at') return parsedTime(record.updated_at);
  const template = templates.find((t) => t.id === record.template_id);
  const expiry = recordExpiryDate(record.fields, template);
  if (expiry !== '') return Date.parse(expiry);
  return earliestExpiryTime(record);
}

/** A YYYY-MM-DD text as the local calendar day it names; null when it is none. */
function localDay(text: string): { y: number; m: number; d: number } | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!match) return null;
  const [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const probe = new Date(y, m - 1, d);
  return probe.getFullYear() === y && probe.getMonth() === m - 1 && probe.getDate() === d ? { y, m, d } : null;
}

export interface TimeBounds {
  /** Inclusive; -Infinity when unbounded. */
  start: number;
  /** Inclusive; +Infinity when unbounded. */
  end: number;
}

/** The bounds of a time range in local time; null for "all". */
export function timeRangeBounds(filters: AdvancedSearchFilters, now: Date = new Date()): TimeBounds | null {
  const startOfDay = (y: number, m: number, d: number) => new Date(y, m, d).getTime();
  const endOfDay = (y: number, m: number, d: number) => new Date(y, m, d + 1).getTime() - 1;
  const [y, m, d] = [now.getFullYear(), now.getMonth(), now.getDate()];
  switch (filters.timeRange) {
    case 'all':
      return null;
    case 'today':
      return { start: startOfDay(y, m, d), end: endOfDay(y, m, d) };
    case 'last_7_days':
      return { start: startOfDay(y, m, d - 6), end: endOfDay(y, m, d) };
    case 'last_30_days':
      return { start: startOfDay(y, m, d - 29), end: endOfDay(y, m, d) };
    case 'custom': {
      const from = localDay(filters.startDate);
      const to = localDay(filters.endDate);
      return {
        start: from ? new Date(from.y, from.m - 1, from.d).getTime() : Number.NEGATIVE_INFINITY,
        end: to ? new Date(to.y, to.m - 1, to.d, 23, 59, 59, 999).getTime() : Number.POSITIVE_INFINITY,
      };
    }
    default:
      return null;
  }
}

/** Custom range whose start date lies after its end date: nothing can match it. */
export function isInvalidCustomRange(filters: AdvancedSearchFilters): boolean {
  return (
    filters.timeRange === 'custom' &&
    filters.startDate !== '' &&
    filters.endDate !== '' &&
    filters.startDate > filters.endDate
  );
}

export function advancedFiltersActive(filters: AdvancedSearchFilters): boolean {
  return filters.categoryId !== 'all' || filters.timeRange !== 'all';
}

export function matchesAdvancedFilters(
  record: VaultRecord,
  filters: AdvancedSearchFilters,
  templates: readonly Template[],
  now: Date = new Date(),
): boolean {
  if (filters.categoryId !== 'all' && record.category_id !== filters.categoryId) return false;
  const bounds = timeRangeBounds(filters, now);
  if (bounds === null) return true;
  const time = recordTimeValue(record, filters.timeField, templates);
  return time !== null && time >= bounds.start && time <= bounds.end;
}

// ---- search ----

/** Title, tags and the plain field values; fields that name a secret are never searched. */
export function matchesSearch(record: VaultRecord, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === '') return true;
  if (record.title.toLowerCase().includes(needle)) return true;
  if (record.tags.some((tag) => tag.toLowerCase().includes(needle))) return true;
  return Object.entries(record.fields).some(
    ([key, value]) =>
      !key.startsWith(SECRET_PRESENT_PREFIX) && !looksSensitiveKey(key) && value.toLowerCase().includes(needle),
  );
}

// ---- order ----

const newestFirst = (a: string, b: string) => sortTime(b) - sortTime(a);

export function sortRecords(records: readonly VaultRecord[], mode: SortMode | string): VaultRecord[] {
  const list = [...records];
  switch (mode) {
    case 'view_count':
      return list.sort(
        (a, b) => b.view_count - a.view_count || newestFirst(a.updated_at, b.updated_at) || newestFirst(a.created_at, b.created_at),
      );
    case 'last_modified':
      return list.sort((a, b) => newestFirst(a.updated_at, b.updated_at) || newestFirst(a.created_at, b.created_at));
    case 'expires_at': {
      const expiry = new Map(list.map((record) => [record, earliestExpiryTime(record)]));
      return list.sort((a, b) => {
        const ea = expiry.get(a) ?? null;
        const eb = expiry.get(b) ?? null;
        if (ea !== null && eb !== null && ea !== eb) return ea - eb;
        if (ea === null && eb !== null) return 1;
        if (ea !== null && eb === null) return -1;
        return newestFirst(a.updated_at, b.updated_at);
      });
    }
    default:
      return list.sort((a, b) => newestFirst(a.created_at, b.created_at) || newestFirst(a.updated_at, b.updated_at));
  }
}

// ---- the list ----

export interface RecordListInput {
  records: readonly VaultRecord[];
  templates: readonly Template[];
  view: WorkspaceView;
  activeCategoryId: string;
  activeProjectId: string;
  search: string;
  filters: AdvancedSearchFilters;
  sortMode: SortMode;
  now?: Date;
}

/** The filtered, searched and sorted list of a record view; empty for the other views. */
export function visibleRecords(input: RecordListInput): VaultRecord[] {
  if (!isRecordView(input.view)) return [];
  const now = input.now ?? new Date();
  const kept = input.records.filter((record) => {
    if (input.view === 'favorites' && !record.favorite) return false;
    if (input.view === 'records') {
      if (input.activeCategoryId !== 'all' && record.category_id !== input.activeCategoryId) return false;
      if (input.activeProjectId !== '' && record.project_id !== input.activeProjectId) return false;
    }
    return matchesAdvancedFilters(record, input.filters, input.templates, now) && matchesSearch(record, input.search);
  });
  return sortRecords(kept, input.sortMode);
}

export function recordListTitle(
  view: WorkspaceView,
  activeCategoryId: string,
  activeProjectId: string,
  categories: readonly Category[],
  projects: readonly Project[],
): string {
  if (view === 'favorites') return '收藏';
  if (view === 'recent') return '最近使用';
  if (activeProjectId !== '') return projects.find((p) => p.id === activeProjectId)?.name ?? '项目';
  if (activeCategoryId === 'all') return '全部记录';
  return categories.find((c) => c.id === activeCategoryId)?.name ?? '记录';
}

// ---- sidebar counts ----

export function categoryCounts(records: readonly VaultRecord[]): Record<string, number> {
  const counts: Record<string, number> = { all: records.length };
  for (const record of records) {
    // "all" is the total; a record whose category id happens to be "all" must not bend it.
    if (record.category_id === 'all') continue;
    counts[record.category_id] = (counts[record.category_id] ?? 0) + 1;
  }
  return counts;
}

export function projectCounts(records: readonly VaultRecord[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const record of records) {
    if (record.project_id !== '') counts[record.project_id] = (counts[record.project_id] ?? 0) + 1;
  }
  return counts;
}
