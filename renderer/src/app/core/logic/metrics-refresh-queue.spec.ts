import { backendItem } from '../../../testing/record-fixtures';
import type { InvestmentItem } from '../records/records.generated';
import {
  buildMetricsRefreshRequest,
  MetricsRefreshQueue,
  MetricsRefreshRequest,
  metricsRequestKey,
  partialMetricsItems,
} from './metrics-refresh-queue';

const cash = backendItem({ id: '1', isSystem: true });
const total = backendItem({ id: '2', isSystem: true });
const holdings = (n: number) => Array.from({ length: n }, (_, i) => backendItem({ id: String(100 + i) }));

describe('metrics requests', () => {
  it('key: timeframe, then the sorted ids of items with metrics', () => {
    expect(metricsRequestKey('1y', [backendItem({ id: '20' }), cash, total, backendItem({ id: '3' })])).toBe(
      '1y::2|20|3',
    );
  });

  it.each<[string, string[], number, string[] | null]>([
    ['a few of many', ['100', '101', '2', '1', 'gone'], 30, ['100', '101', '2']],
    ['24 of 30', holdings(24).map((item) => item.id), 30, holdings(24).map((item) => item.id)],
    ['25 of 30 is full', holdings(25).map((item) => item.id), 30, null],
    ['all of them is full', holdings(5).map((item) => item.id), 5, null],
    ['only the Total is full', ['2'], 5, null],
  ])('%s', (_name, ids, count, expected) => {
    const items: InvestmentItem[] = [cash, total, ...holdings(count)];
    expect(partialMetricsItems(ids, items)?.map((item) => item.id) ?? null).toEqual(expected);
  });
});

describe('MetricsRefreshQueue', () => {
  let context = 1;
  const executed: string[] = [];
  let release: (() => void) | null = null;

  function queue(onProgressBatch?: (ids: string[]) => void): MetricsRefreshQueue {
    return new MetricsRefreshQueue({
      contextId: () => context,
      onProgressBatch,
      execute: (request: MetricsRefreshRequest) => {
        executed.push(request.key);
        return new Promise<void>((resolve) => (release = resolve));
      },
    });
  }
  const request = (ids: string[], contextId = context) =>
    buildMetricsRefreshRequest(
      '1y',
      ids.map((id) => backendItem({ id })),
      holdings(3),
      contextId,
    );
  const finish = async () => {
    release?.();
    release = null;
    await new Promise((resolve) => setTimeout(resolve, 0));
  };

  beforeEach(() => {
    context = 1;
    executed.length = 0;
    release = null;
  });

  it('runs one at a time, the latest waiting request wins, equal keys are dropped unless forced', async () => {
    const q = queue();
    q.enqueue(request(['a']));
    q.enqueue(request(['b']));
    q.enqueue(request(['c']));
    expect(executed).toEqual(['1y::a']);
    await finish();
    expect(executed).toEqual(['1y::a', '1y::c']);
    await finish();
    q.enqueue(request(['c']));
    await q.whenIdle();
    expect(executed).toHaveLength(2);
    q.enqueue(request(['c']), true);
    expect(executed).toEqual(['1y::a', '1y::c', '1y::c']);
    await finish();
    await q.whenIdle();
  });

  it('drops requests of an earlier portfolio', async () => {
    const q = queue();
    q.enqueue(request(['a']));
    q.enqueue(request(['b']));
    context = 2;
    await finish();
    await q.whenIdle();
    expect(executed).toEqual(['1y::a']);
    expect(q.appliedKey).toBeNull();
  });

  it('batches progress items with the Total for 40 ms', () => {
    vi.useFakeTimers();
    try {
      const batches: string[][] = [];
      const q = queue((ids) => batches.push(ids));
      q.addProgressItem('7');
      vi.advanceTimersByTime(39);
      q.addProgressItem('8');
      expect(batches).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(batches).toEqual([['7', '2', '8']]);
      q.addProgressItem('9');
      q.reset();
      vi.advanceTimersByTime(100);
      expect(batches).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
