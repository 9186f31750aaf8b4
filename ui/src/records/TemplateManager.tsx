import { useEffect, useState, type CSSProperties, type FormEvent } from 'react';
import { Button } from '../components/Button';
import { SelectField, TextField } from '../components/fields';
import { Pagination, paginateItems } from '../components/pagination';
import type { FieldType, Template, TemplateField, VaultView } from '../state/vaultView';
import { templateColorStyle } from './model';
import {
  addTemplateField,
  defaultTemplateColor,
  FIELD_TYPE_LABELS,
  isHexColor,
  newTemplateForm,
  normalizeHexColor,
  parseOptions,
  removeTemplateField,
  templateFormOf,
  templateUsageCount,
  type TemplateForm,
} from './templates';

export interface TemplateManagerProps {
  view: VaultView;
  draft: TemplateForm;
  setDraft: (form: TemplateForm) => void;
  onSubmit: () => void;
  onCopy: (template: Template) => void;
  onResetSystemTemplate: () => void;
  onDelete: () => void;
}

/**
 * The template types a user picks from, by the name of the system template of that type ("网站账号"
 * rather than "website"), then "自定义"; a type no template has is kept as it is.
 */
export function templateTypeChoices(templates: readonly Template[], current: string): Array<[string, string]> {
  const choices: Array<[string, string]> = [];
  for (const t of templates)
    if (t.is_system && t.type !== 'custom' && !choices.some(([value]) => value === t.type)) choices.push([t.type, t.name]);
  choices.push(['custom', '自定义']);
  if (current !== '' && !choices.some(([value]) => value === current)) choices.push([current, current]);
  return choices;
}

