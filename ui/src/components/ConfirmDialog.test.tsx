import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ConfirmDialog } from './ConfirmDialog';

const request = (onConfirm: () => unknown, tone?: 'danger') => ({
  title: '删除记录',
  message: '第一行\n第二行',
  confirmText: '删除',
  tone,
  onConfirm,
});

describe('ConfirmDialog', () => {
  it('renders nothing without a request', () => {
    const { container } = render(<ConfirmDialog dialog={null} onCancel={() => {}} />);
    expect(container).toBeEmptyDOMElement();
  });

  it('shows the request as text with its line breaks, in the danger style when asked', () => {
    render(<ConfirmDialog dialog={request(() => {}, 'danger')} onCancel={() => {}} />);
    const dialog = screen.getByRole('dialog');
    expect(dialog).toHaveClass('modal', 'confirm-dialog', 'is-danger');
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('删除记录');
    expect(screen.getByText(/第一行/).textContent).toBe('第一行\n第二行');
    expect(screen.getByRole('button', { name: '删除' })).toHaveClass('btn-danger');
  });

  it('runs the action once for a double click and closes afterwards', async () => {
    let finish!: () => void;
    const onConfirm = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const onCancel = vi.fn();
    render(<ConfirmDialog dialog={request(onConfirm)} onCancel={onCancel} />);
    const confirm = screen.getByRole('button', { name: '删除' });
    fireEvent.click(confirm);
    fireEvent.click(confirm);
    expect(onConfirm).toHaveBeenCalledOnce();
    expect(await screen.findByRole('button', { name: '处理中...' })).toBeDisabled();
    expect(screen.getByRole('button', { name: '取消' })).toBeDisabled();
    finish();
    await waitFor(() => expect(onCancel).toHaveBeenCalledOnce());
  });

  it.each([
    ['answers false', () => false],
    ['throws', () => Promise.reject(new Error('x'))],
  ])('stays open and enabled again when the action %s', async (_name, onConfirm) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const onCancel = vi.fn();
    render(<ConfirmDialog dialog={request(onConfirm)} onCancel={onCancel} />);
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    await waitFor(() => expect(screen.getByRole('button', { name: '删除' })).toBeEnabled());
    expect(onCancel).not.toHaveBeenCalled();
  });
});
