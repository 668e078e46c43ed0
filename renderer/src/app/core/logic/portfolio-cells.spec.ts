import {
  availableTextWidth,
  changeClass,
  fallbackMeasure,
  fmt,
  fmtNumericColumn,
  fmtPctWithLabel,
  fmtStatisticColumn,
  fmtUnits,
  fitFigureText,
  fmtUpdated,
  gainClass,
  truncateRightAlignedText,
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

describe('truncateRightAlignedText', () => {
  it.each<[string, number, string]>([
    ['1,234.56', 64, '1,234.56'],
    ['1,234.56', 63, '…234.56'],
    ['1,234.56', 16, '…6'],
    ['1,234.56', 8, '…'],
    ['1,234.56', 7, '…'],
  ])('%s in %i px', (text, width, expected) => {
    expect(truncateRightAlignedText(text, width, fallbackMeasure)).toBe(expected);
  });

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
    ['a figure that does not fit is not cut into another number', ' (364 days)', 55, '…'],
    ['no span', '', 55, '…'],
    ['no span, fits', '', 56, '+20.00%'],
  ])('%s', (_name, span, width, expected) => {
    expect(fitFigureText('+20.00%', span, width, fallbackMeasure)).toBe(expected);
  });
});
