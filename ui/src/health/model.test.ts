import { describe, expect, it } from 'vitest';
import {
  ISSUE_TILES,
  breachResultText,
  defaultHealthFilters,
  filterIssues,
  healthErrorMessage,
  healthIssueSubtitle,
  ignoredUntilFor,
  issueTileCount,
  issueTileFilters,
  manualFilterChange,
  maskUsername,
  normalizeHealthReport,
  scanTimeText,
  scanningText,
  scoringVersionText,
  severityTileFilters,
  sortBySeverity,
  type HealthFilters,
  type HealthIssue,
} from './model';

const issue = (id: string, issueType: string, severity: string, extra: Partial<HealthIssue> = {}): HealthIssue =>
  normalizeHealthReport({ issues: [{ id, issueType, severity, recordTitle: id, categoryId: 'c1', ...extra }] }).issues[0];

// One issue of each kind the tiles and selects tell apart; b is ignored.
const ISSUES = [
  issue('http', 'http_url', 'medium'),
  issue('ip', 'ip_address_login', 'high', { categoryId: 'c2' }),
  issue('breach', 'breached_password', 'critical', { username: 'alice@example.com' }),
  issue('both', 'reused_breached_password', 'critical'),
  issue('reuse', 'reused_password', 'high', { recordTitle: 'Shop Login' }),
  issue('old', 'stale_password', 'low', { ignored: true, ignoredUntil: '2999-01-01T00:00:00.000Z' }),
  issue('nourl', 'missing_url', 'medium'),
];

const byTile = (key: string) => ISSUE_TILES.find((t) => t.key === key)!;
const ids = (filters: HealthFilters) => filterIssues(ISSUES, filters).map((i) => i.id);
const ALL_ACTIVE = ['http', 'ip', 'breach', 'both', 'reuse', 'nourl'];

describe('the listed order', () => {
  it('puts the most severe first and keeps the report order within a severity', () => {
    const report = [
      issue('expiry', 'expiring_soon', 'medium'),
      issue('low', 'stale_password', 'low'),
      issue('leak1', 'breached_password', 'critical'),
      issue('odd', 'unknown_kind', 'unheard_of'),
      issue('reuse', 'reused_password', 'high'),
      issue('leak2', 'breached_password', 'critical'),
    ];
    expect(sortBySeverity(report).map((i) => i.id)).toEqual(['leak1', 'leak2', 'reuse', 'expiry', 'low', 'odd']);
  });

  it.each([
    ['tessaryn-health-v1', '评分规则第 1 版'],
    ['tessaryn-health-v12', '评分规则第 12 版'],
    ['', ''],
    ['something', ''],
  ])('shows the scoring code %j as %j', (code, shown) => {
    expect(scoringVersionText(code)).toBe(shown);
  });
});

describe('health filters', () => {
  const steps: Array<[string, (f: HealthFilters) => HealthFilters, string[], string]> = [
    ['URL-risk tile', (f) => issueTileFilters(f, byTile('url_risk')), ['http', 'ip'], 'issues:url_risk'],
    ['then a category keeps the URL-risk set', (f) => manualFilterChange(f, 'categoryId', 'c1'), ['http'], 'custom'],
    ['then a severity drops it', (f) => manualFilterChange(f, 'severity', 'medium'), ['http', 'nourl'], 'custom'],
  ];
  it('a tile then a category keeps the tile’s types; a severity drops them', () => {
    let filters = defaultHealthFilters();
    for (const [what, step, expected, tile] of steps) {
      filters = step(filters);
      expect(ids(filters), what).toEqual(expected);
      expect(filters.activeTile, what).toBe(tile);
    }
  });

  it('“泄露密码” once lists both breached types; twice returns to the full active list', () => {
    const tile = byTile('breached_password');
    const once = issueTileFilters({ ...defaultHealthFilters(), status: 'all', search: 'x' }, tile);
    expect(ids(once)).toEqual(['breach', 'both']);
    expect(once.issueType).toBe('all');
    const twice = issueTileFilters(once, tile);
    expect(twice).toEqual(defaultHealthFilters());
    expect(ids(twice)).toEqual(ALL_ACTIVE);
  });

  it('a single-type tile also sets the type; a severity tile clears the set and toggles', () => {
    const stale = issueTileFilters(defaultHealthFilters(), byTile('stale_password'));
    expect(stale).toMatchObject({ issueType: 'stale_password', typeSet: ['stale_password'] });
    const critical = severityTileFilters(stale, 'critical');
    expect(critical).toMatchObject({ severity: 'critical', typeSet: [], issueType: 'all', activeTile: 'severity:critical' });
    expect(ids(critical)).toEqual(['breach', 'both']);
    expect(severityTileFilters(critical, 'critical')).toEqual(defaultHealthFilters());
  });

  it.each([
    ['status ignored', { status: 'ignored' }, ['old']],
    ['status all', { status: 'all' }, ['http', 'ip', 'breach', 'both', 'reuse', 'old', 'nourl']],
    ['search in the title, any case', { search: '  shop ' }, ['reuse']],
    ['search in the user name', { search: 'ALICE' }, ['breach']],
    ['type select', { issueType: 'missing_url' }, ['nourl']],
  ] as Array<[string, Partial<HealthFilters>, string[]]>)('%s', (_what, change, expected) => {
    expect(ids({ ...defaultHealthFilters(), ...change })).toEqual(expected);
  });

  it('group tiles count their whole group, single tiles their own entry', () => {
    const counts = { http_url: 2, similar_domain: 1, missing_url: 4, missing_project: 1, weak_password: 3, breached_password: 5 };
    expect(issueTileCount(byTile('url_risk'), counts)).toBe(3);
    expect(issueTileCount(byTile('incomplete'), counts)).toBe(5);
    expect(issueTileCount(byTile('weak_password'), counts)).toBe(3);
    // The tile counts its key's entry; the reused-and-breached type only widens the list.
    expect(issueTileCount(byTile('breached_password'), counts)).toBe(5);
    expect(issueTileCount(byTile('expiry'), counts)).toBe(0);
  });
});

