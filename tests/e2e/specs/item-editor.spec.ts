import type { Page } from '@playwright/test';
import { expect, passFirstStart, test, type App } from '../fixtures';

// The sample portfolio: 1 Clearing Account, 2 Total, 3 NRDW (stock with buys and a sell),
// 4 GLBX, 5 CTLB; weekday quotes of 2025.
test.use({ timezoneId: 'Europe/Berlin', locale: 'en-US' });

interface Quote {
  id: string;
  timestamp: string;
  price: number;
}

async function openItem(page: Page, id: string) {
  await page.locator(`[data-testid="portfolio-item"][data-item-id="${id}"]`).dblclick();
  const editor = page.locator('app-investment-item-form');
  await expect(editor).toBeVisible();
  return editor;
}

async function closeEditor(page: Page) {
  const editor = page.locator('app-investment-item-form');
  await editor.locator('mat-dialog-actions').getByRole('button', { name: 'Cancel' }).click();
  await expect(editor).toHaveCount(0);
}

async function quotesOf(app: App, page: Page, itemId: string): Promise<Quote[]> {
  return (await app.call<Quote[]>(page, 'list_all_quotes', { itemId })).body;
}

async function confirmIn(page: Page, title: string, message: string | RegExp, button: string) {
  const dialog = page.locator('app-blocking-confirm-dialog, app-confirm-dialog').filter({ hasText: title });
  await expect(dialog).toContainText(message);
  await dialog.getByRole('button', { name: button, exact: true }).click();
  await expect(dialog).toHaveCount(0);
}

test('tabs per item kind; a new item gets the palette colour and an upper-cased symbol', async ({ app, page }) => {
  // A long flow through several dialogs; on a busy machine it needs more than the default.
  test.slow();
  await passFirstStart(page);

  const stock = await openItem(page, '3');
  await expect(stock.getByTestId('item-editor-title')).toHaveText('Nordwind Energy AG');
  await expect(stock.getByRole('tab')).toHaveText(['General', 'Financial Statistics', 'Quotes', 'Investment']);
  await app.screenshot(page, 'item-editor-general');
  await stock.getByRole('tab', { name: 'Financial Statistics' }).click();
  await expect(stock.getByTestId('statistics-table')).toBeVisible();
  await app.screenshot(page, 'item-editor-statistics');
  await closeEditor(page);

  const total = await openItem(page, '2');
  // Every item but the Clearing Account calls its statement "Investment"; the Total's is disabled.
  await expect(total.getByRole('tab')).toHaveText(['General', 'Quotes', 'Investment']);
  await expect(total.getByRole('tab', { name: 'Investment' })).toHaveAttribute('aria-disabled', 'true');
  await expect(total).toContainText('Total units are fixed and cannot be edited via transactions.');
  await expect(total.getByTestId('item-symbol')).toBeDisabled();
  await closeEditor(page);

  const cash = await openItem(page, '1');
  await expect(cash.getByRole('tab')).toHaveText(['General', 'Statement']);
  await expect(cash.getByTestId('item-category')).toHaveCount(0);
  await expect(cash.getByTestId('item-server')).toHaveCount(0);
  await closeEditor(page);

  await page.getByTestId('add-item').click();
  const editor = page.locator('app-investment-item-form');
  await expect(editor.getByTestId('item-editor-title')).toHaveText('Add Item');
  await expect(editor.getByRole('tab')).toHaveText(['General']);
  // The sample's colours are not in the palette, so the first palette colour is proposed.
  await expect(editor.getByTestId('item-color')).toContainText('#1976d2');
  await expect(editor.getByTestId('item-save')).toBeDisabled();
  await editor.getByTestId('item-name').fill('  Acme Corp ');
  await editor.getByTestId('item-symbol').fill('  acme ');
  await editor.getByTestId('item-name').click();
  await expect(editor.getByTestId('item-symbol')).toHaveValue('ACME');

  // A failed save keeps the dialog and its values.
  await page.route('**/ipc/save_item', (route) =>
    route.fulfill({ status: 400, contentType: 'text/plain', body: 'failed to save item: e2e refusal' }),
  );
  await editor.getByTestId('item-save').click();
  const failure = page.locator('app-info-dialog', { hasText: 'Save Item Failed' });
  await expect(failure).toContainText('Could not save the item changes.');
  await expect(failure).toContainText('failed to save item: e2e refusal');
  await failure.getByRole('button', { name: 'Close', exact: true }).click();
  await expect(editor.getByTestId('item-symbol')).toHaveValue('ACME');
  await page.unroute('**/ipc/save_item');

  await editor.getByTestId('item-save').click();
  await expect(editor).toHaveCount(0);
  const items = (await app.call<{ symbol: string; name: string; color: string }[]>(page, 'list_items')).body;
  expect(items.find((item) => item.symbol === 'ACME')).toMatchObject({ name: 'Acme Corp', color: '#1976d2' });
  await expect(page.getByTestId('portfolio-item')).toHaveCount(6);
});

