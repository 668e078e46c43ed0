/**
 * Column widths in percent of a table: normalised to a total with a minimum per column, merged
 * with defaults, and resized one column at a time with the others sharing the rest.
 *
 *   const widths = mergeColumnWidths(DEFAULTS, stored, KEYS, 2, 100);
 *   const next = resizeColumnWidth(widths, 'name', 20, KEYS, 2, 100);
 */
export type ColumnWidths = Readonly<Record<string, number>>;

const EPSILON = 0.0001;

function round3(value: number): number {
  return Math.round(value * 1000) / 1000;
}

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function normalizeColumnWidths(
  widths: Readonly<Record<string, number | undefined>>,
  keys: readonly string[],
  min: number,
  total: number,
  fixed: readonly string[] = [],
): Record<string, number> {
  if (keys.length === 0) {
    return {};
  }
  const held = new Set(fixed);
  const out: Record<string, number> = {};
  for (const key of keys) {
    const value = widths[key];
    out[key] = finite(value) ? Math.max(min, value) : 0;
  }
  const free = keys.filter((key) => !held.has(key));
  const sum = () => keys.reduce((acc, key) => acc + out[key], 0);

  let current = sum();
  if (current < total && free.length > 0) {
    const shortfall = total - current;
    const freeSum = free.reduce((acc, key) => acc + out[key], 0);
    for (const key of free) {
      out[key] += freeSum > 0 ? (shortfall * out[key]) / freeSum : shortfall / free.length;
    }
  }

  let excess = sum() - total;
  while (excess > EPSILON) {
    const givers = free.filter((key) => out[key] > min);
    const room = givers.reduce((acc, key) => acc + (out[key] - min), 0);
    if (givers.length === 0 || room <= 0) {
      break;
    }
    for (const key of givers) {
      const give = Math.min(out[key] - min, (excess * (out[key] - min)) / room);
      out[key] -= give;
    }
    const next = sum() - total;
    if (next >= excess) {
      break;
    }
    excess = next;
  }

  const anchor = free[0] ?? keys[0];
  current = sum();
  out[anchor] = Math.max(min, out[anchor] + (total - current));

  for (const key of keys) {
    out[key] = round3(out[key]);
  }
  const diff = round3(total - sum());
  if (diff !== 0) {
    if (diff > 0) {
      out[anchor] = round3(out[anchor] + diff);
    } else {
      const target = free.find((key) => out[key] + diff >= min) ?? anchor;
      out[target] = round3(out[target] + diff);
    }
  }
  return out;
}

/** The defaults overwritten by every stored finite value (raised to the minimum), normalised. */
export function mergeColumnWidths(
  defaults: ColumnWidths,
  stored: Readonly<Record<string, unknown>> | null | undefined,
  keys: readonly string[],
  min: number,
  total: number,
): Record<string, number> {
  const merged: Record<string, number> = { ...defaults };
  for (const [key, value] of Object.entries(stored ?? {})) {
    if (finite(value)) {
      merged[key] = Math.max(min, value);
    }
  }
  return normalizeColumnWidths(merged, keys, min, total);
}

/** Sets one column to `width` (clamped); the others share the rest in proportion. */
export function resizeColumnWidth(
  widths: ColumnWidths,
  column: string,
  width: number,
  keys: readonly string[],
  min: number,
  total: number,
): Record<string, number> {
  const current = normalizeColumnWidths(widths, keys, min, total);
  const others = keys.filter((key) => key !== column);
  const clamped = Math.min(Math.max(width, min), total - min * others.length);
  const othersSum = others.reduce((acc, key) => acc + current[key], 0);
  const next: Record<string, number> = { [column]: clamped };
  for (const key of others) {
    next[key] = othersSum > 0 ? ((total - clamped) * current[key]) / othersSum : (total - clamped) / others.length;
  }
  return normalizeColumnWidths(next, keys, min, total, [column]);
}
