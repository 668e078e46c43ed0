import type { Locator, Page } from '@playwright/test';
import { expect, passFirstStart, test } from '../fixtures';

const rows = (page: Page) => page.getByTestId('portfolio-item');
const row = (page: Page, id: string) => page.locator(`[data-testid="portfolio-item"][data-item-id="${id}"]`);
const cell = (r: Locator, column: string) => r.locator(`.cell[data-column="${column}"]`);

/** What a user of the page sees of the portfolio. */
async function figures(page: Page) {
  return {
    order: await rows(page).evaluateAll((all) => all.map((r) => r.getAttribute('data-item-id'))),
    cash: await cell(row(page, '1'), 'price').textContent(),
    total: await cell(row(page, '2'), 'investedValue').textContent(),
    summary: await page.getByTestId('portfolio-summary').textContent(),
  };
}

async function openEditor(page: Page, id: string) {
  await row(page, id).dblclick();
  const editor = page.locator('app-investment-item-form');
  await expect(editor).toBeVisible();
  await editor.getByRole('tab', { name: 'Investment' }).click();
  return editor;
}

/** The units a new sell of the open editor's item proposes; the dialog is cancelled again. */
async function unitsProposedForSell(page: Page, editor: Locator): Promise<string> {
  await editor.getByTestId('tx-add').click();
  const dialog = page.locator('app-transaction-form-dialog');
  await dialog.getByRole('radio', { name: 'Sell' }).click();
  const units = await dialog.getByTestId('tx-quantity').inputValue();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toHaveCount(0);
  return units;
}

/** Counts the page's full loads of the portfolio (each reads the item list once). */
function countLoads(page: Page): () => number {
  let loads = 0;
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/ipc/list_items') loads += 1;
  });
  return () => loads;
}

test('a booking and a pasted item made in one page show in the other without reloading it', async ({ app, page }) => {
  test.slow();
  await passFirstStart(page);
  const other = await page.context().newPage();
  const otherErrors: string[] = [];
  other.on('pageerror', (error) => otherErrors.push(error.message));
  await other.goto(app.authUrl);
  await expect(other.getByTestId('portfolio-loading')).toHaveCount(0);
  await expect(rows(other)).toHaveCount((await figures(page)).order.length);
  const before = await figures(other);
  const loadsHere = countLoads(page);
  const loadsThere = countLoads(other);

  // The other page has a booking dialog open with something typed when the change comes.
  const otherEditor = await openEditor(other, '4');
  const unitsBefore = await unitsProposedForSell(other, otherEditor);
  await otherEditor.getByTestId('tx-add').click();
  const typing = other.locator('app-transaction-form-dialog');
  await typing.getByRole('radio', { name: 'Buy' }).click();
  await typing.getByTestId('tx-price').fill('12.5');

  // A buy of 10 at 50 in this page, then a pasted copy of the item.
  const editor = await openEditor(page, '4');
  await editor.getByTestId('tx-add').click();
  const dialog = page.locator('app-transaction-form-dialog');
  await dialog.getByRole('radio', { name: 'Buy' }).click();
  await dialog.getByTestId('tx-price').fill('50');
  await dialog.getByTestId('tx-quantity').fill('10');
  await dialog.getByTestId('tx-submit').click();
  await page.locator('app-confirm-dialog').getByRole('button', { name: 'OK' }).click();
  await expect(dialog).toHaveCount(0);
  const unitsAfter = await unitsProposedForSell(page, editor);
  expect(Number(unitsAfter.replace(/,/g, ''))).toBeCloseTo(Number(unitsBefore.replace(/,/g, '')) + 10, 4);
  await editor.locator('mat-dialog-actions').getByRole('button', { name: 'Cancel' }).click();
  await row(page, '4').click();
  await page.keyboard.press('Control+c');
  await page.getByRole('button', { name: 'Paste item' }).click();
  await expect(rows(page)).toHaveCount(before.order.length + 1);
  await page.waitForTimeout(500);
  const here = await figures(page);
  expect(here.cash).not.toBe(before.cash);

  // The other page shows both, while its dialog keeps what was typed in it.
  await expect(rows(other)).toHaveCount(before.order.length + 1);
  await expect.poll(() => figures(other)).toEqual(here);
  await expect(typing.getByTestId('tx-price')).toHaveValue('12.5');
  await app.screenshot(other, 'two-pages-other-page-current');
  await typing.getByRole('button', { name: 'Cancel' }).click();
  // The editor that stayed open sells from the units held now.
  expect(await unitsProposedForSell(other, otherEditor)).toBe(unitsAfter);
  await otherEditor.locator('mat-dialog-actions').getByRole('button', { name: 'Cancel' }).click();

  // The changes came as a few reloads of the other page and none of this one, and then stop.
  expect(loadsHere()).toBe(0);
  expect(loadsThere()).toBeGreaterThan(0);
  expect(loadsThere()).toBeLessThanOrEqual(3);
  const settled = [loadsHere(), loadsThere()];
  await other.waitForTimeout(2_000);
  expect([loadsHere(), loadsThere()]).toEqual(settled);

  // What it shows is what a reload of it shows.
  await other.reload();
  await expect(rows(other)).toHaveCount(before.order.length + 1);
  await expect.poll(() => figures(other)).toEqual(here);
  expect(otherErrors, 'the other page raised script errors').toEqual([]);
  await other.close();
});
