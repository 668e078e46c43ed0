import { TestBed } from '@angular/core/testing';
import { controlled, type Controlled } from '../../../testing/deferred';
import { FakePlatform } from '../../../testing/fake-platform';
import {
  backendImportServer,
  backendItem,
  backendQuoteServer,
  latestPrice,
  tx,
} from '../../../testing/record-fixtures';
import { PortfolioDataErrorsService } from './portfolio-data-errors';
import { PortfolioService } from './portfolio';
import { QuotesService } from './quotes';
import type { GeneratedRecurringInstance, InvestmentItem, Transaction } from '../records/records.generated';

const NOW = new Date('2026-01-10T12:00:00.000Z');
const cash = backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', isSystem: true, importSymbol: 'CASH' });
const total = backendItem({ id: '2', symbol: 'TOTAL', name: 'Total', isSystem: true, importSymbol: 'TOTAL' });
const A = backendItem({ id: 'A', symbol: 'AAA', serverId: 'Q', importSymbol: 'AAA' });
const B = backendItem({ id: 'B', symbol: 'BBB', serverId: 'Q', importSymbol: 'BBB' });
const buyA = tx({ item_id: 'A', type: 'buy', date: '2026-01-02T12:00:00.000Z', quantity: 10, price: 2 });
const credit = tx({ item_id: '1', type: 'credit', date: '2026-01-01T12:00:00.000Z', amount: 100 });
const instance: GeneratedRecurringInstance = {
  transaction_id: '900',
  item_id: 'B',
  item_name: 'BBB',
  tx_type: 'buy',
  date: '2026-01-10T12:00:00.000Z',
  quantity: 1,
  price: 3,
  amount: null,
  taxes: null,
};

