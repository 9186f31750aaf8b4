// The template form of the template manager.
import { templateColorForType, type FieldType, type Template, type TemplateField, type VaultView } from '../state/vaultView';

export type TemplateForm = Template;

export const FIELD_TYPE_LABELS: Array<[FieldType, string]> = [
  ['text', '短文本'],
  ['password', '密码'],
  ['textarea', '长文本'],
  ['url', '网址'],
  ['number', '数字'],
  ['date', '日期'],
  ['select', '选项'],
  ['boolean', '勾选'],
];

export const defaultTemplateColor = (type: string) => templateColorForType(type.trim());

export function newTemplateForm(): TemplateForm {
  return {
    id: '',
    name: '',
    type: 'custom',
    color: '#4F6DF5',
    is_system: false,
    fields: [
      {
        key: 'title',
        label: '标题',
        field_type: 'text',
        sensitive: false,
        required: true,
        placeholder: '',
        options: [],
        sort_order: 0,
      },
    ],
    created_at: '',
    updated_at: '',
  };
}

export function templateFormOf(template: Template | undefined): TemplateForm {
  if (!template) return newTemplateForm();
  return { ...template, fields: template.fields.map((f) => ({ ...f, options: [...f.options] })) };
}

/** Records, bin entries and unfinished records that use the template. */
export function templateUsageCount(view: VaultView, templateId: string): number {
  if (!templateId) return 0;
  const uses = (value: unknown) =>
    typeof value === 'object' && value !== null && (value as { template_id?: unknown }).template_id === templateId;
  return (
    view.records.filter((r) => r.template_id === templateId).length +
    view.recycle_bin.filter((e) => uses((e as { record?: unknown })?.record)).length +
    view.drafts.filter(uses).length
  );
}

export const normalizeHexColor = (color: string) => color.trim().toUpperCase();
export const isHexColor = (color: string) => /^#[0-9A-F]{6}$/.test(color);

export const parseOptions = (text: string) =>
  text
    .split('/')
    .map((part) => part.trim())
    .filter((part) => part !== '');

export function addTemplateField(form: TemplateForm): TemplateForm {
  const n = form.fields.length;
  const field: TemplateField = {
    key: `field_${n + 1}`,
    label: '新字段',
    field_type: 'text',
    sensitive: false,
    required: false,
    placeholder: '',
    options: [],
    sort_order: n,
  };
  return { ...form, fields: [...form.fields, field] };
}

export function removeTemplateField(form: TemplateForm, index: number): TemplateForm {
  if (form.fields.length <= 1) return form;
  const fields = form.fields.filter((_, i) => i !== index).map((f, i) => ({ ...f, sort_order: i }));
  return { ...form, fields };
}

export function templateSubmitProblem(form: TemplateForm): string {
  if (form.name.trim() === '') return '模板名称不能为空';
  if (!isHexColor(normalizeHexColor(form.color))) return '模板颜色必须使用 #RRGGBB 格式';
  return '';
}

export function templatePayload(form: TemplateForm) {
  const payload = {
    name: form.name.trim(),
    type: form.type.trim() || 'custom',
    color: normalizeHexColor(form.color),
    fields: form.fields,
  };
  return form.id ? { ...payload, id: form.id } : payload;
}
