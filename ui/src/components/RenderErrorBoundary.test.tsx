import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { RenderErrorBoundary } from './RenderErrorBoundary';

function Thrower({ error }: { error: unknown }): never {
  throw error;
}

function renderFailing(error: unknown, lockVault = vi.fn(async () => null)) {
  const reload = vi.fn();
  const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
  render(
    <RenderErrorBoundary lockVault={lockVault} reload={reload}>
      <Thrower error={error} />
    </RenderErrorBoundary>,
  );
  return { reload, lockVault, logged };
}

describe('RenderErrorBoundary', () => {
  it('replaces the page and logs the failure', () => {
    const { logged } = renderFailing(new TypeError('x is undefined'));
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('界面遇到错误');
    expect(screen.getByText('已拦截前端渲染错误，保险库文件不会被删除。')).toBeInTheDocument();
    expect(screen.getByText('TypeError: x is undefined')).toBeInTheDocument();
    expect(logged).toHaveBeenCalledWith(
      'UI render error',
      expect.objectContaining({ name: 'TypeError', message: 'x is undefined', componentStack: expect.any(String) }),
    );
  });

  it('names an error without name or message', () => {
    renderFailing({});
    expect(screen.getByText('Error: Unknown UI error')).toBeInTheDocument();
  });

  it('"返回" reloads', () => {
    const { reload, lockVault } = renderFailing(new Error('x'));
    fireEvent.click(screen.getByRole('button', { name: '返回' }));
    expect(reload).toHaveBeenCalledOnce();
    expect(lockVault).not.toHaveBeenCalled();
  });

  it.each([
    ['succeeds', async () => null],
    ['fails', async () => Promise.reject('保险库状态不可用')],
  ])('"锁定" locks and reloads when the lock %s', async (_name, lock) => {
    const { reload, lockVault } = renderFailing(new Error('x'), vi.fn(lock));
    fireEvent.click(screen.getByRole('button', { name: '锁定' }));
    await waitFor(() => expect(reload).toHaveBeenCalledOnce());
    expect(lockVault).toHaveBeenCalledOnce();
  });

  it('renders its children while nothing fails', () => {
    render(
      <RenderErrorBoundary lockVault={async () => null}>
        <p>正常</p>
      </RenderErrorBoundary>,
    );
    expect(screen.getByText('正常')).toBeInTheDocument();
  });
});
