import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Pagination, pageOf, paginateItems } from './pagination';

const items = (n: number) => Array.from({ length: n }, (_, i) => i + 1);

describe('pageOf', () => {
  it.each([
    [0, 1, 10, { page: 1, start: 0, end: 0, totalPages: 1, totalItems: 0 }],
    [10, 1, 10, { page: 1, start: 1, end: 10, totalPages: 1 }],
    [11, 2, 10, { page: 2, start: 11, end: 11, totalPages: 2 }],
    [25, 9, 10, { page: 3, start: 21, end: 25, totalPages: 3 }],
    [25, 0, 10, { page: 1, start: 1, end: 10 }],
    [7, 2, 3, { page: 2, start: 4, end: 6, totalPages: 3 }],
  ])('%d items, stored page %d, size %d', (n, page, size, expected) => {
    expect(pageOf(items(n), page, size)).toMatchObject(expected);
  });

  it('shows the items of the page', () => {
    expect(pageOf(items(12), 2).pagedItems).toEqual([11, 12]);
  });
});

describe('paginateItems', () => {
  it('clamps the stored page when items go away', () => {
    const { result, rerender } = renderHook(({ list }) => paginateItems(list, 10), { initialProps: { list: items(35) } });
    act(() => result.current.setPage(4));
    expect(result.current.pagedItems).toEqual([31, 32, 33, 34, 35]);
    rerender({ list: items(15) });
    expect(result.current).toMatchObject({ page: 2, start: 11, end: 15 });
    // The stored page itself was clamped: growing the list again does not jump back to page 4.
    rerender({ list: items(35) });
    expect(result.current.page).toBe(2);
  });
});

describe('Pagination', () => {
  it('renders nothing for one page', () => {
    const { container } = render(<Pagination label="记录" page={1} totalPages={1} onPageChange={() => {}} />);
    expect(container).toBeEmptyDOMElement();
  });

  it('offers previous and next within the bounds', () => {
    const onPageChange = vi.fn();
    const { rerender } = render(<Pagination label="记录" page={1} totalPages={3} totalItems={25} onPageChange={onPageChange} />);
    expect(screen.getByRole('navigation', { name: '记录分页' })).toHaveTextContent('1 / 3 · 共 25 条');
    expect(screen.getByRole('button', { name: '上一页记录' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: '下一页记录' }));
    expect(onPageChange).toHaveBeenLastCalledWith(2);
    rerender(<Pagination label="记录" page={3} totalPages={3} onPageChange={onPageChange} />);
    expect(screen.getByRole('navigation')).toHaveTextContent(/^3 \/ 3$/);
    expect(screen.getByRole('button', { name: '下一页记录' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: '上一页记录' }));
    expect(onPageChange).toHaveBeenLastCalledWith(2);
  });
});
