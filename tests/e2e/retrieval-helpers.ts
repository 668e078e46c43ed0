/**
 * Shared steps of the retrieval screens' specs: opening screens whose openers live in other
 * windows (through the page's test handle), and records made through the backend.
 *
 *   await enableRetrievalHandle(page);
 *   await openThroughHandle(page, 'addOrEditQuoteServer', { initialSymbol: 'acme' });
 */
import type { Page } from '@playwright/test';
import { expect, passFirstStart, type App } from './fixtures';

export async function enableRetrievalHandle(page: Page): Promise<void> {
  await passFirstStart(page);
  await page.evaluate(() => localStorage.setItem('morrowdesk.e2eHooks', '1'));
  await page.reload();
  await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
  await expect.poll(() => page.evaluate(() => 'morrowdeskRetrieval' in window)).toBe(true);
}

/** Reloads the page so the stores read what a test stored through the backend. */
export async function reloadStores(page: Page): Promise<void> {
  await page.reload();
  await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
  await expect.poll(() => page.evaluate(() => 'morrowdeskRetrieval' in window)).toBe(true);
}

/** Calls an opener of the retrieval screens without waiting for its dialog to close. */
export async function openThroughHandle(page: Page, method: string, ...args: unknown[]): Promise<void> {
  await page.evaluate(
    ({ method, args }) => {
      const handle = (window as unknown as Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>>)[
        'morrowdeskRetrieval'
      ];
      void handle[method](...args);
    },
    { method, args },
  );
}

export interface ItemRecord {
  id: string;
  symbol: string;
  name: string;
  [key: string]: unknown;
}

export async function saveItem(app: App, page: Page, fields: Partial<ItemRecord> & { symbol: string }): Promise<ItemRecord> {
  const item = {
    id: '',
    name: fields.symbol,
    category: 'stock',
    color: null,
    note: null,
    serverId: null,
    importServerId: null,
    importSymbol: null,
    statisticsServerId: null,
    statisticsSymbol: null,
    currencyConversionEnabled: false,
    currencyConversionItemId: null,
    isSystem: false,
    ...fields,
  };
  const saved = await app.call<ItemRecord>(page, 'save_item', { item });
  expect(saved.status, JSON.stringify(saved.body)).toBe(200);
  return saved.body;
}

export function quoteServer(name: string, url: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    name,
    url,
    symbolSearchUrl: null,
    info: null,
    selectorMode: 'html',
    htmlSelector: null,
    htmlRules: [{ field: 'price', selector: '.price', regex: null }],
    numberFormat: 'en-US',
    regex: '',
    jsonPath: null,
    tableRules: [],
    jsRendered: false,
    updatedAt: null,
    ...extra,
  };
}

export function statisticsServer(name: string, url: string): Record<string, unknown> {
  return {
    name,
    url,
    symbolSearchUrl: null,
    info: null,
    selectorMode: 'table',
    htmlSelector: 'table',
    htmlRules: [],
    numberFormat: 'en-US',
    regex: '',
    jsonPath: null,
    tableRules: [
      { field: 'marketCap', rowLabel: 'Market Cap', columnIndex: 1, regex: null },
      { field: 'beta', rowLabel: 'Beta', columnIndex: 1, regex: null },
    ],
    disabledKeys: [],
    jsRendered: false,
    updatedAt: null,
  };
}

const daysAgo = (days: number) => new Date(Date.now() - days * 86_400_000).toISOString();

/** An item on a local quote page (1,234.50) holding 10 units, with a quote of yesterday (137.78). */
export async function heldItemWithYesterdaysQuote(app: App, page: Page, quotePageUrl: string): Promise<string> {
  const server = quoteServer('Local', quotePageUrl, {
    htmlRules: [{ field: 'price', selector: '.price', regex: 'Price:\\s*([\\d.,]+)' }],
  });
  expect((await app.call(page, 'save_server', { server })).status).toBe(200);
  const item = await saveItem(app, page, { symbol: 'FRESH', name: 'Fresh Quote', serverId: 'Local' });
  const buy = { id: '', item_id: item.id, type: 'buy', date: daysAgo(3), quantity: 10, price: 100, amount: null };
  const txs = [{ ...buy, taxes: 0, notes: null, mirror_tx_id: null, recurring_id: null }];
  expect((await app.call(page, 'save_bulk_transactions', { txs })).status).toBe(200);
  const row = { id: '', item_id: item.id, timestamp: daysAgo(1), price: 137.78, open: null, low: null, high: null, volume: null };
  expect((await app.call(page, 'save_quote', { row })).status).toBe(200);
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_portfolio_reload' });
  // The reload starts when its event arrives: wait until the page shows the item with its quote.
  await expect(page.locator(`[data-testid="portfolio-item"][data-item-id="${item.id}"]`)).toContainText('137.78');
  await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
  return item.id;
}
