import type { Page } from '@playwright/test';
import { chooseMenu, expect, passFirstStart, test, type App } from '../fixtures';

interface Tx {
  id: string;
  item_id: string;
  type: string;
  date: string;
  quantity: number | null;
  mirror_tx_id: string | null;
}
interface Quote {
  id: string;
  item_id: string;
  timestamp: string;
  price: number;
}

const history = (page: Page) => page.locator('app-global-transactions-history-dialog');
const rows = (page: Page) => history(page).getByTestId('history-row');

/** The bookings the history shows by default: no credits or debits of other items, no cash mirrors. */
async function visibleBookings(app: App, page: Page): Promise<Tx[]> {
  const items = new Set((await app.call<{ id: string }[]>(page, 'list_items')).body.map((i) => i.id));
  const grouped = (await app.call<Record<string, Tx[]>>(page, 'list_all_transactions_grouped')).body;
  return Object.entries(grouped)
    .filter(([id]) => items.has(id))
    .flatMap(([id, list]) =>
      list.filter((t) =>
        id === '1'
          ? !((t.type === 'credit' || t.type === 'debit') && t.mirror_tx_id)
          : t.type !== 'credit' && t.type !== 'debit',
      ),
    );
}

test('the history opens from the menu: filters, sorting, totals and opening an item', async ({ app, page }) => {
  test.setTimeout(120_000);
  await passFirstStart(page);
  const expected = await visibleBookings(app, page);
  expect(expected.length).toBeGreaterThan(3);

  await chooseMenu(page, 'View', 'Global Transaction History');
  const dialog = history(page);
  await expect(dialog.getByRole('heading')).toHaveText('Global Transaction History');
  await expect(dialog.getByTestId('history-summary')).toHaveText(`${expected.length} transactions`);
  // The latest booking is selected and shown; the table has the keyboard.
  const latest = expected.reduce((a, b) => (b.date >= a.date ? b : a));
  await expect(dialog.locator('[data-testid="history-row"].selected')).toHaveAttribute(
    'data-row-id',
    `${latest.item_id}:${latest.id}`,
  );
  await expect(dialog.getByTestId('history-rows')).toBeFocused();
  const headers = await dialog.getByRole('columnheader').allInnerTexts();
  expect(headers.map((h) => h.replace(/arrow_\w+/, '').trim())).toEqual([
    'Type',
    'Date',
    'Name',
    'Symbol',
    'Notes',
    'Units',
    'Price',
    'Taxes',
    'Trans. Result',
    'Invest. Result',
    'Volume',
    'Open Item',
  ]);
  // Units starts at 4 % of the table and cannot be dragged narrower.
  const table = await dialog.getByRole('grid').boundingBox();
  const units = dialog.locator('.header-cell[data-column="quantity"]');
  expect(Math.round(((await units.boundingBox())!.width / table!.width) * 100)).toBe(4);
  const handle = (await dialog.locator('[data-resize="quantity"]').boundingBox())!;
  await page.mouse.move(handle.x + 2, handle.y + 5);
  await page.mouse.down();
  await page.mouse.move(handle.x - 200, handle.y + 5, { steps: 4 });
  await page.mouse.up();
  expect(Math.round(((await units.boundingBox())!.width / table!.width) * 100)).toBe(4);
  await expect(units).not.toHaveAttribute('aria-sort');

  await dialog.getByRole('button', { name: 'Expand totals' }).click();
  const totals = dialog.getByTestId('history-totals');
  await expect(totals.locator('[data-total]')).toHaveCount(6);
  await expect(totals.locator('[data-total="Total"]')).toContainText(`${expected.length} transactions`);
  await app.screenshot(page, 'transactions-history');

  // Units descending: Clearing Account rows, without units, come last.
  await units.click();
  await units.click();
  await expect(units).toHaveAttribute('aria-sort', 'descending');
  await expect(rows(page).first().locator('[data-column="quantity"]')).not.toHaveText('\u2014');

  // A symbol narrows the rows; a bad date empties the table until corrected.
  const symbolOf = new Map(
    (await app.call<{ id: string; symbol: string }[]>(page, 'list_items')).body.map((i) => [i.id, i.symbol]),
  );
  const someItem = expected.find((t) => t.item_id !== '1')!;
  const symbol = symbolOf.get(someItem.item_id)!;
  const matching = expected.filter((t) => symbolOf.get(t.item_id)!.toLowerCase().includes(symbol.toLowerCase()));
  await dialog.getByTestId('history-filter').fill(symbol);
  await expect(dialog.getByTestId('history-summary')).toHaveText(
    `${matching.length} / ${expected.length} transactions`,
  );
  await dialog.getByTestId('history-from').fill('2024-13-01');
  await expect(dialog.getByRole('alert')).toHaveText('Enter valid dates (yyyy-mm-dd).');
  await expect(dialog).toContainText('No transactions match the filter.');
  await dialog.getByTestId('history-from').fill('');
  await expect(dialog.getByTestId('history-summary')).toHaveText(
    `${matching.length} / ${expected.length} transactions`,
  );

  // Right-click, then "Open item transactions" opens the item on its transactions.
  await rows(page).first().click({ button: 'right' });
  await page.locator('.mat-mdc-menu-panel').getByRole('menuitem', { name: 'Open item transactions' }).click();
  await expect(dialog).toHaveCount(0);
  const editor = page.locator('app-investment-item-form');
  await expect(editor.locator('[role="tab"][aria-selected="true"]')).toHaveText(/Investment|Statement/);
});

