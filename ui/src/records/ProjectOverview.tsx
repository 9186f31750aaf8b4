import { Button } from '../components/Button';
import { formatDateTime, latestTimestamp } from '../state/format';
import type { Project, VaultRecord } from '../state/vaultView';

const QUICK_ADD: Array<[string, string, string]> = [
  ['域名/网站', '网站', 'website'],
  ['服务器', '服务器', 'server'],
  ['数据库', '数据库', 'database'],
  ['API Key', '其他', 'api_key'],
  ['支付/银行卡', '个人资料', 'bank_card'],
  ['证件', '证件', 'document'],
];

/** The greatest updated_at text of the records, else the project's own times. */
export function projectLatestUpdate(project: Project, records: readonly VaultRecord[]): string {
  let best = '';
  for (const record of records) if (record.updated_at > best) best = record.updated_at;
  return best || latestTimestamp(project.updated_at) || project.created_at;
}

export function ProjectOverview({
  project,
  records,
  onQuickAdd,
}: {
  project: Project;
  records: VaultRecord[];
  onQuickAdd: (categoryName: string, templateType: string) => void;
}) {
  return (
    <section className="project-overview" aria-label="项目总览">
      <header>
        <h2>{project.name}</h2>
        <p className="muted">项目总览</p>
      </header>
      <dl className="overview-figures">
        <div>
          <dt>添加时间</dt>
          <dd>{formatDateTime(project.created_at)}</dd>
        </div>
        <div>
          <dt>关联记录</dt>
          <dd>{records.length}</dd>
        </div>
        <div>
          <dt>最近更新</dt>
          <dd>{formatDateTime(projectLatestUpdate(project, records))}</dd>
        </div>
      </dl>
      <div className="detail-row is-wide">
        <dt>项目说明</dt>
        <dd className="preserve-lines">{project.description || '暂无说明'}</dd>
      </div>
      <section className="quick-add" aria-label="快速新增">
        <h3>快速新增</h3>
        <p className="muted">新增记录会自动绑定到当前项目。</p>
        <div className="button-row">
          {QUICK_ADD.map(([label, category, type]) => (
            <Button key={label} onClick={() => onQuickAdd(category, type)}>
              {label}
            </Button>
          ))}
        </div>
      </section>
    </section>
  );
}