export function TemplateManager({ view, draft, setDraft, onSubmit, onCopy, onResetSystemTemplate, onDelete }: TemplateManagerProps) {
  const templates = view.templates;
  const paged = paginateItems(templates, 10);
  const index = templates.findIndex((t) => t.id === draft.id);
  const { setPage } = paged;
  useEffect(() => {
    if (index >= 0) setPage(Math.floor(index / 10) + 1);
  }, [draft.id, index, setPage]);

  const count = templateUsageCount(view, draft.id);
  const inUse = count > 0;
  const listed = templates.find((t) => t.id === draft.id);
  const setField = (i: number, patch: Partial<TemplateField>) =>
    setDraft({ ...draft, fields: draft.fields.map((f, j) => (j === i ? { ...f, ...patch } : f)) });

  // The options text as typed, by field row: a "/" or a space typed last must stay in the input, so
  // the text becomes the options list only when the input is left or the template is saved.
  const [typedOptions, setTypedOptions] = useState<Record<number, string>>({});
  useEffect(() => setTypedOptions({}), [draft.id, draft.fields.length]);
  const commitOptions = (i: number) => {
    if (!(i in typedOptions)) return;
    setField(i, { options: parseOptions(typedOptions[i]) });
    setTypedOptions((typed) => {
      const rest = { ...typed };
      delete rest[i];
      return rest;
    });
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (Object.keys(typedOptions).length > 0) {
      setDraft({
        ...draft,
        fields: draft.fields.map((f, i) => (i in typedOptions ? { ...f, options: parseOptions(typedOptions[i]) } : f)),
      });
      setTypedOptions({});
    }
    onSubmit();
  };
  const colorValue = isHexColor(normalizeHexColor(draft.color)) ? normalizeHexColor(draft.color) : '#4F6DF5';

  return (
    <div className="template-manager">
      <section className="template-list" aria-label="模板列表">
        <header className="list-screen-header">
          <div>
            <h2>模板管理</h2>
            <p className="muted">没有记录使用的模板可以直接修改字段、保存或删除。</p>
          </div>
          <Button onClick={() => setDraft(newTemplateForm())}>新增</Button>
        </header>
        <ul className="template-cards">
          {paged.pagedItems.map((t) => (
            <li key={t.id}>
              <button
                type="button"
                className={['template-card', t.id === draft.id ? 'is-active' : ''].filter(Boolean).join(' ')}
                style={templateColorStyle(t) as CSSProperties}
                onClick={() => setDraft(templateFormOf(t))}
              >
                <span className="template-name">{t.name}</span>
                <span className="muted">
                  {`${t.is_system ? '系统模板' : '自定义模板'}${view.records.some((r) => r.template_id === t.id) ? ' · 已有记录使用' : ''}`}
                </span>
              </button>
            </li>
          ))}
        </ul>
        <Pagination label="模板" page={paged.page} totalPages={paged.totalPages} totalItems={templates.length} onPageChange={setPage} />
      </section>
      <form className="template-editor" onSubmit={submit} noValidate aria-label={draft.id ? '编辑模板' : '新增模板'}>
        <header className="list-screen-header">
          <div>
            <h2>{draft.id ? '编辑模板' : '新增模板'}</h2>
            <p className="muted">
              {inUse
                ? `已有 ${count} 条记录使用该模板，可以修改名称和颜色，不能修改字段或删除模板。`
                : draft.is_system
                  ? '系统模板未被记录使用，可以修改字段；需要回到初始字段时点恢复默认。'
                  : '未被记录使用的模板可以新增、编辑和删除字段。'}
            </p>
          </div>
          <div className="button-row">
            {listed && <Button onClick={() => onCopy(listed)}>复制</Button>}
            {draft.is_system && <Button onClick={onResetSystemTemplate}>恢复默认</Button>}
          </div>
        </header>
        <TextField label="模板名称" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        <SelectField
          label="类型"
          value={draft.type}
          disabled={draft.is_system || inUse}
          onChange={(e) => setDraft({ ...draft, type: e.target.value })}
        >
          {templateTypeChoices(templates, draft.type).map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </SelectField>
        <div className="form-field template-color">
          <span className="form-label">模板颜色</span>
          <div className="button-row">
            <input
              type="color"
              aria-label="模板颜色"
              value={colorValue}
              onChange={(e) => setDraft({ ...draft, color: e.target.value.toUpperCase() })}
            />
            <TextField
              aria-label="模板颜色代码"
              maxLength={7}
              placeholder="#4F6DF5"
              value={draft.color}
              onChange={(e) => setDraft({ ...draft, color: e.target.value })}
            />
            <Button onClick={() => setDraft({ ...draft, color: defaultTemplateColor(draft.type) })}>恢复默认颜色</Button>
          </div>
        </div>
        <ul className="template-fields">
          {draft.fields.map((field, i) => (
            <li key={i} className="template-field-row" data-template-field={field.key}>
              <TextField aria-label="字段标识" placeholder="字段标识（英文，如 username）" title="保存在记录中的字段标识，只用字母、数字和下划线" value={field.key} disabled={inUse} onChange={(e) => setField(i, { key: e.target.value })} />
              <TextField aria-label="显示名" placeholder="显示名" value={field.label} disabled={inUse} onChange={(e) => setField(i, { label: e.target.value })} />
              <SelectField
                aria-label="字段类型"
                value={field.field_type}
                disabled={inUse}
                onChange={(e) => setField(i, { field_type: e.target.value as FieldType })}
              >
                {FIELD_TYPE_LABELS.map(([value, label]) => (
                  <option key={value} value={value}>
                    {label}
                  </option>
                ))}
              </SelectField>
              <TextField
                aria-label="选项"
                placeholder="选项用 / 分隔"
                value={typedOptions[i] ?? field.options.join('/')}
                disabled={inUse}
                onChange={(e) => setTypedOptions((typed) => ({ ...typed, [i]: e.target.value }))}
                onBlur={() => commitOptions(i)}
              />
              <label className="check-field">
                <input type="checkbox" checked={field.sensitive} disabled={inUse} onChange={(e) => setField(i, { sensitive: e.target.checked })} />
                <span>敏感</span>
              </label>
              <label className="check-field">
                <input type="checkbox" checked={field.required} disabled={inUse} onChange={(e) => setField(i, { required: e.target.checked })} />
                <span>必填</span>
              </label>
              <Button variant="danger" disabled={inUse || draft.fields.length <= 1} onClick={() => setDraft(removeTemplateField(draft, i))}>
                删除字段
              </Button>
            </li>
          ))}
        </ul>
        <footer className="button-row">
          <Button disabled={inUse} onClick={() => setDraft(addTemplateField(draft))}>
            添加字段
          </Button>
          <Button type="submit" variant="primary">
            保存模板
          </Button>
          <Button variant="danger" disabled={inUse} onClick={onDelete}>
            删除模板
          </Button>
        </footer>
      </form>
    </div>
  );
}
