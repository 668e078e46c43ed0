import { tx } from '../../../../testing/record-fixtures';
import {
  breakEvenPrice,
  buildComparisonSeries,
  buildLegendLabelLocal,
  buildTransactionMarkers,
  buildVolumeSeries,
  buildAbsoluteSeries,
  ChartPoint,
  colorWithTransparency,
  comparisonStart,
  formatTickByDeltaLocal,
  noteLastPoint,
  planLastPointAnimations,
  HistoryRow,
  normalizePersistedRange,
  QuoteHistoryCache,
  resolveRangeWindow,
  roundYearTicks,
  shouldShowBreakEvenMarker,
  MIN_YEAR_LINE_GAP_PX,
  yearBoundaryTimes,
} from './price-chart-logic';

const row = (timestamp: string, price: number, volume: number | null = null): HistoryRow => ({
  timestamp,
  price,
  volume,
});
const point = (x: string, price: number): ChartPoint => ({ x, y: price, concretePrice: price, concreteVolume: null });
const DAY = 86_400_000;
const t0 = Date.parse('2020-01-01T00:00:00.000Z');
const at = (days: number) => new Date(t0 + days * DAY).toISOString();

describe('ranges', () => {
  it.each([
    ['max', 'Max'],
    ['', 'Max'],
    ['2Y', 'Max'],
    [' 1y ', '1Y'],
    ['5y', '5Y'],
    [null, 'Max'],
  ])('stored %j opens %s', (stored, expected) => {
    expect(normalizePersistedRange(stored)).toBe(expected);
  });

  it('the window is floored to the minute', () => {
    expect(resolveRangeWindow('1W', new Date('2026-03-08T10:15:42.500Z'))).toEqual({
      from: '2026-03-01T10:15:00.000Z',
      to: '9999-12-31T23:59:59.999Z',
    });
    expect(resolveRangeWindow('Max', new Date()).from).toBe('0001-01-01T00:00:00.000Z');
  });

  it('history is cached per item and window for a minute', async () => {
    let now = 0;
    const cache = new QuoteHistoryCache(() => now);
    const load = vi.fn(async () => [{ timestamp: at(0), price: 1 }]);
    await cache.get('7', 'a', 'b', load);
    now = 59_999;
    expect(await cache.get('7', 'a', 'b', load)).toEqual([{ timestamp: at(0), price: 1, volume: null }]);
    await cache.get('8', 'a', 'b', load);
    now = 60_000;
    await cache.get('7', 'a', 'b', load);
    expect(load).toHaveBeenCalledTimes(3);
  });
});

