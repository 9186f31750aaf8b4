// The password health centre: the local scan on opening, the breach check page by page, the
// score and tiles, and the filtered list of issues with their actions.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { Invoke } from '../bridge/commands';
import { Button } from '../components/Button';
import { SelectField, TextField } from '../components/fields';
import { Pagination, paginateItems } from '../components/pagination';
import { TermList } from '../components/TermList';
import { useStoreKeys } from '../state/useStore';
import type { Category, Project, Template } from '../state/vaultView';
import {
  ISSUE_TILES,
  SEVERITY_TILES,
  analysisScopeText,
  breachResultText,
  defaultHealthFilters,
  exposureTargetLabel,
  filterIssues,
  scoringVersionText,
  sortBySeverity,
  healthIssueSubtitle,
  healthIssueTypeLabel,
  isPasswordIssue,
  issueTileCount,
  issueTileFilters,
  issueTypeChoices,
  localDateText,
  manualFilterChange,
  scanTimeText,
  scanningText,
  severityLabel,
  severityTileFilters,
  type HealthFilters,
  type HealthIssue,
  type ManualFilter,
} from './model';
import { createHealthScans, type HealthScanDeps, type HealthScans } from './scans';

export interface HealthCentreProps {
  invoke: Invoke;
  subscribeEvent: HealthScanDeps['subscribeEvent'];
  categories: Category[];
  projects: Project[];
  templates: Template[];
  stalePasswordDays: number;
  lastLocalScanAt: string;
  lastBreachScanAt: string;
  onOpenRecord: (issue: HealthIssue) => void;
  onGenerateReplacement: (issue: HealthIssue) => void;
  onVaultDataChanged: () => Promise<unknown>;
}

const THRESHOLD_CHOICES = [90, 180, 365, 730];
const SEVERITY_CHOICES = ['critical', 'high', 'medium', 'low', 'informational'];
/** A select's value and its label. */
type Choice = [string, string];

const BREACH_SCOPES: Choice[] = [
  ['unchecked', '仅未检查'],
  ['expired', '仅超过 30 天'],
  ['all', '全部密码字段'],
];
const STATUS_CHOICES: Choice[] = [
  ['active', '待处理'],
  ['ignored', '已忽略或延后'],
  ['all', '全部'],
];

const thresholdOf = (days: number) => (days === 0 ? 365 : days);
const namedChoices = (items: Array<{ id: string; name: string }>) => items.map((item): Choice => [item.id, item.name]);

function ChoiceSelect(props: { label: string; value: string; choices: Choice[]; disabled?: boolean; onChange: (value: string) => void }) {
  return (
    <SelectField aria-label={props.label} value={props.value} disabled={props.disabled} onChange={(e) => props.onChange(e.target.value)}>
      {props.choices.map(([value, label]) => (
        <option key={value} value={value}>
          {label}
        </option>
      ))}
    </SelectField>
  );
}

/** The scans of one mounted centre: started on mount, cancelled on unmount. */
function useHealthScans(props: HealthCentreProps): HealthScans {
  const latest = useRef(props);
  latest.current = props;
  const [scans] = useState(() =>
    createHealthScans({
      invoke: props.invoke,
      subscribeEvent: props.subscribeEvent,
      onVaultDataChanged: () => latest.current.onVaultDataChanged(),
    }),
  );
  useEffect(() => {
    void scans.mount();
    return () => scans.unmount();
  }, [scans]);
  return scans;
}

function Tile({ label, count, active, onClick }: { label: string; count: number; active: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={['health-tile', active ? 'is-active' : ''].filter(Boolean).join(' ')}
      aria-pressed={active}
      title={`只显示${label}问题`}
      onClick={onClick}
    >
      <span className="health-tile-label">{label}</span>
      <strong className="health-tile-count">{count}</strong>
    </button>
  );
}

