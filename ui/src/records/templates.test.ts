import { describe, expect, it } from 'vitest';
import { normalizeVaultView } from '../state/vaultView';
import {
  addTemplateField,
  newTemplateForm,
  parseOptions,
  removeTemplateField,
  templatePayload,
  templateSubmitProblem,
  templateUsageCount,
} from './templates';
import { rawView } from './testFixture';

describe('the template form', () => {
  it('counts records, bin entries and unfinished records as uses', () => {
    const view = normalizeVaultView({
      ...rawView(),
      records: [],
      recycle_bin: [{ id: 'e', record: { template_id: 't-wallet' } }],
      drafts: [{ id: 'd', template_id: 't-wallet' }],
    });
    expect(templateUsageCount(view, 't-wallet')).toBe(2);
    expect(templateUsageCount(view, 't-login')).toBe(0);
  });

  it('renumbers the fields left after a deletion and never removes the last one', () => {
    const three = addTemplateField(addTemplateField(newTemplateForm()));
    const two = removeTemplateField(three, 1);
    expect(two.fields.map((f) => [f.key, f.sort_order])).toEqual([['title', 0], ['field_3', 1]]);
    const one = removeTemplateField(removeTemplateField(two, 1), 0);
    expect(one.fields).toHaveLength(1);
  });

  it.each([
    [{ name: '  ' }, '模板名称不能为空'],
    [{ name: 'A', color: '#12345' }, '模板颜色必须使用 #RRGGBB 格式'],
    [{ name: 'A', color: ' #abcdef ' }, ''],
  ])('checks %j before saving', (patch, problem) => {
    expect(templateSubmitProblem({ ...newTemplateForm(), ...patch })).toBe(problem);
  });

  it('saves trimmed names, upper-case colours and a blank type as custom', () => {
    const payload = templatePayload({ ...newTemplateForm(), name: ' Keys ', type: ' ', color: ' #abcdef ' });
    expect(payload).toMatchObject({ name: 'Keys', type: 'custom', color: '#ABCDEF' });
    expect(payload).not.toHaveProperty('id');
    expect(parseOptions('A / B // C')).toEqual(['A', 'B', 'C']);
  });
});
