import { execFileSync } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { startFakeWeb, type FakeWeb } from '../fake-web';
import { chooseMenu, expect, passFirstStart, test } from '../fixtures';
import { quoteServer } from '../retrieval-helpers';

// Whole flows against the real program; the shared machine can be slow while others build.
test.describe.configure({ timeout: 180_000 });

// The flows below expect times written in UTC; the round trip's zones are set per case.
test.use({ timezoneId: 'UTC' });

/** Sheets of a workbook as read by openpyxl, an reader independent of the writer. */
function readWorkbook(path: string): Record<string, unknown[][]> {
  const script = [
    'import json, sys, openpyxl',
    'wb = openpyxl.load_workbook(sys.argv[1])',
    'print(json.dumps({ws.title: [list(r) for r in ws.iter_rows(values_only=True)] for ws in wb.worksheets}, default=str))',
  ].join('\n');
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, path], { encoding: 'utf8' }));
}

async function importComplete(page: Page): Promise<string> {
  const info = page.locator('app-info-dialog', { hasText: 'Import Complete' });
  await expect(info).toBeVisible({ timeout: 60_000 });
  const text = (await info.textContent()) ?? '';
  await info.getByRole('button', { name: 'Close', exact: true }).click();
  await expect(info).toHaveCount(0);
  return text;
}

test.describe('exports re-import unchanged', () => {
  test.use({
    dialogAnswers: ['{home}/quotes.csv', '{home}/quotes.csv', '{home}/portfolio.xlsx', '{home}/tx.csv', '{home}/tx.csv'],
  });

  test('quotes, transactions and the workbook from the menu', async ({ app, page }) => {
    await passFirstStart(page);

    await chooseMenu(page, 'File', 'Export Quotes');
    await expect.poll(() => readFile(join(app.home, 'quotes.csv'), 'utf8').catch(() => '')).toMatch(/^name,symbol,date,time,price/);
    const exported = await readFile(join(app.home, 'quotes.csv'), 'utf8');
    expect(exported).not.toMatch(/\n[^,]*,(CASH|TOTAL),/);

    await chooseMenu(page, 'File', 'Import Quotes');
    const preview = page.locator('app-csv-import-preview-dialog');
    await expect(preview.getByTestId('preview-totals')).toHaveText(/^0 valid, 0 duplicates, 0 invalid, [\d,]+ already present$/);
    await expect(preview.getByRole('button', { name: 'Ok', exact: true })).toBeEnabled();
    await preview.getByRole('button', { name: 'Ok', exact: true }).click();
    expect(await importComplete(page)).toMatch(/Imported: 0, overwritten: 0, skipped: \d+/);

    await chooseMenu(page, 'File', 'Export to Excel');
    await expect.poll(() => readFile(join(app.home, 'portfolio.xlsx')).then((b) => b.length).catch(() => 0)).toBeGreaterThan(0);
    const book = readWorkbook(join(app.home, 'portfolio.xlsx'));
    expect(Object.keys(book)).toEqual(['Portfolio', 'Transactions']);
    expect(book['Portfolio'][0].slice(0, 4)).toEqual(['Symbol', 'Name', 'Category', 'Market Cap']);
    expect(book['Portfolio'][0].slice(-6)).toEqual(['1w %', '1m %', '3m %', '6m %', '1y %', '5y %']);
    const [header, ...bookings] = book['Transactions'];
    expect(header).toEqual(['Date', 'Symbol', 'Name', 'Type', 'Units', 'Price', 'Fees/Taxes', 'Total']);
    expect(bookings.length).toBeGreaterThan(0);
    const dates = bookings.map((row) => String(row[0]));
    expect([...dates].sort().reverse()).toEqual(dates);
    for (const [, , , type, units, price, fees, total] of bookings as (number | string | null)[][]) {
      if (type === 'Buy' || type === 'Sell') {
        expect(total).toBeCloseTo(Number(units) * Number(price) - Number(fees ?? 0), 6);
      }
    }

    await chooseMenu(page, 'File', 'Export Transactions');
    await expect.poll(() => readFile(join(app.home, 'tx.csv'), 'utf8').catch(() => '')).toMatch(/^symbol,transaction,date,time,qty,price,tax,notes/);
    await chooseMenu(page, 'File', 'Import Transactions');
    await expect(preview.getByTestId('preview-totals')).toHaveText(/^0 valid, [\d,]+ duplicates, 0 invalid$/);
    await preview.getByRole('button', { name: 'Import', exact: true }).click();
    const duplicate = page.locator('app-csv-duplicate-dialog');
    await expect(duplicate).toContainText('Duplicate transaction for');
    await app.screenshot(page, 'csv-duplicate-dialog');
    await duplicate.getByRole('button', { name: 'Skip All', exact: true }).click();
    expect(await importComplete(page)).toMatch(/Imported: 0, overwritten: 0, skipped: \d+/);
    await expect(duplicate).toHaveCount(0);
  });
});