// Dividends of the first ordinary item, "<notes> 0" … "<notes> count-1", an hour apart from
// `start`, stored in one call; then the portfolio is reloaded.
async function addHourlyDividends(
  app: App,
  page: Page,
  { count, start, notes, amount }: { count: number; start: number; notes: string; amount: (i: number) => number },
): Promise<void> {
  await passFirstStart(page);
  const item = (await app.call<{ id: string; isSystem: boolean }[]>(page, 'list_items')).body.find((i) => !i.isSystem)!;
  const txs = Array.from({ length: count }, (_, i) => ({
    id: '',
    item_id: item.id,
    type: 'dividend',
    date: new Date(start + i * 3_600_000).toISOString(),
    quantity: null,
    price: null,
    amount: amount(i),
    taxes: 0,
    notes: `${notes} ${i}`,
    mirror_tx_id: null,
    recurring_id: null,
  }));
  expect((await app.call(page, 'save_bulk_transactions', { txs })).status).toBe(200);
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_portfolio_reload' });
  await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
}

// 2,000 dividends "early 0" … "early 1999", older than every booking of the sample, so that they
// come first by date in their order and the latest booking lies far down.
const addEarlyBookings = (app: App, page: Page) =>
  addHourlyDividends(app, page, { count: 2_000, start: Date.UTC(1990, 0, 1), notes: 'early', amount: () => 1 });

test('ten thousand bookings scroll without rendering every row', async ({ app, page }) => {
  test.setTimeout(180_000);
  await addHourlyDividends(app, page, { count: 10_000, start: Date.UTC(2000, 0, 1), notes: 'bulk', amount: (i) => 1 + (i % 7) });

  await chooseMenu(page, 'View', 'Global Transaction History');
  const dialog = history(page);
  await expect(dialog.getByTestId('history-summary')).toHaveText(/^\d{5} transactions$/);
  await dialog.getByTestId('history-filter').fill('dividends');
  await expect(dialog.getByTestId('history-summary')).toHaveText(/^1\d{4} \/ \d{5} transactions$/);
  const viewport = dialog.getByTestId('history-rows');
  const rendered = await rows(page).count();
  expect(rendered).toBeGreaterThan(5);
  expect(rendered).toBeLessThan(150);
  // Jump to the middle: other rows, still only a window of them.
  const firstId = await rows(page).first().getAttribute('data-row-id');
  await viewport.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  await expect.poll(() => rows(page).first().getAttribute('data-row-id')).not.toBe(firstId);
  expect(await rows(page).count()).toBeLessThan(150);
  // Scrolling a little keeps the rows already shown: the same element carries the same booking.
  const marked = rows(page).nth(Math.floor((await rows(page).count()) / 2));
  const id = await marked.getAttribute('data-row-id');
  await marked.evaluate((el) => el.setAttribute('data-mark', 'kept'));
  await viewport.evaluate((el) => (el.scrollTop += 24));
  await expect(dialog.locator(`[data-row-id="${id}"]`)).toHaveAttribute('data-mark', 'kept');
  // PageDown moves the selection a page at a time.
  await rows(page).nth(2).click();
  const before = await dialog.locator('.selected').getAttribute('data-row-id');
  await viewport.press('PageDown');
  await expect(dialog.locator('.selected')).not.toHaveAttribute('data-row-id', before!);
});

