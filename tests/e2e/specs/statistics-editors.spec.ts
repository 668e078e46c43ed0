import { expect, test } from '../fixtures';
import { startFakeWeb, type FakeWeb } from '../fake-web';
import { enableRetrievalHandle, openThroughHandle, reloadStores, saveItem, statisticsServer } from '../retrieval-helpers';

// Whole flows against the real program; the shared machine can be slow while others build.
test.describe.configure({ timeout: 180_000 });

let web: FakeWeb;
test.beforeAll(async () => {
  web = await startFakeWeb();
});
test.afterAll(async () => {
  await web.close();
});

const KEYS = [
  'Market Cap',
  'Trailing P/E',
  'Forward P/E',
  'Price/Sales',
  'Price/Book',
  'Beta',
  'Dividend Yield',
  'Ex-Dividend Date',
  'Expense Ratio',
];

test('the statistics server form: defaults, live table evaluation, search and validation', async ({ app, page }) => {
  await enableRetrievalHandle(page);
  await openThroughHandle(page, 'openStatisticsServerEditor', { initialSymbol: ' ACME ' });
  const editor = page.locator('app-statistics-server-form-dialog');
  await expect(editor.getByRole('heading', { name: 'Add Statistics Server' })).toBeVisible();

  // A new server reads a key-statistics table without typing a rule.
  await expect(editor.getByRole('combobox', { name: 'Selector mode' })).toContainText('HTML Table (row label & column)');
  await expect(editor.getByRole('textbox', { name: 'HTML/CSS Selector' })).toHaveValue('table');
  await expect(editor.getByRole('switch', { name: 'JS Rendered' })).not.toBeChecked();
  for (const label of KEYS) {
    await expect(editor.getByRole('checkbox', { name: label, exact: true })).toBeChecked();
  }
  await expect(editor.getByTestId('stat-beta').getByLabel('Row label contains')).toHaveValue('Beta');
  await expect(editor.getByLabel('Symbol', { exact: true })).toHaveValue('ACME');

  await editor.getByLabel('Name', { exact: true }).fill('Fake Stats');
  await editor.getByLabel('URL', { exact: true }).fill(web.url('/stats/{symbol}'));
  await editor.getByRole('button', { name: 'Download', exact: true }).click();
  await expect(editor.getByTestId('statistics-badge')).toHaveText('5 statistics matched');
  const summary = editor.getByRole('table', { name: 'Statistics match summary' });
  await expect(summary.locator('tr', { hasText: 'Market Cap' }).locator('td').nth(3)).toHaveText('2500000000000');
  await expect(summary.locator('tr', { hasText: 'Dividend Yield' }).locator('td').nth(3)).toHaveText('0.45 %');
  await expect(summary.locator('tr', { hasText: 'Price/Sales' })).toContainText('Row not found');
  await expect(editor.getByTestId('stat-beta')).toContainText('1.25 \u2192 1.25');

  // A rule change re-evaluates the loaded page.
  await editor.getByTestId('stat-beta').getByLabel('Column').fill('5');
  await expect(editor.getByTestId('statistics-badge')).toHaveText('4 statistics matched');
  await editor.getByTestId('stat-beta').getByLabel('Column').fill('1');
  await expect(editor.getByTestId('statistics-badge')).toHaveText('5 statistics matched');
  expect(web.hits('/stats/ACME')).toBe(1);

  // Search in the raw data: four hits outside tags, cycling, with selectors for the active one.
  await editor.getByRole('tab', { name: 'Raw data' }).click();
  await editor.getByLabel('Search in raw data').fill('Beta');
  await expect(editor.getByTestId('search-position')).toHaveText('1/4');
  await expect(editor.locator('mark.search-highlight')).toHaveCount(4);
  const proposals = editor.getByRole('group', { name: 'Proposed HTML/CSS Selector' });
  await expect(proposals.getByRole('button').first()).toHaveText('#key-stats');
  for (const position of ['2/4', '3/4', '4/4', '1/4']) {
    await editor.getByRole('button', { name: 'Next match' }).click();
    await expect(editor.getByTestId('search-position')).toHaveText(position);
  }
  await editor.getByRole('button', { name: 'Previous match' }).click();
  await expect(editor.getByTestId('search-position')).toHaveText('4/4');
  await expect(proposals.getByRole('button').first()).toHaveText('.note');
  await proposals.getByRole('button', { name: '.note' }).click();
  await expect(editor.getByRole('textbox', { name: 'HTML/CSS Selector' })).toHaveValue('.note');
  await editor.getByRole('textbox', { name: 'HTML/CSS Selector' }).fill('#key-stats');
  await expect(editor.locator('mark.row-highlight')).toHaveCount(5);
  await app.screenshot(page, 'statistics-server-form');

  // Validators keep Save disabled.
  const save = editor.getByRole('button', { name: 'Save', exact: true });
  await expect(save).toBeEnabled();
  await editor.getByTestId('stat-beta').getByLabel('Regex (optional)').fill('([');
  await expect(save).toBeDisabled();
  await editor.getByTestId('stat-beta').getByLabel('Regex (optional)').fill('');
  await editor.getByTestId('stat-beta').getByLabel('Row label contains').fill(' ');
  await expect(editor.getByTestId('stat-beta')).toContainText('Row label is required \u2014 or uncheck the field');
  await expect(save).toBeDisabled();
  await editor.getByRole('checkbox', { name: 'Beta', exact: true }).uncheck();
  await expect(save).toBeEnabled();
  for (const label of KEYS.filter((k) => k !== 'Beta')) {
    await editor.getByRole('checkbox', { name: label, exact: true }).uncheck();
  }
  await expect(editor).toContainText('Enable at least one statistic field.');
  await expect(save).toBeDisabled();
  await editor.getByRole('checkbox', { name: 'Market Cap', exact: true }).check();
  await save.click();
  await expect(editor).toHaveCount(0);
});

