import type { Page } from '@playwright/test';
import { startFakeWeb } from '../fake-web';
import { expect, passFirstStart, test } from '../fixtures';
import { heldItemWithYesterdaysQuote } from '../retrieval-helpers';

test.use({ timezoneId: 'Europe/Berlin', locale: 'en-US' });

async function openStatement(page: Page, id: string, tab: string) {
  await page.locator(`[data-testid="portfolio-item"][data-item-id="${id}"]`).dblclick();
  const editor = page.locator('app-investment-item-form');
  await editor.getByRole('tab', { name: tab }).click();
  await expect(editor.getByTestId('tx-table')).toBeVisible();
  return editor;
}

interface Tx {
  id: string;
  type: string;
  quantity: number | null;
  price: number | null;
  amount: number | null;
  taxes: number | null;
}

test('statement rows, filter, footer and a recurring template', async ({ app, page }) => {
  // A long flow through several dialogs; on a busy machine it needs more than the default.
  test.slow();
  await passFirstStart(page);
  // A monthly template whose last booking was on 31 January: next due on 28 February.
  const saved = await app.call(page, 'save_recurring', {
    template: {
      id: '',
      item_id: '3',
      type: 'buy',
      frequency: 'monthly',
      start_date: '2031-01-31T00:00:00.000Z',
      end_date: null,
      quantity: 1,
      price: 50,
      amount: null,
      taxes: 0,
      notes: 'savings plan',
      last_generated_date: '2031-01-31T00:00:00+00:00',
    },
  });
  expect(saved.status).toBe(200);

  const editor = await openStatement(page, '3', 'Investment');
  // Three bookings of the sample and the template.
  await expect(editor.getByTestId('tx-count')).toHaveText('(4)');
  const template = editor.locator('[data-testid="tx-row"][data-row-id^="recurring-"]');
  await expect(template).toContainText('Feb 28, 2031');
  await expect(template).toContainText('savings plan');
  for (const label of ['Ø buy-in FIFO', 'Break-even', 'Hypothetical Sell', 'Total']) {
    await expect(editor.getByTestId('tx-footer')).toContainText(label);
  }
  await app.screenshot(page, 'item-editor-statement');

  const filter = editor.getByTestId('tx-filter');
  await filter.fill('type:sell');
  await expect(editor.getByTestId('tx-count')).toHaveText('(1/4)');
  // Only shown rows count for the totals: 50 units sold, so no hypothetical sell.
  await expect(editor.getByTestId('footer-hypothetical')).toHaveCount(0);
  await expect(editor.getByTestId('footer-buyin')).toContainText('130');
  await filter.fill('b');
  await expect(editor.getByTestId('tx-count')).toHaveText('(3/4)');
  await filter.fill('zzz');
  await expect(editor).toContainText('No matching transactions found.');
  await filter.fill('');

  await editor.locator('mat-dialog-actions').getByRole('button', { name: 'Cancel' }).click();
  const cash = await openStatement(page, '1', 'Statement');
  await cash.getByTestId('tx-filter').fill('+');
  // Only stored credits: the deposit and the mirrors of the sell and the dividends.
  await expect(cash.getByTestId('tx-count')).toHaveText('(4/8)');
  await expect(cash.locator('[data-testid="tx-row"] .type')).toHaveText(Array(4).fill(/Credit\s*$/));
  await expect(cash.getByTestId('tx-row').first()).toContainText('Opening deposit');
});

