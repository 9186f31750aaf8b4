import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { SIDEBAR_WIDTH, readSidebarWidth, writeSidebarWidth } from '../prefs/preferences';
import type { KeyValueStorage } from '../prefs/storage';

export { readSidebarWidth };

export const SIDEBAR_WIDTH_STEP = 16;
export const SIDEBAR_WIDTH_SAVE_DELAY_MS = 160;
export const RESIZING_BODY_CLASS = 'is-resizing-sidebar';

export const clampSidebarWidth = (width: number) =>
  Math.round(Math.min(SIDEBAR_WIDTH.max, Math.max(SIDEBAR_WIDTH.min, width)));

/** The width after a key on the focused resizer; null for keys the resizer does not take. */
export function widthAfterKey(width: number, key: string): number | null {
  if (key === 'ArrowLeft') return clampSidebarWidth(width - SIDEBAR_WIDTH_STEP);
  if (key === 'ArrowRight') return clampSidebarWidth(width + SIDEBAR_WIDTH_STEP);
  return null;
}

/**
 * The sidebar width with its resizer: a pointer drag applies at most once per display frame, the
 * arrow keys move by 16 pixels, and the width is stored once the changes pause for 160 ms.
 */
export function useSidebarWidth(storage: KeyValueStorage) {
  const [width, setWidthState] = useState(() => readSidebarWidth(storage));
  const widthRef = useRef(width);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const drag = useRef<{ pointerId: number; startX: number; startWidth: number; pending: number | null; frame: number } | null>(
    null,
  );

  const setWidth = useCallback(
    (next: number) => {
      const clamped = clampSidebarWidth(next);
      if (clamped === widthRef.current) return;
      widthRef.current = clamped;
      setWidthState(clamped);
      clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(() => writeSidebarWidth(storage, widthRef.current), SIDEBAR_WIDTH_SAVE_DELAY_MS);
    },
    [storage],
  );

  useEffect(
    () => () => {
      // A pending save still lands; only the body mark and the frame request go with the workspace.
      if (saveTimer.current !== undefined) {
        clearTimeout(saveTimer.current);
        writeSidebarWidth(storage, widthRef.current);
      }
      if (drag.current) cancelAnimationFrame(drag.current.frame);
      document.body.classList.remove(RESIZING_BODY_CLASS);
    },
    [storage],
  );

  const endDrag = (event: PointerEvent<HTMLElement>) => {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    cancelAnimationFrame(current.frame);
    drag.current = null;
    if (current.pending !== null) setWidth(current.pending);
    document.body.classList.remove(RESIZING_BODY_CLASS);
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
  };

  const resizerProps = {
    onPointerDown(event: PointerEvent<HTMLElement>) {
      if (event.button !== 0) return;
      event.preventDefault();
      event.currentTarget.setPointerCapture?.(event.pointerId);
      drag.current = { pointerId: event.pointerId, startX: event.clientX, startWidth: widthRef.current, pending: null, frame: 0 };
      document.body.classList.add(RESIZING_BODY_CLASS);
    },
    onPointerMove(event: PointerEvent<HTMLElement>) {
      const current = drag.current;
      if (!current || current.pointerId !== event.pointerId) return;
      current.pending = clampSidebarWidth(current.startWidth + event.clientX - current.startX);
      if (current.frame !== 0) return;
      current.frame = requestAnimationFrame(() => {
        if (drag.current !== current) return;
        current.frame = 0;
        if (current.pending !== null) setWidth(current.pending);
      });
    },
    onPointerUp: endDrag,
    onPointerCancel: endDrag,
    onKeyDown(event: KeyboardEvent<HTMLElement>) {
      const next = widthAfterKey(widthRef.current, event.key);
      if (next === null) return;
      event.preventDefault();
      setWidth(next);
    },
  };

  return { width, setWidth, resizerProps };
}
