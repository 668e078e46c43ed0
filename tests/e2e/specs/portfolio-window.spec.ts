import { execFileSync } from 'node:child_process';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Locator, Page } from '@playwright/test';
import { chooseMenu, expect, passFirstStart, test, type App } from '../fixtures';

interface Settings {
  [key: string]: unknown;
}

const row = (page: Page, symbolOrId: string) =>
  page.locator(`[data-testid="portfolio-item"][data-item-id="${symbolOrId}"]`);
const cell = (r: Locator, column: string) => r.locator(`.cell[data-column="${column}"]`);
const header = (page: Page, column: string) => page.locator(`.header-cell[data-column="${column}"]`);
const chart = (page: Page) => page.locator('app-price-chart');

async function settings(app: App, page: Page): Promise<Settings> {
  return (await app.call<Settings>(page, 'get_settings')).body;
}

async function saveSettings(app: App, page: Page, change: Settings): Promise<void> {
  const current = await settings(app, page);
  const saved = await app.call(page, 'save_settings', { settings: { ...current, ...change } });
  expect(saved.status).toBe(200);
}

/** The texts the table shows for a number, in the page's own locale. */
function pageNumber(page: Page, value: number, digits: number): Promise<string> {
  return page.evaluate(
    ({ value, digits }) =>
      new Intl.NumberFormat(undefined, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value),
    { value, digits },
  );
}


/** Stores `count` stock items named "Seeded 000…" through the page's own session; their ids. */
async function seedItems(page: Page, count: number, extra: Record<string, unknown> = {}): Promise<string[]> {
  return page.evaluate(
    async ({ count, extra }) => {
      const made: string[] = [];
      const width = String(count - 1).length;
      for (let i = 0; i < count; i += 1) {
        const res = await fetch('/ipc/save_item', {
          method: 'POST',
          body: JSON.stringify({
            item: {
              id: '',
              symbol: `S${i}`,
              name: `Seeded ${String(i).padStart(width, '0')}`,
              category: 'stock',
              ...extra,
              currencyConversionEnabled: false,
              isSystem: false,
            },
          }),
        });
        if (res.ok) made.push((await res.json()).id);
      }
      return made;
    },
    { count, extra },
  );
}