describe('series', () => {
  it('absolute: ordered by time, zero and non-finite prices skipped, negatives kept', () => {
    const points = buildAbsoluteSeries([row(at(2), -1), row(at(0), 5, 100), row(at(1), 0), row(at(3), Number.NaN)]);
    expect(points.map((p) => p.y)).toEqual([5, -1]);
    expect(points[0].concreteVolume).toBe(100);
  });

  it('two histories starting in 2019 and 2021 both start at the later start, at 0 %', () => {
    const a = [
      row('2019-01-01T00:00:00.000Z', 10),
      row('2021-01-01T00:00:00.000Z', 20),
      row('2022-01-01T00:00:00.000Z', 30),
    ];
    const b = [row('2021-01-01T00:00:00.000Z', 5), row('2022-01-01T00:00:00.000Z', 4)];
    const start = comparisonStart([a, b])!;
    expect(new Date(start).toISOString()).toBe('2021-01-01T00:00:00.000Z');
    expect(buildComparisonSeries(a, start).map((p) => p.y)).toEqual([0, 50]);
    expect(buildComparisonSeries(b, start).map((p) => p.y)).toEqual([0, -20]);
  });

  it('a start between two quotes begins with an interpolated 0 % point', () => {
    const series = buildComparisonSeries([row(at(0), 10), row(at(4), 20)], t0 + DAY);
    expect(series[0]).toEqual({ x: at(1), y: 0, concretePrice: 12.5, concreteVolume: null });
    expect(series[1].y).toBeCloseTo(60);
  });

  it('a start after the last quote takes the last price; none before gives nothing', () => {
    expect(buildComparisonSeries([row(at(0), 10)], t0 + DAY)).toEqual([
      { x: at(1), y: 0, concretePrice: 10, concreteVolume: null },
    ]);
    expect(buildComparisonSeries([row(at(3), 10)], t0)).toEqual([]);
  });

  it('volume keeps finite volumes above 0', () => {
    expect(buildVolumeSeries([row(at(1), 1, 0), row(at(0), 1, 7), row(at(2), 1, null)])).toEqual([{ x: at(0), y: 7 }]);
  });

  it.each<[string, { quantity: number; costBasis: number } | null, number | null]>([
    ['0.00005 units', { quantity: 0.00005, costBasis: 10 }, null],
    ['no cost', { quantity: 2, costBasis: 0 }, null],
    ['cost per unit', { quantity: 4, costBasis: 10 }, 2.5],
  ])('break-even: %s', (_name, holding, expected) => {
    expect(breakEvenPrice(holding)).toBe(expected);
  });

  it('break-even shows within 10 % of the shown values', () => {
    expect(shouldShowBreakEvenMarker(70, 100, 120)).toBe(false);
    expect(shouldShowBreakEvenMarker(95, 100, 120)).toBe(true);
  });

  it.each([
    ['#1976d2', 0.5, 'rgba(25, 118, 210, 0.5)'],
    ['#fff', 0.75, 'rgba(255, 255, 255, 0.25)'],
    ['red', 0.5, 'red'],
  ])('colour %s at %d', (color, transparency, expected) => {
    expect(colorWithTransparency(color, transparency)).toBe(expected);
  });
});

describe('transaction markers', () => {
  const points = [point(at(0), 10), point(at(5), 20)];
  const window = { from: at(-1), to: at(100) };

  it('three buys on one date make one "B3" marker with the first buy in its tooltip', () => {
    const markers = buildTransactionMarkers(
      [
        tx({ type: 'buy', date: at(1), quantity: 2, price: 10.5, amount: null, taxes: 1 }),
        tx({ type: 'buy', date: at(1), quantity: 3, price: 11 }),
        tx({ type: 'buy', date: at(1), quantity: 4, price: 12 }),
      ],
      points,
      window,
      'en-US',
    );
    expect(markers).toEqual([
      {
        kind: 'trade',
        symbol: 'B',
        label: 'B3',
        radius: 9,
        tooltip: 'Buy (3 entries) | Units: 2 | Price: 10.50 | Amount: — | Taxes: 1.00',
        at: at(1),
        y: 10,
        negative: false,
      },
    ]);
  });

  it('sells sit on the nearest quote, dividends at the foot; nothing without quotes or outside the window', () => {
    const list = [
      tx({ type: 'sell', date: at(4), quantity: 1, price: 20 }),
      tx({ type: 'dividend', date: at(6), amount: -3 }),
      tx({ type: 'buy', date: at(200), quantity: 1, price: 1 }),
      tx({ type: 'credit', date: at(2), amount: 5 }),
    ];
    const markers = buildTransactionMarkers(list, points, window, 'en-US');
    expect(markers.map((m) => [m.label, m.y, m.negative, m.radius])).toEqual([
      ['S', 20, false, 7],
      ['$', 0.08, true, 7],
    ]);
    expect(buildTransactionMarkers(list.slice(0, 1), [], window)).toEqual([]);
  });
});

