import type { Page } from '@playwright/test';
import { expect, passFirstStart, test } from '../fixtures';
import { startFakeWeb, type FakeWeb } from '../fake-web';
import { saveItem, statisticsServer, type ItemRecord } from '../retrieval-helpers';

// Whole flows against the real program; the shared machine can be slow while others build.
test.describe.configure({ timeout: 180_000 });

let web: FakeWeb;
test.beforeAll(async () => {
  web = await startFakeWeb();
});
test.afterAll(async () => {
  await web.close();
});

function importServer(name: string, url: string): Record<string, unknown> {
  return {
    name,
    info: null,
    symbolSearchUrl: null,
    numberFormat: 'en-US',
    url,
    format: 'json',
    interval: '1d',
    timeField: 't[]',
    priceField: 'c[]',
    openField: null,
    lowField: null,
    highField: null,
    volumeField: null,
    updatedAt: null,
  };
}

/** Reloads the page so the table shows what the test stored, then selects the given rows. */
async function selectRows(page: Page, items: ItemRecord[]): Promise<void> {
  await page.reload();
  await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
  for (const [index, item] of items.entries()) {
    await page
      .locator(`[data-testid="portfolio-item"][data-item-id="${item.id}"]`)
      .click(index === 0 ? {} : { modifiers: ['Control'] });
  }
}

function summaryRows(page: Page) {
  return page.locator('app-info-dialog .result-text');
}

test('historical quotes for a selection: Import All shares the options, a skip passes on', async ({ app, page }) => {
  await passFirstStart(page);
  expect((await app.call(page, 'save_import_server', { server: importServer('Fake History', web.url('/history/{symbol}')) })).status).toBe(200);
  const alpha = await saveItem(app, page, { symbol: 'ALPHA', name: 'Alpha' });
  const bravo = await saveItem(app, page, { symbol: 'BRAVO', name: 'Bravo', importServerId: 'Fake History', importSymbol: ' brv ' });
  const charlie = await saveItem(app, page, { symbol: 'CHARLIE', name: 'Charlie' });
  await selectRows(page, [alpha, bravo, charlie]);

  await page.getByRole('button', { name: /Import Historical Quotes/ }).click();
  const progress = page.locator('app-csv-import-progress-dialog');
  await expect(progress.getByRole('heading')).toHaveText('Import Historical Quotes');
  const dialog = page.locator('app-historical-import-dialog');
  await expect(dialog.getByRole('heading')).toHaveText("Import 'Alpha' historical quotes");
  await expect(progress).toContainText('Importing Alpha');
  await dialog.getByRole('combobox', { name: 'Import server' }).click();
  await page.getByRole('option', { name: 'Fake History' }).click();
  await dialog.getByLabel('From', { exact: true }).fill('2026-01-01');
  await dialog.getByLabel('To', { exact: true }).fill('2026-01-07');
  await dialog.getByRole('button', { name: 'Import All', exact: true }).click();

  // Bravo runs with the shared options and its own server; Charlie has none and is asked.
  await expect(dialog.getByRole('heading')).toHaveText("Import 'Charlie' historical quotes");
  await expect(dialog.getByLabel('From', { exact: true })).toHaveValue('2026-01-01');
  await expect(progress).toContainText('Importing Charlie');
  expect(web.hits('/history/BRV')).toBe(1);
  await app.screenshot(page, 'batch-historical-shared-options');
  await dialog.getByRole('button', { name: 'Skip', exact: true }).click();

  const summary = page.locator('app-info-dialog');
  await expect(summary.getByRole('heading')).toContainText('Historical Import Complete');
  await expect(summary).toContainText('Imported historical quotes for 2 items.');
  await expect(summaryRows(page)).toHaveText([
    'Alpha: Imported: 3, overwritten: 0, skipped: 0',
    'Bravo: Imported: 3, overwritten: 0, skipped: 0',
    'Charlie: Skipped',
  ]);
  await expect(progress).toHaveCount(0);
  await app.screenshot(page, 'batch-historical-summary');
  await summary.getByRole('button', { name: 'Close', exact: true }).click();
  const stored = await app.call<{ timestamp: string }[]>(page, 'list_all_quotes', { itemId: bravo.id });
  expect(stored.body.map((q) => q.timestamp.slice(0, 10)).sort()).toEqual(['2026-01-02', '2026-01-05', '2026-01-06']);

  // A skip first: the next item without a server is skipped unasked; closing a dialog ends the run.
  const delta = await saveItem(app, page, { symbol: 'DELTA', name: 'Delta' });
  const echo = await saveItem(app, page, { symbol: 'ECHO', name: 'Echo' });
  const foxtrot = await saveItem(app, page, { symbol: 'FOXTROT', name: 'Foxtrot', importServerId: 'Fake History' });
  await selectRows(page, [delta, echo, foxtrot]);
  await page.getByRole('button', { name: /Import Historical Quotes/ }).click();
  await expect(dialog.getByRole('heading')).toHaveText("Import 'Delta' historical quotes");
  await dialog.getByRole('button', { name: 'Skip', exact: true }).click();
  await expect(dialog.getByRole('heading')).toHaveText("Import 'Foxtrot' historical quotes");
  await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
  await expect(summary).toContainText('Imported historical quotes for 0 items.');
  await expect(summaryRows(page)).toHaveText([
    'Delta: Skipped',
    'Echo: Skipped (no valid import server and request symbol)',
  ]);
  expect(web.hits('/history/FOXTROT')).toBe(0);
});

