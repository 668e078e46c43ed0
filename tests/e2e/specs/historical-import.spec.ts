import { expect, test } from '../fixtures';
import { startFakeWeb, type FakeWeb } from '../fake-web';
import { enableRetrievalHandle, openThroughHandle, reloadStores, saveItem } from '../retrieval-helpers';

// Whole flows against the real program; the shared machine can be slow while others build.
test.describe.configure({ timeout: 180_000 });

let web: FakeWeb;
test.beforeAll(async () => {
  web = await startFakeWeb();
});
test.afterAll(async () => {
  await web.close();
});

/** A JSON import server of daily closes at `path` on the fake web. */
const feed = (name: string, path: string) => ({
  name,
  info: null,
  symbolSearchUrl: null,
  numberFormat: 'en-US',
  url: web.url(path),
  format: 'json',
  interval: '1d',
  timeField: 't[]',
  priceField: 'c[]',
  openField: null,
  lowField: null,
  highField: null,
  volumeField: null,
  updatedAt: null,
});

interface Quote {
  id: string;
  timestamp: string;
  price: number;
  open: number | null;
}

test('one item imported end to end: server form, weekend filter, duplicates, preview, one save', async ({ app, page }) => {
  await enableRetrievalHandle(page);
  const item = await saveItem(app, page, { symbol: 'ACME', name: 'Acme Corp' });
  // Monday is stored with the feed's own values, Tuesday with another price.
  const stored = await app.call(page, 'save_bulk_quotes', {
    rows: [
      { id: '', item_id: item.id, timestamp: '2026-01-05T12:00:00.000Z', price: 104.25, open: 103.25, low: null, high: null, volume: null },
      { id: '', item_id: item.id, timestamp: '2026-01-06T12:00:00.000Z', price: 99, open: null, low: null, high: null, volume: null },
    ],
  });
  expect(stored.status, String(stored.body)).toBe(200);
  await reloadStores(page);
  await openThroughHandle(page, 'openHistoricalImport', item.id);

  const dialog = page.locator('app-historical-import-dialog');
  await expect(dialog.getByRole('heading', { name: "Import 'Acme Corp' historical quotes" })).toBeVisible();

  // The import server form: test download, resolved URL, sizes, preview, re-extraction.
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  const form = page.locator('app-import-server-form-dialog');
  await form.getByLabel('Name', { exact: true }).fill('Fake History');
  await form.getByLabel('Historical URL').fill(web.url('/history/{symbol}?from={fromYear}-{fromMonth}-{fromDay}'));
  await form.getByLabel('Date/time field/path').fill('t[]');
  await form.getByLabel('Price field/path').fill('o[]');
  await form.getByLabel('From', { exact: true }).fill('2026-01-01');
  await form.getByLabel('To', { exact: true }).fill('2026-01-07');
  await form.getByRole('button', { name: 'Download', exact: true }).click();
  await expect(form.getByTestId('resolved-url')).toHaveText(web.url('/history/ACME?from=2026-01-01'));
  await expect(form.getByTestId('raw-size')).toHaveText(/^\d+ B$/);
  await expect(form.getByTestId('extracted-count')).toHaveText('5');
  const preview = form.getByRole('table', { name: 'Extraction preview' });
  await expect(preview.locator('tbody tr')).toHaveCount(5);
  await expect(preview.locator('tbody tr').first().locator('td').nth(1)).toHaveText('100.5');
  const hits = web.hits('/history/ACME');
  await form.getByLabel('Price field/path').fill('c[]');
  await expect(preview.locator('tbody tr').first().locator('td').nth(1)).toHaveText('101.5');
  await form.getByLabel('Price field/path').fill('missing[]');
  await expect(form.getByTestId('extraction-note')).toHaveText('No match found for price field/path: missing[]');
  await form.getByLabel('Price field/path').fill('c[]');
  await expect(form.getByTestId('extracted-count')).toHaveText('5');
  expect(web.hits('/history/ACME')).toBe(hits);
  await form.getByLabel('Open field/path (optional)').fill('o[]');
  await app.screenshot(page, 'import-server-form');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(form).toHaveCount(0);
  const servers = await app.call<{ name: string; interval: string }[]>(page, 'list_import_servers');
  expect(servers.body).toContainEqual(expect.objectContaining({ name: 'Fake History', interval: '1d' }));
  await expect(dialog.getByRole('combobox', { name: 'Import server' })).toContainText('Fake History');

  // The run: Sat and Sun dropped, Monday unchanged, Tuesday a differing duplicate, Friday new.
  await dialog.getByLabel('Request symbol').fill(' acme ');
  await dialog.getByLabel('From', { exact: true }).fill('2026-01-01');
  await dialog.getByLabel('To', { exact: true }).fill('2026-01-07');
  await dialog.getByRole('button', { name: 'Download', exact: true }).click();
  const previewDialog = page.locator('app-csv-import-preview-dialog');
  await expect(previewDialog.getByRole('heading')).toHaveText("Import 'Acme Corp' historical quotes (2026-01-01 -> 2026-01-07)");
  await expect(previewDialog.getByTestId('preview-totals')).toHaveText(
    '1 valid, 1 duplicates, 0 invalid, 1 already present, 2 ignored weekends',
  );
  await expect(previewDialog).toContainText('ACME / Fake History');
  await expect(previewDialog.locator('tbody tr')).toHaveCount(3);
  await expect(previewDialog).toContainText('Previous: 2026-01-06T12:00:00.000Z price 99');
  await app.screenshot(page, 'historical-import-preview');
  await previewDialog.getByRole('button', { name: 'Import', exact: true }).click();

  const duplicate = page.locator('app-csv-duplicate-dialog');
  await expect(duplicate).toContainText(
    'Duplicate quote for ACME (line 3) - date: 2026-01-06T12:00:00+00:00, price: 105, open: 104, low: n/a, high: n/a, volume: n/a',
  );
  await app.screenshot(page, 'historical-import-duplicate');
  await duplicate.getByRole('button', { name: 'Overwrite', exact: true }).click();
  await expect(dialog).toHaveCount(0);

  const quotes = (await app.call<Quote[]>(page, 'list_all_quotes', { itemId: item.id })).body;
  expect(quotes.map((q) => [q.timestamp.slice(0, 10), q.price]).sort()).toEqual([
    ['2026-01-02', 101.5],
    ['2026-01-05', 104.25],
    ['2026-01-06', 105],
  ]);
  const remembered = await app.call<{ id: string; importServerId: string; importSymbol: string }[]>(page, 'list_items');
  expect(remembered.body.find((i) => i.id === item.id)).toMatchObject({ importServerId: 'Fake History', importSymbol: 'ACME' });
  const settings = await app.call<{ lastHistoricalImportServerName: string }>(page, 'get_settings');
  expect(settings.body.lastHistoricalImportServerName).toBe('Fake History');
});