test.describe('the workbook after Update Quotes', () => {
  test.use({ dialogAnswers: ['{home}/portfolio.xlsx'] });
  let web: FakeWeb;
  test.beforeAll(async () => {
    web = await startFakeWeb();
  });
  test.afterAll(async () => {
    await web.close();
  });

  test('its Total row carries the table’s Total: the sum of every invested value', async ({ app, page }) => {
    const row = (id: string) => page.locator(`[data-testid="portfolio-item"][data-item-id="${id}"]`);
    const cell = (r: Locator, column: string) => r.locator(`.cell[data-column="${column}"]`);
    await passFirstStart(page);
    const server = quoteServer('Local', web.url('/quote/{symbol}'), {
      htmlRules: [{ field: 'price', selector: '.price', regex: 'Price:\\s*([\\d,.]+)' }],
    });
    expect((await app.call(page, 'save_server', { server })).status).toBe(200);
    const items = (await app.call<{ id: string; isSystem: boolean }[]>(page, 'list_items')).body;
    const held = items.find((item) => !item.isSystem)!;
    expect((await app.call(page, 'save_item', { item: { ...held, serverId: 'Local' } })).status).toBe(200);
    await page.reload();
    await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);

    // The new quote is younger than the page.
    await page.getByTestId('update-quotes').click();
    await expect(page.getByTestId('update-status')).toContainText('Last updated:', { timeout: 60_000 });
    await expect(cell(row(held.id), 'price')).toHaveText('1,234.50');
    const tableTotal = (await cell(row('2'), 'investedValue').textContent())?.trim();

    await chooseMenu(page, 'File', 'Export to Excel');
    await expect.poll(() => readFile(join(app.home, 'portfolio.xlsx')).then((b) => b.length).catch(() => 0)).toBeGreaterThan(0);
    const [header, ...rows] = readWorkbook(join(app.home, 'portfolio.xlsx'))['Portfolio'] as (string | number | null)[][];
    const [units, price, invested] = ['Units', 'Price', 'Invested Value'].map((name) => header.indexOf(name));
    const total = rows.find((r) => r[0] === 'TOTAL')!;
    const sum = rows.filter((r) => r !== total).reduce((acc, r) => acc + Number(r[invested] ?? 0), 0);
    expect(total[units]).toBe(1);
    expect(Number(total[invested])).toBeCloseTo(sum, 6);
    expect(total[price]).toBe(total[invested]);
    const shown = await page.evaluate(
      (value) => new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 }).format(value),
      Number(total[invested]),
    );
    expect(shown).toBe(tableTotal);
  });
});

