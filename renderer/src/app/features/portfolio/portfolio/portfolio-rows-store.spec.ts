import { TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';
import { FakePlatform } from '../../../../testing/fake-platform';
import { controlled, eventually } from '../../../../testing/deferred';
import { backendItem } from '../../../../testing/record-fixtures';
import { QuotesService } from '../../../core/stores/quotes';
import { AppStartup } from '../../shell/app-startup';
import { PortfolioRowsStore } from './portfolio-rows-store';

vi.setConfig({ testTimeout: 20_000 });

// More items than a partial metrics read takes, so every refresh here is a full one.
const ITEMS = [
  backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', isSystem: true }),
  backendItem({ id: '2', symbol: 'TOTAL', name: 'Total', isSystem: true }),
  ...Array.from({ length: 30 }, (_, n) => backendItem({ id: String(n + 3), symbol: `S${n}`, name: `Item ${n}` })),
];

function setUp() {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider(), provideRouter([]), PortfolioRowsStore] });
  const { core } = platform;
  core.answer('get_runtime_platform', () => 'linux');
  core.answer('get_app_version', () => '5.1.2');
  core.answer('get_settings', () => ({ locale: 'en-US', releaseNotesShownVersion: '5.1.2' }));
  core.answer('prepare_startup_portfolio', () => ({ action: 'openExisting', filePath: '/p/a.mwdb', source: 'recent' }));
  core.answer('list_items', () => ITEMS);
  core.answer('list_servers', () => []);
  core.answer('list_import_servers', () => []);
  core.answer('list_all_transactions_grouped', () => ({}));
  core.answer('generate_recurring_on_startup', () => []);
  core.answer('get_portfolio_dirty', () => false);
  core.answer('get_recent_portfolios', () => []);
  core.answer('list_drive_portfolio_links', () => []);
  core.answer('get_quote_metrics_grouped', () => []);
  core.answer('get_latest_prices_for_items', () => []);
  const prices = ITEMS.map((item) => ({ item_id: item.id, price: 10, timestamp: '2026-01-02T00:00:00Z' }));
  TestBed.inject(PortfolioRowsStore);
  const metricsReads = () => core.commands().filter((command) => command === 'get_quote_metrics_grouped').length;
  return { core, prices, metricsReads, startup: TestBed.inject(AppStartup) };
}

beforeEach(() => {
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(0), 0));
  for (const level of ['info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const idle = async () => {
  await new Promise((resolve) => setTimeout(resolve, 20));
  TestBed.tick();
  await TestBed.inject(PortfolioRowsStore).whenIdle();
};

describe('metrics at start-up', () => {
  it.each([
    ['the stored prices arrive after the views were marked for reload', 'get_latest_prices'],
    ['the stored prices arrive before the views were marked for reload', 'get_portfolio_path'],
  ])('are read in full once when %s', async (_name, held) => {
    const { core, prices, metricsReads, startup } = setUp();
    const answers: Record<string, unknown> = { get_latest_prices: prices, get_portfolio_path: '/p/a.mwdb' };
    const late = controlled<unknown>();
    for (const [command, value] of Object.entries(answers)) {
      core.answer(command, () => (command === held ? late.promise : value));
    }
    const run = startup.run();
    await eventually(async () => expect(core.commands()).toContain(held));
    await idle();
    late.resolve(answers[held]);
    await run;
    await eventually(async () => expect(TestBed.inject(QuotesService).startupQuoteLoadingProgress()).toBe('complete'));
    await idle();
    await idle();
    expect(metricsReads()).toBe(1);

    // Stored quotes changed afterwards: the views read them again.
    await TestBed.inject(QuotesService).refreshAfterStoredQuotes(ITEMS.map((item) => item.id));
    await idle();
    expect(metricsReads()).toBe(2);
  });
});
