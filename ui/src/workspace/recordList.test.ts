import { describe, expect, it } from 'vitest';
import { pageOf } from '../components/pagination';
import { defaultAdvancedSearchFilters, type AdvancedSearchFilters } from '../state/root';
import { createStore } from '../state/store';
import { normalizeRecord, normalizeTemplate, type VaultRecord } from '../state/vaultView';
import { installPageReset } from './navigation';
import {
  categoryCounts,
  earliestExpiryTime,
  isExpiryKey,
  matchesAdvancedFilters,
  matchesSearch,
  projectCounts,
  recordListTitle,
  recordTimeValue,
  sortRecords,
  timeRangeBounds,
  visibleRecords,
  type RecordListInput,
} from './recordList';

// The tests run in Asia/Shanghai (UTC+8), so local midnight is 16:00 UTC of the day before.
const NOW = new Date('2025-03-10T04:00:00Z'); // 12:00 local, 10 March

const rec = (id: string, extra: Record<string, unknown> = {}): VaultRecord =>
  normalizeRecord({
    id,
    title: id,
    category_id: 'c1',
    template_id: 't-web',
    created_at: '2025-01-01T00:00:00Z',
    updated_at: '2025-01-01T00:00:00Z',
    ...extra,
  });

const templates = [
  normalizeTemplate({
    id: 't-lic',
    type: 'software_license',
    fields: [
      { key: 'note_date', label: '备注日期', field_type: 'date', sort_order: 0 },
      { key: 'valid_until', label: '有效至', field_type: 'date', sort_order: 1 },
      { key: 'renewal', label: '续费', field_type: 'text', sort_order: 2 },
    ],
  }),
  normalizeTemplate({ id: 't-web', type: 'website', fields: [{ key: 'url', field_type: 'url' }] }),
];

const filters = (patch: Partial<AdvancedSearchFilters>): AdvancedSearchFilters => ({
  ...defaultAdvancedSearchFilters(),
  ...patch,
});

const ids = (list: VaultRecord[]) => list.map((r) => r.id);

describe('time ranges in local time', () => {
  const local = (text: string) => new Date(text).getTime(); // text without zone reads as local
  it.each([
    ['today', { timeRange: 'today' }, local('2025-03-10T00:00:00'), local('2025-03-10T23:59:59.999')],
    ['last 7 days', { timeRange: 'last_7_days' }, local('2025-03-04T00:00:00'), local('2025-03-10T23:59:59.999')],
    ['last 30 days', { timeRange: 'last_30_days' }, local('2025-02-09T00:00:00'), local('2025-03-10T23:59:59.999')],
    [
      'custom, both days',
      { timeRange: 'custom', startDate: '2025-02-01', endDate: '2025-02-03' },
      local('2025-02-01T00:00:00'),
      local('2025-02-03T23:59:59.999'),
    ],
    ['custom, only start', { timeRange: 'custom', startDate: '2025-02-01' }, local('2025-02-01T00:00:00'), Infinity],
    ['custom, only end', { timeRange: 'custom', endDate: '2025-02-03' }, -Infinity, local('2025-02-03T23:59:59.999')],
    ['custom, no dates', { timeRange: 'custom' }, -Infinity, Infinity],
  ] as const)('%s', (_name, patch, start, end) => {
    expect(timeRangeBounds(filters(patch as Partial<AdvancedSearchFilters>), NOW)).toEqual({ start, end });
  });

  it('all has no bounds', () => {
    expect(timeRangeBounds(filters({}), NOW)).toBeNull();
  });
});

