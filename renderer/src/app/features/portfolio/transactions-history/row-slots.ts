/**
 * Which shown row each row element of a scrolled list displays. The elements stay where they
 * are in the page and only take other rows: an element keeps its row while that row stays in
 * the range, and the rows that come into it take the elements of the rows that left.
 *
 *   slots = recycleRowSlots(slots, firstInRange, elementCount);
 */

/**
 * Elements `0..count-1` for rows `first..first+count-1`. Without `previous` element k takes row
 * first + k; with fewer elements than before the last ones go, with more the new ones come last;
 * answers `previous` itself when no row changes.
 */
export function recycleRowSlots(previous: readonly number[] | null, first: number, count: number): readonly number[] {
  if (previous === null) return Array.from({ length: count }, (_, k) => first + k);
  if (previous.length !== count) {
    const kept = previous.slice(0, count);
    while (kept.length < count) kept.push(-1);
    const slots = recycleRowSlots(kept, first, count);
    return slots === kept ? kept : slots;
  }
  const held = new Uint8Array(count);
  const free: number[] = [];
  for (let k = 0; k < count; k += 1) {
    const at = previous[k] - first;
    if (at >= 0 && at < count && held[at] === 0) held[at] = 1;
    else free.push(k);
  }
  if (free.length === 0) return previous;
  const slots = previous.slice();
  let next = 0;
  for (let at = 0; at < count; at += 1) {
    if (held[at] === 0) slots[free[next++]] = first + at;
  }
  return slots;
}
