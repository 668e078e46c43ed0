import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Page } from '@playwright/test';
import { expect, passFirstStart, test, type App } from '../fixtures';

interface Item {
  id: string;
  name: string;
  isSystem: boolean;
}

const row = (page: Page, id: string) => page.locator(`[data-testid="portfolio-item"][data-item-id="${id}"]`);
const chart = (page: Page) => page.locator('app-price-chart');
const canvas = (page: Page) => page.getByTestId('price-chart-canvas');

async function saveItem(app: App, page: Page, item: Record<string, unknown>): Promise<string> {
  const saved = await app.call<{ id: string }>(page, 'save_item', {
    item: { id: '', category: 'stock', currencyConversionEnabled: false, isSystem: false, ...item },
  });
  expect(saved.status, String(saved.body)).toBe(200);
  return saved.body.id;
}

/** The colour of one canvas pixel at CSS coordinates. */
function pixel(page: Page, x: number, y: number): Promise<[number, number, number, number]> {
  return canvas(page).evaluate(
    (element, at) => {
      const target = element as HTMLCanvasElement;
      const ratio = target.width / target.getBoundingClientRect().width;
      const data = target.getContext('2d')!.getImageData(Math.round(at.x * ratio), Math.round(at.y * ratio), 1, 1).data;
      return [data[0], data[1], data[2], data[3]] as [number, number, number, number];
    },
    { x, y },
  );
}

/** How many pixels of a row of the canvas have the crosshair's grey. */
function greyPixelsInRow(page: Page, y: number, from: number, to: number): Promise<number> {
  return canvas(page).evaluate(
    (element, at) => {
      const target = element as HTMLCanvasElement;
      const ratio = target.width / target.getBoundingClientRect().width;
      const left = Math.round(at.from * ratio);
      const data = target
        .getContext('2d')!
        .getImageData(left, Math.round(at.y * ratio), Math.round((at.to - at.from) * ratio), 1).data;
      let count = 0;
      for (let i = 0; i < data.length; i += 4) {
        const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
        if (a > 0 && Math.abs(r - g) < 12 && Math.abs(g - b) < 12 && r > 90 && r < 232) count += 1;
      }
      return count;
    },
    { y, from, to },
  );
}