describe('advanced filter', () => {
  // 2025-02-01 local begins at 2025-01-31T16:00Z.
  const justBefore = rec('before', { updated_at: '2025-01-31T15:59:59Z' });
  const firstMoment = rec('first', { updated_at: '2025-01-31T16:00:00Z' });
  const lastMoment = rec('last', { updated_at: '2025-02-03T15:59:59.999Z' });
  const justAfter = rec('after', { updated_at: '2025-02-03T16:00:00Z' });
  const all = [justBefore, firstMoment, lastMoment, justAfter];
  const passing = (f: AdvancedSearchFilters, list = all) =>
    list.filter((r) => matchesAdvancedFilters(r, f, templates, NOW)).map((r) => r.id);

  it.each([
    ['both ends included', { startDate: '2025-02-01', endDate: '2025-02-03' }, ['first', 'last']],
    ['only a start: from that local day on', { startDate: '2025-02-01' }, ['first', 'last', 'after']],
    ['only an end: up to the end of that day', { endDate: '2025-02-03' }, ['before', 'first', 'last']],
    ['start after end: nothing matches', { startDate: '2025-02-04', endDate: '2025-02-03' }, []],
  ])('custom range, %s', (_name, dates, expected) => {
    expect(passing(filters({ timeRange: 'custom', timeField: 'updated_at', ...dates }))).toEqual(expected);
  });

  it('a record whose time does not parse passes only the range "all"', () => {
    const broken = rec('broken', { created_at: 'not a time' });
    expect(passing(filters({ timeField: 'created_at' }), [broken])).toEqual(['broken']);
    for (const timeRange of ['today', 'last_7_days', 'last_30_days', 'custom'] as const) {
      expect(passing(filters({ timeField: 'created_at', timeRange }), [broken])).toEqual([]);
    }
  });

  it('the category of the panel applies on top of the time range', () => {
    const other = rec('other', { category_id: 'c2' });
    expect(passing(filters({ categoryId: 'c2' }), [...all, other])).toEqual(['other']);
  });

  it('expires_at reads the template expiry date first, then any expiry-like field', () => {
    const byTemplate = rec('tpl', {
      template_id: 't-lic',
      fields: { note_date: '2025-03-10', valid_until: '2025-03-01', renewal: '2025-03-10' },
    });
    const byKey = rec('key', { template_id: 't-web', fields: { domain_expires: '2025-03-10' } });
    const none = rec('none', { template_id: 't-web', fields: { url: 'https://x' } });
    expect(recordTimeValue(byTemplate, 'expires_at', templates)).toBe(Date.parse('2025-03-01T00:00:00Z'));
    // A template date that is not YYYY-MM-DD falls back to the expiry-like fields.
    const fallback = rec('fb', { template_id: 't-lic', fields: { valid_until: 'soon', renewal: '2025-03-10' } });
    expect(recordTimeValue(fallback, 'expires_at', templates)).toBe(Date.parse('2025-03-10'));
    expect(passing(filters({ timeField: 'expires_at', timeRange: 'today' }), [byTemplate, byKey, none, fallback])).toEqual([
      'key',
      'fb',
    ]);
  });
});

describe('expiry helpers', () => {
  it.each([
    ['valid_until', true],
    ['Domain_EXPIRES', true],
    ['renewal_date', true],
    ['证书到期', true],
    ['有效期', true],
    ['续费日', true],
    ['due_date', false],
    ['url', false],
  ])('isExpiryKey(%s) = %s', (key, expected) => {
    expect(isExpiryKey(key)).toBe(expected);
  });

  it('earliestExpiryTime takes the earliest parseable expiry-like value', () => {
    const record = rec('r', { fields: { expires: '2026-05-01', renewal: 'never', 过期: '2026-01-01', url: '2020-01-01' } });
    expect(earliestExpiryTime(record)).toBe(Date.parse('2026-01-01'));
    expect(earliestExpiryTime(rec('none', { fields: { expires: '' } }))).toBeNull();
  });
});

describe('search', () => {
  const record = rec('r', {
    title: 'GitHub 主账号',
    tags: ['Work', '开发'],
    fields: {
      username: 'Octo',
      password_hint: 'blue',
      login_password: '',
      Recovery_Code: 'abc',
      pin: '',
      '__tessaryn_secret_field_present__:pin': '1',
    },
  });
  it.each([
    ['  github ', true],
    ['主账号', true],
    ['work', true],
    ['开发', true],
    ['OCTO', true],
    ['', true],
    ['   ', true],
    // A hint field whose key names a password is never searched, whatever it holds.
    ['blue', false],
    ['abc', false],
    // The page's own marker of a hidden value is no content.
    ['1', false],
    ['nothing', false],
  ])('%j matches: %s', (text, expected) => {
    expect(matchesSearch(record, text)).toBe(expected);
  });
});