test.describe('the workbook’s timeframe changes of a Total below zero', () => {
  test.use({ dialogAnswers: ['{home}/portfolio.xlsx'] });

  test('a Total that rose from below zero shows a rise, as the table’s percentages do', async ({ app, page }) => {
    await passFirstStart(page);
    // The Total below zero a week ago (its series may be negative), above it now.
    const hoursAgo = (hours: number) => new Date(Date.now() - hours * 3_600_000).toISOString();
    for (const [at, price] of [
      [hoursAgo(9 * 24), -100],
      [hoursAgo(8 * 24), -100],
      [hoursAgo(1), 22.84],
    ] as const) {
      const row = { id: '', item_id: '2', timestamp: at, price, open: null, low: null, high: null, volume: null };
      const saved = await app.call(page, 'save_quote', { row });
      expect(saved.status, JSON.stringify(saved.body)).toBe(200);
    }
    type Metrics = { item_id: string; latest_price: number; timeframe_price: number };
    const metrics = (await app.call<Metrics[]>(page, 'get_quote_metrics_grouped', { timeframe: '1w' })).body;
    const total = metrics.find((m) => m.item_id === '2')!;
    expect([total.timeframe_price, total.latest_price]).toEqual([-100, 22.84]);

    await chooseMenu(page, 'File', 'Export to Excel');
    await expect.poll(() => readFile(join(app.home, 'portfolio.xlsx')).then((b) => b.length).catch(() => 0)).toBeGreaterThan(0);
    const [header, ...rows] = readWorkbook(join(app.home, 'portfolio.xlsx'))['Portfolio'] as (string | number | null)[][];
    const totalRow = rows.find((r) => r[0] === 'TOTAL')!;
    expect(Number(totalRow[header.indexOf('1w %')])).toBeCloseTo(122.84, 6);
  });
});

// Exports write the local date and time with the zone's offset, so a re-import finds every row
// again wherever the user lives: the page's zone and the program's own are set alike.
for (const zone of ['UTC', 'Europe/Berlin', 'America/New_York']) {
  test.describe(`exports re-import unchanged in ${zone}`, () => {
    test.use({
      timezoneId: zone,
      appEnv: { TZ: zone },
      dialogAnswers: ['{home}/quotes.csv', '{home}/quotes.csv', '{home}/tx.csv', '{home}/tx.csv'],
    });

    test('every exported row is found again and nothing is stored', async ({ app, page }) => {
      await passFirstStart(page);
      const stored = async () => {
        const items = (await app.call<{ id: string }[]>(page, 'list_items')).body;
        const all: Record<string, unknown> = {};
        for (const item of items.filter((i) => i.id !== '1' && i.id !== '2')) {
          all[`q${item.id}`] = (await app.call(page, 'list_all_quotes', { itemId: item.id })).body;
        }
        for (const item of items) {
          all[`t${item.id}`] = (await app.call(page, 'list_transactions', { itemId: item.id })).body;
        }
        return all;
      };
      const before = await stored();

      await chooseMenu(page, 'File', 'Export Quotes');
      await expect.poll(() => readFile(join(app.home, 'quotes.csv'), 'utf8').catch(() => '')).toMatch(/^name,symbol,date,time,price/);
      const rows = (await readFile(join(app.home, 'quotes.csv'), 'utf8')).split('\r\n').length - 1;
      await chooseMenu(page, 'File', 'Import Quotes');
      const preview = page.locator('app-csv-import-preview-dialog');
      await expect(preview.getByTestId('preview-totals')).toHaveText(`0 valid, 0 duplicates, 0 invalid, ${rows.toLocaleString('en-US')} already present`);
      await app.screenshot(page, `csv-reimport-quotes-${zone.replace('/', '-')}`);
      await preview.getByRole('button', { name: 'Ok', exact: true }).click();
      expect(await importComplete(page)).toContain(`Imported: 0, overwritten: 0, skipped: ${rows}`);

      await chooseMenu(page, 'File', 'Export Transactions');
      await expect.poll(() => readFile(join(app.home, 'tx.csv'), 'utf8').catch(() => '')).toMatch(/^symbol,transaction,date,time,qty/);
      const bookings = (await readFile(join(app.home, 'tx.csv'), 'utf8')).split('\r\n').length - 1;
      await chooseMenu(page, 'File', 'Import Transactions');
      await expect(preview.getByTestId('preview-totals')).toHaveText(`0 valid, ${bookings.toLocaleString('en-US')} duplicates, 0 invalid`);
      await preview.getByRole('button', { name: 'Import', exact: true }).click();
      await page.locator('app-csv-duplicate-dialog').getByRole('button', { name: 'Skip All', exact: true }).click();
      expect(await importComplete(page)).toContain(`Imported: 0, overwritten: 0, skipped: ${bookings}`);

      expect(await stored()).toEqual(before);
    });
  });
}

