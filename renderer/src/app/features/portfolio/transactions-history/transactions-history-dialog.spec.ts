import { TestBed } from '@angular/core/testing';
import { MatDialog } from '@angular/material/dialog';
import { eventually } from '../../../../testing/deferred';
import { FakePlatform } from '../../../../testing/fake-platform';
import { backendItem, tx } from '../../../../testing/record-fixtures';
import type { Transaction } from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import { openTransactionsHistoryDialog } from './transactions-history-dialog';

vi.setConfig({ testTimeout: 30_000 });

const cash = backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', isSystem: true });
const acme = backendItem({ id: '10', symbol: 'ACME', name: 'Acme Corp' });

async function setUp(grouped: Record<string, Transaction[]>) {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  const { core } = platform;
  core.answer('list_items', () => [cash, acme]);
  core.answer('list_servers', () => []);
  core.answer('list_import_servers', () => []);
  core.answer('list_all_transactions_grouped', () => grouped);
  core.answer('generate_recurring_on_startup', () => []);
  const portfolio = TestBed.inject(PortfolioService);
  await portfolio.load();
  return { core, portfolio, dialog: TestBed.inject(MatDialog) };
}

const rows = () => [...document.querySelectorAll<HTMLElement>('[data-testid="history-row"]')];
const summary = () => document.querySelector('[data-testid="history-summary"]')?.textContent?.trim();

beforeEach(() => {
  for (const level of ['info', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});
afterEach(() => {
  TestBed.inject(MatDialog).closeAll();
  vi.restoreAllMocks();
});

describe('global transaction history dialog', () => {
  it('renders a window of 10,000 bookings and follows the store', async () => {
    const many = Array.from({ length: 10_000 }, (_, i) =>
      tx({
        item_id: '10',
        type: 'buy',
        date: new Date(Date.UTC(2000, 0, 1) + i * 60_000).toISOString(),
        quantity: 1,
        price: 1,
      }),
    );
    const { core, dialog, portfolio } = await setUp({ '10': many });
    const result = openTransactionsHistoryDialog(dialog);
    await eventually(async () => expect(summary()).toBe('10000 transactions'));
    await eventually(async () => expect(rows().length).toBeGreaterThan(0));
    expect(rows().length).toBeLessThan(100);

    const sell = tx({ item_id: '10', type: 'sell', date: '2030-01-01T00:00:00Z', quantity: 1, price: 2 });
    core.answer('list_transactions', () => [...many, sell]);
    await portfolio.loadTransactions('10');
    await eventually(async () => expect(summary()).toBe('10001 transactions'));
    document.querySelector<HTMLButtonElement>('[aria-label="Close"]')!.click();
    expect(await result).toBeNull();
  });

  it('closes with the item of the row whose Open Item button is pressed', async () => {
    const { dialog } = await setUp({
      '1': [tx({ item_id: '1', type: 'credit', date: '2024-01-01T00:00:00Z', amount: 5, mirror_tx_id: '9' })],
      '10': [tx({ item_id: '10', type: 'buy', date: '2024-01-02T00:00:00Z', quantity: 1, price: 3 })],
    });
    const result = openTransactionsHistoryDialog(dialog);
    await eventually(async () => expect(rows().length).toBe(1));
    expect(rows()[0].classList).toContain('selected');
    rows()[0].querySelector<HTMLButtonElement>('[aria-label="Open item transactions"]')!.click();
    expect((await result)?.id).toBe('10');
  });
});
