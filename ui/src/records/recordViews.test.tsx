import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { rawView, setupRoot } from './testFixture';
import { newTemplateForm } from './templates';
import type { Features } from '../features';
import { useStore } from '../state/useStore';
import { normalizeVaultView } from '../state/vaultView';
import type { Root } from '../state/root';
import { WorkspaceContent } from '../workspace/WorkspaceContent';

function Harness({ root, features }: { root: Root; features: Features }) {
  const records = useStore(root.store, (state) => state.vaultView.records);
  return (
    <WorkspaceContent
      root={root}
      features={features}
      list={{ pageRecords: records, listRecords: records, listTitle: '全部记录', page: 1, totalPages: 1 }}
    />
  );
}

let dispose = () => {};
afterEach(() => dispose());

function mount(view = rawView(), editFields: Record<string, string> = { title: 'W', username: 'u', private_key: 'KEY-MATERIAL' }) {
  const env = setupRoot({
    get_record_for_edit: () => ({ ...view.records[0], fields: editFields }),
    add_template: ({ template }) => ({ ...(template as object), id: 't-new' }),
  });
  env.root.store.set({ vaultView: normalizeVaultView(view), selectedId: view.records[0]?.id ?? '' });
  dispose = env.features.dispose;
  render(<Harness root={env.root} features={env.features} />);
  return { ...env, flows: env.records };
}

describe('record views', () => {
  it('shows a title holding markup as text in the list and the detail', () => {
    const view = rawView();
    view.records[0].title = '<img src=x onerror=alert(1)>';
    mount(view);
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('.record-title')).toHaveTextContent('<img src=x onerror=alert(1)>');
    expect(screen.getByRole('heading', { level: 2, name: '<img src=x onerror=alert(1)>' })).toBeInTheDocument();
  });

  it('masks a value the back end masked and shows an unknown field under 其他字段', () => {
    mount();
    const row = document.querySelector('[data-field-key="password"]') as HTMLElement;
    expect(within(row).getByText('••••••••')).toBeInTheDocument();
    expect(screen.getByText('其他字段')).toBeInTheDocument();
    expect(screen.getByText('keep me')).toBeInTheDocument();
  });

  it('keeps a sensitive text area masked, without spellcheck or autocomplete, until revealed', async () => {
    const view = rawView();
    view.records[0] = { ...view.records[0], template_id: 't-wallet', category_id: 'c-wallet', fields: { title: 'W', private_key: '' } as never };
    const { flows, state } = mount(view);
    await act(() => flows.onEdit(state().vaultView.records[0]));
    const area = document.querySelector('textarea[data-field-key="private_key"]') as HTMLTextAreaElement;
    expect(area).toHaveValue('KEY-MATERIAL');
    expect(area).toHaveClass('is-masked');
    expect(area).toHaveAttribute('spellcheck', 'false');
    expect(area).toHaveAttribute('autocomplete', 'off');
    fireEvent.click(screen.getByRole('button', { name: '显示私钥' }));
    await act(async () => {
      await state().confirmDialog!.onConfirm();
    });
    expect(area).not.toHaveClass('is-masked');
    for (const input of document.querySelectorAll('input[type="password"]')) {
      expect(input).toHaveAttribute('spellcheck', 'false');
      expect(input).toHaveAttribute('autocomplete', 'off');
    }
  });
});

describe('the sites allowed for browser fills', () => {
  it('are listed in the editor, and taking them back saves the record without them', async () => {
    const saved: unknown[] = [];
    const env = setupRoot({
      get_record_for_edit: () => ({
        ...rawView().records[0],
        fields: { title: 'Mail', username: 'me', password: 'pw', url: 'https://mail.example', browser_fill_allowed_origins: 'https://mail.example\nhttps://webmail.example' },
      }),
      update_record: ({ record }) => {
        saved.push(record);
        return record;
      },
    });
    env.root.store.set({ vaultView: normalizeVaultView(rawView()), selectedId: 'r1' });
    dispose = env.features.dispose;
    render(<Harness root={env.root} features={env.features} />);
    await act(() => env.records.onEdit(env.root.store.get().vaultView.records[0]));
    const group = screen.getByRole('group', { name: '始终允许浏览器填写的网站' });
    expect(group).toHaveTextContent('始终允许浏览器填写的网站：https://mail.example、https://webmail.example');
    expect(screen.queryByText('其他字段')).toBeNull();
    fireEvent.click(within(group).getByRole('button', { name: '不再始终允许' }));
    expect(screen.queryByRole('group', { name: '始终允许浏览器填写的网站' })).toBeNull();
    await act(() => env.records.onSubmit());
    expect(saved).toHaveLength(1);
    expect((saved[0] as { fields: Record<string, string> }).fields.browser_fill_allowed_origins).toBe('');
  });
});

