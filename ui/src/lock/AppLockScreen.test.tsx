import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { AppLockView } from './AppLockScreen';

describe('the application-lock screen', () => {
  it('shows the packaged product mark beside the name and version', () => {
    const { container } = render(
      <AppLockView
        appVersion="0.1.85"
        delaySeconds={0}
        isBusy={false}
        password=""
        status=""
        vaultName="家里"
        onSubmit={() => {}}
        onFullUnlock={() => {}}
        onPasswordChange={() => {}}
      />,
    );
    expect(container.querySelector('.brand-line img.product-mark')?.getAttribute('src')).toBe('/brand/tessaryn-mark.svg');
    expect(container.querySelector('.brand-line svg')).toBeNull();
    expect(screen.getByText('版本 0.1.85')).toBeInTheDocument();
  });
});
