import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setupRoot } from '../records/testFixture';
import { WorkspaceShell } from './WorkspaceShell';

// Counts the sidebar's renders, to see which changes reach the frame around the editor.
const renders = vi.hoisted(() => ({ sidebar: 0 }));
vi.mock('../sidebar/Sidebar', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../sidebar/Sidebar')>();
  return {
    ...actual,
    Sidebar: (props: Parameters<typeof actual.Sidebar>[0]) => {
      renders.sidebar += 1;
      return actual.Sidebar(props);
    },
  };
});

let dispose = () => {};
afterEach(() => dispose());

function mount() {
  const env = setupRoot();
  dispose = env.features.dispose;
  render(<WorkspaceShell root={env.root} features={env.features} />);
  return env;
}

const titleField = () => document.querySelector('form.record-editor [data-field-key="title"]') as HTMLInputElement;

describe('the workspace frame while typing', () => {
  it('re-renders only the editor on each key, and shows "有未保存修改" from the first one', async () => {
    mount();
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: '新增记录' })[0]));
    expect(screen.getByText('本地已保存')).toBeInTheDocument();
    const before = renders.sidebar;
    for (const text of ['B', 'Ba', 'Ban', 'Bank']) {
      act(() => void fireEvent.change(titleField(), { target: { value: text } }));
      expect(titleField()).toHaveValue(text);
      expect(screen.getByText('有未保存修改')).toBeInTheDocument();
    }
    expect(renders.sidebar).toBe(before);
  });

  it('re-renders the frame for a change it shows (the search text)', async () => {
    mount();
    const before = renders.sidebar;
    act(() => void fireEvent.change(screen.getByRole('searchbox', { name: '全局搜索' }), { target: { value: 'mail' } }));
    expect(renders.sidebar).toBeGreaterThan(before);
  });
});