test('transaction dialog: defaults, formulas, fee preset, and a buy that reaches the backend figures', async ({ app, page }) => {
  // A long flow through several dialogs; on a busy machine it needs more than the default.
  test.slow();
  await passFirstStart(page);
  const before = (await app.call<{ quantity: number }>(page, 'get_qty_and_cost', { itemId: '4' })).body;
  const editor = await openStatement(page, '4', 'Investment');
  await editor.getByTestId('tx-add').click();
  const dialog = page.locator('app-transaction-form-dialog');
  await expect(dialog.getByRole('heading')).toContainText('Create Transaction');
  // A buy proposes the latest price and no units; a sell the units held.
  await expect(dialog.getByTestId('tx-quantity')).toHaveValue('');
  await expect(dialog.getByTestId('tx-price')).not.toHaveValue('');
  await dialog.getByRole('radio', { name: 'Sell' }).click();
  await expect(dialog.getByTestId('tx-quantity')).toHaveValue(before.quantity.toFixed(4));
  await dialog.getByRole('radio', { name: 'Buy' }).click();

  await dialog.getByTestId('tx-price').fill('25');
  await dialog.getByTestId('tx-quantity').fill('500/p');
  await dialog.getByTestId('tx-quantity').press('p');
  await dialog.getByTestId('tx-quantity').press('Backspace');
  await expect(dialog.getByTestId('tx-quantity-line')).toHaveText('= 20');
  await dialog.getByTestId('tx-taxes').click();
  await expect(dialog.getByTestId('tx-quantity')).toHaveValue('20.0000');

  await dialog.getByTestId('tx-quantity').fill('');
  await dialog.getByTestId('tx-price').fill('550/u');
  await dialog.getByTestId('tx-price').press('u');
  await dialog.getByTestId('tx-price').press('Backspace');
  await expect(dialog.getByTestId('tx-price-line')).toHaveText('\u26a0 Variable "u" is not set');

  await dialog.getByTestId('tx-price').fill('50');
  await dialog.getByTestId('tx-quantity').fill('100');
  await dialog.getByRole('button', { name: 'Fee presets' }).click();
  await page.getByRole('menuitem', { name: /^ING: / }).click();
  await expect(dialog.getByTestId('tx-taxes')).toHaveValue('t*0.0025 + 4.95');
  await expect(dialog.getByTestId('tx-taxes-line')).toHaveText('= 17.45');
  await expect(dialog.getByTestId('tx-total')).toHaveValue('5,000.00');
  await app.screenshot(page, 'transaction-dialog');

  await dialog.getByTestId('tx-submit').click();
  const notice = page.locator('app-confirm-dialog', { hasText: 'Clearing Transaction Synced' });
  await expect(notice).toContainText('Automatically created mirrored clearing account transaction for this Buy entry.');
  await notice.getByRole('button', { name: 'OK' }).click();
  await expect(dialog).toHaveCount(0);

  const txs = (await app.call<Tx[]>(page, 'list_transactions', { itemId: '4' })).body;
  expect(txs.find((tx) => tx.type === 'buy' && tx.quantity === 100)).toMatchObject({ price: 50, taxes: 17.45 });
  const after = (await app.call<{ quantity: number }>(page, 'get_qty_and_cost', { itemId: '4' })).body;
  expect(after.quantity).toBeCloseTo(before.quantity + 100, 6);
  await expect(editor.getByTestId('footer-buyin')).toContainText(String(after.quantity));
  await editor.locator('mat-dialog-actions').getByRole('button', { name: 'Cancel' }).click();

  // The Clearing Account variant: Credit/Debit and an amount; price 1 and amount = units.
  const cash = await openStatement(page, '1', 'Statement');
  await cash.getByTestId('tx-add').click();
  await expect(dialog.getByRole('radio')).toHaveText(['Credit', 'Debit']);
  await expect(dialog.getByTestId('tx-price')).toHaveCount(0);
  await dialog.getByTestId('tx-quantity').fill('100');
  await app.screenshot(page, 'transaction-dialog-cash');
  await dialog.getByTestId('tx-submit').click();
  await expect(dialog).toHaveCount(0);
  const cashTxs = (await app.call<Tx[]>(page, 'list_transactions', { itemId: '1' })).body;
  expect(cashTxs.some((tx) => tx.type === 'buy' && tx.quantity === 100 && tx.price === 1 && tx.amount === 100)).toBe(true);
});

