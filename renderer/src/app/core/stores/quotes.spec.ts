import { TestBed } from '@angular/core/testing';
import { controlled, Controlled } from '../../../testing/deferred';
import { FakePlatform } from '../../../testing/fake-platform';
import { backendItem, backendQuoteServer, latestPrice, quoteResult } from '../../../testing/record-fixtures';
import { PortfolioDataErrorsService } from './portfolio-data-errors';
import { QuotesService, RESULT_BATCH_MAX_WAIT_MS } from './quotes';
import type { QuoteHistoryRowIn, QuoteResultOut } from '../records/records.generated';

const A = backendItem({ id: 'A', symbol: 'AAA', serverId: 'Q' });
const B = backendItem({ id: 'B', symbol: 'BBB', serverId: 'Q' });
const C = backendItem({ id: 'C', symbol: 'CCC', serverId: 'Q' });
const noServer = backendItem({ id: 'N', symbol: 'NNN', serverId: null });
const server = backendQuoteServer({ name: 'Q' });

function setup() {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  const { core, events } = platform;
  const runs: Controlled<QuoteResultOut[]>[] = [];
  core.answer('fetch_quotes', () => {
    const run = controlled<QuoteResultOut[]>();
    runs.push(run);
    return run.promise;
  });
  core.answer('get_latest_prices_for_items', (args) =>
    (args!['itemIds'] as string[]).filter((id) => id !== 'gone').map((id) => latestPrice(id, 500)),
  );
  core.answer('get_latest_prices', () => [latestPrice('A', 1), latestPrice('2', 2)]);
  const requestIds = () =>
    core.calls.filter((call) => call.command === 'fetch_quotes').map((call) => call.args!['requestId'] as string);
  const progress = (requestId: string, itemId: string, result: Partial<QuoteResultOut>) =>
    events.emit('quotes:progress', { requestId, itemId, result: quoteResult(result) });
  const totalReloads = () =>
    core.calls.filter(
      (call) => call.command === 'get_latest_prices_for_items' && (call.args!['itemIds'] as string[]).join() === '2',
    ).length;
  return {
    core,
    runs,
    requestIds,
    progress,
    totalReloads,
    quotes: TestBed.inject(QuotesService),
    errors: TestBed.inject(PortfolioDataErrorsService),
  };
}

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
/** Progress results are applied together at the next frame, at the latest after this wait. */
const frame = () => tick(RESULT_BATCH_MAX_WAIT_MS);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-01-05T12:00:00Z'));
  for (const level of ['info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation(() => {});
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('QuotesService.refreshAll', () => {
  it('resolves true without calling the backend when no item has a quote server', async () => {
    const { quotes, core } = setup();
    expect(await quotes.refreshAll([noServer], [server])).toBe(true);
    expect(core.calls).toEqual([]);
  });

  it('applies progress events of its own run, then the final answer, and completes', async () => {
    const { quotes, core, runs, requestIds, progress } = setup();
    quotes.setLatestPrice('B', 7, new Date('2026-01-01T00:00:00Z'));
    const seen: string[] = [];
    const run = quotes.refreshAll([A, B, noServer], [server], (itemId) => seen.push(itemId));
    await tick();
    expect(core.calls[0].args!['items']).toEqual([A, B]);
    expect([quotes.total(), quotes.completed(), [...quotes.loading()]]).toEqual([2, 0, ['A', 'B']]);

    progress('another-run', 'A', { symbol: 'AAA', price: 99 });
    progress(requestIds()[0], 'A', { symbol: 'AAA', price: 11 });
    progress(requestIds()[0], 'A', { symbol: 'AAA', price: 13 });
    await tick();
    expect([quotes.priceFor('A'), quotes.completed()]).toEqual([null, 0]);
    await frame();
    expect(quotes.priceFor('A')).toBe(11);
    expect([quotes.completed(), [...quotes.loading()], quotes.isRefreshing()]).toEqual([1, ['B'], true]);

    runs[0].resolve([
      quoteResult({ symbol: 'AAA', price: 12 }),
      quoteResult({ symbol: 'BBB', price: null, error: '  Not found  ' }),
    ]);
    await tick();
    expect(await run).toBe(true);

    expect(quotes.priceFor('A')).toBe(11);
    expect(quotes.priceFor('B')).toBe(7);
    expect(quotes.quotes().get('B')?.timestamp).toEqual(new Date('2026-01-01T00:00:00Z'));
    expect(quotes.fetchErrorFor('B')).toBe('Not found');
    expect(quotes.priceFor('2')).toBe(500);
    expect(seen).toEqual(['A', 'B']);
    expect(quotes.isRefreshing()).toBe(false);
    expect(quotes.lastFetchItemIds()).toEqual(['A', 'B', '2']);
    expect(quotes.lastFetchIssueCount()).toBe(1);
    expect(quotes.lastFetch()).toEqual(new Date('2026-01-05T12:00:00.050Z'));
  });

  it('shows the error of an item that never had a price', async () => {
    const { quotes, runs } = setup();
    const run = quotes.refreshAll([A], [server]);
    await tick();
    runs[0].resolve([quoteResult({ symbol: 'AAA', price: null, error: 'HTTP 404' })]);
    await tick();
    await run;
    expect([quotes.priceFor('A'), quotes.errorFor('A'), quotes.completed()]).toEqual([null, 'HTTP 404', 1]);
  });

  it('reloads the Total price at most once per 200 ms during a burst of results', async () => {
    const { quotes, runs, requestIds, progress, totalReloads } = setup();
    const run = quotes.refreshAll([A, B, C], [server]);
    await tick();
    const id = requestIds()[0];
    // A is applied at the first frame or at 50 ms at the latest, and reloads the Total at once;
    // B and C are applied together 200 ms later and share the next reload.
    progress(id, 'A', { symbol: 'AAA' });
    await frame();
    expect(totalReloads()).toBe(1);
    progress(id, 'B', { symbol: 'BBB' });
    await frame();
    progress(id, 'C', { symbol: 'CCC' });
    await frame();
    await tick(49);
    expect(totalReloads()).toBe(1);
    await tick(51);
    await frame();
    expect(totalReloads()).toBe(2);
    runs[0].resolve([]);
    await tick();
    expect(await run).toBe(true);
    expect(totalReloads()).toBe(2);
  });

  it('waits for a pending Total reload before it completes', async () => {
    const { quotes, runs, requestIds, progress, totalReloads } = setup();
    let done = false;
    const run = quotes.refreshAll([A, B], [server]).then((value) => ((done = true), value));
    await tick();
    progress(requestIds()[0], 'A', { symbol: 'AAA' });
    await frame();
    runs[0].resolve([quoteResult({ symbol: 'BBB', price: 3 })]);
    await tick(100);
    expect(done).toBe(false);
    await tick(100);
    expect(await run).toBe(true);
    expect(totalReloads()).toBe(2);
  });

  it('cancelling empties the run, asks the backend to stop, resolves false and ignores late results', async () => {
    const { quotes, core, runs, requestIds, progress } = setup();
    const run = quotes.refreshAll([A, B], [server]);
    await tick();
    const id = requestIds()[0];
    quotes.cancelRefresh();
    expect(await run).toBe(false);
    expect([quotes.total(), quotes.completed(), quotes.loading().size, quotes.lastFetchItemIds()]).toEqual([
      0,
      0,
      0,
      [],
    ]);
    expect(core.calls.find((call) => call.command === 'cancel_fetch_quotes')?.args).toEqual({ requestId: id });

    progress(id, 'A', { symbol: 'AAA', price: 5 });
    runs[0].resolve([quoteResult({ symbol: 'BBB', price: 6 })]);
    await tick();
    expect([quotes.priceFor('A'), quotes.priceFor('B'), quotes.lastFetch()]).toEqual([null, null, null]);
  });

  it('applies the results of one frame together, and those waiting at a cancel before it', async () => {
    const { quotes, runs, requestIds, progress } = setup();
    const seen: string[] = [];
    const run = quotes.refreshAll([A, B, C], [server], (itemId) => seen.push(itemId));
    await tick();
    const id = requestIds()[0];
    const before = quotes.quotes();
    progress(id, 'A', { symbol: 'AAA', price: 1 });
    progress(id, 'B', { symbol: 'BBB', price: 2 });
    await tick();
    expect(quotes.quotes()).toBe(before);
    await frame();
    expect([quotes.priceFor('A'), quotes.priceFor('B'), quotes.completed(), [...quotes.loading()]]).toEqual([
      1,
      2,
      2,
      ['C'],
    ]);
    expect(seen).toEqual(['A', 'B']);

    progress(id, 'C', { symbol: 'CCC', price: 3 });
    quotes.cancelRefresh();
    runs[0].resolve([]);
    expect(await run).toBe(false);
    expect([quotes.priceFor('C'), seen]).toEqual([3, ['A', 'B', 'C']]);
  });

  it('applies later results together, no sooner than 200 ms after the previous ones', async () => {
    const { quotes, runs, requestIds, progress } = setup();
    const seen: string[] = [];
    const run = quotes.refreshAll([A, B, C], [server], (itemId) => seen.push(itemId));
    await tick();
    const id = requestIds()[0];
    progress(id, 'A', { symbol: 'AAA', price: 1 });
    await frame();
    expect([quotes.priceFor('A'), quotes.completed()]).toEqual([1, 1]);

    progress(id, 'B', { symbol: 'BBB', price: 2 });
    await tick(100);
    progress(id, 'C', { symbol: 'CCC', price: 3 });
    await tick(49);
    expect([quotes.priceFor('B'), quotes.priceFor('C'), quotes.completed(), seen]).toEqual([null, null, 1, ['A']]);
    await tick(1);
    await frame();
    await frame();
    expect([quotes.priceFor('B'), quotes.priceFor('C'), quotes.completed(), seen]).toEqual([2, 3, 3, ['A', 'B', 'C']]);

    runs[0].resolve([]);
    expect(await run).toBe(true);
  });

  it('still applies results and reloads the Total within the interval after the clock was set back', async () => {
    const { quotes, runs, requestIds, progress, totalReloads } = setup();
    const run = quotes.refreshAll([A, B], [server]);
    await tick();
    const id = requestIds()[0];
    progress(id, 'A', { symbol: 'AAA', price: 1 });
    await frame();
    vi.setSystemTime(new Date('2026-01-05T11:00:00Z'));
    progress(id, 'B', { symbol: 'BBB', price: 2 });
    await tick(200);
    await frame();
    expect([quotes.priceFor('B'), quotes.completed()]).toEqual([2, 2]);
    runs[0].resolve([]);
    await tick(200);
    expect(totalReloads()).toBe(2);
    expect(await run).toBe(true);
  });

  it('a new run supersedes the running one, which resolves false and leaves the new state alone', async () => {
    const { quotes, core, runs, requestIds, progress } = setup();
    const first = quotes.refreshAll([A], [server]);
    await tick();
    const second = quotes.refreshAll([B], [server]);
    await tick();
    const [oldId, newId] = requestIds();
    expect(await first).toBe(false);
    expect(core.calls.find((call) => call.command === 'cancel_fetch_quotes')?.args).toEqual({ requestId: oldId });
    expect([...quotes.loading()]).toEqual(['B']);

    progress(oldId, 'B', { symbol: 'BBB', price: 1 });
    runs[0].resolve([quoteResult({ symbol: 'AAA', price: 1 })]);
    await tick();
    expect(quotes.priceFor('A')).toBeNull();

    progress(newId, 'B', { symbol: 'BBB', price: 2 });
    runs[1].resolve([]);
    await tick();
    expect(await second).toBe(true);
    expect(quotes.priceFor('B')).toBe(2);
  });

  it('resetState during a run ends it quietly and restores every start value', async () => {
    const { quotes, runs, requestIds, progress } = setup();
    const run = quotes.refreshAll([A, B], [server]);
    await tick();
    progress(requestIds()[0], 'A', { symbol: 'AAA', price: 4 });
    await tick();
    quotes.resetState();
    runs[0].resolve([quoteResult({ symbol: 'BBB', price: 6 })]);
    await tick();
    expect(await run).toBe(false);
    expect([quotes.quotes().size, quotes.loading().size, quotes.total(), quotes.startupQuoteLoadingProgress()]).toEqual(
      [0, 0, 0, 'idle'],
    );
  });

  it('passes a failure of the backend call on', async () => {
    const { quotes, runs } = setup();
    const run = quotes.refreshAll([A], [server]);
    await tick();
    runs[0].reject('failed to build HTTP client');
    await expect(run).rejects.toBe('failed to build HTTP client');
  });
});

describe('QuotesService prices from stored quotes', () => {
  const rowsFor = (count: number): QuoteHistoryRowIn[] =>
    Array.from({ length: count }, (_, i) => ({
      id: '',
      item_id: `i${i}`,
      timestamp: '2026-01-05T10:00:00.000Z',
      price: i,
      open: null,
      low: null,
      high: null,
      volume: null,
    }));

  it.each([
    [39, 'get_latest_prices', undefined],
    [38, 'get_latest_prices_for_items', 39],
  ])('saving quotes of %i items reloads with %s', async (count, command, idCount) => {
    const { quotes, core } = setup();
    await quotes.saveBulkQuotesAndRefresh(rowsFor(count));
    expect(core.commands()).toEqual(['save_bulk_quotes', command]);
    expect((core.calls[1].args?.['itemIds'] as string[] | undefined)?.length).toBe(idCount);
    expect(quotes.lastFetchItemIds()).toEqual([...rowsFor(count).map((row) => row.item_id), '2']);
    expect(quotes.lastFetchIssueCount()).toBe(0);
  });

  it('does nothing for empty bulk changes', async () => {
    const { quotes, core } = setup();
    await quotes.saveBulkQuotesAndRefresh([]);
    await quotes.deleteBulkQuotesAndRefresh([]);
    expect(core.calls).toEqual([]);
  });

  it('reloads every price after a bulk delete and marks all as changed', async () => {
    const { quotes, core } = setup();
    quotes.setLatestPrice('B', 3, new Date());
    await quotes.deleteBulkQuotesAndRefresh(['5', '6']);
    expect(core.commands()).toEqual(['delete_bulk_quotes', 'get_latest_prices']);
    expect([...quotes.quotes().keys()]).toEqual(['A', '2']);
    expect(quotes.lastFetchItemIds()).toEqual([]);
  });

  it('sets and removes entries from the answer, and reports a failure once under "portfolio quotes"', async () => {
    const { quotes, core, errors } = setup();
    quotes.setLatestPrice('gone', 1, new Date());
    await quotes.refreshPricesFromHistory(['A', 'gone', 'A', '']);
    expect(core.calls[0].args).toEqual({ itemIds: ['A', 'gone'] });
    expect([quotes.priceFor('A'), quotes.quotes().has('gone')]).toEqual([500, false]);

    core.answer('get_latest_prices_for_items', () => {
      throw 'get_latest_prices_for_items: database is locked';
    });
    await expect(quotes.refreshPriceFromHistory('A')).rejects.toBe('get_latest_prices_for_items: database is locked');
    expect(errors.current()).toEqual({
      title: 'portfolio quotes',
      message: 'get_latest_prices_for_items: database is locked',
      filePath: null,
    });
  });

  it('moves the start-up load from idle to loading to complete', async () => {
    const { quotes } = setup();
    expect(quotes.startupQuoteLoadingProgress()).toBe('idle');
    quotes.startupRefreshAllPricesFromHistoryAsync();
    expect(quotes.startupQuoteLoadingProgress()).toBe('loading');
    await tick();
    expect(quotes.startupQuoteLoadingProgress()).toBe('complete');
    expect(quotes.lastFetchItemIds()).toEqual(['A', '2']);
  });

  it('seeds only the items without a price', async () => {
    const { quotes } = setup();
    quotes.setLatestPrice('A', 9, new Date());
    await quotes.seedFromHistory();
    expect([quotes.priceFor('A'), quotes.priceFor('2')]).toEqual([9, 2]);
  });
});
