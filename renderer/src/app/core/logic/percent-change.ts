/**
 * Change in percent from a base value to a later one, measured against the base's size: the
 * Clearing Account and the Total can be negative, and a negative value that rises must read as
 * a rise. Every percentage change the program shows or exports goes through here.
 *
 *   percentChange(-100, -50);  // 50
 *   percentChange(0, 0);       // 0
 */
export function percentChange(base: number | null | undefined, value: number | null | undefined): number | null {
  if (typeof base !== 'number' || typeof value !== 'number' || !Number.isFinite(base) || !Number.isFinite(value)) {
    return null;
  }
  if (base === 0) {
    // From nothing to nothing is no change; from nothing to something has no percentage.
    return value === 0 ? 0 : null;
  }
  const pct = ((value - base) / Math.abs(base)) * 100;
  return Number.isFinite(pct) ? pct : null;
}
