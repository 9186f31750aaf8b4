import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextField } from './fields';
import { focusAuthenticatorInput } from './focusAuthenticator';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('focusAuthenticatorInput', () => {
  it('scrolls the first usable code input to the middle and focuses it 180 ms later', () => {
    const { getByLabelText } = render(
      <>
        <TextField label="主密码" type="password" value="" onChange={() => {}} />
        <TextField label="Google Authenticator 6 位验证码" value="" disabled onChange={() => {}} />
        <div hidden>
          <TextField label="Google 验证器（隐藏）" value="" onChange={() => {}} />
        </div>
        <TextField label="Google 验证器 6 位验证码" value="" onChange={() => {}} />
      </>,
    );
    const target = getByLabelText('Google 验证器 6 位验证码');
    const scroll = vi.fn();
    target.scrollIntoView = scroll;
    focusAuthenticatorInput();
    expect(scroll).toHaveBeenCalledWith({ behavior: 'smooth', block: 'center' });
    vi.advanceTimersByTime(179);
    expect(target).not.toHaveFocus();
    vi.advanceTimersByTime(1);
    expect(target).toHaveFocus();
  });

  it('does nothing without a code input', () => {
    render(<TextField label="名称" value="" onChange={() => {}} />);
    expect(() => focusAuthenticatorInput()).not.toThrow();
  });
});
