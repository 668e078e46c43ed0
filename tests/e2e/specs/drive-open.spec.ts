import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { expect, passFirstStart, test } from '../fixtures';
import { connectedAccountConfig, FOLDER, startFakeGoogle, type FakeGoogle } from '../support/fake-google';
import type { Page } from '@playwright/test';

const buildDir = process.env.MORROWDESK_BUILD_DIR ?? resolve(import.meta.dirname, '../../../build');
const portfolio = () => readFileSync(join(buildDir, 'resources/portfolios/Sample-Portfolio.mwdb'));

const driveTest = test.extend<{ google: FakeGoogle }>({
  google: async ({}, use) => {
    const google = await startFakeGoogle();
    await use(google);
    await google.close();
  },
  appEnv: async ({ google }, use) => use(google.env()),
});

async function openPicker(page: Page) {
  await page.getByTestId('open-portfolio-menu').click();
  await page.getByRole('menuitem', { name: 'Open from Google Drive…' }).click();
  return page.locator('app-drive-portfolio-picker-dialog');
}

driveTest.describe('Drive picker without an account', () => {
  driveTest('shows the connect panel and lists nothing', async ({ app, page, google }) => {
    await passFirstStart(page);
    const picker = await openPicker(page);
    await expect(picker.getByText('Connect a Google account')).toBeVisible();
    await expect(picker.getByRole('button', { name: 'Connect' })).toBeEnabled();
    await expect(picker.getByRole('listbox')).toHaveCount(0);
    await app.screenshot(page, 'drive-picker-connect');
    expect(google.requests.filter((r) => r.startsWith('GET /drive'))).toEqual([]);
    await picker.getByRole('button', { name: 'Cancel' }).click();
    await expect(picker).toHaveCount(0);
  });
});

