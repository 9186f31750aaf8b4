import type { Invoke } from '../bridge/commands';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { PasswordGeneratorDialog } from './PasswordGeneratorDialog';
import { wholeNumberText } from './options';

describe('number fields', () => {
  it.each([
    ['24', '24'],
    ['12.5', '12'],
    ['-3', ''],
    ['1e3', '1'],
    ['007', '7'],
    ['99999999999999999999', '999999'],
    ['', ''],
  ])('keep %j as %j', (typed, kept) => {
    expect(wholeNumberText(typed)).toBe(kept);
  });
});

// The generator only calls its two commands; the fake answers whatever they are asked.
type FakeInvoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

function renderDialog(invoke = vi.fn<FakeInvoke>(async () => ({ value: 'Secret-Value-1', entropyBits: 123.45, strength: 'very_strong' }))) {
  const onApply = vi.fn();
  const onClose = vi.fn();
  const props = {
    open: true,
    target: { fieldKey: 'password', fieldLabel: '密码' },
    onApply,
    onClose,
    onCopy: vi.fn(),
    invoke: invoke as unknown as Invoke,
  };
  const view = render(<PasswordGeneratorDialog {...props} />);
  return { ...view, props, invoke, onApply, onClose };
}

describe('the generator dialog', () => {
  it('sends whole numbers only, shows the result masked, and fills the target without saving', async () => {
    const { invoke, onApply, onClose } = renderDialog();
    // The dialog opens with a password already made under the default options.
    await screen.findByText('很强 · 估算熵值 123.5 bits');
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: '重新生成' })).toBeEnabled();
    fireEvent.change(screen.getByLabelText('长度（8-256）'), { target: { value: '12.5' } });
    expect(screen.getByLabelText('长度（8-256）')).toHaveValue('12');
    fireEvent.click(screen.getByRole('button', { name: '生成' }));
    await screen.findByText('很强 · 估算熵值 123.5 bits');
    expect(invoke).toHaveBeenCalledWith('generate_secure_password', { config: expect.objectContaining({ length: 12, minDigits: 1 }) });
    const result = screen.getByRole('textbox', { name: '生成结果' }) as HTMLInputElement;
    expect(result.value).not.toContain('Secret');
    fireEvent.click(screen.getByRole('button', { name: '显示生成结果' }));
    expect(result.value).toBe('Secret-Value-1');
    fireEvent.click(screen.getByRole('button', { name: '填入当前字段' }));
    expect(onApply).toHaveBeenCalledWith('password', 'Secret-Value-1');
    expect(onClose).toHaveBeenCalled();
  });

  it('drops the result when an option changes, and an emptied number sends 0 and shows the back end’s message', async () => {
    const invoke = vi.fn<FakeInvoke>(async (_cmd, args) => {
      if ((args?.config as { length: number }).length === 0) throw '密码长度必须在 8 至 256 之间';
      return { value: 'abcdefgh', entropyBits: 40, strength: 'weak' };
    });
    renderDialog(invoke);
    await screen.findByText(/较弱/);
    fireEvent.change(screen.getByLabelText('长度（8-256）'), { target: { value: '' } });
    expect(screen.queryByText(/较弱/)).toBeNull();
    expect(screen.getByRole('button', { name: '填入当前字段' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: '生成' }));
    await waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent('密码长度必须在 8 至 256 之间'));
  });

  it('ticking 全部小写 unticks 每个单词首字母大写', () => {
    renderDialog();
    fireEvent.click(screen.getByRole('tab', { name: '随机口令' }));
    fireEvent.click(screen.getByLabelText('全部小写'));
    expect(screen.getByLabelText('每个单词首字母大写')).not.toBeChecked();
  });
});
