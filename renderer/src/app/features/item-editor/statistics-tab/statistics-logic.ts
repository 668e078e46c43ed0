/**
 * Statistics shown and typed on the Financial Statistics tab.
 *
 *   parseStatisticText('2,85T', 'marketCap');   // { value: 2.85e12, isPercent: false }
 */
import { parseLocaleDecimal } from '../../../core/logic/number-text';
import type { ItemStatistic, StatisticKey } from '../../../core/records/records.generated';

export const STATISTIC_ROWS: readonly { key: StatisticKey; label: string }[] = [
  { key: 'marketCap', label: 'Market Cap' },
  { key: 'trailingPE', label: 'Trailing P/E' },
  { key: 'forwardPE', label: 'Forward P/E' },
  { key: 'priceToSales', label: 'Price/Sales' },
  { key: 'priceToBook', label: 'Price/Book' },
  { key: 'beta', label: 'Beta' },
  { key: 'dividendYield', label: 'Dividend Yield' },
  { key: 'exDividendDate', label: 'Ex-Dividend Date' },
  { key: 'expenseRatio', label: 'Expense Ratio' },
];

const SUFFIX: Record<string, number> = { K: 1e3, M: 1e6, B: 1e9, T: 1e12 };

/**
 * A typed statistic: blanks dropped, "%" marks a percent, K/M/B/T multiply, and the number
 * itself is read like every other number typed in the editor ("1.234,5" is 1234.5).
 */
export function parseStatisticText(text: string, key: StatisticKey): { value: number | null; isPercent: boolean } {
  if (key === 'exDividendDate') return { value: null, isPercent: false };
  let t = text.replace(/\s/g, '').replace(/\u2212/g, '-');
  let isPercent = false;
  if (t.endsWith('%')) {
    isPercent = true;
    t = t.slice(0, -1);
  }
  let factor = 1;
  const last = t.slice(-1).toUpperCase();
  if (last in SUFFIX) {
    factor = SUFFIX[last];
    t = t.slice(0, -1);
  }
  if (t.startsWith('+')) t = t.slice(1);
  const number = parseLocaleDecimal(t);
  const value = number === null ? null : number * factor;
  return { value: value !== null && Number.isFinite(value) ? value : null, isPercent };
}

export function formatStatisticValue(statistic: ItemStatistic | null | undefined, locale?: string): string {
  if (!statistic) return '\u2013';
  if (statistic.value === null) return statistic.raw ?? '';
  const compact = Math.abs(statistic.value) >= 1_000_000;
  const text = new Intl.NumberFormat(locale, {
    maximumFractionDigits: 2,
    notation: compact ? 'compact' : 'standard',
  }).format(statistic.value);
  return statistic.isPercent ? `${text} %` : text;
}

export interface StatisticsMetadata {
  timestamp: string | null;
  sources: string[];
}

export function statisticsMetadata(statistics: readonly ItemStatistic[]): StatisticsMetadata {
  let timestamp: string | null = null;
  for (const s of statistics) {
    if (s.updateTimestamp && (timestamp === null || s.updateTimestamp > timestamp)) timestamp = s.updateTimestamp;
  }
  const sources = [
    ...new Set(statistics.filter((s) => s.updateTimestamp === timestamp && s.source).map((s) => s.source as string)),
  ].sort();
  return { timestamp, sources };
}
