import { Button } from '../components/Button';
import { EmptyState } from '../components/fields';
import { formatDateTime } from '../state/format';
import type { Category, Template, TemplateField, VaultRecord } from '../state/vaultView';
import {
  connectionTarget,
  hasPresenceMarker,
  importProvenanceLine,
  isLinkField,
  isSensitiveField,
  isWideField,
  linkAddress,
  otherFieldAsTemplateField,
  otherFieldKeys,
} from './model';

export interface RecordDetailProps {
  record: VaultRecord | undefined;
  templates: Template[];
  categories: Category[];
  revealedValues: Record<string, string>;
  showEmptyFields: boolean;
  onReveal: (record: VaultRecord, fieldKey: string) => void;
  onHide: (record: VaultRecord, fieldKey: string) => void;
  onCopy: (record: VaultRecord, fieldKey: string) => void;
  onConnect: (record: VaultRecord, template: Template | undefined) => void;
  onEdit: (record: VaultRecord) => void;
  onDelete: (record: VaultRecord) => void;
  onOpenLink: (address: string) => void;
}

function SensitiveValue({
  record,
  field,
  revealed,
  onReveal,
  onHide,
  onCopy,
}: {
  record: VaultRecord;
  field: TemplateField;
  revealed: string | undefined;
} & Pick<RecordDetailProps, 'onReveal' | 'onHide' | 'onCopy'>) {
  const shown = revealed !== undefined;
  return (
    <div className="sensitive-value">
      <span className={shown ? 'mono sensitive-plain' : 'sensitive-mask'}>{shown ? revealed || '-' : '••••••••'}</span>
      <Button
        variant="ghost"
        aria-label={`${shown ? '隐藏' : '显示'}${field.label}`}
        onClick={() => (shown ? onHide(record, field.key) : onReveal(record, field.key))}
      >
        {shown ? '隐藏' : '显示'}
      </Button>
      <Button variant="ghost" aria-label={`复制${field.label}`} onClick={() => onCopy(record, field.key)}>
        复制
      </Button>
    </div>
  );
}

export function RecordDetail(props: RecordDetailProps) {
  const { record } = props;
  if (!record) {
    return (
      <section className="record-detail">
        <EmptyState title="请选择或新增一条记录" description="从中间列表选择记录查看详情，或点击新增记录开始保存。" />
      </section>
    );
  }
  const template = props.templates.find((t) => t.id === record.template_id);
  const category = props.categories.find((c) => c.id === record.category_id);
  const connection = connectionTarget(record, template);

  const hasValue = (field: TemplateField) =>
    (record.fields[field.key] ?? '').trim() !== '' || hasPresenceMarker(record, field.key);

  const row = (field: TemplateField) => {
    const value = record.fields[field.key] ?? '';
    const key = `${record.id}:${field.key}`;
    let content;
    if (field.field_type === 'boolean') {
      content = <input type="checkbox" className="detail-check" aria-label={field.label} checked={value === 'true'} disabled />;
    } else if (isSensitiveField(field, record)) {
      content = (
        <SensitiveValue
          record={record}
          field={field}
          revealed={Object.hasOwn(props.revealedValues, key) ? props.revealedValues[key] : undefined}
          onReveal={props.onReveal}
          onHide={props.onHide}
          onCopy={props.onCopy}
        />
      );
    } else if (isLinkField(field.key, value)) {
      content = (
        <button type="button" className="link-button" onClick={() => props.onOpenLink(linkAddress(value))}>
          {value}
        </button>
      );
    } else {
      content = <span className="preserve-lines">{value || '-'}</span>;
    }
    return (
      <div key={field.key} className={['detail-row', isWideField(field) ? 'is-wide' : ''].filter(Boolean).join(' ')} data-field-key={field.key}>
        <dt>{field.label}</dt>
        <dd>{content}</dd>
      </div>
    );
  };

  const templateRows = (template?.fields ?? []).filter((f) => props.showEmptyFields || hasValue(f));
  const otherRows = otherFieldKeys(template, record.fields)
    .map(otherFieldAsTemplateField)
    .filter((f) => props.showEmptyFields || hasValue(f));

  return (
    <section className="record-detail" aria-label="记录详情">
      <header className="record-detail-header">
        <div>
          <h2 className="record-detail-title">{record.title || '未命名记录'}</h2>
          <p className="muted">{`${category?.name ?? '未分类'} · ${template?.name ?? '未知模板'}`}</p>
          {importProvenanceLine(record) !== '' && <p className="muted record-provenance">{importProvenanceLine(record)}</p>}
        </div>
        <div className="button-row">
          {connection && (
            <Button onClick={() => props.onConnect(record, template)}>{`连接 ${connection.protocol.toUpperCase()}`}</Button>
          )}
          <Button variant="primary" onClick={() => props.onEdit(record)}>
            编辑
          </Button>
          <Button variant="danger" onClick={() => props.onDelete(record)}>
            删除
          </Button>
        </div>
      </header>
      <dl className="detail-fields">
        {templateRows.map(row)}
        {otherRows.length > 0 && (
          <div className="detail-row is-wide detail-section">
            <dt>其他字段</dt>
            <dd />
          </div>
        )}
        {otherRows.map(row)}
        {(props.showEmptyFields || record.tags.length > 0) && (
          <div className="detail-row">
            <dt>标签</dt>
            <dd>{record.tags.length > 0 ? record.tags.join(', ') : '-'}</dd>
          </div>
        )}
        <div className="detail-row">
          <dt>创建时间</dt>
          <dd>{formatDateTime(record.created_at)}</dd>
        </div>
        <div className="detail-row">
          <dt>最后修改</dt>
          <dd>{formatDateTime(record.updated_at)}</dd>
        </div>
        <div className="detail-row">
          <dt>查看次数</dt>
          <dd>{record.view_count}</dd>
        </div>
      </dl>
    </section>
  );
}