test('a failed download and a reversed range keep the dialog open', async ({ app, page }) => {
  await enableRetrievalHandle(page);
  const item = await saveItem(app, page, { symbol: 'BRKN', name: '' });
  const server = feed('Broken Feed', '/broken/{symbol}');
  expect((await app.call(page, 'save_import_server', { server })).status).toBe(200);
  await reloadStores(page);
  await openThroughHandle(page, 'openHistoricalImport', item.id);
  const dialog = page.locator('app-historical-import-dialog');
  await expect(dialog.getByRole('heading', { name: "Import 'BRKN' historical quotes" })).toBeVisible();
  await dialog.getByRole('combobox', { name: 'Import server' }).click();
  await page.getByRole('option', { name: 'Broken Feed' }).click();

  await dialog.getByLabel('From', { exact: true }).fill('2026-01-07');
  await dialog.getByLabel('To', { exact: true }).fill('2026-01-01');
  await dialog.getByRole('button', { name: 'Download', exact: true }).click();
  await expect(dialog).toContainText('End date must be on or after start date.');
  expect(web.hits('/broken/BRKN')).toBe(0);

  await dialog.getByLabel('To', { exact: true }).fill('2026-01-09');
  await dialog.getByRole('button', { name: 'Download', exact: true }).click();
  const notice = page.locator('app-confirm-dialog', { hasText: 'Historical Update' });
  await expect(notice).toContainText('No historical rows were downloaded.');
  await notice.getByRole('button', { name: 'OK', exact: true }).click();
  await expect(dialog.getByTestId('import-error')).toContainText('No historical rows were downloaded. ');
  await expect(dialog.getByRole('button', { name: 'Download', exact: true })).toBeEnabled();
  await app.screenshot(page, 'historical-import-error');
  expect((await app.call<unknown[]>(page, 'list_all_quotes', { itemId: item.id })).body).toEqual([]);
});