test('a jump far down shows the rows there in the row elements already on the page', async ({ app, page }) => {
  test.setTimeout(180_000);
  await addEarlyBookings(app, page);

  await chooseMenu(page, 'View', 'Global Transaction History');
  const dialog = history(page);
  await expect(dialog.getByTestId('history-summary')).toHaveText(/^\d+ transactions$/);
  const noted = (n: number) =>
    rows(page).filter({ has: page.locator('[data-column="notes"]', { hasText: new RegExp(`^\\s*early ${n}\\s*$`) }) });
  const viewport = dialog.getByTestId('history-rows');
  await viewport.evaluate((el) => (el.scrollTop = 0));
  await expect(noted(0)).toHaveCount(1);
  const count = await rows(page).count();
  await rows(page).evaluateAll((els) => els.forEach((el) => el.setAttribute('data-mark', 'made')));

  // Row 1,000 at the top of the view: every row shown there is in an element made before.
  await viewport.evaluate((el) => (el.scrollTop = 1_000 * 24));
  const top = noted(1_000);
  await expect(top).toHaveCount(1);
  const [viewBox, topBox] = [(await viewport.boundingBox())!, (await top.boundingBox())!];
  expect(Math.abs(topBox.y - viewBox.y)).toBeLessThan(2);
  await expect(noted(1_010)).toHaveCount(1);
  // The elements no longer follow the screen's order: each row says where it stands.
  const placed = await rows(page).evaluateAll((els) =>
    els.map((el) => ({
      index: Number(el.getAttribute('aria-rowindex')),
      at: Math.round(parseFloat((el as HTMLElement).style.top) / 24) + 2,
    })),
  );
  expect(placed.filter((p) => p.index !== p.at)).toEqual([]);
  expect(Math.min(...placed.map((p) => p.index))).toBeGreaterThan(900);
  expect(await rows(page).count()).toBe(count);
  expect(await dialog.locator('[data-testid="history-row"]:not([data-mark="made"])').count()).toBe(0);
  await expect(noted(0)).toHaveCount(0);
});

test('the first rows the history makes are those around the selected booking', async ({ app, page }) => {
  test.setTimeout(180_000);
  await addEarlyBookings(app, page);

  // What the page holds when the first row elements appear, before any later frame.
  await page.evaluate(() => {
    const first: { rows: number; selected: string | null } = { rows: 0, selected: null };
    Object.assign(window, { firstHistoryRows: first });
    new MutationObserver((_, observer) => {
      const made = document.querySelectorAll('[data-testid="history-row"]');
      if (made.length === 0) return;
      first.rows = made.length;
      first.selected =
        document.querySelector('[data-testid="history-row"].selected')?.getAttribute('data-row-id') ?? null;
      observer.disconnect();
    }).observe(document.body, { childList: true, subtree: true });
  });
  await chooseMenu(page, 'View', 'Global Transaction History');
  const selected = history(page).locator('[data-testid="history-row"].selected');
  await expect(selected).toBeInViewport();
  const first = await page.evaluate(
    () => (window as unknown as { firstHistoryRows: { rows: number; selected: string | null } }).firstHistoryRows,
  );
  expect(first.rows).toBeGreaterThan(0);
  expect(first.selected).toBe(await selected.getAttribute('data-row-id'));
});

