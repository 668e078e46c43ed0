import { expect, passFirstStart, test } from '../fixtures';

test('a fresh home starts on the sample portfolio', async ({ app, page }) => {
  const notes = page.locator('app-info-dialog', { hasText: 'Release Notes' });
  await expect(notes).toBeVisible();
  await expect(notes.locator('.details')).not.toBeEmpty();
  await app.screenshot(page, 'startup-release-notes');
  await passFirstStart(page);

  await expect(page).toHaveTitle('Morrowdesk \u2014 Sample-Portfolio');
  await expect(page).toHaveURL(/\/portfolio$/);
  await expect(page.getByTestId('portfolio-item').first()).toBeVisible();
  const count = await page.getByTestId('portfolio-item').count();
  expect(count).toBeGreaterThan(2);
  await expect(page.locator('app-portfolio app-portfolio-table')).toBeVisible();
  await expect(page.getByTestId('save-portfolio')).toBeDisabled();
  const path = await app.call<string>(page, 'get_portfolio_path');
  expect(path.body).toBe(`${app.documents}/Portfolios/Sample-Portfolio.mwdb`);
  await app.screenshot(page, 'startup-sample-portfolio');

  // The release notes were shown for this version: a reload shows them no more. The host
  // page reports its progress in the console.
  const consoleLines: string[] = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  await page.goto(`${app.origin}/unknown`);
  await expect(page).toHaveURL(/\/portfolio$/);
  await expect(page.getByTestId('portfolio-item')).toHaveCount(count);
  await expect(page.locator('app-info-dialog')).toHaveCount(0);
  expect(await app.readLog(page)).toMatch(/loaded portfolio DB Sample-Portfolio\.mwdb, #items=\d+/);
  expect(consoleLines.filter((line) => line.startsWith('[html] '))).toEqual([
    '[html] host page parsing',
    '[html] document ready',
    '[html] page loaded',
  ]);
});
