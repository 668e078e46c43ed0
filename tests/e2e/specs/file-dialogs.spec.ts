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