describe('sort modes (stable)', () => {
  const a = rec('a', { created_at: '2025-01-02T00:00:00Z', updated_at: '2025-01-05T00:00:00Z', view_count: 3 });
  const b = rec('b', { created_at: '2025-01-02T00:00:00Z', updated_at: '2025-01-06T00:00:00Z', view_count: 3 });
  const c = rec('c', { created_at: '2025-01-03T00:00:00Z', updated_at: '2025-01-04T00:00:00Z', view_count: 9 });
  const d = rec('d', { created_at: 'garbage', updated_at: 'garbage', view_count: 0 });
  const e = rec('e', { created_at: 'garbage', updated_at: 'garbage', view_count: 0 });

  it.each([
    ['latest: created newest, ties by updated newest; unparseable count as 0', 'latest', ['c', 'b', 'a', 'd', 'e']],
    ['an unknown mode sorts like latest', 'alphabetical', ['c', 'b', 'a', 'd', 'e']],
    ['view_count: largest first, ties by updated newest', 'view_count', ['c', 'b', 'a', 'd', 'e']],
    ['last_modified: updated newest, ties by created newest', 'last_modified', ['b', 'a', 'c', 'd', 'e']],
  ])('%s', (_name, mode, expected) => {
    expect(ids(sortRecords([a, b, c, d, e], mode))).toEqual(expected);
    // Equal keys keep their input order.
    expect(ids(sortRecords([e, d], mode))).toEqual(['e', 'd']);
  });

  it('view_count ties on updated_at fall to created_at', () => {
    const x = rec('x', { created_at: '2025-01-01T00:00:00Z', updated_at: '2025-02-01T00:00:00Z', view_count: 1 });
    const y = rec('y', { created_at: '2025-01-09T00:00:00Z', updated_at: '2025-02-01T00:00:00Z', view_count: 1 });
    expect(ids(sortRecords([x, y], 'view_count'))).toEqual(['y', 'x']);
  });

  it('expires_at: earliest first, records without an expiry last, newest-updated first among ties', () => {
    const soon = rec('soon', { fields: { expires: '2025-04-01' }, updated_at: '2025-01-01T00:00:00Z' });
    const later = rec('later', { fields: { renewal: '2025-09-01' } });
    const sameA = rec('sameA', { fields: { 到期: '2025-06-01' }, updated_at: '2025-01-01T00:00:00Z' });
    const sameB = rec('sameB', { fields: { expiry: '2025-06-01' }, updated_at: '2025-01-08T00:00:00Z' });
    const noneOld = rec('noneOld', { updated_at: '2025-01-01T00:00:00Z' });
    const noneNew = rec('noneNew', { fields: { expires: 'n/a' }, updated_at: '2025-02-01T00:00:00Z' });
    expect(ids(sortRecords([noneOld, later, sameA, noneNew, soon, sameB], 'expires_at'))).toEqual([
      'soon',
      'sameB',
      'sameA',
      'later',
      'noneNew',
      'noneOld',
    ]);
  });
});

describe('visibleRecords', () => {
  const records = [
    rec('fav-c1-p1', { favorite: true, project_id: 'p1', created_at: '2025-01-05T00:00:00Z' }),
    rec('c2', { category_id: 'c2', created_at: '2025-01-04T00:00:00Z' }),
    rec('fav-c2', { category_id: 'c2', favorite: true, created_at: '2025-01-03T00:00:00Z', title: 'Mail' }),
    rec('c1', { created_at: '2025-01-02T00:00:00Z' }),
  ];
  const base: RecordListInput = {
    records,
    templates,
    view: 'records',
    activeCategoryId: 'all',
    activeProjectId: '',
    search: '',
    filters: defaultAdvancedSearchFilters(),
    sortMode: 'latest',
    now: NOW,
  };

  it.each([
    ['records, all', {}, ['fav-c1-p1', 'c2', 'fav-c2', 'c1']],
    ['records of a category', { activeCategoryId: 'c2' }, ['c2', 'fav-c2']],
    ['records of a project', { activeProjectId: 'p1' }, ['fav-c1-p1']],
    ['favorites ignore the category and project filters', { view: 'favorites', activeCategoryId: 'c1' }, ['fav-c1-p1', 'fav-c2']],
    ['recent lists everything in the chosen order', { view: 'recent', activeProjectId: 'p1' }, ['fav-c1-p1', 'c2', 'fav-c2', 'c1']],
    ['search applies in every record view', { view: 'favorites', search: 'mail' }, ['fav-c2']],
    ['other views list nothing', { view: 'settings' }, []],
  ] as const)('%s', (_name, patch, expected) => {
    expect(ids(visibleRecords({ ...base, ...patch }))).toEqual(expected);
  });
});

