import { resolve } from 'node:path';
import { expect, passFirstStart, test } from '../fixtures';
import { ACCESS_TOKEN, connectedAccountConfig, startFakeGoogle, type FakeGoogle } from '../support/fake-google';
import { startFakeDrive, type FakeDriveProcess } from '../support/fake-drive-process';
import type { Page } from '@playwright/test';

const buildDir = process.env.MORROWDESK_BUILD_DIR ?? resolve(import.meta.dirname, '../../../build');

// Google's token endpoint from the small fake, the whole Drive API from the C++ fake Drive.
const uploadTest = test.extend<{ google: FakeGoogle; drive: FakeDriveProcess }>({
  google: async ({}, use) => {
    const google = await startFakeGoogle();
    await use(google);
    await google.close();
  },
  drive: async ({}, use) => {
    const drive = await startFakeDrive(buildDir, ACCESS_TOKEN);
    await use(drive);
    await drive.close();
  },
  appEnv: async ({ google, drive }, use) => use({ ...google.env(), ...drive.env() }),
});

uploadTest.use({ secretService: true, appConfig: connectedAccountConfig('e2e-subject') });

type Link = { manifestFileId: string; baseRevision: number; localChangeState: string };

async function links(app: { call: <T>(p: Page, c: string) => Promise<{ body: T }> }, page: Page): Promise<Link[]> {
  return (await app.call<Link[]>(page, 'list_drive_portfolio_links')).body;
}

/** The first upload through the toolbar and the save dialog. */
async function firstUpload(page: Page, screenshot?: (name: string) => Promise<void>) {
  await page.getByTestId('upload-to-cloud').click();
  const save = page.locator('app-drive-save-dialog');
  await expect(save.getByText('Upload local portfolio to Cloud')).toBeVisible();
  await expect(save.getByText('Google account connected')).toBeVisible();
  const upload = save.getByRole('button', { name: 'Upload and link' });
  await expect(upload).toBeDisabled();
  await save.getByLabel('Portfolio name').fill('Family Savings');
  await expect(save.getByTestId('drive-save-destination')).toHaveText(
    'My Drive / Morrowdesk / Family Savings / database-current.json',
  );
  await save.getByRole('checkbox', { name: 'Find a managed portfolio with this file name, or create one' }).check();
  await expect(upload).toBeEnabled();
  await screenshot?.('drive-upload-save-dialog');
  await upload.click();
}

async function notice(page: Page, title: string, message: string) {
  const dialog = page.locator('app-confirm-dialog', { hasText: title });
  await expect(dialog).toContainText(message);
  return dialog;
}

