import { chooseMenu, expect, passFirstStart, test } from '../fixtures';

const SECOND = 'Second.mwdb';

test.describe('portfolio switch', () => {
  test.use({ dialogAnswers: [`{home}/${SECOND}`] });

  test('a new portfolio empties the stores, shows the new one and enables Save after a change', async ({ app, page }) => {
    await passFirstStart(page);
    await chooseMenu(page, 'File', 'New Portfolio');
    await expect(page).toHaveTitle('Morrowdesk \u2014 Second');
    await expect(page.getByTestId('portfolio-item')).toHaveCount(2);
    await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
    await expect(page.getByTestId('save-portfolio')).toBeDisabled();

    const saved = await app.call(page, 'save_item', {
      item: { id: '', symbol: 'ACME', name: 'Acme', category: 'stock', currencyConversionEnabled: false, isSystem: false },
    });
    expect(saved.status).toBe(200);
    await expect(page.getByTestId('save-portfolio')).toBeEnabled();
    // save_server announces menu:servers-reload; the root loads the store again.
    await app.call(page, 'save_server', {
      server: { name: 'E2E', url: 'http://127.0.0.1:9/{symbol}', selectorMode: 'html', htmlSelector: 'span', numberFormat: 'en-US', jsRendered: false },
    });
    await expect(page.getByTestId('portfolio-item')).toHaveCount(3);
    await app.screenshot(page, 'portfolio-switch-dirty');

    await page.getByTestId('save-portfolio').click();
    await expect(page.getByTestId('save-portfolio')).toBeDisabled();
  });
});
