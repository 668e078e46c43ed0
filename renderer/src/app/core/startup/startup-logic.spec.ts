import type { GeneratedRecurringInstance } from '../records/records.generated';
import {
  buildWindowTitle,
  extractPortfolioPathFromError,
  isEditableTarget,
  loadSummaryLine,
  portfolioNameFromPath,
  recurringAnnouncement,
  resolvePortfolioErrorPath,
} from './startup-logic';

describe('window title', () => {
  it.each([
    ['/home/u/Documents/Portfolios/Sample-Portfolio.mwdb', 'Morrowdesk \u2014 Sample-Portfolio'],
    ['C:\\data\\my.portfolio.mwdb', 'Morrowdesk \u2014 my.portfolio'],
    ['/p/.hidden', 'Morrowdesk \u2014 .hidden'],
    ['plain', 'Morrowdesk \u2014 plain'],
    [null, 'Morrowdesk'],
  ])('%s → %s', (path, title) => {
    expect(buildWindowTitle(portfolioNameFromPath(path))).toBe(title);
  });
});

describe('paths in error texts', () => {
  it.each([
    [
      "failed to open portfolio file /d/x.mwdb: PORTFOLIO_FILE_BUSY: the portfolio file '/d/x.mwdb' is temporarily in use by x",
      '/d/x.mwdb',
    ],
    ['portfolio file does not exist:   /d/gone.mwdb  ', '/d/gone.mwdb'],
    ["portfolio database is corrupted at '/d/bad.mwdb': malformed", '/d/bad.mwdb'],
    ['failed to open portfolio file /d/a b.mwdb: denied', '/d/a b.mwdb'],
    ['something\nFile: /d/line.mwdb\nmore', '/d/line.mwdb'],
    ['no path here', null],
    ['   ', null],
  ])('%s → %s', (message, path) => {
    expect(extractPortfolioPathFromError(message)).toBe(path);
  });

  it.each([
    [' /explicit.mwdb ', 'msg', '/active.mwdb', '/explicit.mwdb'],
    [null, "portfolio file '/found.mwdb' is temporarily in use", '/active.mwdb', '/found.mwdb'],
    [null, 'nothing', ' /active.mwdb ', '/active.mwdb'],
    [null, 'nothing', null, null],
    // A working copy in the local data folder is never retried or repaired: its document is.
    [
      null,
      "PORTFOLIO_FILE_BUSY: the portfolio file '/home/u/.local/share/app.morrowdesk.desktop/portfolios/ab12/portfolio.db' is temporarily in use",
      '/home/u/Documents/Portfolios/Sample-Portfolio.mwdb',
      '/home/u/Documents/Portfolios/Sample-Portfolio.mwdb',
    ],
  ])('resolve(%s, %s, %s) → %s', (explicit, message, active, path) => {
    expect(resolvePortfolioErrorPath(explicit, message, active)).toBe(path);
  });
});

describe('recurring announcement', () => {
  const booking = (over: Partial<GeneratedRecurringInstance>): GeneratedRecurringInstance => ({
    transaction_id: '1',
    item_id: '7',
    item_name: 'ACME',
    tx_type: 'buy',
    date: '2026-01-10T12:00:00.000Z',
    quantity: 1,
    price: 1,
    amount: null,
    taxes: null,
    ...over,
  });

  it('counts, lists three and sums up the rest', () => {
    const text = recurringAnnouncement(
      [
        booking({ item_id: '1', item_name: 'Clearing Account', tx_type: 'buy' }),
        booking({ item_id: '1', item_name: 'Clearing Account', tx_type: 'sell' }),
        booking({ tx_type: ' Dividend ' }),
        booking({ tx_type: 'interest' }),
      ],
      'en-US',
    );
    expect(text).toBe(
      'Created 4 recurring instances.\n' +
        'Jan 10, 2026 - Credit - Clearing Account\n' +
        'Jan 10, 2026 - Debit - Clearing Account\n' +
        'Jan 10, 2026 - Dividend - ACME\n' +
        '...and 1 more.',
    );
  });

  it.each([
    [
      [booking({ tx_type: '', date: 'someday', item_name: 'cash ' })],
      'Created 1 recurring instance.\nsomeday - Transaction - cash ',
    ],
    [[booking({ tx_type: 'sell' })], 'Created 1 recurring instance.\nJan 10, 2026 - Sell - ACME'],
    [[], null],
  ])('%#', (instances, text) => {
    expect(recurringAnnouncement(instances, 'en-US')).toBe(text);
  });
});

it('load summary line', () => {
  expect(
    loadSummaryLine({
      path: '/p/Sample-Portfolio.mwdb',
      itemCount: 5,
      cashPrice: 1234.567,
      cashTransactions: 3,
      totalPrice: Number.NaN,
      totalTransactions: 0,
      durationMs: 12.6,
      locale: 'en-US',
    }),
  ).toBe(
    'loaded portfolio DB Sample-Portfolio.mwdb, #items=5, cash-item-balance=1,234.57 (#transactions=3), ' +
      'total-item invested-value=\u2014 (#transactions=0), in 13 ms',
  );
});

describe('editable targets keep the native context menu', () => {
  const el = (html: string) => {
    const host = document.createElement('div');
    host.innerHTML = html;
    return host.querySelector('[data-t]') ?? host.firstElementChild;
  };
  it.each([
    ['<textarea></textarea>', true],
    ['<input>', true],
    ['<input type="number">', true],
    ['<input type="checkbox">', false],
    ['<div contenteditable="true"><span data-t>x</span></div>', true],
    ['<button>x</button>', false],
  ])('%s → %s', (html, editable) => {
    expect(isEditableTarget(el(html))).toBe(editable);
  });
});