function ExposureFacts({ exposure }: { exposure: NonNullable<HealthIssue['exposure']> }) {
  const site = exposure.breachTitle || exposure.breachDomain;
  const rows: Array<[string, string]> = [
    ['检测对象', exposureTargetLabel(exposure.targetType)],
    ['精确匹配', exposure.exactMatch ? '是' : '否'],
    ...(site ? [['泄露网站', site] as [string, string]] : []),
    ...(exposure.breachDate ? [['泄露日期', exposure.breachDate] as [string, string]] : []),
    ...(exposure.dataClasses.length > 0 ? [['涉及数据', exposure.dataClasses.join('、')] as [string, string]] : []),
    ['密码已在泄露后修改', exposure.passwordChangedAfterBreach ? '是，历史暴露仍保留' : '未确认'],
    ...(exposure.checkedAt ? [['检查时间', exposure.checkedAt] as [string, string]] : []),
  ];
  return <TermList className="health-exposure" rows={rows} />;
}

interface IssueActions {
  busy: boolean;
  onOpenRecord: (issue: HealthIssue) => void;
  onGenerateReplacement: (issue: HealthIssue) => void;
  onRecheck: () => void;
  onCheckRecord: (issue: HealthIssue) => void;
  onRestore: (issue: HealthIssue) => void;
  onIgnore: (issue: HealthIssue, days: number | null) => void;
}

function IssueCard({ issue, actions }: { issue: HealthIssue; actions: IssueActions }) {
  const { busy } = actions;
  const password = isPasswordIssue(issue);
  return (
    <article className={`health-issue severity-${issue.severity}`} aria-label={issue.recordTitle || '未命名记录'}>
      <div className="health-issue-line">
        <span className={`badge severity-badge severity-${issue.severity}`}>{severityLabel(issue.severity)}</span>
        <span>{healthIssueTypeLabel(issue.issueType)}</span>
        {issue.ignored && <span className="muted">{issue.ignoredUntil ? `已忽略 至 ${localDateText(issue.ignoredUntil)}` : '已忽略'}</span>}
      </div>
      <h3>{issue.recordTitle || '未命名记录'}</h3>
      <p className="muted">{healthIssueSubtitle(issue)}</p>
      {issue.reasons.length > 0 && (
        <ul className="health-reasons">
          {issue.reasons.map((reason, i) => (
            <li key={i}>{reason}</li>
          ))}
        </ul>
      )}
      {issue.exposure && <ExposureFacts exposure={issue.exposure} />}
      <p>{`建议：${issue.suggestion}`}</p>
      <div className="button-row">
        <Button title="打开对应记录" disabled={busy} onClick={() => actions.onOpenRecord(issue)}>
          查看记录
        </Button>
        {password && (
          <Button variant="primary" title="打开记录并调用现有密码生成器" disabled={busy} onClick={() => actions.onGenerateReplacement(issue)}>
            生成替换密码
          </Button>
        )}
        <Button title="重新检查当前保险箱" disabled={busy} onClick={actions.onRecheck}>
          复查
        </Button>
        {password && (
          <Button title="只检查这条记录中的密码字段" disabled={busy} onClick={() => actions.onCheckRecord(issue)}>
            检查此记录
          </Button>
        )}
        {issue.ignored ? (
          <Button title="恢复该提醒" disabled={busy} onClick={() => actions.onRestore(issue)}>
            恢复提醒
          </Button>
        ) : (
          <>
            <Button title="延后 7 天" disabled={busy} onClick={() => actions.onIgnore(issue, 7)}>
              7 天后
            </Button>
            <Button title="延后 30 天" disabled={busy} onClick={() => actions.onIgnore(issue, 30)}>
              30 天后
            </Button>
            <Button title="永久忽略这一具体问题" disabled={busy} onClick={() => actions.onIgnore(issue, null)}>
              忽略
            </Button>
          </>
        )}
      </div>
    </article>
  );
}