test('the sample portfolio: figures, layout, selection, search, menus and the chart', async ({ app, page }) => {
  test.setTimeout(180_000);
  await passFirstStart(page);
  const items = (await app.call<{ id: string; symbol: string; name: string; isSystem: boolean }[]>(page, 'list_items'))
    .body;
  await expect(page.getByTestId('portfolio-item')).toHaveCount(items.length);

  // Every holding's units and invested value, and the Total, agree with what the backend stores.
  const latest = (await app.call<{ item_id: string; price: number }[]>(page, 'get_latest_prices')).body;
  const priceOf = new Map(latest.map((p) => [p.item_id, p.price]));
  let total = 0;
  for (const item of items.filter((entry) => !entry.isSystem)) {
    const held = (await app.call<{ quantity: number }>(page, 'get_qty_and_cost', { itemId: item.id })).body;
    const value = held.quantity * (priceOf.get(item.id) ?? 0);
    total += held.quantity >= 0.0001 ? value : 0;
    await expect(cell(row(page, item.id), 'quantity')).toHaveText(await pageNumber(page, held.quantity, 0));
    await expect(cell(row(page, item.id), 'investedValue')).toHaveText(await pageNumber(page, value, 0));
  }
  // The cash row's price carries the balance to the cent.
  const cashText = (await cell(row(page, '1'), 'price').textContent()) ?? '';
  const cash = Number(cashText.replace(/[^0-9.-]/g, ''));
  await expect(cell(row(page, '2'), 'investedValue')).toHaveText(await pageNumber(page, total + cash, 0));
  await expect(cell(row(page, '2'), 'totalInvestPct')).toHaveText((await pageNumber(page, 100, 2)) + '%');
  await expect(page.getByTestId('portfolio-summary')).toContainText(`${items.length} Items, Invest: `);

  // Nothing selected: the first row is; then a holding with its chart over all its history.
  await expect(page.getByTestId('portfolio-item').first()).toHaveAttribute('aria-selected', 'true');
  const holding = items.find((entry) => !entry.isSystem)!;
  await row(page, holding.id).click();
  await page.getByTestId('chart-range').selectOption('Max');
  await expect(chart(page)).toHaveAttribute('data-datasets', new RegExp(`^${holding.name}\\|Transactions`));
  await app.screenshot(page, 'portfolio-window');

  // Keys and modifiers.
  await page.keyboard.press('ArrowDown');
  const ids = items.map((entry) => entry.id);
  const next = ids[ids.indexOf(holding.id) + 1];
  await expect(row(page, next)).toHaveAttribute('aria-selected', 'true');
  await page.keyboard.press('Shift+ArrowUp');
  await expect(page.locator('[data-testid="portfolio-item"][aria-selected="true"]')).toHaveCount(2);
  await row(page, '1').click({ modifiers: ['Control'] });
  await expect(page.locator('[data-testid="portfolio-item"][aria-selected="true"]')).toHaveCount(3);
  await row(page, holding.id).click();
  await expect(page.locator('[data-testid="portfolio-item"][aria-selected="true"]')).toHaveCount(1);

  // Comparison of two items.
  await row(page, next).click({ modifiers: ['Control'] });
  await expect(chart(page)).toHaveAttribute('data-datasets', new RegExp(`^${holding.name}\\|[^|]+$`));
  await app.screenshot(page, 'portfolio-window-comparison');
  await row(page, holding.id).click();

  // Search, typed straight after the shortcut as a user does: no key may go to the table.
  await page.keyboard.press('Control+f');
  await page.keyboard.type(holding.symbol.toLowerCase());
  await expect(page.getByPlaceholder('Filter by name, symbol, or category')).toHaveValue(holding.symbol.toLowerCase());
  await expect(page.getByTestId('portfolio-item')).toHaveCount(1);
  await expect(page.getByTestId('portfolio-summary')).toContainText(`1/${items.length} Items`);
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('portfolio-item')).toHaveCount(items.length);

  // Context menus: the item menu, and only Paste on the empty area.
  await row(page, holding.id).click({ button: 'right' });
  const menu = page.locator('.mat-mdc-menu-panel');
  await expect(menu.getByRole('menuitem')).toHaveText([
    'Update Quote',
    'Import Historical Quotes...',
    'Import Financial Statistics...',
    'View/Edit',
    'Quotes',
    'Investment',
    'Open in Browser',
    'Delete',
    'Cut',
    'Copy',
    'Paste',
  ]);
  await expect(menu.getByRole('menuitem', { name: 'Open in Browser' })).toBeDisabled();
  await page.keyboard.press('Escape');
  await page.getByTestId('portfolio-items').click({ button: 'right', position: { x: 50, y: 250 } });
  await expect(menu.getByRole('menuitem')).toHaveText(['Paste']);
  await page.keyboard.press('Escape');

  // Delete asks first; Cancel keeps the item.
  await row(page, holding.id).click();
  await page.keyboard.press('Delete');
  const confirm = page.locator('app-blocking-confirm-dialog');
  await expect(confirm).toContainText('Delete Investment Item');
  await expect(confirm).toContainText(`Delete "${holding.name}" (${holding.symbol})? This action cannot be undone.`);
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  await expect(row(page, holding.id)).toHaveCount(1);

  // Sorting, resizing and moving columns persist.
  await header(page, 'quantity').click();
  await expect(header(page, 'quantity')).toHaveAttribute('aria-sort', 'ascending');
  await expect.poll(async () => (await settings(app, page))['portfolioSortColumn']).toBe('quantity');
  const handle = page.locator('.resize-handle[data-resize="name"]');
  const box = (await handle.boundingBox())!;
  await page.mouse.move(box.x + 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 122, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await expect(header(page, 'quantity')).toHaveAttribute('aria-sort', 'ascending');
  await expect
    .poll(async () => ((await settings(app, page))['portfolioColumnWidthsPct'] as Record<string, number>)?.['name'])
    .toBeGreaterThan(20);
  await header(page, 'quantity').dragTo(header(page, 'category'));
  await expect
    .poll(async () => ((await settings(app, page))['portfolioColumnOrder'] as string[])?.[0])
    .toBe('quantity');
  const widths = (await settings(app, page))['portfolioColumnWidthsPct'] as Record<string, number>;
  expect(Object.values(widths).reduce((a, b) => a + b, 0)).toBeCloseTo(100, 2);

  // A damaged layout and a stored chart range come back normalised after a restart of the page.
  await saveSettings(app, page, {
    portfolioColumnOrder: ['gainLossPct', 'name', 'bogus', 'category', 'timestamp', 'previousPct', 'price', 'quantity'],
    portfolioPanelSplitPct: 95,
    portfolioChartDefaultRange: '1y',
  });
  await page.reload();
  await expect(page.getByTestId('portfolio-item')).toHaveCount(items.length);
  const order = () =>
    page.locator('.header-cell').evaluateAll((cells) => cells.map((c) => c.getAttribute('data-column')));
  await expect
    .poll(order)
    .toEqual([
      'name',
      'category',
      'timestamp',
      'previousPct',
      'price',
      'gainLossPct',
      'quantity',
      'statistic',
      'investedValue',
      'plusMinusInvestment',
      'totalInvestPct',
    ]);
  await expect(header(page, 'quantity')).toHaveAttribute('aria-sort', 'ascending');
  // Measured until the panels have settled: the lower panel's chart loads after the table.
  const split = async () => {
    const shell = (await page.locator('.portfolio-shell').boundingBox())!;
    const upper = (await page.locator('section.upper').boundingBox())!;
    return upper.height / shell.height;
  };
  await expect.poll(split).toBeCloseTo(0.85, 1);

  // The chart opens with the stored range; a drag zooms to Custom, Reset gives Max.
  await row(page, holding.id).click();
  const range = page.getByTestId('chart-range');
  await expect(range).toHaveValue('1Y');
  const canvas = (await page.getByTestId('price-chart-canvas').boundingBox())!;
  const y = canvas.y + canvas.height / 2;
  await page.mouse.move(canvas.x + canvas.width * 0.4, y);
  await page.mouse.down();
  await page.mouse.move(canvas.x + canvas.width * 0.7, y, { steps: 6 });
  await page.mouse.up();
  await expect(range).toHaveValue('Custom');
  await expect(page.getByTestId('chart-zoom')).toContainText('Zoom');
  await app.screenshot(page, 'portfolio-chart-zoomed');
  await page.getByRole('button', { name: 'Reset', exact: true }).click();
  await expect(range).toHaveValue('Max');
  await expect(page.getByTestId('chart-zoom')).toHaveCount(0);
});