test('the item editor imports with the symbol as edited and its own reports', async ({ app, page }) => {
  await enableRetrievalHandle(page);
  const item = await saveItem(app, page, { symbol: 'ACME', name: 'Acme Corp' });
  for (const server of [feed('Broken Feed', '/broken/{symbol}'), feed('Good Feed', '/history/{symbol}')]) {
    expect((await app.call(page, 'save_import_server', { server })).status).toBe(200);
  }
  await reloadStores(page);
  await page.locator(`[data-testid="portfolio-item"][data-item-id="${item.id}"]`).dblclick();
  const editor = page.locator('app-investment-item-form');
  // Edited, not saved: the run names the rows with this symbol; the request symbol stays the stored one.
  await editor.getByTestId('item-symbol').fill(' acmx ');
  // On a slow machine the first click can land while the symbol's edit re-renders the tab
  // header; click until the tab is the chosen one.
  const quotesTab = editor.getByRole('tab', { name: 'Quotes' });
  await expect(async () => {
    await quotesTab.click();
    await expect(quotesTab).toHaveAttribute('aria-selected', 'true', { timeout: 2000 });
  }).toPass({ timeout: 20_000 });
  await editor.getByRole('button', { name: 'More add actions' }).click();
  await page.getByRole('menuitem', { name: 'Import Historical Quotes' }).click();
  const dialog = page.locator('app-historical-import-dialog');
  await expect(dialog.getByLabel('Request symbol')).toHaveValue('ACME');
  await dialog.getByLabel('From', { exact: true }).fill('2026-01-01');
  await dialog.getByLabel('To', { exact: true }).fill('2026-01-07');

  await dialog.getByRole('combobox', { name: 'Import server' }).click();
  await page.getByRole('option', { name: 'Broken Feed' }).click();
  await dialog.getByRole('button', { name: 'Download', exact: true }).click();
  const failed = page.locator('app-info-dialog', { hasText: 'Historical Download Failed' });
  await expect(failed).toContainText('Could not download historical quotes for the selected range.');
  await failed.getByRole('button', { name: 'Close', exact: true }).click();
  await expect(dialog.getByTestId('import-error')).toHaveText('Could not download historical quotes for the selected range.');

  await dialog.getByRole('combobox', { name: 'Import server' }).click();
  await page.getByRole('option', { name: 'Good Feed' }).click();
  const hits = web.hits('/history/ACME');
  await dialog.getByRole('button', { name: 'Download', exact: true }).click();
  const preview = page.locator('app-csv-import-preview-dialog');
  await expect(preview.getByRole('heading')).toHaveText("Import 'Acme Corp' historical quotes (2026-01-01 \u2192 2026-01-07)");
  await expect(preview).toContainText('ACMX / Good Feed');
  await app.screenshot(page, 'item-editor-historical-preview');
  await preview.getByRole('button', { name: 'Import', exact: true }).click();
  const done = page.locator('app-info-dialog', { hasText: 'Historical Import Complete' });
  await expect(done).toContainText('Imported: 3, overwritten: 0, skipped: 0');
  await expect(dialog).toHaveCount(0);
  await app.screenshot(page, 'item-editor-historical-complete');
  await done.getByRole('button', { name: 'Close', exact: true }).click();
  expect(web.hits('/history/ACME')).toBe(hits + 1);
  await expect(editor.getByTestId('quote-row')).toHaveCount(3);
  const stored = (await app.call<{ id: string; importServerId: string; importSymbol: string }[]>(page, 'list_items')).body;
  expect(stored.find((i) => i.id === item.id)).toMatchObject({ importServerId: 'Good Feed', importSymbol: 'ACME' });
});