test('the Total row recalculates the history and Apply replaces only the filtered days', async ({ app, page }) => {
  test.setTimeout(120_000);
  await passFirstStart(page);
  const totalBefore = (await app.call<Quote[]>(page, 'list_all_quotes', { itemId: '2' })).body;
  const grouped = (await app.call<Record<string, Quote[]>>(page, 'list_all_quotes_grouped')).body;
  const days = [
    ...new Set(
      Object.entries(grouped)
        .filter(([id]) => id !== '2')
        .flatMap(([, list]) => list.map((q) => new Date(q.timestamp).toISOString().slice(0, 10))),
    ),
  ].sort();
  expect(days.length).toBeGreaterThan(2);

  await page.locator('[data-testid="portfolio-item"][data-item-id="2"]').click({ button: 'right' });
  await page.locator('.mat-mdc-menu-panel').getByRole('menuitem', { name: 'Recalculate Investment History' }).click();
  const dialog = page.locator('app-total-invest-history-dialog');
  await expect(dialog.getByRole('heading')).toHaveText('Recalculate Investment History');
  const count = dialog.getByTestId('total-history-count');
  await expect(count).toHaveText(/^(\d+) \/ \1 entries$/);
  const all = Number((await count.textContent())!.split(' ')[0]);
  expect(all).toBeGreaterThan(0);
  expect(all).toBeLessThanOrEqual(days.length);
  await expect(dialog.getByRole('button', { name: `Apply ${all} entries` })).toBeEnabled();
  await app.screenshot(page, 'total-history-recalculation');

  // A range with the middle of the days; outside it the stored Total stays as it was.
  const from = days[Math.floor(days.length / 3)];
  const to = days[Math.floor((days.length * 2) / 3)];
  await dialog.getByTestId('total-history-from').fill(from);
  await dialog.getByTestId('total-history-from').dispatchEvent('change');
  await dialog.getByTestId('total-history-to').fill(to);
  await dialog.getByTestId('total-history-to').dispatchEvent('change');
  await expect(dialog.getByRole('button', { name: 'Clear date filter' })).toBeVisible();
  await expect(count).toHaveText(new RegExp(`^\\d+ / ${all} entries$`));
  const shown = Number((await count.textContent())!.split(' ')[0]);
  expect(shown).toBeLessThan(all);
  const newValues = await dialog.getByTestId('total-history-row').allInnerTexts();
  await dialog.getByRole('button', { name: `Apply ${shown} entries` }).click();
  await expect(dialog).toHaveCount(0);

  const inRange = (q: Quote) => {
    const day = new Date(q.timestamp).toISOString().slice(0, 10);
    return day >= from && day <= to;
  };
  await expect
    .poll(async () => (await app.call<Quote[]>(page, 'list_all_quotes', { itemId: '2' })).body.filter(inRange).length)
    .toBe(shown);
  const totalAfter = (await app.call<Quote[]>(page, 'list_all_quotes', { itemId: '2' })).body;
  const outside = (list: Quote[]) =>
    list
      .filter((q) => !inRange(q))
      .map((q) => `${q.id}@${q.timestamp}=${q.price}`)
      .sort();
  // The snapshot of today may be rewritten after a change; every other day outside stays.
  const today = new Date().toISOString().slice(0, 10);
  const notToday = (entries: string[]) => entries.filter((e) => !e.includes(today));
  expect(notToday(outside(totalAfter))).toEqual(notToday(outside(totalBefore)));
  expect(newValues.length).toBeGreaterThan(0);
  await expect(page.locator('app-info-dialog')).toHaveCount(0);
});

