import { chooseMenu, expect, passFirstStart, test } from '../fixtures';

test('every menu event reaches its handler', async ({ app, page }) => {
  // Ten dialogs one after the other: on a loaded machine this takes longer than one screen.
  test.setTimeout(120_000);
  await passFirstStart(page);

  await chooseMenu(page, 'Tools', 'Help...');
  const help = page.locator('app-help-dialog');
  await expect(help.locator('.help-markdown h1, .help-markdown h2').first()).toBeVisible();
  // Every heading carries its anchor; an anchor link scrolls inside the panel.
  const ids = await help.locator('.help-markdown :is(h1,h2,h3)').evaluateAll((hs) => hs.map((h) => h.id));
  expect(ids.every((id) => id.length > 0)).toBe(true);
  expect(new Set(ids).size).toBe(ids.length);
  await app.screenshot(page, 'menu-help');
  await help.getByRole('button', { name: 'Close', exact: true }).click();

  await chooseMenu(page, 'View', 'Logs');
  const logs = page.locator('app-log-viewer-dialog');
  await expect(logs.locator('textarea.log-area')).toHaveValue(/loaded portfolio DB/);
  await app.screenshot(page, 'menu-logs');
  await logs.getByRole('button', { name: 'Close', exact: true }).click();

  // Built screens open themselves: the global transaction history from the View menu.
  expect((await app.call(page, 'platform:host|menu_activate', { id: 'menu_global_transactions_history' })).status).toBe(
    200,
  );
  const history = page.locator('app-global-transactions-history-dialog');
  await expect(history.getByTestId('history-summary')).toHaveText(/^\d+ transactions$/);
  await history.getByRole('button', { name: 'Close', exact: true }).click();
  await expect(history).toHaveCount(0);

  // The historical import for the selected item.
  await page.locator('[data-testid="portfolio-item"][data-item-id="4"]').click();
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_import_historical_quotes' });
  const historical = page.locator('app-historical-import-dialog');
  const glbx = (await app.call<{ id: string; name: string }[]>(page, 'list_items')).body.find((i) => i.id === '4')!;
  await expect(historical.getByRole('heading')).toHaveText(`Import '${glbx.name}' historical quotes`);
  await historical.getByRole('button', { name: 'Cancel', exact: true }).click();
  await expect(historical).toHaveCount(0);

  // The toolbar's statistics import acts on the same selection.
  await page.getByRole('button', { name: /Import Financial Stats/ }).click();
  const statistics = page.locator('app-statistics-import-dialog');
  await expect(statistics.getByRole('heading')).toHaveText(`Import '${glbx.name}' financial statistics`);
  await app.screenshot(page, 'statistics-import-from-toolbar');
  await statistics.getByRole('button', { name: 'Cancel', exact: true }).click();
  await expect(statistics).toHaveCount(0);

  // The reload entry reloads the stores; the overlay comes and goes.
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_portfolio_reload' });
  await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
  await expect(page).toHaveTitle('Morrowdesk \u2014 Sample-Portfolio');
});

test('an uncaught error is forwarded to the log once', async ({ app, page }) => {
  await passFirstStart(page);
  await page.evaluate(() => {
    setTimeout(() => {
      throw new Error('e2e-expected-uncaught');
    });
  });
  await expect
    .poll(async () => (await app.readLog(page)).split('\n').filter((l) => l.includes('e2e-expected-uncaught')))
    .toHaveLength(1);
  const line = (await app.readLog(page)).split('\n').find((l) => l.includes('e2e-expected-uncaught'))!;
  expect(line).toMatch(/\[ERROR\] \[renderer\] \[window\] Error: e2e-expected-uncaught/);
});

test.describe('two pages open on the address', () => {
  test.use({ dialogAnswers: null });

  test('a menu action runs in the page it was chosen in; a document change reaches both', async ({ app, page }) => {
    test.slow();
    await passFirstStart(page);
    const other = await page.context().newPage();
    await other.goto(app.authUrl);
    await expect(other.getByTestId('html-menu-bar')).toBeVisible();
    await expect(other.getByTestId('portfolio-loading')).toHaveCount(0);

    await chooseMenu(page, 'View', 'Global Transaction History');
    const history = page.locator('app-global-transactions-history-dialog');
    await expect(history.getByTestId('history-summary')).toHaveText(/^\d+ transactions$/);
    await history.getByRole('button', { name: 'Close', exact: true }).click();

    // The import's file dialog is asked of the page that chose the import.
    await chooseMenu(page, 'File', 'Import Transactions CSV...');
    const fileDialog = page.locator('app-page-dialog');
    await expect(fileDialog.getByRole('heading')).toHaveText('Import Transactions CSV');
    await app.screenshot(page, 'two-pages-import-dialog');
    await fileDialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(fileDialog).toHaveCount(0);

    // A change of the document is told to every page; the other page takes its events in order,
    // so once it shows this one it has seen all that came before.
    const save = (p: typeof page) => p.getByTestId('save-portfolio');
    await expect(save(page)).toBeDisabled();
    await expect(save(other)).toBeDisabled();
    const item = {
      id: '',
      symbol: 'TWOP',
      name: 'Two Pages',
      category: 'stock',
      currencyConversionEnabled: false,
      isSystem: false,
    };
    expect((await app.call(page, 'save_item', { item })).status).toBe(200);
    await expect(save(page)).toBeEnabled();
    await expect(save(other)).toBeEnabled();
    await app.screenshot(other, 'two-pages-other-page');
    await expect(other.locator('app-global-transactions-history-dialog')).toHaveCount(0);
    await expect(other.locator('app-page-dialog')).toHaveCount(0);
    await other.close();
  });
});