test('the transaction dialog refuses unreadable units and keeps a typed year below 100', async ({ app, page }) => {
  test.slow();
  await passFirstStart(page);
  const editor = await openStatement(page, '4', 'Investment');
  await editor.getByTestId('tx-add').click();
  const dialog = page.locator('app-transaction-form-dialog');
  const units = dialog.getByTestId('tx-quantity');
  const submit = dialog.getByTestId('tx-submit');
  await dialog.getByTestId('tx-price').fill('40');
  for (const [typed, message] of [
    ['abc', 'Not a number'],
    ['1/0', 'Formula resulted in invalid number'],
    ['1e300', 'Number is too large'],
  ]) {
    await units.fill(typed);
    await expect(dialog.getByTestId('tx-quantity-line')).toHaveText(`\u26a0 ${message}`);
    await expect(submit).toBeDisabled();
  }
  await app.screenshot(page, 'transaction-dialog-unreadable-units');

  await units.fill('3');
  await dialog.getByTestId('tx-date').fill('0026-06-15');
  await dialog.getByTestId('tx-taxes').click();
  await expect(dialog.getByTestId('tx-date')).toHaveValue('0026-06-15');
  await expect(dialog.getByTestId('tx-date-problem')).toHaveCount(0);
  await expect(submit).toBeEnabled();
  await submit.click();
  const notice = page.locator('app-confirm-dialog', { hasText: 'Clearing Transaction Synced' });
  await notice.getByRole('button', { name: 'OK' }).click();
  await expect(dialog).toHaveCount(0);
  const txs = (await app.call<(Tx & { date: string })[]>(page, 'list_transactions', { itemId: '4' })).body;
  const stored = txs.find((tx) => tx.type === 'buy' && tx.quantity === 3 && tx.price === 40);
  // The local day in Berlin, whatever the zone's offset was in that year.
  expect(await page.evaluate((date) => new Date(date).getFullYear(), stored!.date)).toBe(26);
  expect(stored!.date).toMatch(/^0026-06-1[45]T/);
});

test('a booking and its edit read back only the item, and the cash shows what a fresh load shows', async ({ app, page }) => {
  test.slow();
  await passFirstStart(page);
  const cashRow = page.locator('[data-testid="portfolio-item"][data-item-id="1"]');
  const cashBefore = await cashRow.innerText();
  const editor = await openStatement(page, '4', 'Investment');
  const calls: string[] = [];
  page.on('request', (request) => {
    const [, command] = request.url().split('/ipc/');
    if (command) calls.push(`${decodeURIComponent(command)} ${request.postData() ?? ''}`);
  });
  const dialog = page.locator('app-transaction-form-dialog');
  const book = async (quantity: string, done: string) => {
    await dialog.getByTestId('tx-price').fill('40');
    await dialog.getByTestId('tx-quantity').fill(quantity);
    await dialog.getByTestId('tx-taxes').fill('2.5');
    await dialog.getByTestId('tx-submit').click();
    const notice = page.locator('app-confirm-dialog', { hasText: 'Clearing Transaction Synced' });
    await expect(notice).toContainText(`Automatically ${done} mirrored clearing account transaction`);
    await notice.getByRole('button', { name: 'OK' }).click();
    await expect(dialog).toHaveCount(0);
  };
  await editor.getByTestId('tx-add').click();
  await dialog.getByRole('radio', { name: 'Buy' }).click();
  await book('3', 'created');
  const booked = (await app.call<Tx[]>(page, 'list_transactions', { itemId: '4' })).body.find(
    (tx) => tx.type === 'buy' && tx.quantity === 3 && tx.price === 40,
  )!;
  await editor.locator(`[data-testid="tx-row"][data-row-id="${booked.id}"]`).dblclick();
  await book('4', 'updated');

  // The Clearing Account's bookings followed from the item's own, without reading its list again,
  // and only the series the bookings changed were read.
  expect(calls.filter((call) => call.startsWith('list_transactions ') && !call.endsWith('{"itemId":"4"}'))).toEqual([]);
  expect(calls.filter((call) => call.startsWith('get_quote_metrics_grouped '))).toEqual([]);
  await expect(cashRow).not.toHaveText(cashBefore);
  // The row's "Updated" is the time it was computed, which may pass a minute during the reload.
  const figures = async () => (await cashRow.innerText()).replace(/\b\d{2}:\d{2}\b/, 'hh:mm');
  const cashShown = await figures();
  await editor.locator('mat-dialog-actions').getByRole('button', { name: 'Cancel' }).click();
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_portfolio_reload' });
  await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
  await expect.poll(figures).toBe(cashShown);
});

