import { TestBed } from '@angular/core/testing';
import { COMMAND_CASES, MAPPED_ANSWERS } from '../../../testing/client-command-cases';
import { settle } from '../../../testing/fake-bridge';
import { FakeChannel, FakePlatform } from '../../../testing/fake-platform';
import { backendItem, quoteResult } from '../../../testing/record-fixtures';
import { CommandClient, DEFAULT_SETTINGS } from './command-client';
import { PLATFORM_MODULES } from './platform-modules';

function setup(platform = new FakePlatform()) {
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  const client = TestBed.inject(CommandClient);
  for (const [command, reply] of Object.entries(MAPPED_ANSWERS)) {
    platform.core.answer(command, reply);
  }
  return { client, platform, core: platform.core, events: platform.events };
}

type AnyMethod = (...args: unknown[]) => Promise<unknown>;

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('CommandClient commands', () => {
  it.each(COMMAND_CASES)('%s(%j) sends %s with exactly its argument object', async (method, args, command, sent) => {
    const { client, core } = setup();
    await (client[method as keyof CommandClient] as AnyMethod).apply(client, args);
    expect(core.calls[0]).toEqual({ command, args: sent });
  });

  it.each([
    ['deleteBulkTransactions', [[]], undefined],
    ['deleteBulkQuotes', [[]], undefined],
    ['getLatestPricesForItems', [[]], []],
    ['getQuoteMetricsGroupedForItems', ['1y', []], []],
  ])('%s with an empty list sends nothing and answers %j', async (method, args, answer) => {
    const { client, core } = setup();
    const result = await (client[method as keyof CommandClient] as AnyMethod).apply(client, args);
    expect(result).toEqual(answer);
    expect(core.calls).toEqual([]);
  });

  it('passes a backend failure on as the plain text, unchanged', async () => {
    const { client, core } = setup();
    core.answer('delete_item', () => {
      throw 'PORTFOLIO_FILE_BUSY: database is locked';
    });
    await expect(client.deleteItem('10')).rejects.toBe('PORTFOLIO_FILE_BUSY: database is locked');
  });

  it('maps the items, servers and quote results it receives', async () => {
    const { client, core } = setup();
    core.answer('list_items', () => [backendItem({ importSymbol: null, symbol: 'XYZ' })]);
    core.answer('fetch_quotes', () => [quoteResult({ timestamp: '2026-01-05T10:00:00.000Z' })]);
    const [item] = await client.listItems();
    const [result] = await client.fetchQuotes([], []);
    expect(item.importSymbol).toBe('XYZ');
    expect(result.timestamp).toEqual(new Date(Date.UTC(2026, 0, 5, 10)));
  });

  it('streams update progress through a callback channel and closes it afterwards', async () => {
    const { client, core } = setup();
    const seen: unknown[] = [];
    core.answer('plugin:updater|download_and_install', (args) => {
      (args!['onEvent'] as FakeChannel).onmessage({ event: 'Progress', chunkLength: 10 });
      return null;
    });
    await client.downloadAndInstallUpdate(7, (message) => seen.push(message));
    const channel = FakeChannel.instances.at(-1)!;
    expect(core.calls[0]).toEqual({
      command: 'plugin:updater|download_and_install',
      args: { rid: 7, onEvent: channel },
    });
    expect(seen).toEqual([{ event: 'Progress', chunkLength: 10 }]);
    expect(channel.closed).toBe(true);
  });
});

