import type { Locator, Page } from '@playwright/test';
import { expect, passFirstStart, test, type App } from '../fixtures';

const rows = (page: Page) => page.getByTestId('portfolio-item');
const row = (page: Page, id: string) => page.locator(`[data-testid="portfolio-item"][data-item-id="${id}"]`);
const cell = (r: Locator, column: string) => r.locator(`.cell[data-column="${column}"]`);
const order = (page: Page) => rows(page).evaluateAll((all) => all.map((r) => r.getAttribute('data-item-id')));
const menuPanel = (page: Page) => page.locator('.mat-mdc-menu-panel');

/** The figures a user compares before and after a reload. */
async function figures(page: Page) {
  return {
    order: await order(page),
    cash: await cell(row(page, '1'), 'price').textContent(),
    cashValue: await cell(row(page, '1'), 'investedValue').textContent(),
    total: await cell(row(page, '2'), 'investedValue').textContent(),
    summary: await page.getByTestId('portfolio-summary').textContent(),
  };
}

function numberIn(text: string | null): number {
  return Number((text ?? '').replace(/[^0-9.-]/g, ''));
}

async function openEditor(page: Page, id: string, tab?: string) {
  await row(page, id).dblclick();
  const editor = page.locator('app-investment-item-form');
  await expect(editor).toBeVisible();
  if (tab) {
    await editor.getByRole('tab', { name: tab }).click();
  }
  return editor;
}

test('after a booking and a paste every row, the Total and the summary are current, in the order of a reload', async ({
  app,
  page,
}) => {
  test.slow();
  await passFirstStart(page);
  const before = await figures(page);

  // A buy of 10 at 50 in the item's transaction dialog: its mirror debits the Clearing Account.
  const editor = await openEditor(page, '4', 'Investment');
  await editor.getByTestId('tx-add').click();
  const dialog = page.locator('app-transaction-form-dialog');
  await dialog.getByRole('radio', { name: 'Buy' }).click();
  await dialog.getByTestId('tx-price').fill('50');
  await dialog.getByTestId('tx-quantity').fill('10');
  await dialog.getByTestId('tx-submit').click();
  await page.locator('app-confirm-dialog').getByRole('button', { name: 'OK' }).click();
  await editor.locator('mat-dialog-actions').getByRole('button', { name: 'Cancel' }).click();
  await expect(editor).toHaveCount(0);
  await expect
    .poll(async () => numberIn(await cell(row(page, '1'), 'price').textContent()))
    .toBeCloseTo(numberIn(before.cash) - 500, 2);
  await expect(page.getByTestId('portfolio-summary')).not.toHaveText(before.summary ?? '');

  // A pasted copy joins where a reload puts it, with its bookings.
  await row(page, '4').click();
  await page.keyboard.press('Control+c');
  await page.getByRole('button', { name: 'Paste item' }).click();
  await expect(rows(page)).toHaveCount(before.order.length + 1);
  await page.waitForTimeout(500);
  const after = await figures(page);
  await app.screenshot(page, 'portfolio-after-booking');

  await page.reload();
  await expect(rows(page)).toHaveCount(before.order.length + 1);
  await expect.poll(() => figures(page)).toEqual(after);
});

test.describe('percentages fitted to their column', () => {
  for (const width of [1280, 1600, 1920]) {
    test(`keep their figure whole at ${width} px`, async ({ app, page }) => {
      await page.setViewportSize({ width, height: 900 });
      await passFirstStart(page);
      await expect(cell(row(page, '2'), 'gainLossPct')).not.toHaveText('—');
      await page.evaluate(() => document.fonts.ready);
      const shown = async () =>
        page.locator('.body-row .cell.previousPct, .body-row .cell.gainLossPct').evaluateAll((cells) =>
          cells.map((c) => ({
            text: (c.textContent ?? '').trim(),
            overflows: c.scrollWidth > c.clientWidth + 1,
          })),
        );
      // Either the whole figure, with or without its span, or nothing of it: never a cut figure.
      await expect
        .poll(async () =>
          (await shown()).filter(
            ({ text, overflows }) =>
              overflows || !/^(—|…|[+-]?[\d.,]+%( \(\d+ (days?|hours?|minutes?)\))?)$/.test(text),
          ),
        )
        .toEqual([]);
      if (width >= 1600) {
        // The room there suffices for the spans: measured with the font the cells use.
        expect((await shown()).some(({ text }) => text.includes('days)'))).toBe(true);
      }
      await app.screenshot(page, `portfolio-percentages-${width}`);
    });
  }
});

