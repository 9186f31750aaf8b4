import type { CSSProperties } from 'react';
import { Button } from '../components/Button';
import { EmptyState, SelectField } from '../components/fields';
import type { SortMode } from '../state/root';
import type { Category, Project, Template, VaultRecord } from '../state/vaultView';
import { listRangeLine, projectLabel, recordSummary, templateColorStyle, updatedLabel } from './model';

export interface RecordListProps {
  title: string;
  records: VaultRecord[];
  totalRecords: number;
  page: number;
  pageSize: number;
  totalPages: number;
  sortMode: SortMode;
  selectedId: string;
  categories: Category[];
  projects: Project[];
  templates: Template[];
  onSelect: (id: string) => void;
  onNewRecord: () => void;
  onPageChange: (page: number) => void;
  onPageSizeChange: (size: number) => void;
  onSortChange: (mode: SortMode) => void;
}

const SORTS: Array<[SortMode, string]> = [
  ['latest', '最新'],
  ['view_count', '查看频率'],
  ['last_modified', '最后修改'],
  ['expires_at', '到期时间'],
];
const PAGE_SIZES = [5, 10, 20, 50, 100];

export function RecordList(props: RecordListProps) {
  const { records, page, totalPages } = props;
  return (
    <section className="record-list" aria-label={props.title}>
      <header className="record-list-header">
        <div>
          <h2>{props.title}</h2>
          <p className="muted">{listRangeLine(props.totalRecords, page, props.pageSize)}</p>
        </div>
        <Button variant="primary" onClick={props.onNewRecord}>
          新增记录
        </Button>
      </header>
      <div className="record-list-controls">
        <SelectField aria-label="记录排序" value={props.sortMode} onChange={(e) => props.onSortChange(e.target.value as SortMode)}>
          {SORTS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </SelectField>
        <SelectField
          aria-label="每页条数"
          value={String(props.pageSize)}
          onChange={(e) => props.onPageSizeChange(Number(e.target.value))}
        >
          {PAGE_SIZES.map((n) => (
            <option key={n} value={n}>{`每页 ${n} 条`}</option>
          ))}
        </SelectField>
      </div>
      {records.length === 0 ? (
        <EmptyState
          title="暂无记录"
          description="当前类目还没有记录，点击新增记录开始保存。"
          action={
            <Button variant="primary" onClick={props.onNewRecord}>
              新增记录
            </Button>
          }
        />
      ) : (
        <ul className="record-rows">
          {records.map((record) => {
            const template = props.templates.find((t) => t.id === record.template_id);
            const category = props.categories.find((c) => c.id === record.category_id);
            return (
              <li key={record.id} data-record-id={record.id}>
                <button
                  type="button"
                  className={['record-card', record.id === props.selectedId ? 'is-active' : ''].filter(Boolean).join(' ')}
                  style={templateColorStyle(template) as CSSProperties}
                  aria-current={record.id === props.selectedId ? 'true' : undefined}
                  onClick={() => props.onSelect(record.id)}
                >
                  <span className="record-card-line">
                    <span className="record-title">{record.title || '未命名记录'}</span>
                    {record.favorite && <span className="badge">收藏</span>}
                  </span>
                  <span className="record-card-summary">{`${template?.name ?? '未知模板'} · ${recordSummary(record)}`}</span>
                  <span className="record-card-meta muted">
                    {`${category?.name ?? '未分类'} · ${projectLabel(props.projects, record.project_id)} · 查看 ${record.view_count} · ${updatedLabel(record.updated_at)}`}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <nav className="record-pager" aria-label="记录分页">
        <Button disabled={page <= 1} onClick={() => props.onPageChange(Math.max(1, page - 1))}>
          上一页
        </Button>
        <span>{`第 ${page} / ${totalPages} 页`}</span>
        <Button disabled={page >= totalPages} onClick={() => props.onPageChange(Math.min(totalPages, page + 1))}>
          下一页
        </Button>
      </nav>
    </section>
  );
}
