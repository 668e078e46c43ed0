// The phone layout under /m on an emulated touch phone: every page renders, the tab bar moves
// between them, and the pull-to-refresh and swipe gestures act on the cards.
import { devices, type Page } from '@playwright/test';
import { startFakeWeb } from '../fake-web';
import { expect, passFirstStart, test } from '../fixtures';
import { heldItemWithYesterdaysQuote } from '../retrieval-helpers';

const phone = devices['Pixel 5'];
test.use({ viewport: phone.viewport, userAgent: phone.userAgent, deviceScaleFactor: 1, isMobile: true, hasTouch: true });

/** Moves the running app to a route the way the browser's history does, without a reload. */
async function routeTo(page: Page, path: string): Promise<void> {
  await page.evaluate((target) => {
    history.pushState(null, '', target);
    dispatchEvent(new PopStateEvent('popstate', { state: null }));
  }, path);
}

/** Dispatches a one-finger drag as touch events on the element under `from`. */
async function drag(page: Page, selector: string, dx: number, dy: number): Promise<void> {
  await page.locator(selector).first().evaluate(
    (element, { dx, dy }) => {
      const box = element.getBoundingClientRect();
      const x = box.left + box.width / 2;
      const y = box.top + 20;
      const touch = (cx: number, cy: number) =>
        new Touch({ identifier: 1, target: element, clientX: cx, clientY: cy });
      const send = (type: string, cx: number, cy: number) =>
        element.dispatchEvent(
          new TouchEvent(type, {
            bubbles: true,
            cancelable: true,
            touches: type === 'touchend' ? [] : [touch(cx, cy)],
            changedTouches: [touch(cx, cy)],
          }),
        );
      send('touchstart', x, y);
      for (let step = 1; step <= 5; step++) {
        send('touchmove', x + (dx * step) / 5, y + (dy * step) / 5);
      }
      send('touchend', x + dx, y + dy);
    },
    { dx, dy },
  );
}

test('the phone pages render on a touch device and the tab bar moves between them', async ({ app, page }) => {
  await passFirstStart(page);
  await routeTo(page, '/m/portfolio');
  const shell = page.locator('app-mobile-shell');
  const nav = shell.getByRole('navigation', { name: 'Mobile navigation' });
  await expect(nav.getByRole('link', { name: /Portfolio/ })).toHaveClass(/is-active/);

  const portfolio = page.locator('app-mobile-portfolio');
  await expect(portfolio.getByRole('heading', { name: 'Portfolio (4)' })).toBeVisible();
  await expect(portfolio.locator('.total-card')).toContainText('portfolio');
  // The Total (27,193.70) holds the Clearing Account's 8,387.40, which already paid the
  // holdings' cost bases (17,099.07): the gain is what the holdings add, 1,707.23.
  await expect(portfolio.locator('.total-card')).toContainText('Gain / Loss 1,707.23');
  await expect(portfolio.locator('.item-card')).toHaveCount(4);
  await app.screenshot(page, 'mobile-portfolio');

  // Search narrows the list and the title shows shown/total.
  await portfolio.getByRole('button', { name: 'Search items' }).click();
  await portfolio.getByRole('textbox', { name: 'Filter items' }).fill('globex');
  await expect(portfolio.getByRole('heading', { name: 'Portfolio (1/4)' })).toBeVisible();
  await portfolio.getByRole('button', { name: 'Search items' }).click();
  await expect(portfolio.getByRole('heading', { name: 'Portfolio (4)' })).toBeVisible();

  // A short swipe springs back; a long one opens the card on its Delete action.
  const card = '.item-card[data-item-id]:not([data-item-id="1"])';
  await drag(page, card, -60, 0);
  await expect(portfolio.locator(card).first()).toHaveAttribute('style', /translateX\(0px\)/);
  await drag(page, card, -90, 0);
  await expect(portfolio.locator(card).first()).toHaveAttribute('style', /translateX\(-80px\)/);
  await app.screenshot(page, 'mobile-portfolio-swiped');
  await drag(page, card, 0, 0);

  // The metric button cycles and the interval offers its timeframes.
  await portfolio.getByRole('button', { name: 'Switch metric' }).click();
  await expect(portfolio.getByRole('radiogroup', { name: 'Timeframe' })).toBeVisible();

  await nav.getByRole('link', { name: /Chart/ }).click();
  await expect(page.locator('app-mobile-chart').getByRole('heading', { name: 'Chart' })).toBeVisible();
  await expect(page.locator('app-mobile-chart .mat-mdc-select-value')).not.toHaveText('');
  await app.screenshot(page, 'mobile-chart');

  await nav.getByRole('link', { name: /Settings/ }).click();
  const settings = page.locator('app-mobile-settings');
  await expect(settings).toContainText('Skip intraday quotes');
  await expect(settings).toContainText('Auto-mirror cash entries');
  await app.screenshot(page, 'mobile-settings');

  await nav.getByRole('link', { name: /Info/ }).click();
  const info = page.locator('app-mobile-info');
  await expect(info.locator('.version')).toHaveText('5.1.2');
  await expect(info.locator('.build')).toHaveText(/^\d{10}$/);
  await app.screenshot(page, 'mobile-info');
  await info.getByRole('button', { name: 'Logs' }).click();
  await expect(page.locator('.mobile-fullscreen-dialog app-log-viewer-dialog')).toBeVisible();
  await page.keyboard.press('Escape');

  await routeTo(page, '/m/transactions?itemId=1');
  const transactions = page.locator('app-mobile-transactions');
  await expect(transactions.getByRole('heading', { name: 'Transactions' })).toBeVisible();
  await expect(transactions.locator('.m-card').first()).toBeVisible();
  await app.screenshot(page, 'mobile-transactions');
});

