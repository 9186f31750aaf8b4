/**
 * The order after dropping `draggedId` on `targetId`: the dragged item takes the target's place and
 * the items between shift by one. Null when the drop changes nothing (no target, the item itself,
 * or an id that is not in the list).
 */
export function reorderedIds(ids: readonly string[], draggedId: string, targetId: string | null): string[] | null {
  if (targetId === null || targetId === draggedId) return null;
  const from = ids.indexOf(draggedId);
  const to = ids.indexOf(targetId);
  if (from < 0 || to < 0) return null;
  const rest = ids.filter((_, index) => index !== from);
  rest.splice(Math.min(to, rest.length), 0, draggedId);
  return rest;
}