/** Every figure cell of the rendered rows: its shown text, whether the cell clips it, its tooltip. */
function figureCells(page: Page) {
  return page.locator('.body-row .cell:not(.category):not(.name)').evaluateAll((cells) =>
    cells.map((c) => {
      const text = c.querySelector('.text') ?? c;
      return {
        column: c.getAttribute('data-column'),
        text: (text.textContent ?? '').trim(),
        clipped: text.scrollWidth > text.clientWidth,
        title: c.getAttribute('title') ?? '',
      };
    }),
  );
}

test.describe('figures at the toolbar zoom of 150 %', () => {
  for (const width of [1280, 1920]) {
    test(`are whole, or clipped at their end with their whole text on hover, at ${width} px`, async ({ app, page }) => {
      await page.setViewportSize({ width, height: 800 });
      await passFirstStart(page);
      await expect(cell(row(page, '2'), 'gainLossPct')).not.toHaveText('—');
      await page.evaluate(() => document.fonts.ready);
      const headerWidths = () =>
        page.locator('.portfolio-table .header-cell').evaluateAll((cells) => cells.map((c) => c.clientWidth));
      const before = await headerWidths();

      await page.getByRole('button', { name: /100%/ }).click();
      await page.getByRole('menuitem', { name: '150%' }).click();
      // The columns widen with their text.
      await expect
        .poll(async () => (await headerWidths()).map((w, i) => Math.round((w / before[i]) * 10) / 10))
        .toEqual(before.map(() => 1.5));

      // No figure loses its start ("…,994.35"), none is only "…", and one that the cell cannot
      // show in full has its whole text as tooltip.
      await expect
        .poll(async () =>
          (await figureCells(page)).filter(
            (c) => c.text.includes('…') || (c.clipped && !(c.title.length > 0 && c.title.startsWith(c.text))),
          ),
        )
        .toEqual([]);
      // The rows scroll sideways and the header follows them.
      const body = page.getByTestId('portfolio-items');
      await body.evaluate((el) => (el.scrollLeft = el.scrollWidth));
      await expect
        .poll(() =>
          page.evaluate(() => {
            const header = document.querySelector('.portfolio-table .header-row')!;
            const rowsView = document.querySelector('[data-testid="portfolio-items"]')!;
            return rowsView.scrollLeft > 0 && header.scrollLeft === rowsView.scrollLeft;
          }),
        )
        .toBe(true);
      await body.evaluate((el) => (el.scrollLeft = 0));
      await app.screenshot(page, `portfolio-zoom-150-${width}`);
    });
  }

  test('a column too narrow for its figure keeps the figure’s start and shows it whole on hover', async ({
    app,
    page,
  }) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await passFirstStart(page);
    await expect(cell(row(page, '2'), 'investedValue')).not.toHaveText('—');
    await page.evaluate(() => document.fonts.ready);
    // Narrow Invested Value by dragging its resize handle far to the left.
    const handle = page.locator('.portfolio-table .resize-handle[data-resize="investedValue"]');
    const box = (await handle.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x - 400, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    await expect.poll(async () => (await figureCells(page)).some((c) => c.clipped)).toBe(true);
    const shown = await figureCells(page);
    expect(shown.filter((c) => c.clipped && !c.title.startsWith(c.text))).toEqual([]);
    expect(shown.filter((c) => c.text.includes('…'))).toEqual([]);
    // The cell shows the start of the figure: the text's left edge lies at the cell's content edge.
    const offset = await cell(row(page, '2'), 'investedValue').evaluate((c) => {
      const text = c.querySelector('.text')!;
      return text.getBoundingClientRect().left - c.getBoundingClientRect().left;
    });
    expect(offset).toBeGreaterThanOrEqual(0);
    expect(offset).toBeLessThan(8);
    await app.screenshot(page, 'portfolio-narrow-figure');
  });
});