describe('CommandClient settings cache', () => {
  it('reads the settings once and serves them from the cache; saving replaces the cache', async () => {
    const { client, core } = setup();
    core.answer('get_settings', () => ({ locale: 'fr-CH', recentPortfolios: ['/a.mwdb'] }));
    expect(await client.getSettings()).toEqual({ locale: 'fr-CH', recentPortfolios: ['/a.mwdb'] });
    expect(await client.getRecentPortfolios()).toEqual(['/a.mwdb']);
    core.answer('save_settings', () => ({ locale: 'it-CH' }));
    await client.saveSettings({ locale: 'it-CH', ignored: 1 });
    expect(await client.getSettings()).toEqual({ locale: 'it-CH' });
    expect(await client.getRecentPortfolios()).toEqual([]);
    expect(core.commands()).toEqual(['get_settings', 'save_settings']);
  });

  it('answers the default record when the backend has none', async () => {
    const { client } = setup();
    const settings = await client.getSettings();
    expect(settings).toEqual(DEFAULT_SETTINGS);
    expect(settings).not.toHaveProperty('appWindowWidth');
  });

  it.each([
    ['newPortfolio', [], '/p/new.mwdb', true],
    ['newPortfolio', [], null, false],
    ['openPortfolio', [], '/p/o.mwdb', true],
    ['openPortfolio', [], null, false],
    ['openRecentPortfolio', ['/p/r.mwdb'], '/p/r.mwdb', true],
    ['savePortfolioAs', [], '/p/as.mwdb', true],
    ['savePortfolioAs', [], null, false],
    ['openDriveManagedPortfolio', ['m', 'op'], { snapshot: { path: '/p/d.mwdb' } }, true],
    ['savePortfolio', [], 'saved', false],
    ['saveItem', [backendItem()], backendItem(), false],
  ])('%s answering %j refreshes the cache: %s', async (method, args, answer, refreshes) => {
    const { client, core } = setup();
    core.answer('get_settings', () => ({ locale: 'old' }));
    await client.getSettings();
    core.answer('get_settings', () => ({ locale: 'new' }));
    for (const command of [
      'new_portfolio',
      'open_portfolio',
      'open_recent_portfolio',
      'save_portfolio_as',
      'open_drive_managed_portfolio',
      'save_portfolio',
      'save_item',
    ]) {
      core.answer(command, () => answer);
    }
    await (client[method as keyof CommandClient] as AnyMethod).apply(client, args);
    expect((await client.getSettings())['locale']).toBe(refreshes ? 'new' : 'old');
  });

  it('refreshes the cache when opening a recent portfolio fails, then passes the failure on', async () => {
    const { client, core } = setup();
    core.answer('get_settings', () => ({ recentPortfolios: ['/gone.mwdb', '/kept.mwdb'] }));
    expect(await client.getRecentPortfolios()).toEqual(['/gone.mwdb', '/kept.mwdb']);
    core.answer('get_settings', () => ({ recentPortfolios: ['/kept.mwdb'] }));
    core.answer('open_recent_portfolio', () => {
      throw 'Portfolio file not found: /gone.mwdb';
    });
    await expect(client.openRecentPortfolio('/gone.mwdb')).rejects.toBe('Portfolio file not found: /gone.mwdb');
    expect(await client.getRecentPortfolios()).toEqual(['/kept.mwdb']);
  });

  it('the start-up plan answers at once and leaves the recorded portfolio to the next read', async () => {
    const { client, core } = setup();
    core.answer('get_settings', () => ({ recentPortfolios: ['/old.mwdb'] }));
    await client.getSettings();
    core.answer('get_settings', () => ({ recentPortfolios: ['/chosen.mwdb', '/old.mwdb'] }));
    core.answer('prepare_startup_portfolio', () => ({
      action: 'openExisting',
      filePath: '/chosen.mwdb',
      source: 'recent',
    }));
    expect((await client.prepareStartupPortfolio()).action).toBe('openExisting');
    expect(core.commands()).toEqual(['get_settings', 'prepare_startup_portfolio']);
    expect(await client.getRecentPortfolios()).toEqual(['/chosen.mwdb', '/old.mwdb']);
  });

  it('shares one read between callers that find the cache empty, and drops a read the plan overtook', async () => {
    const { client, core } = setup();
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let answer = { locale: 'before-plan' };
    core.answer('get_settings', async () => {
      const sent = answer;
      await gate;
      return sent;
    });
    const first = client.getSettings();
    const second = client.getRecentPortfolios();
    await settle();
    expect(core.commands()).toEqual(['get_settings']);
    // The plan changes the stored record while the read is under way: its answer is stale.
    await client.prepareStartupPortfolio();
    answer = { locale: 'after-plan' };
    release();
    expect((await first)['locale']).toBe('after-plan');
    await second;
    expect(core.commands()).toEqual(['get_settings', 'prepare_startup_portfolio', 'get_settings']);
  });

  it('is not refreshed by events', async () => {
    const { client, core, events } = setup();
    core.answer('get_settings', () => ({ locale: 'a' }));
    await client.getSettings();
    client.onPortfolioChanged(() => {});
    await settle();
    events.emit('menu:portfolio-changed');
    await client.getSettings();
    expect(core.commands()).toEqual(['get_settings']);
  });
});