test('the chart: an empty item says so, distinct time labels, the hover crosshair and a hovered marker', async ({
  app,
  page,
}) => {
  test.setTimeout(180_000);
  await page.setViewportSize({ width: 1280, height: 800 });
  await passFirstStart(page);
  const items = (await app.call<Item[]>(page, 'list_items', {})).body;
  const holding = items.find((item) => !item.isSystem)!;
  const bare = await saveItem(app, page, { symbol: 'NOQ', name: 'No Quotes Yet' });
  await page.reload();
  await expect(row(page, bare)).toBeVisible();

  for (const width of [1280, 1920]) {
    await page.setViewportSize({ width, height: width === 1280 ? 800 : 1080 });

    // Nothing to draw: a plain sentence and no made-up axis.
    await row(page, bare).click();
    await page.getByTestId('chart-range').selectOption('1W');
    await expect(page.getByTestId('chart-empty')).toHaveText('No price history in this time range.');
    await page.getByTestId('chart-range').selectOption('Max');
    await expect(page.getByTestId('chart-empty')).toHaveText('No price history yet.');
    await expect(canvas(page)).not.toHaveAttribute('data-x-labels');
    await app.screenshot(page, `chart-empty-${width}`);

    // A holding over its whole history: every label differs and the first names its year.
    await row(page, holding.id).click();
    await page.getByTestId('chart-range').selectOption('Max');
    await expect(chart(page)).toHaveAttribute('data-datasets', new RegExp(`^${holding.name}\\|`));
    await expect(page.getByTestId('chart-empty')).toHaveCount(0);
    const labels = ((await canvas(page).getAttribute('data-x-labels')) ?? '').split('|');
    expect(labels.length).toBeGreaterThan(2);
    expect(new Set(labels).size, labels.join(', ')).toBe(labels.length);
    expect(labels[0]).toMatch(/^\d{2}-[^-\d]+-\d{2}$/);

    // Hovering the plot: dashed grey lines through the point and its time and value in boxes.
    const box = (await canvas(page).boundingBox())!;
    await page.mouse.move(box.x + box.width * 0.55, box.y + box.height * 0.5);
    await expect(canvas(page)).toHaveAttribute('data-hover', /^.+\|.+\|\d+,\d+\|\d+,\d+,\d+$/);
    // A quote line's tooltip keys its value with the plain colour box.
    await expect(canvas(page)).toHaveAttribute('data-tooltip-key', 'box');
    const [time, value, at, area] = (await canvas(page).getAttribute('data-hover'))!.split('|');
    const [x, y] = at.split(',').map(Number);
    const [left, right, bottom] = area.split(',').map(Number);
    expect(time).toMatch(/\d{4}/);
    expect(value).toMatch(/\d/);
    const grey = Math.max(
      await greyPixelsInRow(page, y, left + 2, right - 2),
      await greyPixelsInRow(page, y - 1, left + 2, right - 2),
    );
    expect(grey).toBeGreaterThan((right - left) / 4);
    const valueBox = await pixel(page, left - 3, y);
    const timeBox = await pixel(page, Math.max(x, left + 4), bottom + 1);
    for (const fill of [valueBox, timeBox]) {
      expect(Math.max(fill[0], fill[1], fill[2]), String(fill)).toBeLessThan(70);
    }
    await app.screenshot(page, `chart-hover-${width}`);
    await page.mouse.move(box.x + box.width / 2, box.y - 40);
    await expect(canvas(page)).not.toHaveAttribute('data-hover');

    // A trade marker under the pointer grows, gets its ring and a pointer cursor.
    const markers = ((await canvas(page).getAttribute('data-markers')) ?? '')
      .split(';')
      .map((entry) => /^([BS]\d*)@(\d+),(\d+)$/.exec(entry))
      .filter((match) => match !== null);
    expect(markers.length).toBeGreaterThan(0);
    const [, label, mx, my] = markers[0]!;
    const ring = [
      [Number(mx) + 12, Number(my)],
      [Number(mx) - 12, Number(my)],
      [Number(mx), Number(my) - 12],
      [Number(mx), Number(my) + 12],
    ];
    const plain = await Promise.all(ring.map(([px, py]) => pixel(page, px, py)));
    await page.mouse.move(box.x + Number(mx), box.y + Number(my));
    await expect(canvas(page)).toHaveAttribute('data-hover-marker', label);
    await expect(canvas(page)).toHaveAttribute('data-tooltip-key', 'point');
    await expect(canvas(page)).toHaveCSS('cursor', 'pointer');
    const hovered = await Promise.all(ring.map(([px, py]) => pixel(page, px, py)));
    const ringed = hovered.filter(
      (colour, i) => colour.slice(0, 3).reduce((sum, c, k) => sum + Math.abs(c - plain[i][k]), 0) > 40,
    );
    expect(ringed.length, JSON.stringify({ plain, hovered })).toBeGreaterThanOrEqual(3);
    await app.screenshot(page, `chart-marker-hover-${width}`);
    await page.mouse.move(box.x + box.width / 2, box.y - 40);
    await expect(canvas(page)).toHaveCSS('cursor', 'auto');
  }
});

test.describe('a quote update of the charted item', () => {
  let server: Server;
  let port = 0;
  let price = 120;

  test.beforeAll(async () => {
    server = createServer((_request, response) => {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ p: price }));
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    port = (server.address() as AddressInfo).port;
  });

  test.afterAll(async () => {
    server.closeAllConnections();
    await new Promise<void>((resolve) => server.close(() => resolve()));
  });

  test('slides the new last point in instead of redrawing the line', async ({ app, page }) => {
    test.setTimeout(120_000);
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
    const id = await saveItem(app, page, { symbol: 'ANIM', name: 'Animated', serverId: 'Fake' });
    const quote = (timestamp: string, value: number) => ({
      id: '',
      item_id: id,
      timestamp,
      price: value,
      open: null,
      low: null,
      high: null,
      volume: null,
    });
    const stored = await app.call(page, 'save_bulk_quotes', {
      rows: [quote('2026-01-05T12:00:00.000Z', 100), quote('2026-01-06T12:00:00.000Z', 110)],
    });
    expect(stored.status, String(stored.body)).toBe(200);
    await page.reload();
    await row(page, id).click();
    await page.getByTestId('chart-range').selectOption('Max');
    await expect(chart(page)).toHaveAttribute('data-datasets', /^Animated$/);
    await expect(canvas(page)).not.toHaveAttribute('data-animation');

    await page.getByTestId('update-quotes').click();
    await expect(page.getByTestId('update-status')).toContainText('Last updated:', { timeout: 60_000 });
    await expect(canvas(page)).toHaveAttribute('data-animation', `${id}:append`);
  });
});

