import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { TextAreaField, TextField } from './fields';

const WARNING = '注意：大写锁定已开启';

describe('TextField', () => {
  it('warns about caps lock on a password input, then lets the caller see the event', () => {
    const onKeyDown = vi.fn();
    render(<TextField label="主密码" type="password" value="" onChange={() => {}} onKeyDown={onKeyDown} />);
    const input = screen.getByLabelText('主密码');
    fireEvent.keyDown(input, { key: 'CapsLock' });
    expect(screen.getByRole('status')).toHaveTextContent(WARNING);
    expect(onKeyDown).toHaveBeenCalledOnce();
    fireEvent.keyDown(input, { key: 'CapsLock', repeat: true });
    expect(screen.getByText(WARNING)).toBeInTheDocument();
    fireEvent.blur(input);
    expect(screen.queryByText(WARNING)).toBeNull();
  });

  it.each([
    ['disabled', { disabled: true }],
    ['read-only', { readOnly: true }],
    ['numeric', { inputMode: 'numeric' as const }],
    ['a text input', { type: 'text' }],
    ['switched off', { capsLockWarning: false }],
  ])('never warns when %s', (_name, props) => {
    render(<TextField label="密码" type="password" value="" onChange={() => {}} {...props} />);
    fireEvent.keyDown(screen.getByLabelText('密码'), { key: 'A' });
    expect(screen.queryByText(WARNING)).toBeNull();
  });

  it('marks authenticator inputs for completion, the numeric keyboard and the focus helper', () => {
    render(<TextField label="Google Authenticator 6 位验证码" value={null} onChange={() => {}} />);
    const input = screen.getByLabelText('Google Authenticator 6 位验证码');
    expect(input).toHaveAttribute('autocomplete', 'one-time-code');
    expect(input).toHaveAttribute('inputmode', 'numeric');
    expect(input).toHaveAttribute('data-google-totp-input', 'true');
    expect(input).toHaveValue('');
  });

  it('shows the caption, required mark and hint, or the bare input without a label', () => {
    const { container, rerender } = render(<TextField label="保险箱名称" requiredMark hint="请记牢这个名称。" value="x" onChange={() => {}} />);
    expect(container.querySelector('label.form-field .form-label')).toHaveTextContent('保险箱名称*');
    expect(container.querySelector('.field-hint')).toHaveTextContent('请记牢这个名称。');
    rerender(<TextField value="x" className="wide" onChange={() => {}} />);
    expect(container.firstElementChild?.tagName).toBe('INPUT');
    expect(container.firstElementChild).toHaveClass('input', 'wide');
  });

  it('renders outside text as text', () => {
    render(<TextField label={'<img src=x onerror=alert(1)>'} hint="<b>x</b>" value="" onChange={() => {}} />);
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeInTheDocument();
    expect(document.querySelector('img, b')).toBeNull();
  });
});

describe('TextAreaField', () => {
  it('warns only when asked to', () => {
    const { rerender } = render(<TextAreaField label="备注" value="" onChange={() => {}} />);
    fireEvent.keyDown(screen.getByLabelText('备注'), { key: 'A' });
    expect(screen.queryByText(WARNING)).toBeNull();
    rerender(<TextAreaField label="备注" value="" capsLockWarning onChange={() => {}} />);
    fireEvent.keyDown(screen.getByLabelText('备注'), { key: 'A' });
    expect(screen.getByText(WARNING)).toBeInTheDocument();
  });
});