test('the hypothetical sell explains its results in tooltips', async ({ app, page }) => {
  await passFirstStart(page);
  const item = (
    await app.call<{ id: string }>(page, 'save_item', {
      item: { id: '', symbol: 'TIPS', name: 'Tooltip Test', category: 'stock', currencyConversionEnabled: false, isSystem: false },
    })
  ).body;
  const tx = (type: string, date: string, quantity: number | null, price: number | null, amount: number | null) => ({
    id: '',
    item_id: item.id,
    type,
    date,
    quantity,
    price,
    amount,
    taxes: 0,
    notes: null,
    mirror_tx_id: null,
    recurring_id: null,
  });
  // 10 held at 100 with 50 of dividends; a buy dated far ahead counts only in the tooltips' costs.
  const txs = [
    tx('buy', '2025-01-06T10:00:00.000Z', 10, 100, null),
    tx('dividend', '2025-03-03T10:00:00.000Z', null, null, 50),
    tx('buy', '2099-01-05T10:00:00.000Z', 10, 130, null),
  ];
  expect((await app.call(page, 'save_bulk_transactions', { txs })).status).toBe(200);
  await app.call(page, 'save_quote', {
    row: { id: '', item_id: item.id, timestamp: '2025-06-02T12:00:00.000Z', price: 120, open: null, low: null, high: null, volume: null },
  });
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_portfolio_reload' });
  await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);

  const editor = await openStatement(page, item.id, 'Investment');
  const hypothetical = editor.getByTestId('footer-hypothetical');
  const cells = hypothetical.locator('.cell span');
  for (const [index, text] of [
    [
      0,
      'Transaction Result: 20.00% (200.00)\nLatest Price: 120.0000 (does not include fees/taxes)\nFIFO Cost: 115.0000\nFormula: (Price - Cost) / Cost \u00d7 100',
    ],
    [
      1,
      'Investment Result: 26.32% (250.00)\nLatest Price: 120.0000 (does not include fees/taxes)\nAdj. FIFO Cost: 112.5000 (incl. dividends)\nFormula: (Price - Cost) / Cost \u00d7 100',
    ],
  ] as const) {
    await cells.nth(index).hover();
    await expect(page.locator('.mat-mdc-tooltip')).toHaveText(text);
    if (index === 1) await app.screenshot(page, 'item-editor-hypothetical-tooltip');
    await page.mouse.move(0, 0);
    await expect(page.locator('.mat-mdc-tooltip')).toHaveCount(0);
  }
});

test('after Update Quotes the statement and a new booking use the fetched price, not the day before', async ({ app, page }) => {
  test.slow();
  const web = await startFakeWeb();
  try {
    await passFirstStart(page);
    const id = await heldItemWithYesterdaysQuote(app, page, web.url('/quote/{symbol}'));
    await page.getByTestId('update-quotes').click();
    await expect(page.getByTestId('update-status')).toContainText('Last updated:', { timeout: 60_000 });

    const editor = await openStatement(page, id, 'Investment');
    await expect(editor.getByTestId('footer-hypothetical')).toContainText('1,234.5000');
    await expect(editor.getByTestId('footer-total')).toContainText('12,345.00');
    await app.screenshot(page, 'statement-after-update');
    await editor.getByTestId('tx-add').click();
    await expect(page.locator('app-transaction-form-dialog').getByTestId('tx-price')).toHaveValue('1234.5000');
  } finally {
    await web.close();
  }
});

test('in German the statement writes its results and their tooltips in the number locale', async ({ app, page }) => {
    await passFirstStart(page);
    const current = (await app.call<Record<string, unknown>>(page, 'get_settings')).body;
    expect((await app.call(page, 'save_settings', { settings: { ...current, locale: 'de-DE' } })).status).toBe(200);
    await page.reload();
    await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);

    const editor = await openStatement(page, '3', 'Investment');
    const results = editor.locator('[data-testid="tx-row"] .mat-mdc-tooltip-trigger, [data-testid="tx-footer"] .mat-mdc-tooltip-trigger');
    await expect(results.first()).toBeVisible();
    const shown = (await results.allTextContents()).map((text) => text.trim()).filter((text) => text !== '\u2014');
    expect(shown.length).toBeGreaterThan(2);
    for (const text of shown) expect(text).toMatch(/^\(?-?\d{1,3}(\.\d{3})*,\d{2}%\)?$/);
    await expect(editor.getByTestId('footer-breakeven')).toContainText('0,00%');

    await editor.getByTestId('footer-hypothetical').locator('.mat-mdc-tooltip-trigger').first().hover();
    await expect(page.locator('.mat-mdc-tooltip')).toHaveText(
      /^Transaction Result: -?[\d.]+,\d{2}% \(-?[\d.]+,\d{2}\)\nLatest Price: [\d.]+,\d{4} \(does not include fees\/taxes\)\nFIFO Cost: [\d.]+,\d{4}\n/,
    );
    await app.screenshot(page, 'statement-german');
});

