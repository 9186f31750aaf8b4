// The local health scan through the test host's dispatcher: the report text as the page receives
// it, compared byte for byte (only the members of `counts` may come in any order), the scan time
// stored in the vault, and the ignore rules acting on the next scan.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { E2E_MASTER_PASSWORD, invokeOk, worldForSuite } from './support.mjs';

// The answer's `value` as the host sent it, and its `counts` members taken out.
function splitReport(envelope) {
  const prefix = '{"ok":true,"value":';
  assert.ok(envelope.startsWith(prefix) && envelope.endsWith('}'), envelope);
  const text = envelope.slice(prefix.length, -1);
  const counts = /"counts":(\{[^{}]*\})/.exec(text);
  assert.ok(counts, text);
  return { text: text.replace(counts[0], '"counts":{}'), counts: JSON.parse(counts[1]) };
}

const sorted = (counts) => Object.entries(counts).sort(([a], [b]) => (a < b ? -1 : 1));

describe('local health scan', () => {
  let host;
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const ok = (cmd, args) => invokeOk(host, cmd, args);
  const scan = async () => {
    const response = await host.request('/__ipc/invoke', {
      method: 'POST',
      body: { cmd: 'run_local_password_health_scan', args: {} },
    });
    return splitReport(await response.text());
  };

  let website;
  let category;
  const add = async (title, fields) =>
    (await ok('add_record', { record: { category_id: category.id, template_id: website.id, title, fields: { title, ...fields } } }))
      .id;

  // One issue object, members in the report's order.
  const issue = (record, fieldKey, issueType, severity, siteOrCategory, reasons, suggestion) => ({
    id: `${record.id}:${fieldKey}:${issueType}:1`,
    issueType,
    issueVersion: 1,
    severity,
    recordId: record.id,
    fieldKey,
    recordTitle: record.title,
    username: record.username,
    siteOrCategory,
    categoryId: category.id,
    projectId: '',
    templateId: website.id,
    reasons,
    suggestion,
    ignored: false,
    ignoredUntil: '',
    exposure: null,
  });
  const summary = (score, scoreLabel, analyzedRecords, analyzedPasswordFields, topRecommendations) => ({
    score,
    scoreLabel,
    scoringVersion: 'tessaryn-health-v1',
    analyzedRecords,
    analyzedPasswordFields,
    breachScanComplete: false,
    accountBreachScanComplete: false,
    passwordBreachedFields: 0,
    passwordNotFoundFields: 0,
    passwordUnknownFields: 0,
    accountBreachedFields: 0,
    accountNotFoundFields: 0,
    accountUnknownFields: 0,
    stealerRiskFields: 0,
    counts: {},
    topRecommendations,
  });

  const router = { title: 'Router', username: 'admin' };
  const shop = { title: 'Shop', username: 'me@example.com' };
  const sh0p = { title: 'Sh0p', username: ' ME@example.com' };

  worldForSuite((world) => ({ host } = world), { browser: false });
  before(async () => {
    await ok('create_vault', credentials);
    await ok('unlock_vault', credentials);
    const view = await ok('get_vault_data');
    website = view.templates.find((t) => t.type === 'website');
    category = view.categories.find((c) => c.default_template_id === website.id);
    router.id = await add(router.title, { url: 'http://router.example', username: router.username });
  });

  const routerIssues = () => [
    issue(router, 'url', 'http_url', 'medium', 'router.example', ['登录地址使用未加密 HTTP'], '确认网站是否支持 HTTPS'),
    issue(router, 'password', 'missing_password', 'high', '网站', ['登录记录缺少密码'], '补充密码或删除无效记录'),
  ];

  test('a vault without a filled password has no score, and the nulls are written', async () => {
    const { text, counts } = await scan();
    const scannedAt = JSON.parse(text).scannedAt;
    assert.match(scannedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
    const expected = {
      scannedAt,
      issues: routerIssues(),
      summary: summary(null, '信息不足', 1, 0, ['补充密码或删除无效记录', '确认网站是否支持 HTTPS']),
    };
    assert.equal(text, JSON.stringify(expected));
    assert.deepEqual(sorted(counts), sorted({ high: 1, medium: 1, http_url: 1, missing_password: 1 }));
  });

  test('one password on two look-alike sites with one user name: the report, and the stored scan time', async () => {
    shop.id = await add(shop.title, { url: 'https://shop.example/login', username: shop.username, password: 'Zq8#vL2!mR5@tX9$' });
    sh0p.id = await add(sh0p.title, { url: 'https://sh0p.example', username: sh0p.username, password: 'Zq8#vL2!mR5@tX9$' });
    const { text, counts } = await scan();
    const scannedAt = JSON.parse(text).scannedAt;
    const reused = ['同一密码用于 2 个账号或字段'];
    const duplicate = ['同一用户名出现在 2 条记录中'];
    const similar = ['保险箱中存在拼写高度相似的不同域名'];
    const expected = {
      scannedAt,
      issues: [
        ...routerIssues(),
        issue(shop, 'password', 'reused_password', 'high', 'shop.example', reused, '为每个账号生成不同密码'),
        issue(sh0p, 'password', 'reused_password', 'high', 'sh0p.example', reused, '为每个账号生成不同密码'),
        issue(shop, 'password', 'duplicate_username', 'informational', 'shop.example', duplicate, '确认这些账号是否属于同一身份'),
        issue(sh0p, 'password', 'duplicate_username', 'informational', 'sh0p.example', duplicate, '确认这些账号是否属于同一身份'),
        issue(shop, 'password', 'similar_domain', 'high', 'shop.example', similar, '逐字确认域名，排除仿冒网站'),
        issue(sh0p, 'password', 'similar_domain', 'high', 'sh0p.example', similar, '逐字确认域名，排除仿冒网站'),
      ],
      // Penalties 45, 60 (capped) and 60 over three records: 100 - 55 × 5/3 = 8.33.
      summary: summary(8, '高风险', 3, 2, ['补充密码或删除无效记录', '为每个账号生成不同密码', '逐字确认域名，排除仿冒网站']),
    };
    assert.equal(text, JSON.stringify(expected));
    assert.deepEqual(
      sorted(counts),
      sorted({ high: 5, medium: 1, informational: 2, http_url: 1, missing_password: 1, reused_password: 2, duplicate_username: 2, similar_domain: 2 }),
    );
    const view = await ok('get_vault_data');
    assert.equal(view.password_health.last_local_scan_at, scannedAt);
  });

  test('an ignored issue stays listed and scored but leaves the counts; restoring brings it back', async () => {
    const rule = { recordId: router.id, fieldKey: 'password', issueType: 'missing_password' };
    assert.equal(await ok('ignore_password_health_issue', { ...rule, ignoredUntil: '9999-12-31T00:00:00.000Z', reason: '' }), null);
    let { text, counts } = await scan();
    let report = JSON.parse(text);
    const hidden = report.issues.find((i) => i.issueType === 'missing_password');
    assert.equal(hidden.ignored, true);
    assert.equal(hidden.ignoredUntil, '9999-12-31T00:00:00.000Z');
    assert.equal(report.summary.score, 8);
    assert.equal(counts.missing_password, undefined);
    assert.equal(counts.high, 4);
    assert.ok(!report.summary.topRecommendations.includes('补充密码或删除无效记录'));

    assert.equal(await ok('restore_password_health_issue', rule), null);
    ({ text, counts } = await scan());
    report = JSON.parse(text);
    assert.equal(report.issues.find((i) => i.issueType === 'missing_password').ignored, false);
    assert.equal(counts.missing_password, 1);
  });

  test('cancel answers null with no scan running, and while locked', async () => {
    assert.equal(await ok('cancel_password_health_scan'), null);
    await ok('lock_vault');
    assert.equal(await ok('cancel_password_health_scan'), null);
    assert.deepEqual(await host.invoke('run_local_password_health_scan'), { ok: false, error: '保险库未解锁' });
  });
});