/** How far apart the toolbar's items sit vertically: items of one row share their centre. */
function toolbarRowSpread(page: Page): Promise<number> {
  return page.getByRole('toolbar', { name: 'Portfolio' }).evaluate((bar) => {
    const centres = [...bar.querySelectorAll(':scope > *, .toolbar-right > *')]
      .map((el) => el.getBoundingClientRect())
      .filter((r) => r.width > 0)
      .map((r) => r.top + r.height / 2);
    return centres.length > 15 ? Math.max(...centres) - Math.min(...centres) : Infinity;
  });
}

/** Every line of the summary is shown whole: nothing of it is cut or pushed out of the window. */
async function expectSummaryWhole(page: Page): Promise<void> {
  const cut = await page
    .getByTestId('portfolio-summary')
    .evaluate((summary) =>
      [summary, ...summary.querySelectorAll('*')]
        .filter((el) => el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().right > innerWidth)
        .map((el) => el.textContent),
    );
  expect(cut).toEqual([]);
}

// 1200 px is the narrowest width the window opens at on a first start (a 1280 px screen).
test('the toolbar keeps its buttons, search and summary on one row from 1200 px on', async ({ app, page }) => {
  await passFirstStart(page);
  // WebKitGTK lets Material's padding for a text button with an icon win over the toolbar's
  // own, which is exactly as specific; placing Material's rule last does the same here.
  await page.addStyleTag({
    content:
      '.mat-mdc-button:has(.material-icons, mat-icon, [matButtonIcon]) ' +
      '{ padding: 0 var(--mat-button-text-with-icon-horizontal-padding, 16px); }',
  });
  const summary = page.getByTestId('portfolio-summary');
  await expect(summary).toContainText('Items, Invest: ');
  for (const selection of ['', ', all rows selected']) {
    if (selection) {
      await page.getByTestId('portfolio-item').nth(2).click();
      await page.keyboard.press('Control+a');
      await expect(summary).toContainText('Selection invest (');
    }
    for (const width of [1200, 1280, 1920]) {
      await page.setViewportSize({ width, height: 800 });
      expect(await toolbarRowSpread(page), `rows at ${width} px${selection}`).toBeLessThan(2);
      await expectSummaryWhole(page);
      if (width === 1200)
        await app.screenshot(page, selection ? 'portfolio-toolbar-1200-selected' : 'portfolio-toolbar-1200');
    }
  }
});

