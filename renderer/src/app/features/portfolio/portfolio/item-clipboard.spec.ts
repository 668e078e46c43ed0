import { TestBed } from '@angular/core/testing';
import type { InvestmentItem, QuoteHistoryRow, Transaction } from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import { FakePlatform } from '../../../../testing/fake-platform';
import { backendItem, tx } from '../../../../testing/record-fixtures';
import { ItemClipboard, parseStoredClipboard, uniqueItemName, type ClipboardMode } from './item-clipboard';

describe('item clipboard', () => {
  it.each<[string, string[], string]>([
    ['a free name', ['Other'], 'Acme'],
    ['taken once', ['Acme'], 'Acme Copy'],
    ['name and copy taken', ['Acme', 'Acme Copy'], 'Acme Copy (1)'],
    ['the first gap', ['Acme', 'Acme Copy', 'Acme Copy (1)', 'Acme Copy (3)'], 'Acme Copy (2)'],
  ])('unique name: %s', (_name, taken, expected) => {
    expect(uniqueItemName('Acme', new Set(taken))).toBe(expected);
  });

  const stored = (overrides: Record<string, unknown>) =>
    JSON.stringify({ version: 1, mode: 'copy', item: backendItem(), ...overrides });

  it.each<[string, string | null, 'invalid' | null | 'payload']>([
    ['nothing stored', null, null],
    ['not JSON', '{', 'invalid'],
    ['an array', '[]', 'invalid'],
    ['another version', stored({ version: 2 }), 'invalid'],
    ['a cut from another version', stored({ mode: 'cut' }), 'invalid'],
    ['a system item', stored({ item: backendItem({ id: '1', isSystem: true }) }), 'invalid'],
    ['no item', stored({ item: null }), 'invalid'],
    ['a copy', stored({}), 'payload'],
  ])('restoring %s', (_name, text, expected) => {
    const parsed = parseStoredClipboard(text);
    if (expected === 'payload') {
      expect(parsed).toMatchObject({
        mode: 'copy',
        sourcePortfolioPath: '',
        copiedAt: '1970-01-01T00:00:00.000Z',
        transactions: [],
        quotes: [],
      });
    } else {
      expect(parsed).toBe(expected);
    }
  });
});

/**
 * A portfolio held by the fake backend with the mirror rules the commands follow: a bulk save is
 * all or nothing and books a Clearing Account mirror for every buy when mirroring is on, deleting
 * a booking takes its mirror along, and deleting an item takes its bookings and quotes but leaves
 * their mirrors.
 */
class FakePortfolio {
  items: InvestmentItem[] = [
    backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', isSystem: true }),
    backendItem({ id: '2', symbol: 'TOTAL', name: 'Total', isSystem: true }),
    backendItem({ id: '3', symbol: 'ACME', name: 'Acme' }),
  ];
  bookings: Transaction[] = [];
  quotes: QuoteHistoryRow[] = [
    {
      id: '1',
      item_id: '3',
      timestamp: '2026-01-05T00:00:00.000Z',
      price: 12,
      open: null,
      low: null,
      high: null,
      volume: null,
    },
  ];
  mirroring = true;
  /** The next call of this command fails. */
  failing: string | null = null;
  private nextId = 1;

  constructor() {
    this.book([
      tx({ id: '', item_id: '3', type: 'buy', date: '2026-01-02T12:00:00.000Z', quantity: 10, price: 5 }),
      tx({ id: '', item_id: '3', type: 'buy', date: '2026-01-03T12:00:00.000Z', quantity: 2, price: 7 }),
    ]);
  }

  snapshot() {
    return structuredClone({ items: this.items, bookings: this.bookings, quotes: this.quotes });
  }

  cash(): number[] {
    return this.bookings
      .filter((row) => row.item_id === '1')
      .map((row) => row.amount ?? 0)
      .sort();
  }