test('the server form’s test panel shows the symbol whole beside the dates at 1280 and 1920', async ({ app, page }) => {
  await enableRetrievalHandle(page);
  const item = await saveItem(app, page, { symbol: 'ACMEX', name: 'Acme Corp' });
  for (const [width, height] of [
    [1280, 800],
    [1920, 1080],
  ]) {
    await page.setViewportSize({ width, height });
    await reloadStores(page);
    await openThroughHandle(page, 'openHistoricalImport', item.id);
    await page.locator('app-historical-import-dialog').getByRole('button', { name: 'Add', exact: true }).click();
    const panel = page.locator('app-import-server-form-dialog section.test');
    const symbol = panel.getByLabel('Symbol', { exact: true });
    await expect(symbol).toHaveValue('ACMEX');
    const room = await symbol.evaluate((input: HTMLInputElement) => {
      const label = input.closest('mat-form-field')!.querySelector<HTMLElement>('.mdc-floating-label')!;
      return {
        input: input.clientWidth,
        valueFits: input.scrollWidth <= input.clientWidth,
        labelFits: label.scrollWidth <= label.clientWidth,
      };
    });
    expect(room.input).toBeGreaterThanOrEqual(120);
    expect(room).toMatchObject({ valueFits: true, labelFits: true });
    for (const name of ['From', 'To']) {
      expect((await panel.getByLabel(name, { exact: true }).boundingBox())!.width).toBeGreaterThanOrEqual(100);
    }
    await app.screenshot(page, `import-server-form-test-panel-${width}`);
  }
});

test('the dates are refused with their message, and the preview counts the rows the import skips', async ({ app, page }) => {
  await enableRetrievalHandle(page);
  const item = await saveItem(app, page, { symbol: 'GAPS', name: 'Gaps Inc' });
  const server = feed('Gappy Feed', '/history-gaps/{symbol}');
  expect((await app.call(page, 'save_import_server', { server })).status).toBe(200);
  await reloadStores(page);
  await openThroughHandle(page, 'openHistoricalImport', item.id);
  const dialog = page.locator('app-historical-import-dialog');
  await dialog.getByRole('combobox', { name: 'Import server' }).click();
  await page.getByRole('option', { name: 'Gappy Feed' }).click();
  const from = dialog.getByLabel('From', { exact: true });
  const to = dialog.getByLabel('To', { exact: true });
  for (const [typed, message] of [
    ['2025-02-30', 'Enter a valid date.'],
    ['10000-01-01', 'Enter a year from 0001 to 9999.'],
    ['0000-06-15', 'Enter a year from 0001 to 9999.'],
  ]) {
    await from.fill(typed);
    await to.click();
    await expect(dialog.getByTestId('from-date-error')).toHaveText(message);
  }
  await app.screenshot(page, 'historical-import-date-refused');
  await from.fill('0026-01-01');
  await to.fill('2026-01-07');
  await dialog.getByRole('checkbox', { name: /Ignore weekends/ }).uncheck();
  await dialog.getByRole('button', { name: 'Download', exact: true }).click();
  const preview = page.locator('app-csv-import-preview-dialog');
  await expect(preview.getByRole('heading')).toContainText('(0026-01-01');
  await expect(preview.getByTestId('preview-totals')).toHaveText('1 valid, 0 duplicates, 3 invalid');
  await expect(preview).toContainText('Invalid price');
  await expect(preview).toContainText('Invalid date/time');
  await app.screenshot(page, 'historical-import-preview-invalid-rows');
  await preview.getByRole('button', { name: 'Import', exact: true }).click();
  await expect(dialog).toHaveCount(0);
  const quotes = (await app.call<Quote[]>(page, 'list_all_quotes', { itemId: item.id })).body;
  expect(quotes.map((q) => [q.timestamp.slice(0, 10), q.price])).toEqual([['2026-01-05', 10]]);
});