function setup(items: InvestmentItem[] = [A, B, cash, total]) {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  const { core } = platform;
  core.answer('list_items', () => items);
  core.answer('list_servers', () => [
    backendQuoteServer({ name: 'Q' }),
    backendQuoteServer({ name: 'JS', jsRendered: true }),
  ]);
  core.answer('list_import_servers', () => [backendImportServer()]);
  core.answer('list_all_transactions_grouped', () => ({ A: [buyA], '1': [credit], Z: [buyA] }));
  core.answer('generate_recurring_on_startup', () => []);
  core.answer('get_latest_prices_for_items', (args) =>
    (args!['itemIds'] as string[]).map((id) => latestPrice(id, 5, '2026-01-09T12:00:00.000Z')),
  );
  core.answer('save_item', (args) => args!['item']);
  return {
    core,
    portfolio: TestBed.inject(PortfolioService),
    quotes: TestBed.inject(QuotesService),
    errors: TestBed.inject(PortfolioDataErrorsService),
  };
}

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  for (const level of ['info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation(() => {});
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('PortfolioService.load', () => {
  it('loads items, servers and the transactions of the loaded items', async () => {
    const { portfolio, core } = setup();
    const loading = portfolio.load();
    expect(portfolio.loading()).toBe(true);
    expect(await loading).toEqual([]);
    expect(portfolio.loading()).toBe(false);
    expect(portfolio.items().map((item) => item.id)).toEqual(['A', 'B', '1', '2']);
    expect(portfolio.holdings().map((item) => item.id)).toEqual(['A', 'B']);
    expect(portfolio.mobileServers().map((server) => server.name)).toEqual(['Q']);
    expect(portfolio.importServers()).toHaveLength(1);
    expect(Object.fromEntries(portfolio.transactions())).toEqual({ A: [buyA], B: [], '1': [credit], '2': [] });
    expect(core.commands().slice(-1)).toEqual(['generate_recurring_on_startup']);
  });

  it('reads the transactions again when recurring bookings were generated', async () => {
    const { portfolio, core } = setup();
    core.answer('generate_recurring_on_startup', () => [instance]);
    const booked = tx({ item_id: 'B', type: 'buy', date: instance.date, quantity: 1, price: 3 });
    let reads = 0;
    core.answer('list_all_transactions_grouped', () => (++reads === 1 ? {} : { B: [booked] }));
    expect(await portfolio.load()).toEqual([instance]);
    expect(portfolio.transactions().get('B')).toEqual([booked]);
    expect(core.commands().slice(-2)).toEqual(['generate_recurring_on_startup', 'list_all_transactions_grouped']);
  });

  it.each([
    ['answer', (due: Controlled<GeneratedRecurringInstance[]>) => due.resolve([])],
    ['failure', (due: Controlled<GeneratedRecurringInstance[]>) => due.reject('locked')],
  ])('publishes what it read only once the due bookings have their %s', async (_outcome, settleDue) => {
    const { portfolio, core } = setup();
    const due = controlled<GeneratedRecurringInstance[]>();
    core.answer('generate_recurring_on_startup', () => due.promise);
    const load = portfolio.load().catch(() => 'failed');
    await tick();
    // The call after the reads is sent before the rows have anything to render.
    expect(core.commands().slice(-1)).toEqual(['generate_recurring_on_startup']);
    expect(portfolio.items()).toEqual([]);
    expect(portfolio.transactions().size).toBe(0);
    settleDue(due);
    await load;
    expect(portfolio.items().map((item) => item.id)).toEqual(['A', 'B', '1', '2']);
    expect(portfolio.transactions().get('A')).toEqual([buyA]);
  });

  it('reports a failure under "portfolio data" and passes it on', async () => {
    const { portfolio, core, errors } = setup();
    core.answer('list_servers', () => {
      throw 'failed to read server list';
    });
    await expect(portfolio.load()).rejects.toBe('failed to read server list');
    expect(errors.current()).toEqual({
      title: 'portfolio data',
      message: 'failed to read server list',
      filePath: null,
    });
    expect(portfolio.loading()).toBe(false);
  });

  it('gives up on a call after 30 s', async () => {
    const { portfolio, core, errors } = setup();
    core.answer('list_import_servers', () => new Promise(() => {}));
    const load = portfolio.load();
    const check = expect(load).rejects.toThrow("Operation 'listImportServers' timed out after 30000ms");
    await tick(29_999);
    expect(portfolio.loading()).toBe(true);
    await tick(1);
    await check;
    expect(errors.current()?.message).toBe("Operation 'listImportServers' timed out after 30000ms");
  });

  it('resetState during a load: the load resolves empty and items stay empty', async () => {
    const { portfolio, core, errors } = setup();
    const items = controlled<InvestmentItem[]>();
    core.answer('list_items', () => items.promise);
    const load = portfolio.load();
    await tick();
    portfolio.resetState();
    items.resolve([A]);
    expect(await load).toEqual([]);
    expect(portfolio.items()).toEqual([]);
    expect(portfolio.transactions().size).toBe(0);
    expect(errors.current()).toBeNull();
  });

  it('a newer load wins over an older one that answers later', async () => {
    const { portfolio, core } = setup();
    const slow = controlled<InvestmentItem[]>();
    core.answer('list_items', () => slow.promise);
    const first = portfolio.load();
    await tick();
    core.answer('list_items', () => [B]);
    await portfolio.load();
    slow.resolve([A]);
    expect(await first).toEqual([]);
    expect(portfolio.items().map((item) => item.id)).toEqual(['B']);
  });
});

describe('PortfolioService state and edits', () => {
  it('lets a dirty event that came meanwhile win over an older backend answer', async () => {
    const { portfolio, core } = setup();
    const answer = controlled<boolean>();
    core.answer('get_portfolio_dirty', () => answer.promise);
    const refresh = portfolio.refreshDirty();
    portfolio.setDirty(true);
    answer.resolve(false);
    await refresh;
    expect(portfolio.dirty()).toBe(true);

    core.answer('get_portfolio_dirty', () => true);
    portfolio.setDirty(false);
    await portfolio.refreshDirty();
    expect(portfolio.dirty()).toBe(true);
  });

  it('switches off the currency conversion of dependent items before deleting', async () => {
    const usd = backendItem({ id: 'U', symbol: 'USD', importSymbol: 'USD' });
    const x = backendItem({
      id: 'X',
      importSymbol: 'ACME',
      currencyConversionEnabled: true,
      currencyConversionItemId: 'U',
    });
    const y = backendItem({
      id: 'Y',
      importSymbol: 'ACME',
      currencyConversionEnabled: true,
      currencyConversionItemId: ' U ',
    });
    const off = backendItem({
      id: 'O',
      importSymbol: 'ACME',
      currencyConversionEnabled: false,
      currencyConversionItemId: 'U',
    });
    const { portfolio, core } = setup([usd, x, y, off]);
    await portfolio.load();
    expect(portfolio.getCurrencyConversionDependentsForDelete(['U']).map((item) => item.id)).toEqual(['X', 'Y']);
    const before = core.calls.length;

    await portfolio.deleteItem('U');

    expect(core.calls.slice(before)).toEqual([
      {
        command: 'save_item',
        args: { item: { ...x, currencyConversionEnabled: false, currencyConversionItemId: null } },
      },
      {
        command: 'save_item',
        args: { item: { ...y, currencyConversionEnabled: false, currencyConversionItemId: null } },
      },
      { command: 'delete_item', args: { id: 'U' } },
    ]);
    expect(portfolio.items().map((item) => [item.id, item.currencyConversionEnabled])).toEqual([
      ['O', false],
      ['X', false],
      ['Y', false],
    ]);
  });

  it('keeps saved items in the order the backend lists them, and clears a deleted server from the items', async () => {
    const { portfolio, core } = setup();
    await portfolio.load();
    await portfolio.saveItem({ ...A, name: 'Renamed' });
    await portfolio.saveItem(backendItem({ id: 'C', importSymbol: 'ACME' }));
    // Holdings by name (ties by id), the system items last: as after a reload.
    expect(portfolio.items().map((item) => item.id)).toEqual(['B', 'C', 'A', '1', '2']);
    expect(portfolio.items()[2].name).toBe('Renamed');

    core.answer('save_server', (args) => args!['server']);
    await portfolio.saveServer({ ...backendQuoteServer({ name: 'Q' }), url: 'https://new' });
    expect(portfolio.servers().map((server) => server.url)).toEqual(['https://new', 'https://quotes.test/{symbol}']);
    await portfolio.deleteServer('Q');
    expect(portfolio.servers().map((server) => server.name)).toEqual(['JS']);
    expect(portfolio.items().filter((item) => item.serverId === 'Q')).toEqual([]);
  });

  it('after a booking reloads the item, mirrors it on the cash as the backend does, reloads the prices and announces them', async () => {
    const { portfolio, core, quotes } = setup();
    await portfolio.load();
    const untouched = portfolio.derived().get('B');
    const newer = tx({ item_id: 'A', type: 'sell', date: '2026-01-03T12:00:00.000Z', quantity: 4, price: 5, taxes: 1 });
    const stored = { ...newer, mirror_tx_id: '41' };
    core.answer('list_transactions', (args) => (args!['itemId'] === 'A' ? [buyA, stored] : [credit]));
    core.answer('get_settings', () => null);
    const before = core.calls.length;
    await portfolio.saveTransaction(newer);
    // The Clearing Account's list is not read again: its new row follows from the item's.
    expect(core.calls.slice(before)).toEqual([
      { command: 'save_transaction', args: { tx: newer } },
      { command: 'list_transactions', args: { itemId: 'A' } },
      { command: 'get_settings', args: undefined },
      { command: 'get_latest_prices_for_items', args: { itemIds: ['A', '1', '2'] } },
    ]);
    expect(portfolio.transactions().get('1')).toEqual([
      credit,
      {
        id: '41',
        item_id: '1',
        type: 'credit',
        date: newer.date,
        quantity: null,
        price: null,
        amount: 19,
        taxes: 0,
        notes: 'Sell Acme Corp',
        mirror_tx_id: newer.id,
        recurring_id: null,
      },
    ]);
    expect(portfolio.derived().get('A')).toEqual({ quantity: 6, costBasis: 12 });
    // Figures of lists the booking did not touch are kept as they were.
    expect(portfolio.derived().get('B')).toBe(untouched);
    expect(portfolio.currentCashBalance()).toBe(119);
    expect(quotes.priceFor('2')).toBe(5);
    expect(portfolio.bookingsChanged()?.itemIds).toEqual(['A', '1', '2']);

    // Deleting the sell takes its mirror with it.
    core.answer('delete_bulk_transactions', () => null);
    core.answer('list_transactions', () => [buyA]);
    await portfolio.deleteTransactions([newer.id], 'A');
    expect(portfolio.transactions().get('1')).toEqual([credit]);
    expect(portfolio.currentCashBalance()).toBe(100);

    const calls = core.calls.length;
    await portfolio.deleteTransactions([], 'A');
    expect(core.calls.length).toBe(calls);
  });

  it('a booking on the Clearing Account reloads every item, since its mirrors may reach any', async () => {
    const { portfolio, core } = setup();
    await portfolio.load();
    core.answer('delete_transaction', () => null);
    core.answer('list_all_transactions_grouped', () => ({ A: [] as Transaction[], '1': [credit] }));
    await portfolio.deleteTransaction('77', '1');
    expect(core.commands().slice(-2)).toEqual(['list_all_transactions_grouped', 'get_latest_prices_for_items']);
    expect(portfolio.derived().get('A')?.quantity).toBe(0);
    expect(portfolio.bookingsChanged()?.itemIds).toEqual(['1', '2']);
  });

  it('recurring templates refresh the cash and the Total as bookings do', async () => {
    const { portfolio, core } = setup();
    await portfolio.load();
    core.answer('save_recurring', () => [instance]);
    core.answer('delete_recurring', () => null);
    core.answer('list_transactions', () => []);
    const template = {
      id: '',
      item_id: 'B',
      type: 'buy',
      frequency: 'monthly',
      start_date: '2026-01-01',
      end_date: null,
      quantity: 1,
      price: 3,
      amount: null,
      taxes: null,
      notes: null,
      last_generated_date: null,
    };
    for (const write of [() => portfolio.saveRecurring(template), () => portfolio.deleteRecurring('5', 'B')]) {
      const before = core.calls.length;
      await write();
      expect(core.commands().slice(before + 1)).toEqual([
        'list_transactions',
        'list_transactions',
        'get_latest_prices_for_items',
      ]);
      expect(portfolio.bookingsChanged()?.itemIds).toEqual(['B', '1', '2']);
    }
  });

  it('derives holdings, the cash balance and the Total value at its current time', async () => {
    const { portfolio, quotes } = setup();
    await portfolio.load();
    expect(portfolio.currentCashBalance()).toBe(100);
    expect(portfolio.currentTotalInvestmentValue()).toBe(100);
    quotes.setLatestPrice('A', 3, new Date('2026-01-09T00:00:00Z'));
    expect(portfolio.derived().get('A')).toEqual({ quantity: 10, costBasis: 20 });
    expect(portfolio.currentTotalInvestmentValue()).toBe(130);
  });

  it('takes its time afresh when quotes arrive or bookings change, so a later quote is not "after now"', async () => {
    const { portfolio, quotes, core } = setup();
    await portfolio.load();
    await tick(3600_000);
    quotes.setLatestPrice('A', 3, new Date(NOW.getTime() + 1800_000));
    expect(portfolio.currentTimestamp()).toEqual(new Date(NOW.getTime() + 3600_000));
    expect(portfolio.currentTotalInvestmentValue()).toBe(130);

    await tick(3600_000);
    const sell = tx({ item_id: 'A', type: 'sell', date: new Date(Date.now() - 1000).toISOString(), quantity: 4 });
    core.answer('list_transactions', () => [buyA, sell]);
    await portfolio.loadTransactions('A');
    expect(portfolio.currentTimestamp()).toEqual(new Date(NOW.getTime() + 7200_000));
    expect(portfolio.derived().get('A')?.quantity).toBe(6);
  });

  it('advances its time when a future-dated transaction takes effect', async () => {
    const { portfolio, core } = setup();
    const later = tx({ item_id: 'A', type: 'buy', date: '2026-01-10T14:00:00.000Z', quantity: 5, price: 1 });
    core.answer('list_all_transactions_grouped', () => ({ A: [buyA, later] }));
    await portfolio.load();
    expect(portfolio.derived().get('A')?.quantity).toBe(10);
    await tick(2 * 3600_000 - 1);
    expect(portfolio.derived().get('A')?.quantity).toBe(10);
    await tick(1);
    expect(portfolio.derived().get('A')?.quantity).toBe(15);
    expect(portfolio.currentTimestamp()).toEqual(new Date('2026-01-10T14:00:00.000Z'));
  });

  it('keeps holdings and cash as they were when prices arrive and no booking fell due since', async () => {
    const { portfolio, core, quotes } = setup();
    const later = tx({ item_id: 'A', type: 'buy', date: '2026-01-10T14:00:00.000Z', quantity: 5, price: 1 });
    core.answer('list_all_transactions_grouped', () => ({ A: [buyA, later], '1': [credit] }));
    await portfolio.load();
    const held = portfolio.derived();
    const cashBalance = portfolio.currentCashBalance();
    vi.setSystemTime(new Date('2026-01-10T13:00:00.000Z'));
    quotes.setLatestPrice('B', 4, new Date('2026-01-10T12:30:00.000Z'));
    expect(portfolio.currentTimestamp()).toEqual(new Date('2026-01-10T13:00:00.000Z'));
    expect(portfolio.derived()).toBe(held);
    expect(portfolio.currentCashBalance()).toBe(cashBalance);
    // A price after the booking's time: the holding now includes it.
    vi.setSystemTime(new Date('2026-01-10T14:00:00.000Z'));
    quotes.setLatestPrice('B', 5, new Date('2026-01-10T13:30:00.000Z'));
    expect(portfolio.derived()).not.toBe(held);
    expect(portfolio.derived().get('A')?.quantity).toBe(15);
  });

  it('waits for a transaction more than 24.8 days ahead in several steps', async () => {
    const { portfolio, core } = setup();
    const farAhead = tx({ item_id: 'A', type: 'buy', date: '2026-03-01T12:00:00.000Z', quantity: 5, price: 1 });
    core.answer('list_all_transactions_grouped', () => ({ A: [farAhead] }));
    await portfolio.load();
    await tick(2 ** 31 - 1);
    expect(portfolio.derived().get('A')?.quantity).toBe(0);
    await tick(Date.parse(farAhead.date) - Date.now());
    expect(portfolio.derived().get('A')?.quantity).toBe(5);
  });

  it('generates due recurring bookings and reloads transactions and prices when there were any', async () => {
    const { portfolio, core } = setup();
    await portfolio.load();
    const before = core.calls.length;
    expect(await portfolio.checkAndGenerateRecurringDueInstances()).toEqual([]);
    expect(core.commands().slice(before)).toEqual(['generate_recurring_on_startup']);

    core.answer('generate_recurring_on_startup', () => [instance]);
    core.answer('list_all_transactions_grouped', () => ({ B: [] as Transaction[] }));
    expect(await portfolio.checkAndGenerateRecurringDueInstances()).toEqual([instance]);
    expect(core.calls.at(-1)).toEqual({ command: 'get_latest_prices_for_items', args: { itemIds: ['B', '1', '2'] } });
    expect(portfolio.transactions().get('A')).toEqual([]);
    expect(portfolio.bookingsChanged()?.itemIds).toEqual(['B', '1', '2']);
  });

  it('reports failed metrics under "portfolio gain/loss data"', async () => {
    const { portfolio, core, errors } = setup();
    core.answer('get_quote_metrics_grouped', () => {
      throw 'get_quote_metrics_grouped: failed to open portfolio database: busy';
    });
    await expect(portfolio.getQuoteMetricsGrouped('1y')).rejects.toBe(
      'get_quote_metrics_grouped: failed to open portfolio database: busy',
    );
    expect(errors.current()?.title).toBe('portfolio gain/loss data');
  });

  it('adds a duplicated item in listing order and loads its and the cash bookings', async () => {
    const { portfolio, core } = setup();
    await portfolio.load();
    const copy = backendItem({ id: 'A2', name: 'Acme Corp Copy', importSymbol: 'AAA' });
    core.answer('duplicate_item_with_transactions', () => copy);
    core.answer('list_transactions', (args) => (args!['itemId'] === 'A2' ? [buyA] : [credit]));
    expect(await portfolio.duplicateItemWithTransactions('A')).toEqual(copy);
    expect(portfolio.items().map((item) => item.id)).toEqual(['A', 'B', 'A2', '1', '2']);
    expect(portfolio.transactions().get('A2')).toEqual([buyA]);
    expect(portfolio.bookingsChanged()?.itemIds).toEqual(['A2', '1', '2']);
  });
});