test('a tab chosen while the quotes of the item still load stays chosen', async ({ page }) => {
  await passFirstStart(page);
  // The quotes arrive only after the click, as on a machine too busy to answer at once.
  let release!: () => void;
  const held = new Promise<void>((done) => (release = done));
  await page.route('**/ipc/list_all_quotes', async (route) => {
    await held;
    await route.continue();
  });
  const quotesRead = page.waitForResponse('**/ipc/list_all_quotes');
  const editor = await openItem(page, '4');
  const investment = editor.getByRole('tab', { name: 'Investment' });
  await investment.click();
  await expect(investment).toHaveAttribute('aria-selected', 'true');
  release();
  await quotesRead;
  // The page has taken the answer in once a timer and two frames have passed after it.
  await page.evaluate(
    () => new Promise((done) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(done)), 100)),
  );
  await expect(editor.getByTestId('tx-table')).toBeVisible();
  await expect(investment).toHaveAttribute('aria-selected', 'true');
  await expect(editor.getByRole('tab', { name: 'General' })).toHaveAttribute('aria-selected', 'false');
});

test('quotes tab: sorting, the quote dialog, deletes, currency multiply and a split', async ({ app, page }) => {
  // A long flow through several dialogs; on a busy machine it needs more than the default.
  test.slow();
  await passFirstStart(page);
  // Keep every quote of a day, so the intraday clean-up has something to do.
  const settings = (await app.call<Record<string, unknown>>(page, 'get_settings')).body;
  await app.call(page, 'save_settings', { settings: { ...settings, disableIntradayQuoteStorage: false } });
  // A currency item with one rate, used for the multiplication below.
  const currency = await app.call<{ id: string }>(page, 'save_item', {
    item: { id: '', symbol: 'EURUSD', name: 'Euro in USD', category: 'currency', currencyConversionEnabled: false, isSystem: false },
  });
  await app.call(page, 'save_quote', {
    row: { id: '', item_id: currency.body.id, timestamp: '2024-01-01T12:00:00.000Z', price: 2, open: null, low: null, high: null, volume: null },
  });
  await page.getByTestId('portfolio-item').first().waitFor();
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_portfolio_reload' });
  await expect(page.getByTestId('portfolio-item')).toHaveCount(6);

  const editor = await openItem(page, '3');
  await editor.getByRole('tab', { name: 'Quotes' }).click();
  const table = editor.getByTestId('quote-table');
  await expect(table).toBeVisible();
  const stored = await quotesOf(app, page, '3');

  // Sorting by price puts the cheapest quote first.
  await table.getByRole('columnheader', { name: 'Price' }).click();
  await expect(table.getByRole('columnheader', { name: 'Price' })).toHaveAttribute('aria-sort', 'ascending');
  await table.getByTestId('quote-row').first().waitFor();
  const shown = await table
    .locator('[data-testid="quote-row"] .cell:nth-child(2)')
    .evaluateAll((cells) => cells.map((cell) => Number(cell.textContent!.replaceAll(',', ''))));
  expect(shown.length).toBeGreaterThan(3);
  expect(shown).toEqual([...shown].sort((a, b) => a - b));
  expect(stored.length).toBeGreaterThan(shown.length);
  await table.getByRole('columnheader', { name: 'Date / Time' }).click();

  // At 10:52 the dialog proposes 10:45; "1.234,5" is stored as 1234.5.
  await page.clock.setFixedTime(new Date('2026-03-05T10:52:20+01:00'));
  await editor.getByTestId('quote-add').click();
  const quoteDialog = page.locator('app-quote-form-dialog');
  await expect(quoteDialog.getByTestId('quote-time')).toHaveValue('10:45');
  await expect(quoteDialog.getByTestId('quote-date')).toHaveValue('2026-03-05');
  // Letters or a price beyond what is stored keep the dialog from sending and say why.
  for (const [typed, message] of [
    ['12abc', 'Not a number'],
    ['1e308', 'Number is too large'],
  ]) {
    await quoteDialog.getByTestId('quote-price').fill(typed);
    await expect(quoteDialog.getByTestId('quote-price-error')).toHaveText(message);
    await expect(quoteDialog.getByTestId('quote-submit')).toBeDisabled();
  }
  await quoteDialog.getByTestId('quote-price').fill('1.234,5');
  await quoteDialog.getByTestId('quote-date').click();
  await expect(quoteDialog.getByTestId('quote-price')).toHaveValue('1234.5000');
  await app.screenshot(page, 'item-editor-quote-dialog');
  await quoteDialog.getByTestId('quote-submit').click();
  await expect(quoteDialog).toHaveCount(0);
  let quotes = await quotesOf(app, page, '3');
  expect(quotes.find((q) => q.timestamp === '2026-03-05T09:45:00.000Z')?.price).toBe(1234.5);

  // A second quote that day and one on a Saturday (both UTC days).
  for (const [timestamp, price] of [
    ['2026-03-05T17:00:00.000Z', 1240],
    ['2026-03-07T12:00:00.000Z', 1250],
  ] as const) {
    await app.call(page, 'save_quote', { row: { id: '', item_id: '3', timestamp, price, open: null, low: null, high: null, volume: null } });
  }
  await closeEditor(page);
  await openItem(page, '3');
  await editor.getByRole('tab', { name: 'Quotes' }).click();
  await expect(table.getByTestId('quote-row')).not.toHaveCount(0);
  // The list scrolls to its last row a moment after it opens; the picture waits for the rows
  // drawn there.
  await expect(table.getByTestId('quote-row').last()).toBeInViewport();
  await app.screenshot(page, 'item-editor-quotes');

  await editor.getByTestId('quote-delete-menu').click();
  await page.getByRole('menuitem', { name: 'Delete Intraday' }).click();
  await confirmIn(page, 'Delete Duplicate Quotes', 'Delete 1 duplicate quote entry (keeping latest per calendar day)? This cannot be undone.', 'Delete');
  await editor.getByTestId('quote-delete-menu').click();
  await page.getByRole('menuitem', { name: 'Delete Weekends' }).click();
  await confirmIn(page, 'Delete Weekend Quotes', 'Delete 1 weekend quote entry? This cannot be undone.', 'Delete');
  quotes = await quotesOf(app, page, '3');
  expect(quotes.map((q) => q.timestamp)).not.toContain('2026-03-05T09:45:00.000Z');
  expect(quotes.map((q) => q.timestamp)).not.toContain('2026-03-07T12:00:00.000Z');
  expect(quotes.map((q) => q.timestamp)).toContain('2026-03-05T17:00:00.000Z');

  // One selected row: its own message; Cancel keeps it. The list opens scrolled to its last row.
  const latestId = quotes.find((q) => q.timestamp === '2026-03-05T17:00:00.000Z')!.id;
  const latestRow = table.locator(`[data-quote-id="${latestId}"]`);
  await latestRow.click();
  await editor.getByTestId('quote-delete').click();
  await confirmIn(page, 'Delete Quote', /^.*Delete this quote entry\? \(Date\/Time: .+ \| Price: 1,240\.00\) This cannot be undone\./, 'Cancel');

  // Currency multiplication of the selected (last) quote by the rate 2.
  await editor.getByRole('tab', { name: 'General' }).click();
  await editor.getByRole('checkbox', { name: 'Currency conversion' }).check();
  await editor.getByRole('combobox', { name: 'Currency item' }).click();
  await page.getByRole('option', { name: 'Euro in USD (EURUSD)' }).click();
  await editor.getByRole('tab', { name: 'Quotes' }).click();
  await latestRow.click();
  await expect(latestRow).toHaveClass(/selected/);
  await editor.getByTestId('quote-split-menu').click();
  await page.getByRole('menuitem', { name: 'Multiply by Currency Item' }).click();
  await confirmIn(page, 'Multiply by Currency Item', 'Multiply 1 selected quote by "Euro in USD" (EURUSD)?', 'Multiply');
  const applied = page.locator('app-info-dialog', { hasText: 'Currency Conversion Applied' });
  await expect(applied).toContainText('Updated 1 selected quote.');
  await applied.getByRole('button', { name: 'Close', exact: true }).click();
  quotes = await quotesOf(app, page, '3');
  expect(quotes.find((q) => q.timestamp === '2026-03-05T17:00:00.000Z')?.price).toBe(2480);

  // A split over the selected quote halves it.
  await editor.getByTestId('quote-split').click();
  const split = page.locator('app-split-formula-dialog');
  await expect(split.getByTestId('split-preview')).toContainText('Quotes affected: 1');
  // A formula that cannot be used says so once, under the field that holds it.
  await split.getByRole('combobox').first().click();
  await page.getByRole('option', { name: 'Custom formula...' }).click();
  await split.getByTestId('split-custom').fill('x');
  await expect(split.locator('mat-hint.error')).toHaveCount(1);
  await expect(split.getByTestId('split-apply')).toBeDisabled();
  await app.screenshot(page, 'item-editor-split-formula-refused');
  await split.getByTestId('split-custom').fill('q/2');
  await app.screenshot(page, 'item-editor-split-dialog');
  await split.getByTestId('split-apply').click();
  const splitDone = page.locator('app-info-dialog', { hasText: 'Split / Formula Applied' });
  await expect(splitDone).toContainText('Applied formula q/2 from 2026-03-05 to 2026-03-05.');
  await expect(splitDone).toContainText('Quotes updated: 1');
  await splitDone.getByRole('button', { name: 'Close', exact: true }).click();
  quotes = await quotesOf(app, page, '3');
  expect(quotes.find((q) => q.timestamp === '2026-03-05T17:00:00.000Z')?.price).toBe(1240);
});