test('the cells follow the number locale of the settings', async ({ app, page }) => {
  await passFirstStart(page);
  const current = (await app.call<Record<string, unknown>>(page, 'get_settings')).body;
  expect(
    (
      await app.call(page, 'save_settings', {
        settings: { ...current, locale: 'de-DE' },
      })
    ).status,
  ).toBe(200);
  await page.reload();
  await expect(rows(page).first()).toBeVisible();
  const german = /^\s*-?\d{1,3}(\.\d{3})*,\d{2}\s*$/;
  await expect(cell(row(page, '1'), 'price')).toHaveText(german);
  const invest = /Invest: (\S+)/.exec((await page.getByTestId('portfolio-summary').textContent()) ?? '')![1];
  expect(invest).toMatch(/^\d{1,3}(\.\d{3})*$/);
  await expect(cell(row(page, '2'), 'investedValue')).toHaveText(invest);
  await expect(cell(row(page, '2'), 'totalInvestPct')).toHaveText('100,00%');
  // The longer German dates do not fit the Updated column at 1280 px: they end in an ellipsis
  // after their start rather than in a cut-off digit that reads as another time, and show
  // their whole text on hover.
  const clipped = await page.locator('.body-row .cell:not(.category):not(.name) .text').evaluateAll((texts) =>
    texts
      .filter((t) => t.scrollWidth > t.clientWidth)
      .map((t) => ({
        text: t.textContent?.trim(),
        overflow: getComputedStyle(t).textOverflow,
        align: getComputedStyle(t).textAlign,
        title: t.parentElement?.getAttribute('title'),
      })),
  );
  expect(clipped.length).toBeGreaterThan(0);
  expect(clipped.filter((c) => c.overflow !== 'ellipsis' || c.align !== 'left' || c.title !== c.text)).toEqual([]);
  await app.screenshot(page, 'portfolio-german');
});

test('keys from the start: the grid has the focus, arrows move, Enter opens the selected item', async ({ page }) => {
  await passFirstStart(page);
  await expect(rows(page).first()).toHaveAttribute('aria-selected', 'true');
  await expect
    .poll(() => page.evaluate(() => document.activeElement?.classList.contains('portfolio-table')))
    .toBe(true);
  const ids = await order(page);
  await page.keyboard.press('ArrowDown');
  await expect(row(page, ids[1]!)).toHaveAttribute('aria-selected', 'true');

  // A click, then an arrow and Enter at once: the dialog is the one of the row the arrow reached.
  await row(page, ids[0]!).click();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  const name = (await cell(row(page, ids[1]!), 'name').textContent())?.trim();
  await expect(page.locator('app-investment-item-form').getByTestId('item-name')).toHaveValue(name ?? '');
});

test('a Shift+click extends the selection of rows without selecting their text', async ({ page }) => {
  await passFirstStart(page);
  const ids = await order(page);
  await row(page, ids[0]!).click();
  await row(page, ids[2]!).click({ modifiers: ['Shift'] });
  await expect(row(page, ids[1]!)).toHaveAttribute('aria-selected', 'true');
  expect(await page.evaluate(() => window.getSelection()?.toString() ?? '')).toBe('');
});

