import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Button } from '../components/Button';
import { CapsLockWarning, SelectField, TextAreaField, TextField } from '../components/fields';
import { keyInfo, nextCapsLockState } from '../components/capsLock';
import type { Category, Project, Template, TemplateField } from '../state/vaultView';
import type { RecordsFeature } from './feature';
import {
  isSensitiveField,
  isWideField,
  otherFieldAsTemplateField,
  otherFieldKeys,
  showsBrowserMatching,
  type RecordForm,
} from './model';

export interface RecordEditorProps {
  draft: RecordForm;
  categories: Category[];
  projects: Project[];
  templates: Template[];
  selectedTemplate: Template | undefined;
  invalidFieldKey: string;
  shownFields: Record<string, true>;
  isBusy: boolean;
  flows: Pick<
    RecordsFeature,
    | 'setForm'
    | 'onCategoryChange'
    | 'onTemplateChange'
    | 'onFieldChange'
    | 'onGeneratePassword'
    | 'onRequestFieldReveal'
    | 'hideField'
    | 'onSubmit'
    | 'onCancel'
  >;
}

const BROWSER_MATCH_MODES: Array<[string, string]> = [
  ['exact_host', '精确主机（默认）'],
  ['base_domain', '基础域及子域（较宽松）'],
  ['exact_origin', '精确来源（协议、主机、端口）'],
  ['exact_url', '精确网址路径'],
  ['equivalent_domain', '仅指定的等价域'],
  ['never_match', '永不在浏览器中匹配'],
];

// Secrets are not offered to spelling services, autofill or autocorrection.
const SECRET_INPUT = { spellCheck: false, autoComplete: 'off', autoCorrect: 'off', autoCapitalize: 'off' } as const;

function RevealButton({ field, shown, props }: { field: TemplateField; shown: boolean; props: RecordEditorProps }) {
  return (
    <Button
      variant="ghost"
      aria-label={`${shown ? '隐藏' : '显示'}${field.label}`}
      title={shown ? `隐藏${field.label}` : `显示${field.label}明文`}
      onClick={() => (shown ? props.flows.hideField(field.key) : props.flows.onRequestFieldReveal(field))}
    >
      {shown ? '隐藏' : '显示'}
    </Button>
  );
}

/** A password row: the input, the show/hide and (for passwords) the generate button, and the caps-lock warning. */
function SecretInput({ field, value, invalid, props }: { field: TemplateField; value: string; invalid: boolean; props: RecordEditorProps }) {
  const shown = props.shownFields[field.key] === true;
  const [caps, setCaps] = useState(false);
  return (
    <div className="form-field secret-field">
      <span className="form-label">
        {field.label}
        {field.required && <span className="required-mark">*</span>}
      </span>
      <div className="secret-row">
        <input
          {...SECRET_INPUT}
          className="input"
          type={shown ? 'text' : 'password'}
          aria-label={field.label}
          data-field-key={field.key}
          aria-invalid={invalid || undefined}
          placeholder={field.placeholder}
          value={value}
          onChange={(e) => props.flows.onFieldChange(field.key, e.target.value)}
          onKeyDown={(e) => setCaps((on) => nextCapsLockState(on, 'keydown', keyInfo(e)))}
          onKeyUp={(e) => setCaps((on) => nextCapsLockState(on, 'keyup', keyInfo(e)))}
          onBlur={() => setCaps(false)}
        />
        <RevealButton field={field} shown={shown} props={props} />
        {field.field_type === 'password' && (
          <Button variant="ghost" title={`为${field.label}生成安全密码`} onClick={() => props.flows.onGeneratePassword(field)}>
            生成
          </Button>
        )}
      </div>
      {caps && <CapsLockWarning />}
      {invalid && <span className="field-hint is-invalid">请填写此项</span>}
    </div>
  );
}

function FieldInput({ field, props }: { field: TemplateField; props: RecordEditorProps }) {
  const value = props.draft.fields[field.key] ?? '';
  const invalid = props.invalidFieldKey === field.key;
  const change = (next: string) => props.flows.onFieldChange(field.key, next);
  const common = {
    'data-field-key': field.key,
    'aria-invalid': invalid || undefined,
    placeholder: field.placeholder,
  };
  const hint = invalid ? '请填写此项' : undefined;
  const sensitive = isSensitiveField(field);

  if (isWideField(field)) {
    const shown = props.shownFields[field.key] === true;
    return (
      <div className={['editor-wide', sensitive ? 'secret-area' : ''].filter(Boolean).join(' ')}>
        <TextAreaField
          {...common}
          {...(sensitive ? SECRET_INPUT : {})}
          label={field.label}
          requiredMark={field.required}
          hint={hint}
          rows={5}
          capsLockWarning={sensitive}
          // A private key or recovery phrase stays masked on screen until it is asked for.
          className={sensitive && !shown ? 'is-masked' : undefined}
          value={value}
          onChange={(e) => change(e.target.value)}
        />
        {sensitive && <RevealButton field={field} shown={shown} props={props} />}
      </div>
    );
  }
  if (field.field_type === 'select') {
    return (
      <SelectField {...common} label={field.label} requiredMark={field.required} hint={hint} value={value} onChange={(e) => change(e.target.value)}>
        <option value="">请选择</option>
        {field.options.map((option) => (
          <option key={option} value={option}>
            {option}
          </option>
        ))}
      </SelectField>
    );
  }
  if (field.field_type === 'boolean') {
    return (
      <label className="check-field">
        <input {...common} type="checkbox" checked={value === 'true'} onChange={(e) => change(e.target.checked ? 'true' : 'false')} />
        <span>{field.label}</span>
      </label>
    );
  }
  if (field.field_type === 'date') {
    const openPicker = (input: HTMLInputElement) => {
      try {
        input.showPicker?.();
      } catch {
        // Not every engine offers a picker on demand.
      }
    };
    return (
      <TextField
        {...common}
        label={field.label}
        requiredMark={field.required}
        hint={hint}
        type="date"
        value={value.slice(0, 10)}
        onChange={(e) => change(e.target.value)}
        onClick={(e) => openPicker(e.currentTarget)}
      />
    );
  }
  if (field.field_type === 'password' || sensitive) {
    return <SecretInput field={field} value={value} invalid={invalid} props={props} />;
  }
  return (
    <TextField
      {...common}
      label={field.label}
      requiredMark={field.required}
      hint={hint}
      type={field.field_type === 'url' || field.field_type === 'number' ? field.field_type : 'text'}
      value={value}
      onChange={(e) => change(e.target.value)}
    />
  );
}