test('server buttons of the General and Financial Statistics tabs add, select and edit servers', async ({ app, page }) => {
  test.slow();
  await passFirstStart(page);
  const editor = await openItem(page, '3');

  // A quote server added from the General tab is stored and chosen for the item.
  await editor.getByTestId('item-server-add').click();
  const quoteForm = page.locator('app-server-form');
  await expect(quoteForm.getByRole('heading', { name: 'Add Quote Server' })).toBeVisible();
  await quoteForm.getByLabel('Name', { exact: true }).fill('E2E Quotes');
  await quoteForm.getByLabel('URL', { exact: true }).fill('http://127.0.0.1:9/quote/{symbol}');
  await quoteForm.getByLabel('Price selector').fill('.price');
  await quoteForm.getByRole('button', { name: 'Add', exact: true }).click();
  await expect(quoteForm).toHaveCount(0);
  await expect(editor.getByTestId('item-server')).toContainText('E2E Quotes');
  const servers = (await app.call<{ name: string }[]>(page, 'list_servers')).body;
  expect(servers.map((server) => server.name)).toContain('E2E Quotes');

  // Editing starts from the chosen server and the item's symbol.
  await editor.getByTestId('item-server-edit').click();
  await expect(quoteForm.getByRole('heading', { name: 'Edit Quote Server' })).toBeVisible();
  await expect(quoteForm.getByLabel('Name', { exact: true })).toHaveValue('E2E Quotes');
  await expect(quoteForm.getByLabel('Symbol', { exact: true })).toHaveValue('NRDW');
  await quoteForm.getByRole('button', { name: 'Cancel', exact: true }).click();
  await expect(quoteForm).toHaveCount(0);
  await expect(editor.getByTestId('item-server')).toContainText('E2E Quotes');

  // A statistics server added from its tab is stored and selected there.
  await editor.getByRole('tab', { name: 'Financial Statistics' }).click();
  await editor.getByText('Import statistics').click();
  await editor.getByTestId('statistics-server-add').click();
  const statsForm = page.locator('app-statistics-server-form-dialog');
  await expect(statsForm.getByRole('heading', { name: 'Add Statistics Server' })).toBeVisible();
  await expect(statsForm.getByLabel('Symbol', { exact: true })).toHaveValue('NRDW');
  await statsForm.getByLabel('Name', { exact: true }).fill('E2E Stats');
  await statsForm.getByLabel('URL', { exact: true }).fill('http://127.0.0.1:9/stats/{symbol}');
  await statsForm.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(statsForm).toHaveCount(0);
  await expect(editor.getByRole('combobox', { name: 'Statistics server' })).toContainText('E2E Stats');
  const statsServers = (await app.call<{ name: string }[]>(page, 'list_statistics_servers')).body;
  expect(statsServers.map((server) => server.name)).toContain('E2E Stats');
  await app.screenshot(page, 'item-editor-statistics-server-added');

  await editor.getByTestId('statistics-server-edit').click();
  await expect(statsForm.getByRole('heading', { name: 'Edit Statistics Server' })).toBeVisible();
  await expect(statsForm.getByLabel('Name', { exact: true })).toHaveValue('E2E Stats');
  await statsForm.getByRole('button', { name: 'Cancel', exact: true }).click();
  await expect(statsForm).toHaveCount(0);

  // The Quotes tab starts the historical import of the edited item.
  await editor.getByRole('tab', { name: 'Quotes' }).click();
  await editor.getByRole('button', { name: 'More add actions' }).click();
  await page.getByRole('menuitem', { name: 'Import Historical Quotes' }).click();
  const historical = page.locator('app-historical-import-dialog');
  await expect(historical.getByRole('heading')).toHaveText("Import 'Nordwind Energy AG' historical quotes");
  await historical.getByRole('button', { name: 'Cancel', exact: true }).click();
  await expect(historical).toHaveCount(0);
  await closeEditor(page);
});

