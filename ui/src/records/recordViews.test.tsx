import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { rawView, setupRoot } from './testFixture';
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

function mount(view = rawView()) {
  const env = setupRoot({
    get_record_for_edit: () => ({ ...view.records[0], fields: { title: 'W', username: 'u', private_key: 'KEY-MATERIAL' } }),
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