describe('CommandClient events', () => {
  it.each([
    ['onPortfolioChanged', 'menu:portfolio-changed', false],
    ['onPortfolioDirtyChanged', 'portfolio:dirty-changed', true],
    ['onPortfolioDocumentChanged', 'portfolio:document-changed', true],
    ['onPortfolioDataChanged', 'portfolio:data-changed', true],
    ['onEventsReconnected', 'platform:events-reconnected', false],
    ['onFileAccessBlocked', 'file-access-blocked', true],
    ['onFileAccessCleared', 'file-access-cleared', true],
    ['onMenuExportQuotesCsv', 'menu:export-quotes-csv', false],
    ['onMenuExportTransactionsCsv', 'menu:export-transactions-csv', false],
    ['onMenuExportExcel', 'menu:export-excel', false],
    ['onMenuImportQuotesCsv', 'menu:import-quotes-csv', false],
    ['onMenuImportTransactionsCsv', 'menu:import-transactions-csv', false],
    ['onMenuOpenSettings', 'menu:open-settings', false],
    ['onPortfolioReload', 'menu:portfolio-reload', false],
    ['onServersReload', 'menu:servers-reload', false],
    ['onMenuAbout', 'menu:about', true],
    ['onMenuHelp', 'menu:help', true],
    ['onMenuShowLogs', 'menu:show-logs', false],
    ['onMenuUpdateQuotes', 'menu:update-quotes', false],
    ['onMenuImportHistoricalQuotes', 'menu:import-historical-quotes', false],
    ['onMenuGlobalTransactionsHistory', 'menu:global-transactions-history', false],
    ['onMenuPortfolioActionError', 'menu:portfolio-action-error', true],
    ['onJsRuntimeProgressAsync', 'js-runtime-progress', true],
    ['onDriveTransferProgress', 'drive:transfer-progress', true],
  ])('%s listens to %s (payload passed: %s)', async (method, event, withPayload) => {
    const { client, events } = setup();
    const seen: unknown[][] = [];
    const stop = await (client[method as keyof CommandClient] as (cb: unknown) => unknown).call(
      client,
      (...args: unknown[]) => seen.push(args),
    );
    await settle();
    events.emit(event, { dirty: true });
    (stop as () => void)();
    events.emit(event, { dirty: false });
    expect(seen).toEqual([withPayload ? [{ dirty: true }] : []]);
  });

  it('maps quote progress and writes one console line per event', async () => {
    const { client, events } = setup();
    const seen: unknown[] = [];
    client.onQuoteProgress((progress) => seen.push(progress));
    await settle();
    events.emit('quotes:progress', { requestId: 'r', itemId: '10', result: quoteResult({ price: null, error: 'x' }) });
    expect(seen).toEqual([
      { requestId: 'r', itemId: '10', result: expect.objectContaining({ error: 'x', timestamp: expect.any(Date) }) },
    ]);
    expect(console.info).toHaveBeenCalledWith(
      '[quotes] progress',
      JSON.stringify({ itemId: '10', symbol: 'ACME', price: null, error: 'x' }),
    );
  });

  it('removes a subscription released before it was in place, and never calls back', async () => {
    const { client, events } = setup();
    events.holdSubscriptions = true;
    const seen: unknown[] = [];
    const stop = client.onMenuAbout((payload) => seen.push(payload));
    stop();
    await settle();
    events.releaseSubscriptions();
    await settle();
    events.emit('menu:about', { appName: 'Morrowdesk' });
    expect(seen).toEqual([]);
    expect(events.listenerCount('menu:about')).toBe(0);
    expect(events.removed).toEqual(['menu:about']);
  });
});

describe('CommandClient module loading', () => {
  it('imports each module once, shared by concurrent first calls', async () => {
    const { client, platform } = setup();
    await Promise.all([client.getAppVersion(), client.getBuildNumber(), client.coreApi]);
    await client.setMainWindowTitle('A');
    await client.setMainWindowTitle('B');
    expect(platform.loads).toEqual({ core: 1, event: 0, window: 1 });
    expect(platform.window.titles).toEqual(['A', 'B']);
  });

  it('rejects every command with the same error once an import took 10 s, and does not retry', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const platform = new FakePlatform();
    let loads = 0;
    TestBed.configureTestingModule({
      providers: [
        {
          provide: PLATFORM_MODULES,
          useValue: { ...platform.modules, core: () => (loads++, new Promise(() => {})) },
        },
      ],
    });
    const client = TestBed.inject(CommandClient);
    const first = client.getAppVersion();
    const check = expect(first).rejects.toThrow('Importing the core module timed out after 10 s');
    await vi.advanceTimersByTimeAsync(9_999);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await check;
    const again = client.listItems().catch((error: unknown) => error);
    expect(await again).toBe(await first.catch((error: unknown) => error));
    expect(loads).toBe(1);
  });

  it('clears the time-out once the import succeeded', async () => {
    vi.useFakeTimers();
    const { client } = setup();
    await client.getAppVersion();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('swallows window failures with a console warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { client, platform } = setup();
    platform.window.fail = 'no window';
    await client.setMainWindowTitle('T');
    await client.setMainWindowBackgroundColor('#fff');
    expect(warn.mock.calls).toEqual([
      ['Failed to set native window title', 'no window'],
      ['Failed to set native window background color', 'no window'],
    ]);
  });

  it('leaves synchronous subscriptions without effect when the event module is missing', async () => {
    const platform = new FakePlatform();
    TestBed.configureTestingModule({
      providers: [
        {
          provide: PLATFORM_MODULES,
          useValue: { ...platform.modules, event: () => Promise.reject(new Error('gone')) },
        },
      ],
    });
    const client = TestBed.inject(CommandClient);
    const stop = client.onMenuHelp(() => {});
    await expect(client.onDriveTransferProgress(() => {})).rejects.toThrow('gone');
    expect(() => stop()).not.toThrow();
  });
});
