import { useEffect, useState } from 'react';
import { Button } from './Button';

export interface PageSlice<T> {
  page: number;
  pageSize: number;
  pagedItems: T[];
  /** 1-based position of the first item shown; 0 for an empty list. */
  start: number;
  end: number;
  totalItems: number;
  totalPages: number;
}

/** The page of a list that a stored page number shows (a page past the end shows the last one). */
export function pageOf<T>(items: readonly T[], storedPage: number, pageSize = 10): PageSlice<T> {
  const totalItems = items.length;
  const totalPages = Math.max(1, Math.ceil(totalItems / pageSize));
  const page = Math.min(Math.max(1, storedPage), totalPages);
  const from = (page - 1) * pageSize;
  return {
    page,
    pageSize,
    pagedItems: items.slice(from, from + pageSize),
    start: totalItems === 0 ? 0 : from + 1,
    end: Math.min(totalItems, page * pageSize),
    totalItems,
    totalPages,
  };
}

/** Splits a list into pages; the stored page lives with the list and is clamped when the page count changes. */
export function paginateItems<T>(items: readonly T[], pageSize = 10): PageSlice<T> & { setPage: (page: number) => void } {
  const [storedPage, setPage] = useState(1);
  const slice = pageOf(items, storedPage, pageSize);
  const { totalPages } = slice;
  useEffect(() => {
    setPage((current) => Math.min(Math.max(1, current), totalPages));
  }, [totalPages]);
  return { ...slice, setPage };
}

export interface PaginationProps {
  label: string;
  page: number;
  totalPages: number;
  totalItems?: number;
  onPageChange: (page: number) => void;
  className?: string;
}

export function Pagination({ label, page, totalPages, totalItems, onPageChange, className }: PaginationProps) {
  if (totalPages <= 1) return null;
  return (
    <nav className={['list-pagination', className].filter(Boolean).join(' ')} aria-label={`${label}分页`}>
      <Button
        variant="ghost"
        icon="chevron-left"
        aria-label={`上一页${label}`}
        title={`上一页${label}`}
        disabled={page <= 1}
        onClick={() => onPageChange(Math.max(1, page - 1))}
      />
      <span className="pagination-position">
        {`${page} / ${totalPages}`}
        {totalItems !== undefined && ` · 共 ${totalItems} 条`}
      </span>
      <Button
        variant="ghost"
        icon="chevron-right"
        aria-label={`下一页${label}`}
        title={`下一页${label}`}
        disabled={page >= totalPages}
        onClick={() => onPageChange(Math.min(totalPages, page + 1))}
      />
    </nav>
  );
}
