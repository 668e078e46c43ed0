import { expect, passFirstStart, test } from '../fixtures';

const LAYOUT = {
  portfolioColumnOrder: ['name', 'price'],
  portfolioColumnWidthsPct: { name: 40 },
  portfolioSortColumn: 'name',
  portfolioSortDirection: 'desc',
  portfolioPanelSplitPct: 55,
  portfolioZoomPct: 110,
};

test('settings: proxy validity, Save, Reset All and a failed load', async ({ app, page }) => {
  // A long flow through several dialogs; on a busy machine it needs more than the default.
  test.slow();
  await passFirstStart(page);
  const current = (await app.call<Record<string, unknown>>(page, 'get_settings')).body;
  await app.call(page, 'save_settings', {
    settings: { ...current, ...LAYOUT, portfolioChartDefaultRange: '5Y', portfolioStatisticKey: 'beta', locale: 'de-DE' },
  });
  // The front end keeps its own copy of the settings; a fresh page reads the stored record.
  await page.reload();
  await expect(page.getByTestId('portfolio-item')).toHaveCount(5);

  await app.call(page, 'platform:host|menu_activate', { id: 'menu_open_settings' });
  const dialog = page.locator('app-settings-dialog');
  await expect(dialog.getByTestId('runtime-summary')).not.toHaveText('Unknown');
  await expect(dialog.getByTestId('settings-log-path')).toContainText('Morrowdesk.log');
  await expect(dialog.getByTestId('settings-locale')).toContainText('German (Germany)');
  await app.screenshot(page, 'settings-dialog');

  const save = dialog.getByTestId('settings-save');
  await dialog.getByRole('checkbox', { name: 'Use system proxy settings' }).uncheck();
  await dialog.getByRole('checkbox', { name: 'Enable manual proxy' }).check();
  await expect(save).toBeDisabled();
  await dialog.getByRole('textbox', { name: 'Proxy URL' }).fill('   ');
  await expect(save).toBeDisabled();
  await dialog.getByRole('textbox', { name: 'Proxy URL' }).fill(' http://proxy.test:8080 ');
  await expect(save).toBeEnabled();
  await save.click();
  await expect(dialog).toHaveCount(0);
  let stored = (await app.call<Record<string, unknown>>(page, 'get_settings')).body;
  expect(stored).toMatchObject({ proxyUseSystem: false, proxyEnabled: true, proxyUrl: ' http://proxy.test:8080 ', ...LAYOUT });

  // Reset All: the six layout keys go, the form keys return to defaults, the rest stays.
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_open_settings' });
  await expect(dialog.getByTestId('runtime-summary')).not.toHaveText('Unknown');
  page.once('dialog', (prompt) => void prompt.dismiss());
  await dialog.getByTestId('settings-reset').click();
  await expect(dialog).toBeVisible();
  page.once('dialog', (prompt) => void prompt.accept());
  await dialog.getByTestId('settings-reset').click();
  await expect(dialog).toHaveCount(0);
  stored = (await app.call<Record<string, unknown>>(page, 'get_settings')).body;
  for (const key of Object.keys(LAYOUT)) {
    expect(stored[key], key).toBeNull();
  }
  expect(stored).toMatchObject({
    proxyUseSystem: true,
    proxyEnabled: false,
    proxyUrl: '',
    proxyBypass: 'localhost,127.0.0.1',
    locale: '',
    portfolioChartDefaultRange: '5Y',
    portfolioStatisticKey: 'beta',
  });

  // One failed request of the three: Save and Reset All write nothing.
  let saves = 0;
  await page.route('**/ipc/save_settings', (route) => {
    saves += 1;
    return route.continue();
  });
  await page.route('**/ipc/get_log_path', (route) =>
    route.fulfill({ status: 400, contentType: 'text/plain', body: 'failed to create log directory: e2e' }),
  );
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_open_settings' });
  await expect(dialog.getByTestId('settings-log-path')).toHaveText('n/a');
  await dialog.getByTestId('settings-save').click();
  page.once('dialog', (prompt) => void prompt.accept());
  await dialog.getByTestId('settings-reset').click();
  await expect(dialog).toBeVisible();
  expect(saves).toBe(0);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
});