driveTest.describe('Drive picker with a connected account', () => {
  driveTest.use({
    secretService: true,
    appConfig: connectedAccountConfig('e2e-subject'),
    dialogAnswers: ['{home}/FromDrive.mwdb', '{home}/Fails.mwdb'],
  });

  driveTest('lists, filters, downloads with its own progress and opens the portfolio', async ({ app, page, google }) => {
    google.add({ id: 'app', name: 'Morrowdesk', mimeType: FOLDER, parents: ['root'] });
    google.add({ id: 'plain1', name: 'Depot.mwdb', parents: ['root'], content: portfolio() });
    google.add({ id: 'plain2', name: 'Savings.MWDB', parents: ['root'], content: portfolio(), canDownload: false });
    google.add({ id: 'other', name: 'Other.mwdb', parents: ['root'], content: portfolio() });
    google.add({ id: 'notes', name: 'notes.txt', parents: ['root'], content: Buffer.from('x') });
    google.hold('plain1');

    await passFirstStart(page);
    const picker = await openPicker(page);
    const list = picker.getByRole('listbox', { name: 'Google Drive portfolios' });
    await expect(picker.getByTestId('drive-account')).toHaveText('e2e-subject');
    await expect(list.getByRole('option')).toHaveCount(2);
    await expect(list.getByRole('option').first()).toContainText('Depot.mwdb');
    await app.screenshot(page, 'drive-picker-account');
    await picker.getByPlaceholder('Filter by filename').fill('  OTHER ');
    await expect(list.getByRole('option')).toHaveCount(1);
    await picker.getByPlaceholder('Filter by filename').fill('');
    await list.getByRole('option', { name: /Depot\.mwdb/ }).click();

    const progress = page.locator('app-csv-import-progress-dialog');
    await expect(progress.getByText('Download Portfolio')).toBeVisible();
    const size = (portfolio().length / 1048576).toFixed(2);
    await expect(progress).toContainText('Downloading portfolio');
    await expect(progress).toContainText(`0.00 MB / ${size} MB`);
    // Another operation's events never move this dialog.
    const other = await app.call(page, 'download_drive_portfolio', { fileId: 'other', operationId: 'another-operation' });
    expect(other.status).toBe(200);
    await expect(progress).toContainText(`0.00 MB / ${size} MB`);
    await app.screenshot(page, 'drive-open-progress');

    google.release('plain1');
    await expect(progress).toHaveCount(0);
    await expect.poll(async () => (await app.call(page, 'get_portfolio_path')).body).toBe(join(app.home, 'FromDrive.mwdb'));
    await expect(page).toHaveTitle('Morrowdesk \u2014 FromDrive');
    await app.screenshot(page, 'drive-open-opened');
  });

  driveTest('a managed portfolio opens its head revision and is linked', async ({ app, page, google }) => {
    const snapshot = portfolio();
    google.add({ id: 'app', name: 'Morrowdesk', mimeType: FOLDER, parents: ['root'] });
    google.add({ id: 'family', name: 'Family', mimeType: FOLDER, parents: ['app'] });
    google.add({ id: 'snaps', name: 'snapshots', mimeType: FOLDER, parents: ['family'] });
    google.add({ id: 'snap1', name: 'database-1-m1.mwdb', parents: ['snaps'], content: snapshot });
    const manifest = {
      schemaVersion: 1,
      portfolioId: 'pf-family',
      revision: 1,
      parentRevision: null,
      manifestFileId: 'm1',
      snapshotId: 'snap1',
      fileId: 'snap1',
      file: 'database-1-m1.mwdb',
      sourceOperatingSystem: 'Linux',
      sourceComputerName: 'desk',
      sha256: createHash('sha256').update(snapshot).digest('hex'),
      size: snapshot.length,
      deviceId: 'device-1',
      createdAt: '2026-03-04T10:20:30Z',
    };
    google.add({
      id: 'm1',
      name: 'database-current.json',
      mimeType: 'application/json',
      parents: ['family'],
      content: Buffer.from(JSON.stringify(manifest, null, 2)),
    });

    await passFirstStart(page);
    const picker = await openPicker(page);
    const row = picker.getByRole('option', { name: /Family\.mwdb/ });
    await expect(row).toContainText('Uploaded from desk (Linux)');
    await app.screenshot(page, 'drive-picker-managed');
    await row.click();
    await expect(page).toHaveTitle('Morrowdesk \u2014 FromDrive');
    const links = await app.call<Record<string, unknown>[]>(page, 'list_drive_portfolio_links');
    expect(links.body).toEqual([
      expect.objectContaining({ portfolioId: 'pf-family', displayName: 'Family.mwdb', baseRevision: 1, manifestFileId: 'm1' }),
    ]);
    // The recent list shows the linked copy under its Drive name.
    await page.getByTestId('open-portfolio-menu').click();
    await expect(page.getByRole('menuitem', { name: 'Family.mwdb' })).toBeVisible();
    await app.screenshot(page, 'drive-open-recent-label');
  });

  driveTest('a revoked authorization offers to reconnect', async ({ app, page, google }) => {
    google.add({ id: 'plain1', name: 'Depot.mwdb', parents: ['root'], content: portfolio() });
    await passFirstStart(page);
    const picker = await openPicker(page);
    await expect(picker.getByRole('option')).toHaveCount(1);
    google.rejectRefresh = true;
    await picker.getByRole('option').first().click();
    // The first dialog answer goes to the destination of this run.
    const failure = page.locator('app-info-dialog', { hasText: 'Open from Google Drive Failed' });
    await expect(failure).toContainText('Could not download and validate the selected portfolio.');
    await expect(failure).toContainText('Reconnect the Google account to continue using Drive');
    await expect(failure.getByRole('button', { name: 'Reconnect Google Account' })).toBeVisible();
    await expect(page.locator('app-csv-import-progress-dialog')).toHaveCount(0);
    await app.screenshot(page, 'drive-open-reconnect');
    await failure.getByRole('button', { name: 'Close', exact: true }).click();
    await expect(failure).toHaveCount(0);
  });
});