test('with every row of a 1,000-item portfolio selected the toolbar keeps one row at 1280 px', async ({
  app,
  page,
}) => {
  test.setTimeout(180_000);
  await passFirstStart(page);
  expect(await seedItems(page, 1000)).toHaveLength(1000);
  await page.reload();
  const summary = page.getByTestId('portfolio-summary');
  await expect(summary).toContainText('1005 Items');
  await page.getByTestId('portfolio-item').nth(2).click();
  await page.keyboard.press('Control+a');
  await expect(summary).toContainText('Selection invest (1004): ');
  expect(await toolbarRowSpread(page)).toBeLessThan(2);
  await expectSummaryWhole(page);
  await app.screenshot(page, 'portfolio-toolbar-1280-1000-selected');
});

test.describe('a portfolio of 300 items against a quote server', () => {
  let server: Server;
  let port = 0;
  let served = 0;
  // While held, answers wait until the test lets them go: a run stays open until cancelled.
  let hold = true;
  const held: (() => void)[] = [];

  test.beforeAll(async () => {
    server = createServer((request, response) => {
      served += 1;
      const symbol = decodeURIComponent(request.url?.split('/').pop() ?? '');
      const price = 10 + (Number(symbol.replace(/\D/g, '')) % 50);
      const answer = () => {
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ p: price }));
      };
      if (hold) {
        held.push(answer);
      } else {
        answer();
      }
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    port = (server.address() as AddressInfo).port;
  });

  test.afterAll(async () => {
    held.splice(0).forEach((answer) => answer());
    server.closeAllConnections();
    await new Promise<void>((resolve) => server.close(() => resolve()));
  });

  test('Update Quotes shows progress, cancels on a second click, fills the prices', async ({ app, page }) => {
    test.setTimeout(180_000);
    await passFirstStart(page);
    const saved = await app.call(page, 'save_server', {
      server: {
        name: 'Fake',
        url: `http://127.0.0.1:${port}/q/{symbol}`,
        selectorMode: 'jsonPath',
        jsonPath: { price: '$.p', open: null, low: null, high: null, volume: null },
        numberFormat: 'en-US',
        jsRendered: false,
      },
    });
    expect(saved.status).toBe(200);
    const ids = await seedItems(page, 300, { serverId: 'Fake' });
    await page.reload();
    await expect(page.getByTestId('portfolio-summary')).toContainText('305 Items');
    // Only the rows in view exist as elements.
    await expect(row(page, ids[0])).toBeVisible();
    expect(await page.getByTestId('portfolio-item').count()).toBeLessThan(80);
    const last = row(page, ids[299]);
    const scrollTo = (where: 'top' | 'bottom') =>
      page
        .getByTestId('portfolio-items')
        .evaluate((body, end) => (body.scrollTop = end === 'top' ? 0 : body.scrollHeight), where);

    // Rows keep their elements through an update: nothing is re-rendered whole.
    await row(page, ids[5]).evaluate((element) => ((element as HTMLElement & { kept?: boolean }).kept = true));
    const update = page.getByTestId('update-quotes');
    await update.click();
    await expect(page.getByTestId('update-status')).toHaveText(/^Downloading \d+ \/ 300…$/);
    await expect(update).toContainText('Cancel Update');
    await app.screenshot(page, 'portfolio-updating');
    await update.click();
    await expect(update).toContainText('Update Quotes');
    await expect(page.getByTestId('update-status')).not.toContainText('Downloading');
    const afterCancel = served;
    expect(afterCancel).toBeLessThan(300);
    hold = false;
    held.splice(0).forEach((answer) => answer());

    await update.click();
    await expect(page.getByTestId('update-status')).toContainText('Last updated:', { timeout: 60_000 });
    expect(served).toBeGreaterThan(afterCancel);
    expect(
      await row(page, ids[5]).evaluate((element) => (element as HTMLElement & { kept?: boolean }).kept === true),
    ).toBe(true);
    await scrollTo('bottom');
    await expect(cell(last, 'price')).toHaveText(await pageNumber(page, 10 + (299 % 50), 2));
    await scrollTo('top');

    // Holding a key moves the selection without a chart load per row.
    await row(page, ids[0]).click();
    await expect(chart(page)).toHaveAttribute('data-datasets', /Seeded 000/);
    const before = Number(await chart(page).getAttribute('data-builds'));
    // A held key: one key event per frame, as auto-repeat delivers them. A loaded machine can
    // leave more than the chart delay between two frames; a load after such a pause is expected.
    const pauses = await page.getByTestId('portfolio-items').evaluate(
      (body) =>
        new Promise<number>((done) => {
          let left = 20;
          let long = 0;
          let last = performance.now();
          const step = () => {
            const now = performance.now();
            if (now - last >= 100) long += 1;
            last = now;
            body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
            left -= 1;
            if (left > 0) {
              requestAnimationFrame(step);
            } else {
              done(long);
            }
          };
          requestAnimationFrame(step);
        }),
    );
    await expect(row(page, ids[20])).toHaveAttribute('aria-selected', 'true');
    await expect(chart(page)).toHaveAttribute('data-datasets', /Seeded 020/);
    expect(Number(await chart(page).getAttribute('data-builds')) - before).toBeLessThan(6 + pauses);
    await scrollTo('bottom');
    await expect(last).toBeVisible();
    await app.screenshot(page, 'portfolio-300-items');
  });
});

