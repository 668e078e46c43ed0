import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { chooseMenu, expect, passFirstStart, test, type App } from '../fixtures';

const LEGACY_ADVICE =
  'Open the portfolio with an older app version, migrate or export the data there, then reopen it in this version.';

/** A portfolio file of an older release: quote times stored as text. */
function writeLegacyPortfolio(path: string): void {
  execFileSync('sqlite3', [
    path,
    'CREATE TABLE quote_history(row_id INTEGER PRIMARY KEY, item_id INTEGER, timestamp TEXT, price REAL);',
  ]);
}

async function openMenuEntries(page: Page) {
  await page.getByTestId('open-portfolio-menu').click();
  return page.locator('.mat-mdc-menu-panel').getByRole('menuitem');
}

function infoDialog(page: Page, title: string) {
  return page.locator('app-info-dialog', { hasText: title });
}

test.describe('opening portfolios', () => {
  test.use({ dialogAnswers: ['{home}/Gone.mwdb', '{home}/Legacy.mwdb', '{home}/Legacy.mwdb', null] });

  test('a missing recent file and a legacy schema show their dialogs; the active portfolio stays', async ({ app, page }) => {
    await passFirstStart(page);
    await page.getByTestId('new-portfolio').click();
    await expect(page).toHaveTitle('Morrowdesk \u2014 Gone');
    await (await openMenuEntries(page)).filter({ hasText: 'Sample-Portfolio' }).click();
    await expect(page).toHaveTitle('Morrowdesk \u2014 Sample-Portfolio');
    await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);

    const gone = join(app.home, 'Gone.mwdb');
    await rm(gone);
    await (await openMenuEntries(page)).filter({ hasText: 'Gone' }).click();
    const missing = infoDialog(page, 'Open Portfolio Failed');
    await expect(missing).toContainText('Could not load the portfolio file because it no longer exists.');
    await expect(missing.locator('pre.details')).toHaveText(
      `File: ${gone}\nThe missing file was removed from the recent portfolio list.`,
    );
    await expect(page.locator('.mat-mdc-menu-panel')).toHaveCount(0);
    await app.screenshot(page, 'document-open-missing-recent');
    await missing.getByRole('button', { name: 'Close', exact: true }).click();
    const entries = await openMenuEntries(page);
    await expect(entries.filter({ hasText: 'Sample-Portfolio' })).toHaveCount(1);
    await expect(entries.filter({ hasText: 'Gone' })).toHaveCount(0);
    await page.keyboard.press('Escape');

    // Browse… and the native menu's Open both end in the legacy-schema dialog.
    const legacy = join(app.home, 'Legacy.mwdb');
    writeLegacyPortfolio(legacy);
    const expectLegacyDialog = async (screenshot?: string) => {
      const dialog = infoDialog(page, 'Open Portfolio Failed');
      await expect(dialog).toContainText(
        'This portfolio file uses an older database schema that this version can no longer open.',
      );
      await expect(dialog.locator('pre.details')).toHaveText(
        `File: ${legacy}\nReason: quote_history.timestamp must be stored as INTEGER epoch seconds\n${LEGACY_ADVICE}`,
      );
      await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
      if (screenshot) await app.screenshot(page, screenshot);
      await dialog.getByRole('button', { name: 'Close', exact: true }).click();
      await expect(dialog).toHaveCount(0);
    };
    await (await openMenuEntries(page)).filter({ hasText: 'Browse' }).click();
    await expectLegacyDialog('document-open-legacy-schema');
    await chooseMenu(page, 'File', 'Open Portfolio...');
    await expectLegacyDialog();
    await expect(page).toHaveTitle('Morrowdesk \u2014 Sample-Portfolio');

    // A cancelled Browse… changes nothing and leaves no overlay.
    await (await openMenuEntries(page)).filter({ hasText: 'Browse' }).click();
    await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
    await expect(page.locator('app-info-dialog')).toHaveCount(0);
    await expect(page).toHaveTitle('Morrowdesk \u2014 Sample-Portfolio');
  });
});

/** Stands in for a failing disk: the write-back's staging folder becomes a plain file. */
async function breakStaging(app: App, broken: boolean): Promise<void> {
  const staging = join(app.root, 'data', 'app.morrowdesk.desktop', 'staging');
  await rm(staging, { recursive: true, force: true });
  if (broken) {
    await writeFile(staging, 'not a folder');
  } else {
    await mkdir(staging);
  }
}

async function changeSomething(app: App, page: Page, symbol: string): Promise<void> {
  const saved = await app.call(page, 'save_item', {
    item: { id: '', symbol, name: symbol, category: 'stock', currencyConversionEnabled: false, isSystem: false },
  });
  expect(saved.status).toBe(200);
}

test.describe('saving portfolios', () => {
  test.describe.configure({ timeout: 120_000 });
  test.use({
    // Save As: the target, then "No" (continue anyway) when the write-back before it fails.
    dialogAnswers: ['{home}/Copy.mwdb', 'No'],
    appEnv: { MORROWDESK_FLUSH_DELAY_MS: '4000', MORROWDESK_FLUSH_RETRY_PAUSES_MS: '50,50' },
  });

  test('Save and Save As failures, then the background save with Retry', async ({ app, page }) => {
    await passFirstStart(page);
    await breakStaging(app, true);
    await changeSomething(app, page, 'ONE');
    const save = page.getByTestId('save-portfolio');
    await expect(save).toBeEnabled();
    await save.click();
    const saveFailed = infoDialog(page, 'Save Portfolio Failed');
    await expect(saveFailed).toContainText('Could not save the portfolio file.');
    await expect(saveFailed.locator('pre.details')).toContainText('staging');
    await app.screenshot(page, 'document-save-failed');
    await saveFailed.getByRole('button', { name: 'Close', exact: true }).click();
    await expect(save).toBeEnabled();

    await chooseMenu(page, 'File', 'Save Portfolio As...');
    await expect(saveFailed).toContainText('Could not save the portfolio file.');
    await saveFailed.getByRole('button', { name: 'Close', exact: true }).click();

    // The timed write-back fails too and offers a retry.
    await changeSomething(app, page, 'TWO');
    const retry = page.locator('app-blocking-confirm-dialog', { hasText: 'Portfolio Save Failed' });
    await expect(retry).toContainText('A background portfolio save failed, but your data has not been lost.', {
      timeout: 30_000,
    });
    expect(await retry.locator('.confirm-message').innerText()).toMatch(
      /^A background portfolio save failed, but your data has not been lost\.\n\n.*staging.*\n\nDo you want to retry now\?$/,
    );
    await app.screenshot(page, 'document-flush-retry');
    await retry.getByRole('button', { name: 'Retry', exact: true }).click();
    const retryFailed = infoDialog(page, 'Portfolio Save Failed');
    await expect(retryFailed).toContainText('The retry attempt also failed.');
    await retryFailed.getByRole('button', { name: 'Close', exact: true }).click();
    await expect(retry.getByRole('button', { name: 'Retry', exact: true })).toBeEnabled();

    await breakStaging(app, false);
    await retry.getByRole('button', { name: 'Retry', exact: true }).click();
    await expect(retry).toHaveCount(0);
    const listed = await app.call<{ symbol: string }[]>(page, 'list_items');
    expect(listed.body.map((item) => item.symbol)).toEqual(expect.arrayContaining(['ONE', 'TWO']));
  });
});