export function HealthCentre(props: HealthCentreProps) {
  const { categories, projects, templates, stalePasswordDays } = props;
  const scans = useHealthScans(props);
  const { report, scanKind, errorText, progress } = useStoreKeys(scans.store, ['report', 'scanKind', 'errorText', 'progress']);
  const busy = scanKind !== '';
  const [filters, setFilters] = useState<HealthFilters>(defaultHealthFilters);
  const [staleDaysChoice, setStaleDaysChoice] = useState(() => thresholdOf(stalePasswordDays));
  const [breachScope, setBreachScope] = useState('unchecked');
  useEffect(() => setStaleDaysChoice(thresholdOf(stalePasswordDays)), [stalePasswordDays]);

  const issues = report?.issues ?? [];
  const counts = report?.summary.counts ?? {};
  const listed = useMemo(() => sortBySeverity(filterIssues(issues, filters)), [issues, filters]);
  const typeChoices = useMemo(() => issueTypeChoices(issues), [issues]);
  const paged = paginateItems(listed, 10);
  const summary = report?.summary;

  const setManual = (key: ManualFilter) => (value: string) => setFilters((current) => manualFilterChange(current, key, value));
  const actions: IssueActions = {
    busy,
    onOpenRecord: props.onOpenRecord,
    onGenerateReplacement: props.onGenerateReplacement,
    onRecheck: () => void scans.runLocalScan(),
    onCheckRecord: (issue) => void scans.runBreachCheck('selected', issue.recordId),
    onRestore: (issue) => void scans.restore(issue),
    onIgnore: (issue, days) => void scans.ignore(issue, days),
  };

  return (
    <section className="health-centre" aria-labelledby="health-centre-title">
      <header className="list-screen-header">
        <div>
          <span className="muted">本地安全检查</span>
          <h2 id="health-centre-title">密码健康中心</h2>
          <p className="muted">默认仅在本机分析。免费的密码泄露检查只在你主动执行时运行，不会发送明文密码、用户名或网址。</p>
        </div>
        <div className="button-row">
          <Button title="重新运行本地离线检查" disabled={busy} onClick={() => void scans.runLocalScan()}>
            本地检查
          </Button>
          <Button variant="primary" title="使用隐私范围查询检查泄露密码" disabled={busy} onClick={() => void scans.runBreachCheck(breachScope)}>
            检查密码泄露
          </Button>
          {busy && (
            <Button variant="danger" title="取消当前扫描" onClick={scans.cancel}>
              取消
            </Button>
          )}
        </div>
      </header>

      {busy && (
        <p className="health-scanning" role="status">
          {scanningText(scanKind, progress)}
        </p>
      )}
      {errorText && (
        <p className="form-error" role="alert">
          {errorText}
        </p>
      )}

      <dl className="health-facts">
        <div>
          <dt>最近本地扫描</dt>
          <dd>{scanTimeText(props.lastLocalScanAt)}</dd>
        </div>
        <div>
          <dt>最近密码检查</dt>
          <dd>{scanTimeText(props.lastBreachScanAt)}</dd>
        </div>
        <div>
          <dt>分析范围</dt>
          <dd>{analysisScopeText(report)}</dd>
        </div>
      </dl>

      <section className="panel-card health-breach" aria-label="凭据泄露检测状态">
        <h3>密码泄露检测</h3>
        <p className="muted">本机计算 SHA-1，仅发送前 5 位并在本机精确比对完整后缀。</p>
        <p className="health-breach-counts">
          <span>{`命中 ${summary?.passwordBreachedFields ?? 0}`}</span>
          <span>{`未发现 ${summary?.passwordNotFoundFields ?? 0}`}</span>
          <span>{`无法确认 ${summary?.passwordUnknownFields ?? 0}`}</span>
        </p>
        <p>{breachResultText(summary ?? { breachScanComplete: false, passwordBreachedFields: 0, passwordUnknownFields: 0 })}</p>
        <div className="health-breach-run">
          <ChoiceSelect label="密码泄露检查范围" value={breachScope} choices={BREACH_SCOPES} disabled={busy} onChange={setBreachScope} />
          <Button variant="primary" disabled={busy} onClick={() => void scans.runBreachCheck(breachScope)}>
            开始检查
          </Button>
        </div>
      </section>

      <div className="health-tiles">
        <button type="button" className="health-tile health-score" title="显示全部待处理问题" onClick={() => setFilters(defaultHealthFilters())}>
          <span className="health-tile-label">总体评分</span>
          <strong className="health-score-value">{summary?.score ?? '--'}</strong>
          <span>{summary?.scoreLabel || '尚未扫描'}</span>
          <span className="muted">{scoringVersionText(summary?.scoringVersion ?? '')}</span>
        </button>
        {SEVERITY_TILES.map((severity) => (
          <Tile
            key={severity}
            label={severityLabel(severity)}
            count={counts[severity] ?? 0}
            active={filters.activeTile === `severity:${severity}`}
            onClick={() => setFilters((current) => severityTileFilters(current, severity))}
          />
        ))}
        {ISSUE_TILES.map((tile) => (
          <Tile
            key={tile.key}
            label={tile.label}
            count={issueTileCount(tile, counts)}
            active={filters.activeTile === `issues:${tile.key}`}
            onClick={() => setFilters((current) => issueTileFilters(current, tile))}
          />
        ))}
      </div>

      <section className="health-recommendations">
        <h3>优先处理</h3>
        {summary && summary.topRecommendations.length > 0 ? (
          <ol>
            {summary.topRecommendations.map((text, i) => (
              <li key={i}>{text}</li>
            ))}
          </ol>
        ) : (
          <p className="muted">完成扫描后会显示最多三项优先建议。</p>
        )}
      </section>

      <div className="health-threshold">
        <SelectField label="密码年龄提示阈值" value={String(staleDaysChoice)} onChange={(e) => setStaleDaysChoice(Number(e.target.value))}>
          {THRESHOLD_CHOICES.map((days) => (
            <option key={days} value={String(days)}>{`${days} 天`}</option>
          ))}
        </SelectField>
        <Button disabled={busy || staleDaysChoice === stalePasswordDays} onClick={() => void scans.saveThreshold(staleDaysChoice)}>
          保存阈值
        </Button>
        <p className="muted">密码年龄只是风险信号，不强迫周期性修改强密码。</p>
      </div>

      <div className="health-filters" role="group" aria-label="健康问题筛选">
        <TextField
          type="search"
          aria-label="搜索记录标题或用户名"
          placeholder="搜索标题或用户名"
          value={filters.search}
          onChange={(e) => setManual('search')(e.target.value)}
        />
        <ChoiceSelect
          label="严重度"
          value={filters.severity}
          choices={[['all', '全部严重度'], ...SEVERITY_CHOICES.map((s): Choice => [s, severityLabel(s)])]}
          onChange={setManual('severity')}
        />
        <ChoiceSelect
          label="问题类型"
          value={filters.issueType}
          choices={[['all', '全部类型'], ...typeChoices.map((t): Choice => [t, healthIssueTypeLabel(t)])]}
          onChange={setManual('issueType')}
        />
        <ChoiceSelect label="类目" value={filters.categoryId} choices={[['all', '全部类目'], ...namedChoices(categories)]} onChange={setManual('categoryId')} />
        <ChoiceSelect label="项目" value={filters.projectId} choices={[['all', '全部项目'], ...namedChoices(projects)]} onChange={setManual('projectId')} />
        <ChoiceSelect label="模板" value={filters.templateId} choices={[['all', '全部模板'], ...namedChoices(templates)]} onChange={setManual('templateId')} />
        <ChoiceSelect label="处理状态" value={filters.status} choices={STATUS_CHOICES} onChange={setManual('status')} />
      </div>

      <div className="health-issues">
        {paged.pagedItems.map((issue) => (
          <IssueCard key={issue.id} issue={issue} actions={actions} />
        ))}
        {listed.length === 0 && !busy && (
          <div className="empty-state">
            <h3>当前筛选下没有问题</h3>
            <p className="muted">可以更改筛选条件或重新运行本地检查。</p>
          </div>
        )}
      </div>
      <Pagination label="健康问题" page={paged.page} totalPages={paged.totalPages} totalItems={listed.length} onPageChange={paged.setPage} />
    </section>
  );
}