test.describe('the item clipboard', () => {
  test.use({ dialogAnswers: ['{home}/Other.mwdb'] });

  test('a copy survives a reload; a cut pastes once; a cut pasted elsewhere stays a copy', async ({ app, page }) => {
    test.setTimeout(180_000);
    await passFirstStart(page);
    const items = (await app.call<{ id: string; name: string; isSystem: boolean }[]>(page, 'list_items')).body;
    const [first, second] = items.filter((entry) => !entry.isSystem);
    const named = (name: string) => page.getByTestId('portfolio-item').filter({ hasText: name });
    const stored = () =>
      page.evaluate(() => JSON.parse(localStorage.getItem('morrowdesk.portfolio.itemClipboard.v1') ?? 'null'));

    await row(page, first.id).click();
    await page.keyboard.press('Control+c');
    await expect.poll(async () => (await stored())?.item?.id).toBe(first.id);
    await page.reload();
    await expect(page.getByTestId('portfolio-item')).toHaveCount(items.length);
    const paste = page.getByRole('button', { name: 'Paste item' });
    await expect(paste).toBeEnabled();
    await paste.click();
    await expect(page.getByTestId('portfolio-item')).toHaveCount(items.length + 1);
    const copy = named(`${first.name} Copy`);
    await expect(cell(copy, 'quantity')).toHaveText((await cell(row(page, first.id), 'quantity').textContent()) ?? '');

    // Cut and paste in the same portfolio: one item with the data, under a new id.
    await row(page, second.id).click();
    await page.keyboard.press('Control+x');
    await expect(row(page, second.id)).toHaveClass(/dimmed/);
    expect(await stored()).toBeNull();
    await paste.click();
    await expect(row(page, second.id)).toHaveCount(0);
    await expect(named(second.name)).toHaveCount(1);
    await expect(paste).toBeDisabled();
    await app.screenshot(page, 'portfolio-clipboard');

    // Cut here, paste into another portfolio: both hold it and the clipboard offers a copy.
    await row(page, first.id).click();
    await page.keyboard.press('Control+x');
    await chooseMenu(page, 'File', 'New Portfolio');
    await expect(page).toHaveTitle('Morrowdesk \u2014 Other');
    await expect(page.getByTestId('portfolio-item')).toHaveCount(2);
    await paste.click();
    await expect(named(first.name)).toHaveCount(1);
    await expect.poll(async () => (await stored())?.mode).toBe('copy');
    await expect(paste).toBeEnabled();
  });

  test('a cut pasted in its own portfolio keeps the Clearing Account and the Total, after a reload and in the file', async ({
    app,
    page,
  }) => {
    test.setTimeout(180_000);
    await passFirstStart(page);
    interface Booking {
      id: string;
      mirror_tx_id: string | null;
    }
    await expect(row(page, '3')).toHaveCount(1);
    const items = (await app.call<{ id: string; name: string; isSystem: boolean }[]>(page, 'list_items')).body;
    const grouped = (await app.call<Record<string, Booking[]>>(page, 'list_all_transactions_grouped')).body;
    const source = items.find(
      (entry) => !entry.isSystem && (grouped[entry.id] ?? []).some((tx) => tx.mirror_tx_id !== null),
    )!;
    const bookings = grouped[source.id].length;
    const figures = async () => ({
      cash: await cell(row(page, '1'), 'price').textContent(),
      cashValue: await cell(row(page, '1'), 'investedValue').textContent(),
      total: await cell(row(page, '2'), 'price').textContent(),
      totalValue: await cell(row(page, '2'), 'investedValue').textContent(),
      summary: await page.getByTestId('portfolio-summary').textContent(),
    });
    const totalHistory = async () =>
      (await app.call<{ timestamp: string; price: number }[]>(page, 'list_all_quotes', { itemId: '2' })).body.map(
        (quote) => `${quote.timestamp} ${quote.price}`,
      );
    const before = await figures();
    const history = await totalHistory();

    await row(page, source.id).click();
    await page.keyboard.press('Control+x');
    const finished = page.waitForRequest(
      (request) => request.url().endsWith('/ipc/log_info') && (request.postData() ?? '').includes('paste item'),
    );
    await page.getByRole('button', { name: 'Paste item' }).click();
    await finished;
    await expect(row(page, source.id)).toHaveCount(0);
    const moved = page.getByTestId('portfolio-item').filter({ hasText: `${source.name} Copy` });
    await expect(moved).toHaveCount(1);
    const movedId = (await moved.getAttribute('data-item-id'))!;
    await expect.poll(figures).toEqual(before);
    expect(await totalHistory()).toEqual(history);
    await app.screenshot(page, 'portfolio-moved-item');

    // A fresh load shows the same figures.
    await chooseMenu(page, 'View', 'Reload portfolio');
    await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
    await expect(row(page, movedId)).toHaveCount(1);
    await expect.poll(figures).toEqual(before);

    // The document itself: the bookings moved, and no mirror is left without its booking.
    // A background save may be under way ("Saving..."): let it end before deciding to save.
    const save = page.getByTestId('save-portfolio');
    await expect(save).not.toContainText('Saving');
    if (await save.isEnabled()) {
      await save.click();
    }
    await expect(save).toBeDisabled();
    await expect(save).not.toContainText('Saving');
    const document = (await app.call<string>(page, 'get_portfolio_path')).body;
    const query = (sql: string) => execFileSync('/usr/bin/sqlite3', [document, sql]).toString().trim();
    expect(query(`SELECT count(*) FROM tx WHERE item_id = ${movedId}`)).toBe(String(bookings));
    expect(query(`SELECT count(*) FROM items WHERE id = ${source.id}`)).toBe('0');
    expect(
      query(
        'SELECT count(*) FROM tx AS mirror WHERE mirror.item_id = 1 AND mirror.mirror_tx_id IS NOT NULL ' +
          'AND NOT EXISTS (SELECT 1 FROM tx AS booking WHERE booking.id = mirror.mirror_tx_id)',
      ),
    ).toBe('0');
  });

  test('a paste whose quotes are refused is taken back whole, with the mirrors of its bookings', async ({
    app,
    page,
  }) => {
    test.setTimeout(120_000);
    await passFirstStart(page);
    await expect(row(page, '3')).toHaveCount(1);
    const listed = async () => (await app.call<{ id: string }[]>(page, 'list_items')).body.map((item) => item.id);
    const cash = async () => (await app.call<{ id: string }[]>(page, 'list_transactions', { itemId: '1' })).body;
    const items = await listed();
    const cashBefore = await cash();
    const shownCash = await cell(row(page, '1'), 'price').textContent();
    await row(page, '3').click();
    await page.keyboard.press('Control+c');

    // The program refuses the third step, as it does once it is closing.
    await page.route('**/ipc/save_bulk_quotes', (route) =>
      route.fulfill({ status: 503, body: 'the application is closing' }),
    );
    const failed = page.waitForRequest(
      (request) => request.url().endsWith('/ipc/log_info') && (request.postData() ?? '').includes('paste] failed'),
    );
    await page.getByRole('button', { name: 'Paste item' }).click();
    await failed;
    await expect.poll(listed).toEqual(items);
    expect(await cash()).toEqual(cashBefore);
    await expect(page.getByTestId('portfolio-item')).toHaveCount(items.length);
    await expect(cell(row(page, '1'), 'price')).toHaveText(shownCash ?? '');
    await expect(page.getByRole('button', { name: 'Paste item' })).toBeEnabled();
  });

  test('a row clicked while a paste runs keeps the selection, and a key acts on it', async ({ app, page }) => {
    test.setTimeout(120_000);
    await passFirstStart(page);
    const items = (await app.call<{ id: string; name: string; isSystem: boolean }[]>(page, 'list_items')).body;
    const [first, second] = items.filter((entry) => !entry.isSystem);
    await row(page, first.id).click();
    await page.keyboard.press('Control+c');
    await expect(page.getByRole('button', { name: 'Paste item' })).toBeEnabled();

    // A slow machine: the paste's quotes are stored only after the user has clicked another row.
    let release: () => void = () => undefined;
    const held = new Promise<void>((reached) =>
      page.route('**/ipc/save_bulk_quotes', async (route) => {
        reached();
        await new Promise<void>((done) => (release = done));
        await route.continue();
      }),
    );
    await page.getByRole('button', { name: 'Paste item' }).click();
    await held;
    await row(page, second.id).click();
    await expect(row(page, second.id)).toHaveAttribute('aria-selected', 'true');
    const finished = page.waitForRequest(
      (request) => request.url().endsWith('/ipc/log_info') && (request.postData() ?? '').includes('paste item'),
    );
    release();
    await finished;
    const copy = page.getByTestId('portfolio-item').filter({ hasText: `${first.name} Copy` });
    await expect(copy).toHaveCount(1);
    await expect(copy).toHaveAttribute('aria-selected', 'false');
    await expect(row(page, second.id)).toHaveAttribute('aria-selected', 'true');
    await page.keyboard.press('Control+x');
    await expect(row(page, second.id)).toHaveClass(/dimmed/);
    await expect(copy).not.toHaveClass(/dimmed/);
  });
});