export function RecordEditor(props: RecordEditorProps) {
  const { draft, selectedTemplate, flows } = props;
  const formRef = useRef<HTMLFormElement>(null);

  useEffect(() => {
    const key = props.invalidFieldKey;
    if (!key || !formRef.current) return;
    const target = formRef.current.querySelector<HTMLElement>(`[data-field-key="${CSS.escape(key)}"]`);
    if (!target) return;
    target.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
    const timer = setTimeout(() => target.focus({ preventScroll: true }), 120);
    return () => clearTimeout(timer);
  }, [props.invalidFieldKey]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void flows.onSubmit();
  };
  const others = otherFieldKeys(selectedTemplate, draft.fields).map(otherFieldAsTemplateField);
  const matchMode = draft.fields.browser_match_mode || 'exact_host';
  const fillSites = (draft.fields.browser_fill_allowed_origins ?? '')
    .split('\n')
    .map((site) => site.trim())
    .filter((site) => site !== '');

  return (
    <form ref={formRef} className="record-editor" noValidate onSubmit={submit} aria-label={draft.id ? '编辑记录' : '新增记录'}>
      <header>
        <h2>{draft.id ? '编辑记录' : '新增记录'}</h2>
        <p className="muted">选择类目和模板后填写字段，保存后会安全写入本地保险库。</p>
      </header>
      <div className="editor-grid">
        <SelectField
          label="类目"
          data-field-key="__category"
          aria-invalid={props.invalidFieldKey === '__category' || undefined}
          value={draft.category_id}
          onChange={(e) => flows.onCategoryChange(e.target.value)}
        >
          {!props.categories.some((c) => c.id === draft.category_id) && <option value={draft.category_id}>请选择</option>}
          {props.categories.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </SelectField>
        <SelectField label="所属项目" value={draft.project_id} onChange={(e) => flows.setForm({ project_id: e.target.value })}>
          <option value="">无项目</option>
          {props.projects.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </SelectField>
        <SelectField
          label="模板"
          data-field-key="__template"
          aria-invalid={props.invalidFieldKey === '__template' || undefined}
          value={selectedTemplate?.id ?? ''}
          onChange={(e) => flows.onTemplateChange(e.target.value)}
        >
          {props.templates.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </SelectField>
        {(selectedTemplate?.fields ?? []).map((field) => (
          <FieldInput key={field.key} field={field} props={props} />
        ))}
        {showsBrowserMatching(selectedTemplate) && (
          <>
            <SelectField
              label="浏览器匹配方式"
              hint="旧记录默认使用精确主机；宽松匹配会在填充前再次提醒。"
              value={matchMode}
              onChange={(e) => flows.onFieldChange('browser_match_mode', e.target.value)}
            >
              {BROWSER_MATCH_MODES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </SelectField>
            {matchMode === 'equivalent_domain' && (
              <TextField
                label="等价域名"
                hint="仅填写明确属于同一账号体系的域名，用逗号分隔。"
                placeholder="example.com, example.net"
                value={draft.fields.browser_equivalent_domains ?? ''}
                onChange={(e) => flows.onFieldChange('browser_equivalent_domains', e.target.value)}
              />
            )}
          </>
        )}
        {fillSites.length > 0 && (
          <div className="editor-wide browser-fill-sites" role="group" aria-label="始终允许浏览器填写的网站">
            <span>{`始终允许浏览器填写的网站：${fillSites.join('、')}`}</span>
            <Button onClick={() => flows.onFieldChange('browser_fill_allowed_origins', '')}>不再始终允许</Button>
          </div>
        )}
        {others.length > 0 && (
          <fieldset className="editor-wide other-fields">
            <legend>其他字段</legend>
            {others.map((field) => (
              <FieldInput key={field.key} field={field} props={props} />
            ))}
          </fieldset>
        )}
        <TextField label="标签" placeholder="用逗号分隔" value={draft.tagsText} onChange={(e) => flows.setForm({ tagsText: e.target.value })} />
        <label className="check-field">
          <input type="checkbox" checked={draft.favorite} onChange={(e) => flows.setForm({ favorite: e.target.checked })} />
          <span>收藏</span>
        </label>
        <p className="field-hint editor-wide">填写到期时间后，提醒页会自动显示对应提醒；清空到期时间后提醒会自动移除。</p>
      </div>
      <footer className="button-row">
        <Button onClick={flows.onCancel}>取消</Button>
        <Button type="submit" variant="primary" disabled={props.isBusy}>
          {draft.id ? '保存修改' : '保存记录'}
        </Button>
      </footer>
    </form>
  );
}