  serve(core: FakePlatform['core']): void {
    const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
      get_portfolio_path: () => '/p/Main.mwdb',
      get_settings: () => ({ autoMirrorClearingTransaction: this.mirroring }),
      list_items: () => this.items,
      list_servers: () => [],
      list_import_servers: () => [],
      generate_recurring_on_startup: () => [],
      get_latest_prices_for_items: () => [],
      list_all_transactions_grouped: () => {
        const grouped: Record<string, Transaction[]> = {};
        for (const row of this.bookings) {
          (grouped[row.item_id] ??= []).push(row);
        }
        return grouped;
      },
      list_transactions: (args) => this.bookings.filter((row) => row.item_id === args['itemId']),
      list_all_quotes: (args) => this.quotes.filter((row) => row.item_id === args['itemId']),
      save_item: (args) => {
        const item = { ...(args['item'] as InvestmentItem), id: String(Math.max(...this.items.map((i) => +i.id)) + 1) };
        this.items.push(item);
        return item;
      },
      save_bulk_transactions: (args) => this.book(args['txs'] as Transaction[]),
      save_bulk_quotes: (args) => {
        for (const row of args['rows'] as QuoteHistoryRow[]) {
          this.quotes.push({ ...row, id: `q${this.nextId++}` });
        }
      },
      delete_bulk_transactions: (args) => {
        const ids = new Set(args['ids'] as string[]);
        const links = this.bookings
          .filter((row) => ids.has(row.id) && row.item_id !== '1')
          .map((row) => row.mirror_tx_id);
        this.bookings = this.bookings.filter((row) => !ids.has(row.id) && !links.includes(row.id));
      },
      delete_item: (args) => {
        this.items = this.items.filter((item) => item.id !== args['id']);
        this.bookings = this.bookings.filter((row) => row.item_id !== args['id']);
        this.quotes = this.quotes.filter((row) => row.item_id !== args['id']);
      },
    };
    for (const [command, run] of Object.entries(commands)) {
      core.answer(command, (args) => {
        if (this.failing === command) {
          // Once: the step fails, what follows it is answered again.
          this.failing = null;
          throw `${command} refused`;
        }
        return run(args ?? {});
      });
    }
  }

  private book(rows: Transaction[]): void {
    for (const row of rows) {
      const source = { ...row, id: String(this.nextId++) };
      this.bookings.push(source);
      if (this.mirroring && source.type === 'buy') {
        source.mirror_tx_id = String(this.nextId++);
        const amount = (source.quantity ?? 0) * (source.price ?? 0);
        this.bookings.push(
          tx({
            id: source.mirror_tx_id,
            item_id: '1',
            type: 'debit',
            date: source.date,
            amount,
            mirror_tx_id: source.id,
          }),
        );
      }
    }
  }
}

describe('pasting', () => {
  beforeEach(() => {
    localStorage.clear();
    for (const level of ['log', 'info', 'warn', 'error'] as const) {
      vi.spyOn(console, level).mockImplementation(() => {});
    }
  });

  afterEach(() => vi.restoreAllMocks());

  async function setup() {
    const platform = new FakePlatform();
    TestBed.configureTestingModule({ providers: [platform.provider(), ItemClipboard] });
    const db = new FakePortfolio();
    db.serve(platform.core);
    const portfolio = TestBed.inject(PortfolioService);
    await portfolio.load();
    const clipboard = TestBed.inject(ItemClipboard);
    const acme = portfolio.items().find((item) => item.id === '3')!;
    return { db, core: platform.core, portfolio, clipboard, acme };
  }

  it.each([true, false])('a cut pasted in its portfolio keeps the cash as it was (mirroring %s)', async (mirroring) => {
    const { db, portfolio, clipboard, acme } = await setup();
    db.mirroring = mirroring;
    const cash = db.cash();
    await clipboard.stage(acme, 'cut', 'toolbar');
    const moved = await clipboard.paste();

    expect(db.cash()).toEqual(cash);
    expect(db.items.map((item) => item.name)).toEqual(['Clearing Account', 'Total', 'Acme Copy']);
    expect(db.bookings.filter((row) => row.item_id === moved!.id).map((row) => row.quantity)).toEqual([10, 2]);
    expect(db.quotes.map((row) => [row.item_id, row.price])).toEqual([[moved!.id, 12]]);
    expect(portfolio.items().some((item) => item.id === '3')).toBe(false);
    expect(clipboard.hasItem()).toBe(false);
    // The store's Clearing Account list is the backend's, as a reload reads it.
    expect(
      portfolio
        .transactions()
        .get('1')!
        .map((row) => row.amount)
        .sort(),
    ).toEqual(cash);
  });

  it.each<[string, ClipboardMode]>([
    ['save_bulk_transactions', 'copy'],
    ['save_bulk_quotes', 'copy'],
    ['list_all_quotes', 'copy'],
    ['save_bulk_quotes', 'cut'],
    // The move's own step: the source's bookings cannot leave, so the paste is taken back.
    ['delete_bulk_transactions', 'cut'],
  ])('a paste whose %s fails (%s) leaves the portfolio as it was', async (command, mode) => {
    const { db, core, portfolio, clipboard, acme } = await setup();
    await clipboard.stage(acme, mode, 'toolbar');
    const before = db.snapshot();
    db.failing = command;

    await expect(clipboard.paste()).rejects.toBe(`${command} refused`);

    expect(db.snapshot()).toEqual(before);
    expect(portfolio.items().map((item) => item.id)).toEqual(['3', '1', '2']);
    expect(clipboard.payload()?.mode).toBe(mode);
    expect(
      core.calls.find((call) => call.command === 'log_info' && String(call.args?.['message']).includes('failed')),
    ).toBeDefined();
  });
});