test('a phone deep link opened directly loads its page', async ({ app, page }) => {
  await passFirstStart(page);
  const scripts: string[] = [];
  page.on('response', (r) => {
    if (r.request().resourceType() === 'script') scripts.push(`${r.status()} ${r.headers()['content-type']} ${r.url()}`);
  });
  await page.goto(`${app.origin}/m/transactions?itemId=1`);
  const transactions = page.locator('app-mobile-transactions');
  await expect(transactions.getByRole('heading', { name: 'Transactions' })).toBeVisible();
  await expect(transactions.locator('.m-card').first()).toBeVisible();
  // The scripts come from the root, as JavaScript, not as the page's HTML under /m/.
  expect(scripts.length).toBeGreaterThan(0);
  for (const line of scripts) expect(line).toMatch(new RegExp(`^200 text/javascript; charset=utf-8 ${app.origin}/[^/]+\\.js$`));
  await app.screenshot(page, 'mobile-deep-link');

  await page.goto(`${app.origin}/m/portfolio`);
  await expect(page.locator('app-mobile-portfolio').getByRole('heading', { name: 'Portfolio (4)' })).toBeVisible();
  await expect(page.locator('app-mobile-shell').getByRole('link', { name: /Portfolio/ })).toHaveClass(/is-active/);
});