describe('buildLegendLabelLocal', () => {
  it.each<[string, ChartPoint[], string]>([
    ['fewer than two points', [point(at(0), 1)], 'ACME'],
    ['10 days', [point(at(0), 100), point(at(10), 110)], 'ACME (10d perf. +10.00%; +3,149.65% p.a.)'],
    ['40 days', [point(at(0), 100), point(at(40), 90)], 'ACME (1.0mo perf. -10.00%; -61.79% p.a.)'],
    ['400 days', [point(at(0), 100), point(at(400), 120)], 'ACME (1.1y perf. +20.00%; +18.11% p.a.)'],
    ['1 to 1000 within 3 days', [point(at(0), 1), point(at(3), 1000)], 'ACME (3d perf. +99,900.00%)'],
    // The Total from below zero to above it has risen; a compound rate has no meaning there.
    ['a negative start that rises', [point(at(0), -100), point(at(400), 22.84)], 'ACME (1.1y perf. +122.84%)'],
    ['a negative start that falls', [point(at(0), -100), point(at(10), -150)], 'ACME (10d perf. -50.00%)'],
    ['a start at 0', [point(at(0), 0), point(at(10), 5)], 'ACME'],
  ])('%s', (_name, points, expected) => {
    expect(buildLegendLabelLocal('ACME', points, 'en-US')).toBe(expected);
  });
});

describe('time axis labels', () => {
  const local = (y: number, m: number, d: number, h = 0) => {
    // setFullYear: the Date constructor would read the year 26 as 1926.
    const date = new Date(2000, 0, 1, h);
    date.setFullYear(y, m, d);
    return { value: date.getTime() };
  };
  const major = (tick: { value: number }) => ({ ...tick, major: true });

  it.each([
    [
      'days across a new year',
      [local(2025, 11, 30), local(2025, 11, 31), major(local(2026, 0, 1)), local(2026, 0, 2)],
      ['30-Dec-25', '31-Dec', '01-Jan-26', '2-Jan'],
    ],
    [
      'hours of one day: the first keeps its year, the rest show the time',
      [local(2026, 11, 17, 6), local(2026, 11, 17, 9), local(2026, 11, 17, 12), local(2026, 11, 17, 15)],
      ['17-Dec-26', '09:00', '12:00', '15:00'],
    ],
    [
      'hours across midnight: the day where the date changes',
      [
        local(2026, 11, 17, 6),
        local(2026, 11, 17, 12),
        local(2026, 11, 17, 18),
        major(local(2026, 11, 18)),
        local(2026, 11, 18, 6),
      ],
      ['17-Dec-26', '12:00', '18:00', '18-Dec', '06:00'],
    ],
    [
      'minutes with hourly majors: one named day, then times',
      [local(2026, 11, 17, 0), major(local(2026, 11, 17, 4)), major(local(2026, 11, 17, 8)), local(2026, 11, 17, 12)],
      ['17-Dec-26', '04:00', '08:00', '12:00'],
    ],
    [
      'days of a month: each named once',
      [local(2026, 2, 2), local(2026, 2, 9), local(2026, 2, 16), local(2026, 2, 23)],
      ['02-Mar-26', '9-Mar', '16-Mar', '23-Mar'],
    ],
    [
      'months over two years',
      [local(2024, 10, 1), local(2024, 11, 1), major(local(2025, 0, 1)), local(2025, 1, 1)],
      ['01-Nov-24', '1-Dec', '01-Jan-25', '1-Feb'],
    ],
    ['a single tick', [local(2026, 5, 3, 14)], ['03-Jun-26']],
    // Two digits would read as this century: a year of fewer digits, or far off, is written whole.
    ['the year 26', [local(26, 5, 15), local(26, 6, 15)], ['15-Jun-0026', '15-Jul']],
    [
      'far years',
      [local(1905, 0, 1), local(2150, 0, 1), local(9999, 11, 31)],
      ['01-Jan-1905', '01-Jan-2150', '31-Dec-9999'],
    ],
  ])('%s', (_name, ticks, expected) => {
    expect(formatTickByDeltaLocal(ticks, 'en-GB', 2026)).toEqual(expected);
  });
});