describe('paging', () => {
  const items = Array.from({ length: 25 }, (_, i) => i);
  it.each([
    [1, 10, 1, 3, [0, 9]],
    [3, 10, 3, 3, [20, 24]],
    // A page past the end shows the last one.
    [7, 10, 3, 3, [20, 24]],
    [2, 50, 1, 1, [0, 24]],
  ])('stored page %i, size %i → page %i of %i', (stored, size, page, total, [first, last]) => {
    const slice = pageOf(items, stored, size);
    expect([slice.page, slice.totalPages]).toEqual([page, total]);
    expect([slice.pagedItems[0], slice.pagedItems.at(-1)]).toEqual([first, last]);
  });

  it('an empty list has one page', () => {
    expect(pageOf([], 4, 10)).toMatchObject({ page: 1, totalPages: 1, start: 0, end: 0 });
  });
});

describe('page reset rules', () => {
  const store = createStore({
    page: 3,
    activeCategoryId: 'all',
    activeProjectId: '',
    pageSize: 10,
    sortMode: 'latest',
    search: '',
    currentView: 'records',
    advancedSearchFilters: defaultAdvancedSearchFilters(),
  });
  installPageReset({ store } as never);

  it.each([
    ['category', { activeCategoryId: 'c1' }],
    ['project', { activeProjectId: 'p1' }],
    ['page size', { pageSize: 20 }],
    ['sort mode', { sortMode: 'view_count' }],
    ['search text', { search: 'x' }],
    ['view', { currentView: 'favorites' }],
  ])('a change of the %s returns to page 1', (_name, patch) => {
    store.set({ page: 3 });
    store.set(patch as never);
    expect(store.get().page).toBe(1);
  });

  it('a change of the advanced filters keeps the page (the shown page is still clamped)', () => {
    store.set({ page: 3 });
    store.set({ advancedSearchFilters: { ...defaultAdvancedSearchFilters(), timeRange: 'today' } });
    expect(store.get().page).toBe(3);
    expect(pageOf(Array.from({ length: 25 }), store.get().page, 10).page).toBe(3);
    expect(pageOf(Array.from({ length: 12 }), store.get().page, 10).page).toBe(2);
  });
});

describe('list title and counts', () => {
  const categories = [{ id: 'c1', name: '网站' }] as never;
  const projects = [{ id: 'p1', name: '官网改版' }] as never;
  it.each([
    ['favorites', 'c1', 'p1', '收藏'],
    ['recent', 'c1', '', '最近使用'],
    ['records', 'all', 'p1', '官网改版'],
    ['records', 'all', 'gone', '项目'],
    ['records', 'all', '', '全部记录'],
    ['records', 'c1', '', '网站'],
    ['records', 'gone', '', '记录'],
  ] as const)('%s / category %s / project %s → %s', (view, category, project, expected) => {
    expect(recordListTitle(view, category, project, categories, projects)).toBe(expected);
  });

  it('counts every record, whatever the view', () => {
    const list = [rec('a'), rec('b', { project_id: 'p1' }), rec('c', { category_id: 'c2', project_id: 'p1' })];
    expect(categoryCounts(list)).toEqual({ all: 3, c1: 2, c2: 1 });
    expect(categoryCounts([])).toEqual({ all: 0 });
    expect(projectCounts(list)).toEqual({ p1: 2 });
  });
});
