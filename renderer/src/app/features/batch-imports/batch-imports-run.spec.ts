import type { ImportServer, StatisticsServer } from '../../core/records/front-records';
import type { FetchItemStatisticsOut, InvestmentItem } from '../../core/records/records.generated';
import { backendItem } from '../../../testing/record-fixtures';
import type { HistoricalImportRequest } from '../retrieval/historical-import/historical-import-run';
import {
  batchSelection,
  BatchProgress,
  HistoricalBatchHooks,
  runHistoricalBatch,
  runStatisticsBatch,
  StatisticsBatchHooks,
} from './batch-imports-run';

function item(id: string, fields: Partial<InvestmentItem> = {}): InvestmentItem {
  return backendItem({ id, symbol: `S${id}`, name: `Item ${id}`, ...fields });
}

const feed = { name: 'Feed' } as ImportServer;
const stats = { name: 'Stats' } as StatisticsServer;

function recordingProgress() {
  const shown: string[] = [];
  const progress: BatchProgress & { closed: number } = {
    closed: 0,
    show: (title, message = '', percent = null) => shown.push([title, message, percent].join('|')),
    close: () => progress.closed++,
  };
  return { progress, shown };
}

const request = (fields: Partial<HistoricalImportRequest> = {}): HistoricalImportRequest => ({
  importAll: false,
  importServer: feed,
  requestSymbol: 'X',
  fromDate: '2026-01-01',
  toDate: '2026-01-31',
  ignoreWeekends: false,
  enableCurrencyConversion: true,
  ...fields,
});

type DialogScript = (
  item: InvestmentItem,
  options: Parameters<HistoricalBatchHooks['runInDialog']>[1],
) => ReturnType<HistoricalBatchHooks['runInDialog']>;

function historicalHooks(dialog: DialogScript, direct: HistoricalBatchHooks['runDirect'] = vi.fn()) {
  const { progress, shown } = recordingProgress();
  const hooks: HistoricalBatchHooks = {
    fresh: (entry) => entry,
    importServers: () => [feed],
    openProgress: vi.fn(async () => progress),
    runDirect: vi.fn(direct),
    runInDialog: vi.fn(dialog),
    errorText: (error) => String(error),
  };
  return { hooks, progress, shown };
}

describe('historical batch', () => {
  it('Import All in the first dialog imports items with server and symbol without a dialog', async () => {
    const a = item('1');
    const b = item('2', { importServerId: 'Feed', importSymbol: ' b.de ', currencyConversionEnabled: true });
    const c = item('3', { importServerId: 'Feed', currencyConversionEnabled: true, currencyConversionItemId: '9' });
    const d = item('4');
    const shared: unknown[] = [];
    const { hooks, progress, shown } = historicalHooks(
      async (entry, options) => {
        shared.push(options.sharedOptions);
        options.onRequest(request({ importAll: entry.id === '1' }));
        options.onProgress(40, 'Prepared', 'Review');
        return entry.id === '1' ? { imported: 3, overwritten: 1, skipped: 0 } : { error: 'Error: feed down' };
      },
      async (entry, req, onProgress) => {
        onProgress(null, 'Saving', `${req.requestSymbol}`);
        if (entry.id === '3') {
          throw new Error('disk full');
        }
        return { imported: 2, overwritten: 0, skipped: 5 };
      },
    );

    const summary = await runHistoricalBatch([a, b, c, d], hooks);

    expect(vi.mocked(hooks.runInDialog).mock.calls.map(([entry]) => entry.id)).toEqual(['1', '4']);
    expect(shared[0]).toBeNull();
    expect(shared[1]).toMatchObject({ importAll: true, fromDate: '2026-01-01' });
    const direct = vi
      .mocked(hooks.runDirect)
      .mock.calls.map(([entry, req]) => [entry.id, req.requestSymbol, req.importAll, req.enableCurrencyConversion]);
    // Conversion only where the item has it switched on with a currency item.
    expect(direct).toEqual([
      ['2', 'B.DE', true, false],
      ['3', 'S3', true, true],
    ]);
    expect(shown).toContain('Importing Item 1|Prepared\nReview|40');
    expect(shown).toContain('Importing Item 2|Saving\nB.DE|');
    expect(progress.closed).toBe(1);
    expect(summary).toEqual({
      title: 'Historical Import Complete',
      message: 'Imported historical quotes for 2 items.',
      rows: [
        { text: 'Item 1: Imported: 3, overwritten: 1, skipped: 0', status: 'success' },
        { text: 'Item 2: Imported: 2, overwritten: 0, skipped: 5', status: 'success' },
        { text: 'Item 3: Failed (Error: disk full)', status: 'failure' },
        { text: 'Item 4: Failed (Error: feed down)', status: 'failure' },
      ],
    });
  });

  it('a skip makes later items without server or symbol skipped without asking', async () => {
    const items = [item('1'), item('2'), item('3', { importServerId: 'Gone' }), item('4', { importServerId: 'Feed' })];
    const { hooks } = historicalHooks(async (entry) =>
      entry.id === '1' ? 'skip' : { imported: 1, overwritten: 0, skipped: 0 },
    );

    const summary = await runHistoricalBatch(items, hooks);

    expect(vi.mocked(hooks.runInDialog).mock.calls.map(([entry]) => entry.id)).toEqual(['1', '4']);
    expect(summary?.message).toBe('Imported historical quotes for 1 item.');
    expect(summary?.rows).toEqual([
      { text: 'Item 1: Skipped', status: 'skipped' },
      { text: 'Item 2: Skipped (no valid import server and request symbol)', status: 'skipped' },
      { text: 'Item 3: Skipped (no valid import server and request symbol)', status: 'skipped' },
      { text: 'Item 4: Imported: 1, overwritten: 0, skipped: 0', status: 'success' },
    ]);
  });

  it('one item opens its dialog without progress; closing it ends the loop without summary', async () => {
    const { hooks } = historicalHooks(async () => null);
    expect(await runHistoricalBatch([item('1')], hooks)).toBeNull();
    expect(hooks.openProgress).not.toHaveBeenCalled();
    expect(vi.mocked(hooks.runInDialog).mock.calls[0][1].batch).toBe(false);
  });

  it('a closed dialog in a batch stops the loop and still closes the progress', async () => {
    const { hooks, progress } = historicalHooks(async (entry) =>
      entry.id === '1' ? { imported: 1, overwritten: 0, skipped: 0 } : undefined,
    );
    const summary = await runHistoricalBatch([item('1'), item('2'), item('3')], hooks);
    expect(hooks.runInDialog).toHaveBeenCalledTimes(2);
    expect(summary?.rows).toHaveLength(1);
    expect(progress.closed).toBe(1);
  });
});