test('financial statistics for a selection: ready items fetch at once, a skip passes on', async ({ app, page }) => {
  await passFirstStart(page);
  expect((await app.call(page, 'save_statistics_server', { server: statisticsServer('Fake Stats', web.url('/stats/{symbol}')) })).status).toBe(200);
  const papa = await saveItem(app, page, { symbol: 'PAPA', name: 'Papa', statisticsServerId: 'Fake Stats', statisticsSymbol: ' pp ' });
  const quebec = await saveItem(app, page, { symbol: 'QUEBEC', name: 'Quebec' });
  const romeo = await saveItem(app, page, { symbol: 'ROMEO', name: 'Romeo', statisticsServerId: 'Gone' });
  const sierra = await saveItem(app, page, { symbol: 'SIERRA', name: 'Sierra', statisticsServerId: 'Fake Stats', statisticsSymbol: 'ss' });
  await selectRows(page, [papa, quebec, romeo, sierra]);

  await page.getByRole('button', { name: /Import Financial Stats/ }).click();
  const dialog = page.locator('app-statistics-import-dialog');
  await expect(dialog.getByRole('heading')).toHaveText("Import 'Quebec' financial statistics");
  const progress = page.locator('app-csv-import-progress-dialog');
  await expect(progress.getByRole('heading')).toHaveText('Import Financial Statistics');
  await expect(progress).toContainText('Importing Quebec');
  expect(web.hits('/stats/pp')).toBe(1);
  await app.screenshot(page, 'batch-statistics-dialog');
  await dialog.getByRole('button', { name: 'Skip', exact: true }).click();

  const summary = page.locator('app-info-dialog');
  await expect(summary).toContainText('Financial Statistics Imported');
  await expect(summary).toContainText('Imported financial statistics for 2 items.');
  await expect(summaryRows(page)).toHaveText([
    'Papa: 2 statistics imported',
    'Quebec: Skipped',
    'Romeo: Skipped (no valid statistics server and request symbol)',
    'Sierra: 2 statistics imported',
  ]);
  await expect(progress).toHaveCount(0);
  await app.screenshot(page, 'batch-statistics-summary');
  const stats = await app.call<{ statistics: { key: string; value: number }[] }>(page, 'get_item_statistics', { itemId: sierra.id });
  expect(stats.body.statistics).toEqual(expect.arrayContaining([expect.objectContaining({ key: 'beta', value: 1.25 })]));
});