for (const width of [1280, 1920]) {
  test(`item editor layout at ${width} px: one text size, ellipsis headers, room above the date`, async ({ app, page }) => {
    await page.setViewportSize({ width, height: width === 1280 ? 800 : 1080 });
    await passFirstStart(page);
    const editor = await openItem(page, '3');
    const fontSize = (locator: import('@playwright/test').Locator) =>
      locator.evaluate((element) => getComputedStyle(element).fontSize);
    // Typed text and a chosen value beside it read at the same size.
    expect(await fontSize(editor.getByTestId('item-name'))).toBe(
      await fontSize(editor.getByTestId('item-category').locator('.mat-mdc-select-value-text')),
    );
    await app.screenshot(page, `item-editor-general-${width}`);

    // A header that does not fit ends in an ellipsis and names itself in full on hover.
    await editor.getByRole('tab', { name: 'Investment' }).click();
    const labels = editor.getByTestId('tx-table').locator('[role="columnheader"] .header-label');
    await expect(labels).toHaveCount(9);
    for (const label of await labels.all()) {
      const shown = await label.evaluate((element) => ({
        overflow: getComputedStyle(element).textOverflow,
        title: element.getAttribute('title'),
        text: element.textContent?.trim(),
      }));
      expect(shown.overflow).toBe('ellipsis');
      expect(shown.title).toBe(shown.text);
    }
    await app.screenshot(page, `item-editor-investment-${width}`);

    // The type toggle leaves the date field's floating label free.
    await editor.getByTestId('tx-add').click();
    const dialog = page.locator('app-transaction-form-dialog');
    const toggle = (await dialog.getByTestId('tx-type').boundingBox())!;
    const dateLabel = (await dialog.locator('mat-form-field', { hasText: 'Date' }).first().locator('label').boundingBox())!;
    expect(toggle.y + toggle.height + 4).toBeLessThanOrEqual(dateLabel.y);
    await app.screenshot(page, `transaction-dialog-${width}`);
  });
}