function fetched(values: number, error: string | null = null): FetchItemStatisticsOut {
  return { statistics: [], matches: Array.from({ length: values }, () => ({}) as never), error };
}

function statisticsHooks(over: Partial<StatisticsBatchHooks> = {}) {
  const { progress, shown } = recordingProgress();
  const hooks: StatisticsBatchHooks = {
    fresh: (entry) => entry,
    listStatisticsServers: async () => [stats],
    openProgress: vi.fn(async () => progress),
    importDirect: vi.fn(async () => ({ result: fetched(2) })),
    openDialog: vi.fn(async () => null),
    countImported: (result) => result.matches.length,
    reloadStatistics: vi.fn(async () => undefined),
    errorText: (error) => String(error),
    ...over,
  };
  return { hooks, progress, shown };
}

describe('statistics batch', () => {
  const ready = (id: string, name?: string) =>
    item(id, { statisticsServerId: 'Stats', statisticsSymbol: ' s ', ...(name ? { name } : {}) });

  it('fetches ready items directly, asks for the others, and counts the summary', async () => {
    const items = [ready('1'), item('2'), item('3'), ready('4'), ready('5'), ready('6')];
    const { hooks, progress, shown } = statisticsHooks({
      importDirect: vi.fn(async (entry: InvestmentItem) => {
        if (entry.id === '5') throw 'fetch refused';
        return {
          result:
            entry.id === '4' ? fetched(0, 'HTTP 500') : entry.id === '6' ? fetched(1, 'one rule failed') : fetched(2),
        };
      }),
      openDialog: vi.fn(async () => 'skip' as const),
    });

    const summary = await runStatisticsBatch(items, hooks);

    expect(vi.mocked(hooks.importDirect).mock.calls[0][1]).toEqual({
      server: stats,
      requestSymbol: 's',
      importAll: false,
    });
    expect(vi.mocked(hooks.openDialog).mock.calls).toEqual([[items[1], true, false]]);
    expect(hooks.openProgress).toHaveBeenCalledTimes(1);
    expect(shown[0]).toBe('Importing Item 1||');
    expect(progress.closed).toBe(1);
    expect(hooks.reloadStatistics).toHaveBeenCalledTimes(1);
    expect(summary).toEqual({
      title: 'Financial Statistics Imported',
      message: 'Imported financial statistics for 2 items.',
      rows: [
        { text: 'Item 1: 2 statistics imported', status: 'success' },
        { text: 'Item 2: Skipped', status: 'skipped' },
        { text: 'Item 3: Skipped (no valid statistics server and request symbol)', status: 'skipped' },
        { text: 'Item 4: 0 statistics imported (HTTP 500)', status: 'failure' },
        { text: 'Item 5: Failed (fetch refused)', status: 'failure' },
        { text: 'Item 6: 1 statistic imported (one rule failed)', status: 'success' },
      ],
    });
  });

  it('Import All in a dialog is passed on to the following dialogs', async () => {
    const { hooks } = statisticsHooks({
      openDialog: vi.fn(async (entry: InvestmentItem) =>
        entry.id === '1'
          ? { request: { server: stats, requestSymbol: 'A', importAll: true }, result: fetched(1) }
          : { error: 'Error: no page', importAll: true as const },
      ),
    });
    const summary = await runStatisticsBatch([item('1'), item('2')], hooks);
    expect(vi.mocked(hooks.openDialog).mock.calls.map((call) => call.slice(1))).toEqual([
      [true, false],
      [true, true],
    ]);
    expect(summary?.rows.map((row) => row.text)).toEqual([
      'Item 1: 1 statistic imported',
      'Item 2: Failed (Error: no page)',
    ]);
    expect(summary?.message).toBe('Imported financial statistics for 1 item.');
  });

  it('one ready item closes the progress right after its fetch; a closed dialog shows nothing', async () => {
    const single = statisticsHooks();
    await runStatisticsBatch([ready('1')], single.hooks);
    expect(single.progress.closed).toBe(1);

    const closed = statisticsHooks();
    expect(await runStatisticsBatch([item('1')], closed.hooks)).toBeNull();
    expect(closed.hooks.openProgress).not.toHaveBeenCalled();
    expect(closed.hooks.reloadStatistics).not.toHaveBeenCalled();
  });
});

it('the selection drops system items and follows the store order', () => {
  const store = [item('1', { isSystem: true }), item('2'), item('3'), item('4')];
  expect(batchSelection(store, [store[3], store[0], store[1]]).map((entry) => entry.id)).toEqual(['2', '4']);
});