test.describe('context menus', () => {
  const openers: [string, (page: Page) => Promise<Locator>][] = [
    [
      'a row',
      async (page) => {
        await rows(page).nth(2).click({ button: 'right' });
        return menuPanel(page);
      },
    ],
    [
      'the Interval % header',
      async (page) => {
        await page.locator('.header-cell[data-column="gainLossPct"]').click({ button: 'right' });
        return menuPanel(page);
      },
    ],
    [
      'the chart',
      async (page) => {
        await row(page, '3').click();
        await expect(page.locator('app-price-chart')).toHaveAttribute('data-datasets', /.+/);
        await page.getByTestId('price-chart-canvas').click({ button: 'right' });
        return page.locator('.chart-menu');
      },
    ],
    [
      'the quotes of the item dialog',
      async (page) => {
        const editor = await openEditor(page, '3', 'Quotes');
        await editor.getByTestId('quote-row').first().click({ button: 'right' });
        return menuPanel(page);
      },
    ],
  ];
  for (const [name, open] of openers) {
    test(`of ${name} have the context menu look`, async ({ app, page }) => {
      await passFirstStart(page);
      const menu = await open(page);
      await expect(menu).toHaveClass(/mwdk-context-menu/);
      const item = menu.getByRole('menuitem').first();
      await expect(item).toBeVisible();
      const look = await item.evaluate((element) => {
        const text = element.querySelector('.mat-mdc-menu-item-text') ?? element;
        return {
          height: element.getBoundingClientRect().height,
          size: getComputedStyle(text).fontSize,
        };
      });
      expect(look).toEqual({ height: 28, size: '13px' });
      await app.screenshot(page, `context-menu-${name.replaceAll(/[^a-z]+/g, '-')}`);
    });
  }
});

test('Ctrl+A in the fields of the editing dialogs selects the field and goes no further', async ({ app, page }) => {
  test.slow();
  await passFirstStart(page);
  await page.evaluate(() => {
    (window as unknown as { ctrlA: number }).ctrlA = 0;
    document.addEventListener('keydown', (event) => {
      if (event.ctrlKey && event.key === 'a') (window as unknown as { ctrlA: number }).ctrlA += 1;
    });
  });
  const check = async (field: Locator) => {
    await field.fill('12345');
    await field.press('Control+a');
    expect(await field.evaluate((input: HTMLInputElement) => [input.selectionStart, input.selectionEnd])).toEqual([
      0, 5,
    ]);
    expect(await page.evaluate(() => (window as unknown as { ctrlA: number }).ctrlA)).toBe(0);
  };
  const editor = await openEditor(page, '3');
  await check(editor.getByTestId('item-symbol'));
  await editor.getByRole('tab', { name: 'Investment' }).click();
  await editor.getByTestId('tx-add').click();
  const transaction = page.locator('app-transaction-form-dialog');
  await check(transaction.getByTestId('tx-price'));
  await transaction.getByRole('button', { name: 'Cancel' }).click();
  await editor.getByRole('tab', { name: 'Quotes' }).click();
  await editor.getByTestId('quote-add').click();
  const quote = page.locator('app-quote-form-dialog');
  await check(quote.locator('input[formcontrolname="open"]'));
  await quote.getByRole('button', { name: 'Cancel' }).click();
  await editor.getByTestId('quote-split').click();
  const split = page.locator('app-split-formula-dialog');
  await split.locator('mat-select').first().click();
  await page.getByRole('option', { name: 'Custom formula...' }).click();
  await check(split.getByTestId('split-custom'));
  await split.getByRole('button', { name: 'Cancel' }).click();
  await editor.locator('mat-dialog-actions').getByRole('button', { name: 'Cancel' }).click();
  await expect(editor).toHaveCount(0);

  await app.call(page, 'platform:host|menu_activate', { id: 'menu_open_settings' });
  const settings = page.locator('app-settings-dialog');
  const systemProxy = settings.getByRole('checkbox', { name: 'Use system proxy settings' });
  if (await systemProxy.isChecked()) {
    await systemProxy.uncheck();
  }
  await settings.getByRole('checkbox', { name: 'Enable manual proxy' }).check();
  await check(settings.getByPlaceholder('http://proxy.example.com:8080'));
  await settings.getByRole('button', { name: 'Cancel' }).click();
});