test.describe('in Tokyo, whose offset of the year 26 is its local mean time (+9:18:59)', () => {
  test.use({ timezoneId: 'Asia/Tokyo' });

  /** Types into a browser date field as a user does, segment by segment from the month. */
  async function typeDate(page: Page, field: ReturnType<Page['locator']>, keys: string) {
    await field.click({ position: { x: 12, y: 8 } });
    await page.keyboard.type(keys, { delay: 20 });
  }

  test('every date field of the transaction dialog refuses an impossible day and keeps the typed year and time', async ({
    app,
    page,
  }) => {
    test.slow();
    await passFirstStart(page);
    const editor = await openStatement(page, '4', 'Investment');
    await editor.getByTestId('tx-add').click();
    const dialog = page.locator('app-transaction-form-dialog');
    const submit = dialog.getByTestId('tx-submit');
    const problem = dialog.getByTestId('tx-date-problem');
    await dialog.getByTestId('tx-price').fill('40');
    await dialog.getByTestId('tx-quantity').fill('3');

    // Each message once, Save off; then a day of the year 26 at 10:00.
    for (const [keys, message] of [
      ['02302025', 'Enter a valid date and time.'],
      ['010110000', 'Enter a year from 0001 to 9999.'],
    ]) {
      await typeDate(page, dialog.getByTestId('tx-date'), keys);
      await expect(problem).toHaveCount(1);
      await expect(problem).toHaveText(`\u26a0 ${message}`);
      await expect(submit).toBeDisabled();
    }
    await app.screenshot(page, 'transaction-dialog-year-10000');
    await typeDate(page, dialog.getByTestId('tx-date'), '06150026');
    await dialog.locator('input[type="time"]').fill('10:00');
    await expect(problem).toHaveCount(0);
    await submit.click();
    const notice = page.locator('app-confirm-dialog', { hasText: 'Clearing Transaction Synced' });
    await notice.getByRole('button', { name: 'OK' }).click();
    await expect(dialog).toHaveCount(0);
    const txs = (await app.call<(Tx & { date: string })[]>(page, 'list_transactions', { itemId: '4' })).body;
    const stored = txs.find((tx) => tx.type === 'buy' && tx.quantity === 3 && tx.price === 40)!;
    // No seconds that were not typed; read back in Tokyo it is the typed day and minute.
    expect(stored.date).toMatch(/^0026-06-15T\d\d:\d\d:00(\.000)?Z$/);
    const local = await page.evaluate((date) => {
      const at = new Date(date);
      return [at.getFullYear(), at.getMonth() + 1, at.getDate(), at.getHours(), at.getMinutes()];
    }, stored.date);
    expect(local).toEqual([26, 6, 15, 10, 0]);
    // The statement writes the year with four digits.
    const row = editor.locator(`[data-testid="tx-row"][data-row-id="${stored.id}"]`);
    await expect(row).toContainText('Jun 15, 0026');
    await app.screenshot(page, 'statement-year-0026');

    // A recurring rule's impossible end date is refused, not dropped.
    await editor.getByTestId('tx-add').click();
    await dialog.getByTestId('tx-price').fill('40');
    await dialog.getByText('Recurring', { exact: true }).click();
    await expect(submit).toHaveText(/Save Recurring/);
    await expect(submit).toBeEnabled();
    await typeDate(page, dialog.getByTestId('tx-end-date'), '02302025');
    await expect(problem).toHaveCount(1);
    await expect(problem).toHaveText('\u26a0 Enter a valid date and time.');
    await expect(submit).toBeDisabled();
    await app.screenshot(page, 'recurring-end-date-refused');
    await typeDate(page, dialog.getByTestId('tx-end-date'), '12312030');
    await expect(problem).toHaveCount(0);
    await expect(submit).toBeEnabled();
  });
});
