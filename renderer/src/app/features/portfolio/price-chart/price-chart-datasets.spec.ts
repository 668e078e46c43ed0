import { backendItem, tx } from '../../../../testing/record-fixtures';
import { buildChartDatasets } from './price-chart-datasets';

const day = (n: number) => new Date(Date.UTC(2025, 0, 2 + n, 17, 30)).toISOString();
const history = (base: number, volume: number | null = null) =>
  Array.from({ length: 5 }, (_, i) => ({ timestamp: day(i), price: base + i, volume }));
const window = { from: '1970-01-01T00:00:00.000Z', to: '9999-12-31T23:59:59.999Z' };
const acme = backendItem({ id: '3', name: 'Acme', color: '#ff0000' });
const globex = backendItem({ id: '4', name: 'Globex' });

describe('buildChartDatasets', () => {
  it('compares several items from their common start, without extras', () => {
    const built = buildChartDatasets({
      items: [acme, globex],
      histories: [history(10, 5), history(100)],
      transactions: [tx({ item_id: '3', type: 'buy', date: day(1), quantity: 1, price: 11 })],
      holding: { quantity: 1, costBasis: 11 },
      window,
    });
    expect(built.comparison).toBe(true);
    expect(built.datasets.map((d) => [d.label, d.data.length])).toEqual([
      ['Acme', 5],
      ['Globex', 5],
    ]);
  });

  it('one holding: line, volume, markers and break-even; the cash account alone is stepped', () => {
    const built = buildChartDatasets({
      items: [acme],
      histories: [history(10, 5)],
      transactions: [
        tx({ item_id: '3', type: 'buy', date: day(1), quantity: 1, price: 11 }),
        tx({ item_id: '3', type: 'dividend', date: day(3), amount: 2 }),
      ],
      holding: { quantity: 2, costBasis: 24 },
      window,
    });
    expect(built.datasets.map((d) => d.label)).toEqual([
      'Acme',
      'Acme Volume',
      'Transactions',
      'Dividends',
      'Break-even',
    ]);
    expect(built.maxVolume).toBe(5);
    // Times as numbers for the axis; the tooltip's concrete values travel with each point.
    expect(built.datasets[0].data[1]).toEqual({ x: Date.parse(day(1)), y: 11, concretePrice: 11, concreteVolume: 5 });
    expect(built.datasets[1].data[4]).toEqual({ x: Date.parse(day(4)), y: 5 });
    expect(built.datasets[0]).toMatchObject({ borderColor: '#ff0000', backgroundColor: '#ff000020', pointRadius: 3 });

    const cash = buildChartDatasets({
      items: [backendItem({ id: '1', isSystem: true, name: 'Cash' })],
      histories: [history(10, 5)],
      transactions: [],
      holding: null,
      window,
    });
    expect(cash.datasets.map((d) => [d.label, d['stepped']])).toEqual([['Cash', 'before']]);
  });

  it('draws nothing dated after the window: a quote of a later date stretches no axis', () => {
    const later = { timestamp: '9999-12-31T00:00:00.000Z', price: 52, volume: 7 };
    const built = buildChartDatasets({
      items: [acme],
      histories: [[...history(10, 5), later]],
      transactions: [tx({ item_id: '3', type: 'buy', date: '9999-12-31T00:00:00.000Z', quantity: 1, price: 52 })],
      holding: null,
      window: { from: window.from, to: day(5) },
    });
    const times = built.datasets.flatMap((d) => (d.data as { x: number }[]).map((point) => point.x));
    expect(Math.max(...times)).toBe(Date.parse(day(4)));
    expect(built.maxVolume).toBe(5);
  });
});