test.describe('touch', () => {
  test.use({ hasTouch: true });

  test('a held touch opens the row menu, on the empty area only Paste', async ({ page }) => {
    await passFirstStart(page);
    const hold = async (target: Locator, x: number, y: number) => {
      await target.evaluate(
        (element, [x, y]) => {
          const box = element.getBoundingClientRect();
          const touch = new Touch({
            identifier: 1,
            target: element,
            clientX: box.left + x,
            clientY: box.top + y,
          });
          element.dispatchEvent(
            new TouchEvent('touchstart', {
              touches: [touch],
              changedTouches: [touch],
              bubbles: true,
              cancelable: true,
            }),
          );
          setTimeout(
            () =>
              element.dispatchEvent(
                new TouchEvent('touchend', {
                  touches: [],
                  changedTouches: [touch],
                  bubbles: true,
                  cancelable: true,
                }),
              ),
            650,
          );
        },
        [x, y],
      );
    };
    const target = rows(page).nth(3);
    await hold(target, 40, 8);
    await expect(menuPanel(page).getByRole('menuitem', { name: 'View/Edit' })).toBeVisible();
    await expect(target).toHaveAttribute('aria-selected', 'true');
    await page.waitForTimeout(300);
    await expect(menuPanel(page)).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(menuPanel(page)).toHaveCount(0);

    // A touch released early is a tap, not a menu.
    await target.evaluate((element) => {
      const touch = new Touch({
        identifier: 2,
        target: element,
        clientX: 10,
        clientY: 10,
      });
      element.dispatchEvent(new TouchEvent('touchstart', { touches: [touch], bubbles: true }));
      element.dispatchEvent(new TouchEvent('touchend', { changedTouches: [touch], bubbles: true }));
    });
    await page.waitForTimeout(700);
    await expect(menuPanel(page)).toHaveCount(0);

    await hold(page.getByTestId('portfolio-items'), 60, 300);
    await expect(menuPanel(page).getByRole('menuitem')).toHaveText(['Paste']);
  });
});

test('a selection change that is slow to paint is logged', async ({ page }) => {
  await passFirstStart(page);
  const warnings: string[] = [];
  page.on('console', (message) => message.type() === 'warning' && warnings.push(message.text()));
  await rows(page)
    .nth(2)
    .evaluate((element) => {
      (element as HTMLElement).click();
      // The page stays busy before the change can be painted.
      const until = performance.now() + 150;
      while (performance.now() < until);
    });
  await expect.poll(() => warnings.filter((text) => text.includes('selection change took'))).toHaveLength(1);
});

test('a quote dated later stays stored but no figure of the row, nor the chart, uses it', async ({ app, page }) => {
  test.slow();
  await passFirstStart(page);
  const quote = (timestamp: string, price: number) => ({
    row: { id: '', item_id: '4', timestamp, price, open: null, low: null, high: null, volume: null },
  });
  const now = Date.now();
  const listed = async () =>
    (await app.call<{ timestamp: string; price: number }[]>(page, 'list_all_quotes', { itemId: '4' })).body;
  const before = (await listed())
    .filter((q) => Date.parse(q.timestamp) <= now)
    .sort((a, b) => Date.parse(a.timestamp) - Date.parse(b.timestamp));
  const previous = before[before.length - 1].price;
  for (const [timestamp, price] of [
    [new Date(now - 60_000).toISOString(), 51.17],
    ['9999-12-31T00:00:00.000Z', 52],
  ] as const) {
    expect((await app.call(page, 'save_quote', quote(timestamp, price))).status).toBe(200);
  }
  await page.reload();
  const item = row(page, '4');
  await expect(cell(item, 'price')).toContainText('51.17');
  // Last % against the quote before, not 52.00 against 51.17 (+1.62 %); the interval likewise.
  const change = ((51.17 - previous) / Math.abs(previous)) * 100;
  const signed = `${change > 0 ? '+' : change < 0 ? '-' : ''}${Math.abs(change).toFixed(2)}%`;
  await expect(cell(item, 'previousPct')).toContainText(signed);
  await expect(cell(item, 'gainLossPct')).not.toContainText('+1.62%');
  expect((await listed()).some((q) => q.timestamp.startsWith('9999-12-31') && q.price === 52)).toBe(true);

  // The chart ends at today: no tick of the year 9999.
  await item.click();
  await page.getByTestId('chart-range').selectOption('Max');
  const canvas = page.getByTestId('price-chart-canvas');
  await expect(canvas).toHaveAttribute('data-x-labels', /.+/);
  const labels = ((await canvas.getAttribute('data-x-labels')) ?? '').split('|');
  expect(labels.filter((label) => /-(99|9999)$/.test(label)), labels.join(', ')).toEqual([]);
  await app.screenshot(page, 'portfolio-later-quote-ignored');
});