test.describe('new symbols and changed quotes', () => {
  test.use({ dialogAnswers: ['{home}/new.csv', '{home}/changed.csv'] });

  test('items are created with palette colours, the preview is cut at 5000 rows, Overwrite All', async ({ app, page }) => {
    // Five thousand preview rows take a while to lay out on a loaded machine.
    test.setTimeout(180_000);
    const day = (i: number) => new Date(Date.UTC(2000, 0, 1 + i)).toISOString().slice(0, 10);
    const lines = ['Fetched At;Symbol;Price;Name'];
    for (let i = 0; i < 5001; i++) {
      lines.push(`${day(i)};newa;${i + 1},5;Alpha New`);
    }
    lines.push(`${day(0)};NEWB;7;`, `${day(1)};NEWB;8;`, `${day(2)};NEWB;9;`, 'bad-date;NEWB;1;');
    await writeFile(join(app.home, 'new.csv'), lines.join('\n'));
    await writeFile(join(app.home, 'changed.csv'), ['symbol,date,price', `NEWB,${day(0)},70`, `NEWB,${day(1)},80`, `NEWB,${day(2)},90`].join('\n'));
    await passFirstStart(page);

    // The menu entry through the host: a click would wait on the page while it lays out the rows.
    const importQuotes = () => app.call(page, 'platform:host|menu_activate', { id: 'menu_import_quotes_csv' });
    await importQuotes();
    const preview = page.locator('app-csv-import-preview-dialog');
    await expect(preview.getByRole('heading')).toHaveText('Import Quotes CSV (showing first 5,000 of 5,005 rows)', {
      timeout: 60_000,
    });
    await expect(preview.getByTestId('preview-totals')).toHaveText('5,004 valid, 0 duplicates, 1 invalid');
    await expect(preview).toContainText('Items:');
    await expect(preview.locator('tbody tr').first()).toContainText('(new item: Alpha New)');
    await app.screenshot(page, 'csv-import-preview');
    await preview.getByRole('button', { name: 'Import', exact: true }).click();
    expect(await importComplete(page)).toContain('Imported: 5,004, overwritten: 0, skipped: 1, new items created: 2');

    const items = (await app.call<{ symbol: string; name: string; color: string; category: string }[]>(page, 'list_items')).body;
    expect(items.find((i) => i.symbol === 'NEWA')).toMatchObject({ name: 'Alpha New', color: '#1976d2', category: 'stock' });
    expect(items.find((i) => i.symbol === 'NEWB')).toMatchObject({ name: 'NEWB', color: '#388e3c' });

    await importQuotes();
    await expect(preview.getByTestId('preview-totals')).toHaveText('0 valid, 3 duplicates, 0 invalid');
    await preview.getByRole('button', { name: 'Import', exact: true }).click();
    const duplicate = page.locator('app-csv-duplicate-dialog');
    await expect(duplicate).toContainText(`Duplicate quote for NEWB (line 2) - date: ${day(0)}T20:00:00.000Z, price: 70`);
    await duplicate.getByRole('button', { name: 'Overwrite All', exact: true }).click();
    expect(await importComplete(page)).toContain('Imported: 0, overwritten: 3, skipped: 0');
  });
});
