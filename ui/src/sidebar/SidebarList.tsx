import { useEffect, useRef, useState, type PointerEvent, type ReactNode } from 'react';
import { Pagination, paginateItems } from '../components/pagination';
import { Glyph, type GlyphName } from './Glyph';
import { reorderedIds } from './reorder';

export type ListKind = 'project' | 'category';

const TEXTS = {
  project: { heading: '项目', noun: '项目', add: '新增项目', edit: '编辑项目', remove: '删除空项目' },
  category: { heading: '类目', noun: '类目', add: '新增类目', edit: '重命名类目', remove: '删除空类目' },
} as const;

export const SIDEBAR_PAGE_SIZE = 10;

export interface SidebarListItem {
  id: string;
  name: string;
  glyph: GlyphName;
}

export interface SidebarListProps<T extends SidebarListItem> {
  kind: ListKind;
  /** Every item, hidden ones included: reordering works on all of them. */
  items: readonly T[];
  /** Which of the items the list shows (in management mode every one). */
  isShown?: (item: T, managing: boolean) => boolean;
  counts: Record<string, number>;
  activeId: string;
  /** The record views are current, so the active row may show as active. */
  inRecordsView: boolean;
  isBusy: boolean;
  onSelect: (id: string) => void;
  onAdd: () => void;
  onEdit: (item: T) => void;
  onDelete: (item: T) => void;
  onReorder: (ids: string[]) => void;
  /** A row above the paged ones ("全部记录"). */
  leading?: ReactNode;
}

interface Drag {
  id: string;
  pointerId: number;
}

/** One paged sidebar list with its management mode and pointer-drag ordering. */
export function SidebarList<T extends SidebarListItem>(props: SidebarListProps<T>) {
  const { kind, items, counts, activeId, inRecordsView, isBusy } = props;
  const texts = TEXTS[kind];
  const [managing, setManaging] = useState(false);
  const [draggingId, setDraggingId] = useState('');
  const [dropTargetId, setDropTargetId] = useState('');
  const drag = useRef<Drag | null>(null);

  const shown = props.isShown ? items.filter((item) => props.isShown!(item, managing)) : [...items];
  const paged = paginateItems(shown, SIDEBAR_PAGE_SIZE);
  const { setPage } = paged;

  // The list turns to the page that holds the active row whenever that row or the list changes.
  const activeIndex = shown.findIndex((item) => item.id === activeId);
  const shownKey = shown.map((item) => item.id).join('\n');
  useEffect(() => {
    if (activeIndex >= 0) setPage(Math.floor(activeIndex / SIDEBAR_PAGE_SIZE) + 1);
  }, [activeIndex, activeId, shownKey, setPage]);

  const targetAt = (x: number, y: number): string | null => {
    const hit = document.elementFromPoint?.(x, y);
    const row = hit?.closest<HTMLElement>(`[data-reorder-kind="${kind}"]`);
    return row?.dataset.reorderId ?? null;
  };

  const clearMarks = () => {
    drag.current = null;
    setDraggingId('');
    setDropTargetId('');
  };

  const sameDrag = (event: PointerEvent) => drag.current !== null && drag.current.pointerId === event.pointerId;

  function onPointerDown(event: PointerEvent<HTMLElement>, id: string) {
    if (event.button !== 0 || isBusy) return;
    event.preventDefault();
    drag.current = { id, pointerId: event.pointerId };
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setDraggingId(id);
  }

  function onPointerMove(event: PointerEvent<HTMLElement>) {
    if (!sameDrag(event)) return;
    setDropTargetId(targetAt(event.clientX, event.clientY) ?? '');
  }

  function onPointerUp(event: PointerEvent<HTMLElement>) {
    if (!sameDrag(event)) return;
    const dragged = drag.current!.id;
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
    const target = targetAt(event.clientX, event.clientY);
    clearMarks();
    const order = reorderedIds(
      items.map((item) => item.id),
      dragged,
      target,
    );
    if (order) props.onReorder(order);
  }

  function onPointerCancel(event: PointerEvent<HTMLElement>) {
    if (sameDrag(event)) clearMarks();
  }

  return (
    <section className={`sidebar-section sidebar-list sidebar-${kind}s`} aria-label={texts.heading}>
      <div className="sidebar-section-head">
        <h2 className="sidebar-heading">{texts.heading}</h2>
        <button
          type="button"
          className={['btn', 'btn-ghost', 'sidebar-manage', managing ? 'is-active' : ''].filter(Boolean).join(' ')}
          aria-pressed={managing}
          onClick={() => setManaging((on) => !on)}
        >
          <Glyph name="wrench" />
          {managing ? '完成' : '管理'}
        </button>
      </div>
      <ul className="sidebar-rows">
        {props.leading}
        {paged.pagedItems.map((item) => {
          const active = inRecordsView && item.id === activeId;
          const count = counts[item.id] ?? 0;
          const classes = [
            'sidebar-row',
            active ? 'is-active' : '',
            draggingId === item.id ? 'is-dragging' : '',
            dropTargetId === item.id && draggingId !== item.id ? 'is-drop-target' : '',
          ];
          return (
            <li
              key={item.id}
              className={classes.filter(Boolean).join(' ')}
              data-reorder-kind={kind}
              data-reorder-id={item.id}
            >
              {managing && (
                <span
                  className="drag-handle"
                  role="button"
                  tabIndex={-1}
                  title="拖动排序"
                  aria-label={`拖动${texts.noun} ${item.name} 排序`}
                  onPointerDown={(event) => onPointerDown(event, item.id)}
                  onPointerMove={onPointerMove}
                  onPointerUp={onPointerUp}
                  onPointerCancel={onPointerCancel}
                >
                  <Glyph name="grip" />
                </span>
              )}
              <button
                type="button"
                className={['nav-item', active ? 'is-active' : ''].filter(Boolean).join(' ')}
                aria-current={active ? 'true' : undefined}
                onClick={() => props.onSelect(item.id)}
              >
                <Glyph name={item.glyph} />
                <span className="nav-label">{item.name}</span>
                {count > 0 && <span className="nav-count">{count}</span>}
              </button>
              {managing && (
                <>
                  <button
                    type="button"
                    className="btn btn-ghost row-action"
                    title={texts.edit}
                    aria-label={texts.edit}
                    disabled={isBusy}
                    onClick={() => props.onEdit(item)}
                  >
                    <Glyph name="pencil" />
                  </button>
                  <button
                    type="button"
                    className="btn btn-ghost row-action"
                    title={texts.remove}
                    aria-label={texts.remove}
                    disabled={isBusy}
                    onClick={() => props.onDelete(item)}
                  >
                    <Glyph name="trash" />
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
      <Pagination label={texts.noun} page={paged.page} totalPages={paged.totalPages} onPageChange={setPage} />
      <button type="button" className="btn btn-ghost sidebar-add" onClick={props.onAdd}>
        <Glyph name="plus" />
        {texts.add}
      </button>
    </section>
  );
}
