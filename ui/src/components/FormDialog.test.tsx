import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { FormDialogRequest } from '../state/dialogs';
import { FormDialog, initialFocusKey } from './FormDialog';

/** The dialog with the root's state behaviour: edits replace the request, null closes it. */
type Change = (current: FormDialogRequest | null) => FormDialogRequest | null;

function Host({
  initial,
  onClosed,
  expose,
}: {
  initial: FormDialogRequest;
  onClosed?: () => void;
  expose?: (setter: (change: Change) => void) => void;
}) {
  const [request, setRequest] = useState<FormDialogRequest | null>(initial);
  expose?.(setRequest);
  return (
    <FormDialog
      request={request}
      onChange={(change) => {
        setRequest((current) => {
          const next = typeof change === 'function' ? change(current) : change;
          if (next === null) onClosed?.();
          return next;
        });
      }}
    />
  );
}

const base = (overrides: Partial<FormDialogRequest> = {}): FormDialogRequest => ({
  title: '重命名类目',
  confirmText: '保存',
  fields: [
    { key: 'name', label: '名称', value: '', required: true },
    { key: 'note', label: '说明', value: '', required: false, type: 'textarea' },
  ],
  onConfirm: () => {},
  ...overrides,
});

describe('FormDialog', () => {
  it('cannot be confirmed while a required field holds only spaces', () => {
    const onConfirm = vi.fn();
    render(<Host initial={base({ onConfirm })} />);
    fireEvent.change(screen.getByLabelText('名称*'), { target: { value: '   ' } });
    expect(screen.getByRole('button', { name: '保存' })).toBeDisabled();
    fireEvent.submit(screen.getByRole('dialog'));
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it('confirms a dialog of optional fields when empty, passing the values untrimmed', async () => {
    const onConfirm = vi.fn();
    const onClosed = vi.fn();
    render(
      <Host
        initial={base({ onConfirm, fields: [{ key: 'note', label: '说明', value: '', required: false }] })}
        onClosed={onClosed}
      />,
    );
    fireEvent.change(screen.getByLabelText('说明'), { target: { value: ' a ' } });
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await waitFor(() => expect(onClosed).toHaveBeenCalled());
    expect(onConfirm).toHaveBeenCalledWith({ note: ' a ' });
  });

  it('keeps the dialog and the typed values when the action answers false with an error', async () => {
    let update!: (change: (current: FormDialogRequest | null) => FormDialogRequest | null) => void;
    const onConfirm = () => {
      update((current) => current && { ...current, error: '名称已存在' });
      return false;
    };
    render(<Host initial={base({ onConfirm })} expose={(setter) => (update = setter)} />);
    fireEvent.change(screen.getByLabelText('名称*'), { target: { value: '工作' } });
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('名称已存在');
    expect(screen.getByLabelText('名称*')).toHaveValue('工作');
    await waitFor(() => expect(screen.getByRole('button', { name: '保存' })).toBeEnabled());
  });

  it('shows the running line and refuses a second submit while the action runs', async () => {
    let finish!: () => void;
    const onConfirm = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    render(<Host initial={base({ onConfirm, fields: [{ key: 'n', label: '名称', value: 'x', required: true }] })} />);
    fireEvent.submit(screen.getByRole('dialog'));
    fireEvent.submit(screen.getByRole('dialog'));
    expect(onConfirm).toHaveBeenCalledOnce();
    expect(await screen.findByText('正在验证并处理，请勿重复点击。')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '处理中...' })).toBeDisabled();
    expect(screen.getByRole('button', { name: '取消' })).toBeDisabled();
    finish();
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('resets one field from the current values', () => {
    render(
      <Host
        initial={base({
          fields: [
            { key: 'name', label: '名称', value: '工作', required: true },
            { key: 'file', label: '文件名', value: 'x.enc', required: false },
          ],
          fieldReset: { fieldKey: 'file', label: '按名称生成', valueFrom: (values) => `${values.name}.enc` },
        })}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: '按名称生成' }));
    expect(screen.getByLabelText('文件名')).toHaveValue('工作.enc');
  });

  it('focuses the authenticator field first', () => {
    render(
      <Host
        initial={base({
          fields: [
            { key: 'password', label: '主密码', value: '', required: true, type: 'password' },
            { key: 'code', label: 'Google Authenticator 6 位验证码', value: '', required: true },
          ],
        })}
      />,
    );
    expect(screen.getByLabelText('Google Authenticator 6 位验证码*')).toHaveFocus();
  });

  it.each([
    [[{ key: 'a', label: 'A', value: '', required: false }], 'a'],
    [[{ key: 's', label: 'S', value: '', required: false, type: 'select' as const }, { key: 'a', label: 'A', value: '', required: false }], null],
    [[], null],
  ])('initial focus of %j is %j', (fields, key) => {
    expect(initialFocusKey(fields)).toBe(key);
  });

  it('closes on cancel', () => {
    const onClosed = vi.fn();
    render(<Host initial={base()} onClosed={onClosed} />);
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    expect(onClosed).toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