describe('health texts', () => {
  it.each([
    ['', '**'],
    ['ab', '**'],
    ['张三', '**'],
    ['abc', 'a***c'],
    ['alice', 'a***e'],
  ])('maskUsername(%j) is %j', (name, masked) => {
    expect(maskUsername(name)).toBe(masked);
  });

  it.each([
    ['breach_scan_cancelled', '扫描已取消'],
    ['breach_scan_stale', '扫描期间记录发生变化，请重新检查'],
    ['vault is locked', '保险箱已锁定'],
    ['rate_limited', '泄露检查暂时不可用，请稍后重试'],
    ['network_unavailable', '泄露检查暂时不可用，请稍后重试'],
    ['保险库未解锁', '健康检查暂时失败，请稍后重试'],
    [new Error('cancelled by user'), '扫描已取消'],
    [{ error: 'cancel' }, '健康检查暂时失败，请稍后重试'],
    [undefined, '健康检查暂时失败，请稍后重试'],
  ] as Array<[unknown, string]>)('healthErrorMessage(%j)', (error, message) => {
    expect(healthErrorMessage(error)).toBe(message);
  });

  it.each([
    [{ breachScanComplete: false, passwordBreachedFields: 3, passwordUnknownFields: 1 }, '尚未检查，当前状态未知。'],
    [{ breachScanComplete: true, passwordBreachedFields: 110, passwordUnknownFields: 2 }, '已确认 110 个密码出现在已知泄露密码库中，请查看下方问题并尽快处理。'],
    [{ breachScanComplete: true, passwordBreachedFields: 0, passwordUnknownFields: 2 }, '部分密码因网络、限流或数据源异常而无法确认，请稍后重试。'],
    [{ breachScanComplete: true, passwordBreachedFields: 0, passwordUnknownFields: 0 }, '未在当前已知泄露数据源中发现此密码。'],
  ])('breachResultText(%j)', (summary, text) => {
    expect(breachResultText(summary)).toBe(text);
  });

  it.each([
    [{ issueType: 'http_url', fieldKey: 'login_url', username: 'alice', siteOrCategory: 'a.example' }, '登录网址 · a.example'],
    [{ issueType: 'missing_url', fieldKey: 'panel_url', username: 'alice', siteOrCategory: '' }, '管理后台地址 · 网站'],
    [{ issueType: 'similar_domain', fieldKey: 'custom', username: '', siteOrCategory: 'b.example' }, '网址字段 · b.example'],
    [{ issueType: 'weak_password', fieldKey: 'password', username: 'alice', siteOrCategory: 'a.example' }, 'a***e · a.example'],
    [{ issueType: 'weak_password', fieldKey: 'password', username: '', siteOrCategory: '服务器' }, '服务器'],
  ])('healthIssueSubtitle(%j)', (value, subtitle) => {
    expect(healthIssueSubtitle(value)).toBe(subtitle);
  });

  it('shows the scanning line, scan times and the postponement end', () => {
    expect(scanningText('local', null)).toBe('正在本地分析...');
    expect(scanningText('breach', { kind: 'breach', completed: 0, total: 0 })).toBe('正在检查密码泄露 0/-');
    expect(scanningText('breach', { kind: 'breach', completed: 7, total: 100 })).toBe('正在检查密码泄露 7/100');
    expect(scanTimeText('')).toBe('尚未执行');
    expect(scanTimeText('later')).toBe('尚未执行');
    expect(scanTimeText('2025-03-04T05:06:07Z')).toMatch(/^2025-03-0[45] \d{2}:06:07$/);
    expect(ignoredUntilFor(Date.UTC(2025, 0, 1), 7)).toBe('2025-01-08T00:00:00.000Z');
    expect(ignoredUntilFor(Date.UTC(2025, 0, 1), null)).toBe('');
  });
});
