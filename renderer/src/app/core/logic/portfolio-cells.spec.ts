import {
  availableTextWidth,
  cellContentWidth,
  changeClass,
  columnWidthPx,
  fallbackMeasure,
  fittedCell,
  fmt,
  fmtNumericColumn,
  fmtPctWithLabel,
  fmtStatisticColumn,
  fmtUnits,
  fitFigureText,
  fmtUpdated,
  gainClass,
  type Measure,
} from './portfolio-cells';
import { numberFormat } from '../../shared/format/intl-formats';

const whole = (text: string) => text;
const joined = (figure: string, span: string) => figure + span;

describe('cell texts', () => {
  it.each<[string, string, string]>([
    ['null', fmt(null), '—'],
    ['default two digits', fmt(1234.5, 2, 'en-US'), '1,234.50'],
    ['signed positive', fmtNumericColumn(3, whole, { signed: true, suffix: '%', locale: 'en-US' }), '+3.00%'],
    ['signed zero has no plus', fmtNumericColumn(0, whole, { signed: true, suffix: '%', locale: 'en-US' }), '0.00%'],
    ['custom empty text', fmtNumericColumn(null, whole, { empty: '' }), ''],
    ['percentage with label', fmtPctWithLabel(-1.5, '1 day', joined, 'en-US'), '-1.50% (1 day)'],
    ['positive percentage without label', fmtPctWithLabel(2, null, joined, 'en-US'), '+2.00%'],
    ['percentage without value', fmtPctWithLabel(null, '1 day', joined, 'en-US'), '—'],
    ['percentage in German', fmtPctWithLabel(1234.5, '364 days', joined, 'de-DE'), '+1.234,50% (364 days)'],
    ['units of the Total', fmtUnits(1, true, whole), ''],
    ['units below 0.0001', fmtUnits(0.00005, false, whole), '—'],
    ['units', fmtUnits(1234.4, false, whole, 'de-DE'), '1.234'],
    ['statistic missing', fmtStatisticColumn(undefined, whole), '—'],
    [
      'statistic raw text',
      fmtStatisticColumn(
        { key: 'exDividendDate', value: null, raw: 'Mar 3', isPercent: false, source: 'server', updateTimestamp: null },
        whole,
      ),
      'Mar 3',
    ],
    [
      'statistic compact percentage',
      fmtStatisticColumn(
        { key: 'marketCap', value: 2_500_000, raw: null, isPercent: true, source: 'manual', updateTimestamp: null },
        whole,
        'en-US',
      ),
      '2.5M%',
    ],
  ])('%s', (_name, actual, expected) => {
    expect(actual).toBe(expected);
  });

  it('colour classes', () => {
    expect([gainClass(1), gainClass(-1), gainClass(0), gainClass(null)]).toEqual([
      'gain-positive',
      'gain-negative',
      '',
      '',
    ]);
    expect(changeClass(0)).toBe('gain-zero');
  });

  it('Updated: time today, weekday within six days (and in the future), else the date', () => {
    const now = new Date(2026, 2, 10, 18, 0);
    expect(fmtUpdated(new Date(2026, 2, 10, 7, 5), now, 'en-US')).toBe('07:05');
    expect(fmtUpdated(new Date(2026, 2, 4, 9, 30), now, 'en-US')).toBe('Wed 09:30');
    expect(fmtUpdated(new Date(2026, 2, 12, 9, 30), now, 'en-US')).toBe('Thu 09:30');
    expect(fmtUpdated(new Date(2026, 2, 3, 9, 30), now, 'en-US')).toBe('Mar 3, 2026 09:30');
    expect(fmtUpdated(null, now)).toBe('—');
  });
});

describe('column widths and the room of a text', () => {
  it('widen with the zoom, margins and all, so a zoomed text keeps its room', () => {
    expect(columnWidthPx(10, 1200)).toBe(120);
    expect(columnWidthPx(10, 1200, 1.5)).toBe(180);
    expect(columnWidthPx(undefined, 1200, 1.5)).toBe(36);
    expect(availableTextWidth('previousPct', 10, 1200, 1.5)).toBe(117);
    expect(cellContentWidth(8, 1200, 1.5)).toBe(132);
    expect(cellContentWidth(undefined, 100)).toBe(0);
    // At 150 % every text is half as wide again: what fitted at 100 % still fits.
    const at =
      (zoom: number): Measure =>
      (text) =>
        [...text].length * 8 * zoom;
    for (const zoom of [1, 1.25, 1.5, 1.75]) {
      const room = availableTextWidth('previousPct', 14, 1280, zoom);
      expect(fitFigureText('+12.34%', ' (1 day)', room, at(zoom))).toBe('+12.34% (1 day)');
      expect(fittedCell('27,994.35', '27,994.35', cellContentWidth(8, 1280, zoom), at(zoom)).tooltip).toBe('');
    }
  });
});

describe('fittedCell: the whole text, and a tooltip when the cell cannot show it', () => {
  // 8 px a character: "27,994.35" is 72 px.
  it.each<[string, string, string, number, string]>([
    ['a text that fits', '27,994.35', '27,994.35', 73, ''],
    ['a text within a pixel of the edge counts as cut', '27,994.35', '27,994.35', 72.5, '27,994.35'],
    ['a wider text keeps its start and gets its whole text', '27,994.35', '27,994.35', 40, '27,994.35'],
    ['a figure without its span gets the whole text', '+1.50%', '+1.50% (1 day)', 200, '+1.50% (1 day)'],
  ])('%s', (_name, shown, whole, width, tooltip) => {
    expect(fittedCell(shown, whole, width, fallbackMeasure)).toEqual({ text: shown, tooltip });
  });
});

describe('number formatters', () => {
  it('keeps one formatter per locale and options', () => {
    expect(numberFormat('de-DE', { maximumFractionDigits: 2 })).toBe(
      numberFormat('de-DE', { maximumFractionDigits: 2 }),
    );
    expect(numberFormat('de-DE', { maximumFractionDigits: 2 })).not.toBe(
      numberFormat('en-US', { maximumFractionDigits: 2 }),
    );
    expect(fmt(1234.5, 1, 'de-DE')).toBe('1.234,5');
    expect(fmt(1234.5, 1, 'en-US')).toBe('1,234.5');
  });

  it('takes the column width less its margin', () => {
    expect(availableTextWidth('previousPct', 10, 1200)).toBe(78);
    expect(availableTextWidth('name', undefined, 1200)).toBe(0);
    expect(availableTextWidth('price', 8, 1200)).toBe(88);
  });
});

describe('fitFigureText: a percentage never shows part of its figure', () => {
  // 8 px a character: "+20.00%" is 56 px, " (59 days)" 80 px more.
  it.each<[string, string, number, string]>([
    ['figure and span fit', ' (59 days)', 136, '+20.00% (59 days)'],
    ['the span goes first', ' (59 days)', 135, '+20.00%'],
    ['the whole figure without span', ' (364 days)', 56, '+20.00%'],
    // Never cut into another number: the whole figure, which the cell clips at its end.
    ['a figure that does not fit is shown whole', ' (364 days)', 55, '+20.00%'],
    ['no span', '', 55, '+20.00%'],
    ['no span, fits', '', 56, '+20.00%'],
  ])('%s', (_name, span, width, expected) => {
    expect(fitFigureText('+20.00%', span, width, fallbackMeasure)).toBe(expected);
  });
});