test('the portfolio zoom enlarges the chart’s axis labels', async ({ app, page }) => {
  test.setTimeout(120_000);
  await passFirstStart(page);
  const items = (await app.call<Item[]>(page, 'list_items', {})).body;
  const holding = items.find((item) => !item.isSystem)!;
  await row(page, holding.id).click();
  await page.getByTestId('chart-range').selectOption('Max');
  await expect(chart(page)).toHaveAttribute('data-datasets', new RegExp(`^${holding.name}\\|`));

  // The plot area as the crosshair reports it: wider value labels push its left edge right.
  const plotArea = async () => {
    const box = (await canvas(page).boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y - 40);
    await expect(canvas(page)).not.toHaveAttribute('data-hover');
    await page.mouse.move(box.x + box.width * 0.55, box.y + box.height * 0.5);
    await expect(canvas(page)).toHaveAttribute('data-hover', /\|\d+,\d+,\d+$/);
    const [left, , bottom] = (await canvas(page).getAttribute('data-hover'))!.split('|')[3].split(',').map(Number);
    return { left, bottom };
  };
  const before = await plotArea();
  await page.getByRole('button', { name: /100%/ }).click();
  await page.getByRole('menuitem', { name: '150%' }).click();
  await expect.poll(async () => (await plotArea()).left).toBeGreaterThan(before.left);
  expect((await plotArea()).bottom).toBeLessThan(before.bottom);
  await app.screenshot(page, 'chart-zoom-150');
});

test('a history reaching back to year 26 draws plainly over two millennia, ticked at round years', async ({
  app,
  page,
}) => {
  test.slow();
  await page.setViewportSize({ width: 1280, height: 800 });
  await passFirstStart(page);
  const quote = { id: '', item_id: '4', timestamp: '0026-07-01T12:00:00.000Z', price: 10 };
  const saved = await app.call(page, 'save_quote', {
    row: { ...quote, open: null, low: null, high: null, volume: null },
  });
  expect(saved.status).toBe(200);
  await page.reload();
  await row(page, '4').click();
  await page.getByTestId('chart-range').selectOption('Max');
  await expect(canvas(page)).toHaveAttribute('data-x-labels', /0250/);
  const labels = ((await canvas(page).getAttribute('data-x-labels')) ?? '').split('|');
  // The year 2000 is near enough to today to go by two digits.
  const years = labels.map((label) => label.split('-').pop());
  expect(years).toEqual(['0250', '0500', '0750', '1000', '1250', '1500', '1750', '00']);

  // Year lines a pixel apart would merge into dark grey bands; the row through the plot has none.
  const box = (await canvas(page).boundingBox())!;
  const dark = await canvas(page).evaluate(
    (element, at) => {
      const target = element as HTMLCanvasElement;
      const ratio = target.width / target.getBoundingClientRect().width;
      const data = target.getContext('2d')!.getImageData(0, Math.round(at.y * ratio), target.width, 1).data;
      let count = 0;
      for (let i = 0; i < data.length; i += 4) {
        const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
        if (a > 60 && r < 130 && Math.abs(r - g) < 20 && Math.abs(g - b) < 25) count += 1;
      }
      return count;
    },
    { y: box.height * 0.6 },
  );
  expect(dark).toBeLessThan(10);
  await app.screenshot(page, 'chart-two-millennia');
});