test('runtime install: plan, consent, progress and outcome', async ({ app, page }) => {
  await passFirstStart(page);
  let installs = 0;
  await page.route('**/ipc/get_js_runtime_status', (route) =>
    route.fulfill({
      json: {
        featureEnabled: true,
        supported: true,
        state: installs > 0 ? 'installed' : 'notInstalled',
        platform: 'linux-x64',
        source: installs > 0 ? 'userData' : 'none',
        nodeCommand: 'node',
        installPath: installs > 0 ? '/rt/current/node-linux/bin/node' : null,
      },
    }),
  );
  await page.route('**/ipc/get_js_runtime_download_plan', (route) =>
    route.fulfill({
      json: {
        platform: 'linux-x64',
        runtimeVersion: '1.2.3',
        manifestSource: 'e2e',
        manifestUrl: null,
        totalDownloadBytes: 3145728,
        components: [
          { name: 'Node.js', downloadBytes: 1572864 },
          { name: 'Chromium', downloadBytes: 1572864 },
        ],
      },
    }),
  );
  // The install answers only once the test has seen the progress dialog: that dialog closes
  // soon after the answer, so a loaded machine could otherwise miss it.
  let releaseInstall = () => {};
  const installHeld = new Promise<void>((resolve) => (releaseInstall = resolve));
  await page.route('**/ipc/install_js_runtime', async (route) => {
    installs += 1;
    await installHeld;
    return route.fulfill({
      json: { status: 'completed', operationId: 'op-e2e', runtimeVersion: '1.2.3', errorCode: null, errorMessage: null },
    });
  });

  await app.call(page, 'platform:host|menu_activate', { id: 'menu_open_settings' });
  const dialog = page.locator('app-settings-dialog');
  await expect(dialog.getByTestId('settings-runtime')).toContainText('JavaScript Runtime (linux-x64)');
  await expect(dialog.getByTestId('runtime-summary')).toHaveText('Not installed');
  await expect(dialog.getByRole('button', { name: 'Uninstall JavaScript Runtime' })).toBeDisabled();

  // Cancel at the confirmation starts nothing.
  await dialog.getByRole('button', { name: 'Install JavaScript Runtime', exact: true }).click();
  const confirm = page.locator('app-runtime-download-confirm-dialog');
  await expect(confirm).toContainText('Confirm Runtime Install');
  await expect(confirm).toContainText('Node.js1.50 MB');
  await expect(confirm).toContainText('Total download: 3.00 MB');
  await app.screenshot(page, 'settings-runtime-confirm');
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  expect(installs).toBe(0);

  await dialog.getByRole('button', { name: 'Install JavaScript Runtime', exact: true }).click();
  const started = Date.now();
  await confirm.getByRole('button', { name: 'Continue' }).click();
  await expect(page.locator('app-csv-import-progress-dialog')).toContainText('Installing JavaScript Runtime');
  releaseInstall();
  const outcome = page.locator('app-info-dialog', { hasText: 'JavaScript Runtime' });
  await expect(outcome).toContainText('Runtime install/reinstall command completed. See details below.');
  // The progress dialog stays at least 300 ms although the install answers at once.
  expect(Date.now() - started).toBeGreaterThanOrEqual(300);
  await expect(outcome).toContainText('Install status: completed');
  await expect(outcome).toContainText('Operation ID: op-e2e');
  await expect(outcome).toContainText('Install path: /rt/current/node-linux/bin/node');
  await outcome.getByRole('button', { name: 'Close', exact: true }).click();
  await expect(dialog.getByTestId('runtime-summary')).toHaveText('Installed via userData');
  await expect(dialog).toContainText('/rt/current/node-linux/bin/chromium');
  await expect(dialog.getByRole('button', { name: 'Reinstall JavaScript Runtime', exact: true })).toBeEnabled();
  await expect(dialog.getByRole('button', { name: 'Uninstall JavaScript Runtime' })).toBeEnabled();
  expect(installs).toBe(1);

  // A failed plan request ends the flow with its own dialog.
  await page.route('**/ipc/get_js_runtime_download_plan', (route) =>
    route.fulfill({ status: 400, contentType: 'text/plain', body: 'failed to download manifest: e2e' }),
  );
  await dialog.getByRole('button', { name: 'Reinstall JavaScript Runtime', exact: true }).click();
  const failure = page.locator('app-info-dialog', { hasText: 'Failed to load runtime download plan from manifest.' });
  await expect(failure).toContainText('failed to download manifest: e2e');
  await failure.getByRole('button', { name: 'Close', exact: true }).click();
  expect(installs).toBe(1);
});