describe('animated rebuild', () => {
  const note = (count: number, time: number, value: number) => ({ count, time, value });

  it.each([
    ['a new value at the same time', note(5, 100, 10), note(5, 100, 11), 'update-last'],
    ['a later point appended', note(5, 100, 10), note(6, 160, 10), 'append'],
    ['nothing changed', note(5, 100, 10), note(5, 100, 10), undefined],
    ['more points but none later (history filled in)', note(5, 100, 10), note(7, 100, 12), undefined],
    ['fewer points', note(5, 100, 10), note(4, 90, 10), undefined],
    ['same count, last time moved', note(5, 100, 10), note(5, 160, 11), undefined],
  ])('%s', (_name, before, after, kind) => {
    const plan = planLastPointAnimations(new Map([['3', before]]), new Map([['3', after]]));
    expect(plan.get('3')?.kind).toBe(kind);
    if (kind) {
      expect(plan.get('3')?.from).toEqual(before);
    }
  });

  it('a line that was not drawn before does not animate', () => {
    expect(planLastPointAnimations(new Map(), new Map([['3', note(1, 1, 1)]])).size).toBe(0);
  });

  it('notes the last point of a line', () => {
    expect(noteLastPoint([point(at(0), 1), point(at(2), 4)])).toEqual({ count: 2, time: t0 + 2 * DAY, value: 4 });
    expect(noteLastPoint([])).toBeNull();
  });
});

describe('year lines', () => {
  const localDate = (year: number, month = 0, day = 1) => {
    const date = new Date(2000, month, day);
    date.setFullYear(year);
    return date.getTime();
  };
  const years = (times: number[]) => times.map((time) => new Date(time).getFullYear());

  it('marks each new year at local midnight of 1 January', () => {
    const times = yearBoundaryTimes(localDate(2021, 5, 15), localDate(2026, 2, 1), 1200);
    expect(years(times)).toEqual([2022, 2023, 2024, 2025, 2026]);
    expect(times.every((time) => new Date(time).getMonth() === 0 && new Date(time).getDate() === 1)).toBe(true);
    expect(times.every((time) => new Date(time).getHours() === 0)).toBe(true);
  });

  it('keeps years below 100 in their own century', () => {
    expect(years(yearBoundaryTimes(localDate(26, 3, 1), localDate(30, 3, 1), 1200))).toEqual([27, 28, 29, 30]);
  });

  it.each([
    ['two millennia from a quote of year 26', localDate(26, 6, 1), localDate(2026, 11, 18), 1200],
    ['two millennia from a booking of 0001-01-01', localDate(1), localDate(2026, 11, 18), 1840],
    ['more years than the width has room for', localDate(1900), localDate(2026), 1000],
  ])('draws no lines for %s', (_case, min, max, width) => {
    expect(yearBoundaryTimes(min, max, width)).toEqual([]);
  });

  it.each([
    ['a quote of year 26 to today', localDate(26, 6, 1), [250, 500, 750, 1000, 1250, 1500, 1750, 2000]],
    ['a booking of 0001-01-01 to today', localDate(1), [250, 500, 750, 1000, 1250, 1500, 1750, 2000]],
    ['1900 to today', localDate(1900), [1900, 1920, 1940, 1960, 1980, 2000, 2020]],
  ])('ticks %s at round years', (_case, min, expected) => {
    const ticks = roundYearTicks(min, localDate(2026, 11, 18), 8) ?? [];
    expect(years(ticks)).toEqual(expected);
    expect(ticks.every((time) => new Date(time).getMonth() === 0 && new Date(time).getDate() === 1)).toBe(true);
  });

  it('leaves the ticks of a few years to the axis', () => {
    expect(roundYearTicks(localDate(2021, 5, 15), localDate(2026, 2, 1), 8)).toBeNull();
  });

  it('keeps lines as long as they stay apart', () => {
    const times = yearBoundaryTimes(localDate(1900, 6, 1), localDate(2026, 6, 1), 1200);
    expect(years(times)).toHaveLength(126);
    const pixel = (time: number) =>
      ((time - localDate(1900, 6, 1)) / (localDate(2026, 6, 1) - localDate(1900, 6, 1))) * 1200;
    const gaps = times.slice(1).map((time, index) => pixel(time) - pixel(times[index]));
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(MIN_YEAR_LINE_GAP_PX);
  });
});