for (const width of [1280, 1920]) {
  test(`quotes and statement tables at ${width} px: a column edge drag, keys, the context menu`, async ({ app, page }) => {
    test.slow();
    await page.setViewportSize({ width, height: width === 1280 ? 800 : 1080 });
    await passFirstStart(page);
    const editor = await openItem(page, '3');
    await editor.getByRole('tab', { name: 'Quotes' }).click();
    const quotes = editor.getByTestId('quote-table');
    await expect(quotes.getByTestId('quote-row').last()).toBeInViewport();
    await app.screenshot(page, `item-editor-quotes-${width}`);

    // Dragging the right edge of "Date / Time" by a tenth of the header widens it by 10 %;
    // the cells below follow and the sort stays as it was.
    const header = quotes.getByRole('columnheader', { name: 'Date / Time' });
    const before = (await header.boundingBox())!;
    const headerRow = (await quotes.locator('.header-row').boundingBox())!;
    const y = before.y + before.height / 2;
    await page.mouse.move(before.x + before.width - 2, y);
    await page.mouse.down();
    await page.mouse.move(before.x + before.width - 2 + headerRow.width / 10, y, { steps: 4 });
    await page.mouse.up();
    const after = (await header.boundingBox())!;
    expect(after.width - before.width).toBeCloseTo(headerRow.width / 10, 0);
    const firstCell = quotes.getByTestId('quote-row').first().locator('.cell').first();
    expect((await firstCell.boundingBox())!.width).toBeCloseTo(after.width, 0);
    await expect(header).toHaveAttribute('aria-sort', 'ascending');

    // The list opens on its last row, which stays in view when the sort goes away and back.
    const last = quotes.locator('[data-testid="quote-row"].active');
    await expect(last).toBeInViewport();
    await quotes.getByRole('columnheader', { name: 'Price' }).click();
    await header.click();
    await expect(header).toHaveAttribute('aria-sort', 'ascending');
    await expect(last).toBeInViewport();
    // Shift+Up takes the row above as well.
    await last.click();
    await page.keyboard.press('Shift+ArrowUp');
    await expect(quotes.locator('[data-testid="quote-row"].selected')).toHaveCount(2);
    await last.click({ button: 'right' });
    const menu = page.locator('.mwdk-context-menu');
    await expect(menu.getByRole('menuitem')).toContainText([
      'View/Edit',
      'Split / Formula',
      'Import Historical',
      'Delete Selected (2)',
      'Delete All',
    ]);
    await app.screenshot(page, `item-editor-quotes-menu-${width}`);
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);

    // In the statement, Enter edits the chosen booking and Delete asks before deleting it.
    await editor.getByRole('tab', { name: 'Investment' }).click();
    const statement = editor.getByTestId('tx-table');
    await expect(statement.getByTestId('tx-row').first()).toBeVisible();
    await app.screenshot(page, `item-editor-statement-${width}`);
    await statement.getByTestId('tx-row').first().click();
    await page.keyboard.press('Enter');
    const dialog = page.locator('app-transaction-form-dialog');
    await expect(dialog.getByRole('heading')).toContainText('Edit Transaction');
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await statement.getByTestId('tx-row').first().click();
    await page.keyboard.press('Delete');
    await confirmIn(page, 'Delete Transaction', /^.*Delete transaction 'Type: Buy \| Date: .+'\?/, 'Cancel');
  });
}