test('the Total recalculation ignores clicks outside and closes on Escape', async ({ page }) => {
  await passFirstStart(page);
  await page.locator('[data-testid="portfolio-item"][data-item-id="2"]').click({ button: 'right' });
  await page.locator('.mat-mdc-menu-panel').getByRole('menuitem', { name: 'Recalculate Investment History' }).click();
  const dialog = page.locator('app-total-invest-history-dialog');
  await expect(dialog.getByTestId('total-history-count')).toHaveText(/entries$/);
  await page.mouse.click(5, 790);
  await expect(dialog).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
});

test.describe('the Total history of a new portfolio', () => {
  test.use({ dialogAnswers: ['{home}/Fresh.mwdb'] });

  const noon = (daysAgo: number) => {
    const day = new Date(Date.now() - daysAgo * 86_400_000);
    day.setUTCHours(12, 0, 0, 0);
    return day.toISOString();
  };

  /** A new portfolio with the given items; answers their ids. */
  async function freshPortfolio(app: App, page: Page, symbols: string[]): Promise<string[]> {
    await passFirstStart(page);
    await chooseMenu(page, 'File', 'New Portfolio');
    await expect(page).toHaveTitle('Morrowdesk \u2014 Fresh');
    const ids: string[] = [];
    for (const symbol of symbols) {
      const saved = await app.call<{ id: string }>(page, 'save_item', {
        item: { id: '', symbol, name: symbol, category: 'stock', currencyConversionEnabled: false, isSystem: false },
      });
      expect(saved.status).toBe(200);
      ids.push(saved.body.id);
    }
    return ids;
  }

  async function book(
    app: App,
    page: Page,
    itemId: string,
    type: string,
    daysAgo: number,
    quantity: number | null,
    price: number | null,
    amount: number | null = null,
  ) {
    const saved = await app.call(page, 'save_transaction', {
      tx: {
        id: '',
        item_id: itemId,
        type,
        date: noon(daysAgo),
        quantity,
        price,
        amount,
        taxes: null,
        notes: null,
        mirror_tx_id: null,
        recurring_id: null,
      },
    });
    expect(saved.status, String(saved.body)).toBe(200);
  }

  async function quote(app: App, page: Page, itemId: string, daysAgo: number, price: number) {
    const saved = await app.call(page, 'save_quote', {
      row: {
        id: '',
        item_id: itemId,
        timestamp: noon(daysAgo),
        price,
        open: null,
        low: null,
        high: null,
        volume: null,
      },
    });
    expect(saved.status, String(saved.body)).toBe(200);
  }

  async function recalculateAndApply(page: Page): Promise<number> {
    await page.locator('[data-testid="portfolio-item"][data-item-id="2"]').click({ button: 'right' });
    await page.locator('.mat-mdc-menu-panel').getByRole('menuitem', { name: 'Recalculate Investment History' }).click();
    const dialog = page.locator('app-total-invest-history-dialog');
    const count = dialog.getByTestId('total-history-count');
    await expect(count).toHaveText(/^(\d+) \/ \1 entries$/);
    const all = Number((await count.textContent())!.split(' ')[0]);
    await dialog.getByRole('button', { name: `Apply ${all} entries` }).click();
    await expect(dialog).toHaveCount(0);
    return all;
  }

  test('a recalculated Total below zero is applied', async ({ app, page }) => {
    const [acme] = await freshPortfolio(app, page, ['ACME']);
    // Bought without a deposit: the Clearing Account and the Total go below zero.
    await quote(app, page, acme, 4, 100.5);
    await quote(app, page, acme, 3, 90);
    await book(app, page, acme, 'buy', 4, 10, 100.5);
    await app.call(page, 'platform:host|menu_activate', { id: 'menu_portfolio_reload' });

    const applied = await recalculateAndApply(page);
    expect(applied).toBe(2);
    await expect(page.locator('app-info-dialog')).toHaveCount(0);
    const total = (await app.call<Quote[]>(page, 'list_all_quotes', { itemId: '2' })).body;
    expect(total.map((q) => q.price).sort((a, b) => a - b)).toEqual([-105, 0]);
    await app.screenshot(page, 'total-history-negative-applied');
  });

  test('the chart of the Total redraws from the stored quotes after Apply', async ({ app, page }) => {
    const [held] = await freshPortfolio(app, page, ['HELD']);
    await book(app, page, '1', 'credit', 12, null, null, 10_000);
    await book(app, page, held, 'buy', 10, 10, 100);
    for (let daysAgo = 10; daysAgo >= 2; daysAgo--) await quote(app, page, held, daysAgo, 110 - daysAgo);
    // A stale Total: its stored days give way to one wrong value.
    for (const stale of (await app.call<Quote[]>(page, 'list_all_quotes', { itemId: '2' })).body) {
      await app.call(page, 'delete_quote', { id: stale.id });
    }
    await quote(app, page, '2', 2, 5000);
    await app.call(page, 'platform:host|menu_activate', { id: 'menu_portfolio_reload' });

    await page.locator('[data-testid="portfolio-item"][data-item-id="2"]').click();
    const chart = page.locator('app-price-chart');
    const canvas = page.getByTestId('price-chart-canvas');
    await expect(chart).toHaveAttribute('data-datasets', 'Total');
    const box = (await canvas.boundingBox())!;
    const hoverMiddle = async () => {
      await page.mouse.move(box.x + box.width * 0.55, box.y + box.height * 0.5);
      await expect(canvas).toHaveAttribute('data-hover', /./);
      return (await canvas.getAttribute('data-hover'))!.split('|')[1];
    };
    expect(['5,000.00', '10,000.00']).toContain(await hoverMiddle());

    const builds = Number(await chart.getAttribute('data-builds'));
    await recalculateAndApply(page);
    await expect.poll(async () => Number(await chart.getAttribute('data-builds'))).toBeGreaterThan(builds);
    // The middle of the plot now lies on a recalculated day between the first and the last.
    await page.mouse.move(box.x + box.width / 2, box.y - 40);
    await expect.poll(hoverMiddle).toMatch(/^10,0[1-7]0\.00$/);
    await app.screenshot(page, 'total-history-chart-after-apply');
  });

  test('a booking after Apply keeps every recalculated day', async ({ app, page }) => {
    const [held, sold] = await freshPortfolio(app, page, ['HELD', 'SOLD']);
    await book(app, page, '1', 'credit', 12, null, null, 10_000);
    await book(app, page, held, 'buy', 10, 10, 100);
    await book(app, page, sold, 'buy', 9, 5, 50);
    await book(app, page, sold, 'sell', 5, 5, 55);
    for (let daysAgo = 10; daysAgo >= 8; daysAgo--) await quote(app, page, held, daysAgo, 110 - daysAgo);
    for (let daysAgo = 9; daysAgo >= 2; daysAgo--) await quote(app, page, sold, daysAgo, 50 + daysAgo);
    await app.call(page, 'platform:host|menu_activate', { id: 'menu_portfolio_reload' });

    // Days of the sold item's quotes lie after everything the Total's own snapshot rests on.
    const applied = await recalculateAndApply(page);
    await expect(page.locator('app-info-dialog')).toHaveCount(0);
    const stored = async () => (await app.call<Quote[]>(page, 'list_all_quotes', { itemId: '2' })).body.length;
    expect(await stored()).toBe(applied);

    // An unrelated booking on a day the history has: the recalculated days stay, and the
    // dialog shows each one's stored value beside the new one.
    await book(app, page, '1', 'credit', 12, null, null, 1);
    expect(await stored()).toBe(applied);
    await page.locator('[data-testid="portfolio-item"][data-item-id="2"]').click({ button: 'right' });
    await page.locator('.mat-mdc-menu-panel').getByRole('menuitem', { name: 'Recalculate Investment History' }).click();
    const dialog = page.locator('app-total-invest-history-dialog');
    await expect(dialog.getByTestId('total-history-count')).toHaveText(`${applied} / ${applied} entries`);
    const rows = await dialog.getByTestId('total-history-row').allInnerTexts();
    expect(rows.filter((row) => row.includes('—'))).toEqual([]);
    await app.screenshot(page, 'total-history-kept-after-booking');
  });
});