describe('boolean fields', () => {
  // A label or key that would make a text field wide never turns a boolean into a text area.
  it.each([
    ['sensitive_content', '是否敏感内容', 'true', true],
    ['notes_checked', '已核对', 'false', false],
    ['flag', '含备注说明', '', false],
  ])('%s "%s" holding "%s" is a checkbox in the detail and the editor, writing "true" or "false"', async (key, label, value, checked) => {
    const view = rawView();
    view.templates.push({
      id: 't-note',
      name: '自由文本',
      type: 'free_text',
      fields: [
        { key: 'title', label: '标题', field_type: 'text', required: true, sort_order: 0 },
        { key, label, field_type: 'boolean', sort_order: 1 },
      ],
    });
    view.records[0] = { ...view.records[0], template_id: 't-note', fields: { title: 'N', [key]: value } as never };
    const { flows, state, editor } = mount(view, { title: 'N', [key]: value });
    // An empty value shows in the detail only when empty fields are asked for.
    const detail = screen.getByRole('region', { name: '记录详情' });
    if (value !== '') {
      const shown = within(detail).getByRole('checkbox', { name: label });
      expect(shown).toHaveProperty('checked', checked);
      expect(shown).toBeDisabled();
      expect(within(detail).queryByText(value)).toBeNull();
    }

    await act(() => flows.onEdit(state().vaultView.records[0]));
    expect(document.querySelector(`textarea[data-field-key="${key}"]`)).toBeNull();
    const box = screen.getByRole('checkbox', { name: label });
    expect(box).toHaveProperty('checked', checked);
    fireEvent.click(box);
    expect(editor().form.fields[key]).toBe(checked ? 'false' : 'true');
    fireEvent.click(box);
    expect(editor().form.fields[key]).toBe(checked ? 'true' : 'false');
  });
});

describe('template options typed key by key', () => {
  // The options input of the first field of a new template, which no record uses.
  async function newTemplate() {
    const env = mount();
    act(() => env.root.store.set({ currentView: 'templates' }));
    fireEvent.click(screen.getByRole('button', { name: '新增' }));
    return { ...env, input: () => screen.getAllByRole('textbox', { name: '选项' })[0] as HTMLInputElement };
  }

  it.each([
    ['A/B', ['A', 'B']],
    ['A / B C', ['A', 'B C']],
    ['/A//B/ ', ['A', 'B']],
  ])('%j gives %j', async (typed, expected) => {
    const { input, editor } = await newTemplate();
    const user = userEvent.setup({ delay: null });
    await user.click(input());
    for (let end = 1; end <= typed.length; end += 1) {
      await user.keyboard(typed[end - 1]);
      // Every key stays as typed, a "/" or a space at the end included.
      expect(input()).toHaveValue(typed.slice(0, end));
    }
    await user.tab();
    expect(editor().templateForm.fields[0].options).toEqual(expected);
    expect(input()).toHaveValue(expected.join('/'));
  });

  it('saving without leaving the input sends the parsed options', async () => {
    const { input, calls } = await newTemplate();
    const user = userEvent.setup({ delay: null });
    await user.type(screen.getByRole('textbox', { name: '模板名称' }), '主机');
    await user.click(input());
    await user.keyboard('x / y /');
    expect(input()).toHaveValue('x / y /');
    await user.keyboard('{Enter}');
    const [{ template }] = calls('add_template') as Array<{ template: { fields: Array<{ options: string[] }> } }>;
    expect(template.fields[0].options).toEqual(['x', 'y']);
  });
});

describe('saving a new template', () => {
  it('keeps the editor on the template just saved, not the first of the list', async () => {
    let view = rawView();
    const env = setupRoot({
      get_vault_data: () => view,
      add_template: ({ template }) => {
        const saved = { ...(template as object), id: 't-new', is_system: false };
        view = { ...view, templates: [...view.templates, saved] as never };
        return saved;
      },
    });
    dispose = env.features.dispose;
    env.records.setTemplateForm({ ...newTemplateForm(), name: '主机' });
    await env.records.onTemplateSubmit();
    expect(env.editor().templateForm).toMatchObject({ id: 't-new', name: '主机' });
    expect(env.state().status).toBe('模板已保存');
  });
});

describe('the detail pane', () => {
  it('drops the selected record once the search no longer lists it', () => {
    const view = rawView();
    const env = setupRoot();
    env.root.store.set({ vaultView: normalizeVaultView(view), selectedId: view.records[0].id });
    dispose = env.features.dispose;
    const shown = normalizeVaultView(view).records;
    const { rerender } = render(
      <WorkspaceContent root={env.root} features={env.features} list={{ pageRecords: shown, listRecords: shown, listTitle: '全部记录', page: 1, totalPages: 1 }} />,
    );
    expect(screen.getByRole('region', { name: '记录详情' })).toBeInTheDocument();
    rerender(
      <WorkspaceContent root={env.root} features={env.features} list={{ pageRecords: [], listRecords: [], listTitle: '搜索结果', page: 1, totalPages: 1 }} />,
    );
    expect(screen.queryByRole('region', { name: '记录详情' })).toBeNull();
    expect(screen.getByText('请选择或新增一条记录')).toBeInTheDocument();
  });
});