uploadTest.describe('Upload to Cloud', () => {
  uploadTest('uploads, links, and then reports the cloud copy up to date', async ({ app, page, drive }) => {
    await passFirstStart(page);
    // The snapshot's upload waits, so the progress dialog can be seen mid-transfer.
    await drive.hold('PUT', '/upload/');
    await firstUpload(page, (name) => app.screenshot(page, name));
    const progress = page.locator('app-csv-import-progress-dialog');
    await expect(progress).toContainText('Upload Portfolio to Google Drive');
    await expect(progress).toContainText('Creating managed portfolio folders');
    await expect(page.getByTestId('upload-to-cloud')).toBeDisabled();
    await app.screenshot(page, 'drive-upload-progress');
    await drive.release();
    const done = await notice(
      page,
      'Portfolio uploaded to cloud',
      'The initial snapshot was uploaded to Google Drive and linked to this local portfolio.',
    );
    await expect(page.locator('app-csv-import-progress-dialog')).toHaveCount(0);
    await app.screenshot(page, 'drive-upload-uploaded');
    await done.getByRole('button', { name: 'OK' }).click();

    const [link] = await links(app, page);
    expect(link).toMatchObject({ baseRevision: 1, localChangeState: 'clean' });
    const manifest = await drive.get(link.manifestFileId);
    expect(manifest?.name).toBe('database-current.json');
    const collection = await drive.get(manifest!.parents[0]);
    const appFolder = await drive.get(collection!.parents[0]);
    expect(appFolder?.name).toBe('Morrowdesk');

    // Linked now: the same button syncs.
    await page.getByTestId('upload-to-cloud').click();
    const upToDate = await notice(page, 'Cloud copy is up to date', 'No local changes needed syncing.');
    await app.screenshot(page, 'drive-upload-up-to-date');
    await upToDate.getByRole('button', { name: 'OK' }).click();
    await expect(page.locator('app-drive-save-dialog')).toHaveCount(0);
  });

  uploadTest(
    'a revision from another computer asks which copy to keep, until the user chooses',
    async ({ app, page, drive }) => {
      await passFirstStart(page);
      await firstUpload(page);
      await (await notice(page, 'Portfolio uploaded to cloud', 'linked to this local portfolio'))
        .getByRole('button', { name: 'OK' })
        .click();
      const [link] = await links(app, page);

      // Another installation publishes revision 2 on top of revision 1.
      const current = (await drive.get(link.manifestFileId))!;
      const other = {
        ...JSON.parse(current.content!),
        revision: 2,
        parentRevision: 1,
        manifestFileId: 'other-2',
        parentManifestFileIds: [link.manifestFileId],
        sourceComputerName: 'laptop',
        sourceOperatingSystem: 'Linux',
      };
      await drive.add({
        id: 'other-2',
        name: 'database-revision-000002-other-2.json',
        mimeType: 'application/json',
        parents: current.parents,
        content: JSON.stringify(other, null, 2),
      });

      await page.getByTestId('upload-to-cloud').click();
      const conflict = page.locator('app-drive-sync-conflict-dialog');
      await expect(conflict.getByText('Choose which copy to keep')).toBeVisible();
      const copies = conflict.getByRole('radiogroup', { name: 'Google Drive copies' });
      await expect(copies.getByRole('radio')).toHaveCount(1);
      // A head is named by the portfolio's uploaded file name.
      await expect(copies).toContainText('Sample-Portfolio.mwdb\u00a0\u2014\u00a0');
      await expect(copies).toContainText('Uploaded from laptop (Linux)');
      await expect(copies.getByRole('radio')).toBeChecked();
      await app.screenshot(page, 'drive-upload-conflict');

      // Cancel ends the flow quietly; the next click asks again and nothing was published.
      await conflict.getByRole('button', { name: 'Cancel' }).click();
      await expect(conflict).toHaveCount(0);
      await expect(page.locator('app-confirm-dialog')).toHaveCount(0);
      await page.getByTestId('upload-to-cloud').click();
      await expect(conflict.getByText('Choose which copy to keep')).toBeVisible();
      expect((await links(app, page))[0].baseRevision).toBe(1);

      await conflict.getByRole('button', { name: 'Upload This Copy' }).click();
      const synced = await notice(
        page,
        'Cloud sync complete',
        'Your local portfolio is now the current Google Drive copy.',
      );
      await app.screenshot(page, 'drive-upload-overwritten');
      await synced.getByRole('button', { name: 'OK' }).click();
      const [after] = await links(app, page);
      expect(after.baseRevision).toBe(3);
      const head = JSON.parse((await drive.get(after.manifestFileId))!.content!);
      expect(head.parentManifestFileIds).toEqual(['other-2']);
    },
  );

  uploadTest('a rejected Google sign-in offers to reconnect', async ({ app, page, google }) => {
    await passFirstStart(page);
    google.rejectRefresh = true;
    await firstUpload(page);
    const failure = page.locator('app-info-dialog', { hasText: 'Cloud upload failed' });
    await expect(failure).toContainText(
      'The local portfolio and pending upload are preserved. Retry the upload with the same name and Google account.',
    );
    await expect(failure.getByRole('button', { name: 'Reconnect Google Account' })).toBeVisible();
    await expect(page.locator('app-csv-import-progress-dialog')).toHaveCount(0);
    await app.screenshot(page, 'drive-upload-reconnect');
    await expect(page.getByTestId('upload-to-cloud')).toBeEnabled();
  });
});
