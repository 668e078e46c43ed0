import { chooseMenu, expect, passFirstStart, test } from '../fixtures';

test.describe('in-page file dialogs of the browser host', () => {
  test.use({ dialogAnswers: null });

  test('propose absolute paths in the Documents folder, never a bare name', async ({ app, page }) => {
    await passFirstStart(page);
    await chooseMenu(page, 'File', 'Export Server Config...');
    const dialog = page.locator('app-page-dialog');
    const input = dialog.locator('input');
    await expect(input).toHaveValue(`${app.documents}/servers.json`);
    await app.screenshot(page, 'file-dialog-export-servers');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog).toHaveCount(0);

    await chooseMenu(page, 'File', 'New Portfolio');
    await expect(dialog.locator('input')).toHaveValue(/^\/.+\/[^/]+\.mwdb$/);
    const proposed = await dialog.locator('input').inputValue();
    expect(proposed.startsWith('/')).toBe(true);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
  });
});

test.describe('in-page file dialog layout', () => {
  test.use({ dialogAnswers: null });
  for (const width of [1280, 1920]) {
    test(`the path field stays inside the dialog at ${width} px`, async ({ app, page }) => {
      await page.setViewportSize({ width, height: 800 });
      await passFirstStart(page);
      await chooseMenu(page, 'File', 'Export Server Config...');
      const dialog = page.locator('app-page-dialog');
      const content = (await dialog.locator('mat-dialog-content').boundingBox())!;
      const field = (await dialog.locator('mat-form-field').boundingBox())!;
      expect(field.x).toBeGreaterThanOrEqual(content.x);
      expect(field.x + field.width).toBeLessThanOrEqual(content.x + content.width - 16);
      await app.screenshot(page, `file-dialog-path-${width}`);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
    });
  }
});