test('the statistics import dialog picks server and symbol, then imports for the item', async ({ app, page }) => {
  for (const [name, path] of [
    ['other', '/stats/{symbol}'],
    ['yahoo stats', '/stats/{symbol}'],
  ]) {
    expect((await app.call(page, 'save_statistics_server', { server: statisticsServer(name, web.url(path)) })).status).toBe(200);
  }
  await enableRetrievalHandle(page);
  const item = await saveItem(app, page, {
    symbol: 'XYZ',
    name: 'Xyz AG',
    importServerId: 'Yahoo Finance CSV',
    importSymbol: 'XYZ.DE',
  });
  await reloadStores(page);
  await openThroughHandle(page, 'openStatisticsImport', item.id);
  const dialog = page.locator('app-statistics-import-dialog');
  await expect(dialog.getByRole('heading', { name: "Import 'Xyz AG' financial statistics" })).toBeVisible();
  const server = dialog.getByRole('combobox', { name: 'Statistics server' });
  const symbol = dialog.getByLabel('Request symbol');

  await server.click();
  await page.getByRole('option', { name: 'yahoo stats' }).click();
  await expect(symbol).toHaveValue('XYZ.DE');
  await server.click();
  await page.getByRole('option', { name: 'other', exact: true }).click();
  await expect(symbol).toHaveValue('XYZ');
  await symbol.fill('XYZ.F');
  await server.click();
  await page.getByRole('option', { name: 'yahoo stats' }).click();
  await expect(symbol).toHaveValue('XYZ.F');
  await app.screenshot(page, 'statistics-import-dialog');

  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await expect(dialog).toHaveCount(0);
  const items = await app.call<{ id: string; statisticsServerId: string; statisticsSymbol: string }[]>(page, 'list_items');
  expect(items.body.find((i) => i.id === item.id)).toMatchObject({ statisticsServerId: 'yahoo stats', statisticsSymbol: 'XYZ.F' });
  const stats = await app.call<{ statistics: { key: string; value: number }[] }>(page, 'get_item_statistics', { itemId: item.id });
  expect(stats.body.statistics).toEqual(
    expect.arrayContaining([
      expect.objectContaining({ key: 'marketCap', value: 2.5e12 }),
      expect.objectContaining({ key: 'beta', value: 1.25 }),
    ]),
  );
});