test('the phone chart is the price chart: axes, dates, values, tooltip and range, in en and de', async ({ app, page }) => {
  test.setTimeout(120_000);
  await passFirstStart(page);
  const items = (await app.call<{ id: string; name: string; isSystem: boolean }[]>(page, 'list_items')).body;
  const holding = items.find((item) => !item.isSystem)!;
  const chart = page.locator('app-mobile-chart app-price-chart');
  const canvas = chart.getByTestId('price-chart-canvas');

  for (const [locale, value] of [
    ['English (United States)', /^\d{1,3}(,\d{3})*\.\d{2,4}$/],
    ['German (Germany)', /^\d{1,3}(\.\d{3})*,\d{2,4}$/],
  ] as const) {
    await routeTo(page, '/m/settings');
    await page.locator('app-mobile-settings').getByRole('combobox', { name: 'Locale' }).click();
    await page.getByRole('option', { name: locale, exact: true }).click();
    await expect(page.getByRole('option')).toHaveCount(0);
    await routeTo(page, `/m/chart?itemId=${holding.id}`);
    await expect(chart).toHaveAttribute('data-datasets', new RegExp(`^${holding.name}`));

    // Dates along the time axis, each label its own.
    await expect(canvas).toHaveAttribute('data-x-labels', /\|.*\|/);
    const labels = (await canvas.getAttribute('data-x-labels'))!.split('|');
    expect(new Set(labels).size, labels.join(', ')).toBe(labels.length);

    // A tap on the line: the crosshair with the point's time and value in the chosen locale.
    const box = (await canvas.boundingBox())!;
    await page.touchscreen.tap(box.x + box.width * 0.6, box.y + box.height * 0.5);
    await expect(canvas).toHaveAttribute('data-hover', /^.+\|.+\|/);
    const [time, shown] = (await canvas.getAttribute('data-hover'))!.split('|');
    expect(time).toMatch(/\d{4}/);
    expect(shown).toMatch(value);
    await app.screenshot(page, `mobile-chart-${locale.startsWith('German') ? 'de' : 'en'}`);

    // The range behind the folded controls.
    await chart.getByRole('button', { name: 'Chart controls' }).click();
    const range = chart.getByTestId('chart-range');
    await expect(range).toBeVisible();
    await range.selectOption('1Y');
    await expect(range).toHaveValue('1Y');
    await range.selectOption('Max');
  }
});

test('a pull to refresh moves the Total card by what the fetched price adds', async ({ app, page }) => {
  test.slow();
  const web = await startFakeWeb();
  try {
    await passFirstStart(page);
    const id = await heldItemWithYesterdaysQuote(app, page, web.url('/quote/{symbol}'));
    await routeTo(page, '/m/portfolio');
    const portfolio = page.locator('app-mobile-portfolio');
    const card = portfolio.locator(`.item-card[data-item-id="${id}"]`);
    const total = portfolio.locator('.total-card');
    const amount = async (text: Promise<string | null>) => Number((await text)!.replaceAll(',', ''));
    await expect(card.locator('.figures b').first()).toHaveText('1,377.80');
    const before = await amount(total.locator('.figures b').first().textContent());

    await drag(page, 'app-mobile-portfolio .scroller', 0, 250);
    await expect(card.locator('.figures b').first()).toHaveText('12,345.00', { timeout: 60_000 });
    // 10 units move from 137.78 to 1,234.50; the rest of the Total stays as it was.
    await expect.poll(() => amount(total.locator('.figures b').first().textContent())).toBeCloseTo(before + 10_967.2, 2);
    await expect(card.locator('.figures b').nth(1)).not.toHaveText('\u2014');
    await app.screenshot(page, 'mobile-portfolio-after-refresh');
  } finally {
    await web.close();
  }
});

test('a pull refreshes the chart page’s item and reads the transactions page’s bookings again', async ({ app, page }) => {
  test.slow();
  const web = await startFakeWeb();
  try {
    await passFirstStart(page);
    const id = await heldItemWithYesterdaysQuote(app, page, web.url('/quote/{symbol}'));

    await routeTo(page, `/m/chart?itemId=${id}`);
    await expect(page.locator('app-mobile-chart app-price-chart')).toBeVisible();
    await drag(page, 'app-mobile-chart', 0, 250);
    await routeTo(page, '/m/portfolio');
    const card = page.locator(`app-mobile-portfolio .item-card[data-item-id="${id}"]`);
    await expect(card.locator('.figures b').first()).toHaveText('12,345.00', { timeout: 60_000 });

    await routeTo(page, `/m/transactions?itemId=${id}`);
    const bookings = page.locator('app-mobile-transactions .m-card');
    await expect(bookings).toHaveCount(1);
    const sell = { id: '', item_id: id, type: 'sell', date: new Date().toISOString(), quantity: 2, price: 130, amount: null };
    const txs = [{ ...sell, taxes: 0, notes: null, mirror_tx_id: null, recurring_id: null }];
    expect((await app.call(page, 'save_bulk_transactions', { txs })).status).toBe(200);
    await drag(page, 'app-mobile-transactions', 0, 250);
    await expect(bookings).toHaveCount(2);
  } finally {
    await web.close();
  }
});
