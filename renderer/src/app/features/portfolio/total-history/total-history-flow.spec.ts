import { TestBed } from '@angular/core/testing';
import { MatDialog } from '@angular/material/dialog';
import { eventually } from '../../../../testing/deferred';
import { FakePlatform } from '../../../../testing/fake-platform';
import { backendItem, tx } from '../../../../testing/record-fixtures';
import type { QuoteHistoryRow } from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import { TotalHistoryFlow } from './total-history-flow';

vi.setConfig({ testTimeout: 20_000 });

const cash = backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', isSystem: true });
const total = backendItem({ id: '2', symbol: 'TOTAL', name: 'Total', isSystem: true });
const acme = backendItem({ id: '10', symbol: 'ACME' });

function quote(id: string, item: string, timestamp: string, price: number): QuoteHistoryRow {
  return { id, item_id: item, timestamp, price, open: null, low: null, high: null, volume: null };
}

const quotes = {
  '10': [
    quote('q3', '10', '2024-02-01T16:00:00Z', 12),
    quote('q2', '10', '2024-01-15T16:00:00Z', 11),
    quote('q1', '10', '2023-12-20T16:00:00Z', 10),
  ],
  '2': [
    quote('t3', '2', '2024-02-01T20:00:00Z', 1),
    quote('t2', '2', '2024-01-15T20:00:00Z', 1),
    quote('t1', '2', '2023-12-20T20:00:00Z', 1),
  ],
};

async function setUp() {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  const { core } = platform;
  core.answer('list_items', () => [cash, total, acme]);
  core.answer('list_servers', () => []);
  core.answer('list_import_servers', () => []);
  const grouped = { '10': [tx({ item_id: '10', type: 'buy', date: '2023-12-01T10:00:00Z', quantity: 3, price: 9 })] };
  core.answer('list_all_transactions_grouped', () => grouped);
  core.answer('generate_recurring_on_startup', () => []);
  core.answer('list_all_quotes_grouped', () => quotes);
  core.answer('list_all_quotes', () => quotes['2']);
  core.answer('get_latest_prices', () => []);
  await TestBed.inject(PortfolioService).load();
  return { core, flow: TestBed.inject(TotalHistoryFlow), dialog: TestBed.inject(MatDialog) };
}

function text(selector: string): string {
  return document.querySelector(selector)?.textContent?.replace(/\s+/g, ' ').trim() ?? '';
}

function button(label: RegExp): HTMLButtonElement {
  const found = [...document.querySelectorAll<HTMLButtonElement>('app-total-invest-history-dialog button')].find((b) =>
    label.test(b.textContent ?? ''),
  );
  if (!found) throw new Error(`no button ${label}`);
  return found;
}

async function filterAndApply(from: string, to: string): Promise<void> {
  await eventually(async () => expect(text('[data-testid="total-history-count"]')).toBe('3 / 3 entries'));
  for (const [testId, value] of [
    ['total-history-from', from],
    ['total-history-to', to],
  ]) {
    const input = document.querySelector<HTMLInputElement>(`[data-testid="${testId}"]`)!;
    input.value = value;
    input.dispatchEvent(new Event('change'));
  }
  TestBed.tick();
  await eventually(async () => expect(text('[data-testid="total-history-count"]')).toBe('1 / 3 entries'));
  button(/Apply 1 entries/).click();
}

beforeEach(() => {
  for (const level of ['info', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});
afterEach(() => {
  TestBed.inject(MatDialog).closeAll();
  vi.restoreAllMocks();
});

describe('recalculating the Total history', () => {
  it('Apply replaces only the filtered days, in one call', async () => {
    const { core, flow } = await setUp();
    const refreshed = vi.fn();
    const done = flow.recalculate(refreshed);
    await eventually(async () =>
      expect(text('app-total-invest-history-dialog h2')).toBe('Recalculate Investment History'),
    );
    await filterAndApply('2024-01-01', '2024-01-31');
    await done;
    const replace = core.calls.filter((call) => call.command === 'replace_quotes');
    expect(replace).toEqual([
      {
        command: 'replace_quotes',
        args: {
          deleteIds: ['t2'],
          rows: [
            {
              id: '',
              item_id: '2',
              timestamp: '2024-01-15T16:00:00Z',
              price: 33,
              open: null,
              low: null,
              high: null,
              volume: null,
            },
          ],
        },
      },
    ]);
    expect(core.commands()).not.toContain('delete_bulk_quotes');
    expect(core.commands()).not.toContain('save_bulk_quotes');
    expect(refreshed).toHaveBeenCalledTimes(1);
    expect(core.calls.find((call) => call.command === 'log_info')?.args?.['message']).toMatch(
      /^\[total-invest-history\] recalculation complete: 3 rows in \d+ ms$/,
    );
  });

  it('a refused save shows the failure and nothing else is written', async () => {
    const { core, flow } = await setUp();
    core.answer('replace_quotes', () => {
      throw 'invalid quote price for id : -3';
    });
    const refreshed = vi.fn();
    const done = flow.recalculate(refreshed);
    await filterAndApply('2024-01-01', '2024-01-31');
    await done;
    await eventually(async () => expect(text('app-info-dialog')).toContain('Recalculate Investment History Failed'));
    expect(text('app-info-dialog')).toContain('Failed to apply the recalculated history.');
    expect(text('app-info-dialog')).toContain('invalid quote price for id : -3');
    expect(core.commands().filter((c) => /delete|save_bulk/.test(c))).toEqual([]);
    expect(refreshed).not.toHaveBeenCalled();
  });

  it('a failed load shows the error phase with only Close', async () => {
    const { core, flow } = await setUp();
    core.answer('list_all_quotes_grouped', () => {
      throw 'database is locked';
    });
    const done = flow.recalculate(() => undefined);
    await eventually(async () => expect(text('app-total-invest-history-dialog')).toContain('Calculation failed'));
    expect(text('app-total-invest-history-dialog')).toContain('database is locked');
    expect(
      [...document.querySelectorAll('app-total-invest-history-dialog mat-dialog-actions button')].map((b) =>
        b.textContent?.trim(),
      ),
    ).toEqual(['Close']);
    button(/^Close$/).click();
    await done;
    expect(core.commands()).not.toContain('replace_quotes');
  });
});
