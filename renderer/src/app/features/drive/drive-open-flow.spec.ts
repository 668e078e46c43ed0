import { TestBed } from '@angular/core/testing';
import { MatDialog } from '@angular/material/dialog';
import { eventually } from '../../../testing/deferred';
import { FakePlatform } from '../../../testing/fake-platform';
import { DriveOpenFlow } from './drive-open-flow';

vi.setConfig({ testTimeout: 20_000 });

function setUp() {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  const hooks = { openRecent: vi.fn(async () => undefined), refreshHeader: vi.fn(async () => undefined) };
  return { platform, core: platform.core, flow: TestBed.inject(DriveOpenFlow), hooks };
}

const text = (selector: string) => document.querySelector(selector)?.textContent ?? '';

async function until(check: () => void): Promise<void> {
  await eventually(async () => {
    TestBed.tick();
    check();
  });
}

afterEach(() => TestBed.inject(MatDialog).closeAll());

describe('DriveOpenFlow', () => {
  it('cancelling the save dialog leaves no progress dialog and sends no download', async () => {
    const { core, flow, hooks } = setUp();
    core.answer('drive_connection_status', () => ({ sub: 's', email: null }));
    core.answer('list_drive_files', () => ({
      files: [{ id: 'f', name: 'A.mwdb', capabilities: { canDownload: true } }],
    }));
    core.answer('choose_drive_portfolio_destination', () => null);
    const done = flow.openFromGoogleDrive(hooks);
    await until(() => expect(document.querySelector('[role="option"]')).not.toBeNull());
    (document.querySelector('[role="option"]') as HTMLElement).click();
    await done;
    expect(core.commands()).toContain('choose_drive_portfolio_destination');
    expect(core.commands()).not.toContain('download_drive_portfolio');
    expect(document.querySelector('app-csv-import-progress-dialog')).toBeNull();
  });

  it('opens a managed entry through the managed open only, then refreshes the header', async () => {
    const { core, flow, hooks } = setUp();
    core.answer('drive_connection_status', () => ({ sub: 's', email: null }));
    core.answer('list_drive_files', () => ({
      files: [{ id: 'm1', name: 'database-current.json', capabilities: { canDownload: true } }],
    }));
    core.answer('choose_drive_portfolio_destination', (args) => `/d/${String(args?.['filename'])}`);
    core.answer('open_drive_managed_portfolio', () => ({ snapshot: { path: '/d/Portfolio.mwdb' } }));
    const done = flow.openFromGoogleDrive(hooks);
    await until(() => expect(document.querySelector('[role="option"]')).not.toBeNull());
    (document.querySelector('[role="option"]') as HTMLElement).click();
    await done;
    const open = core.calls.find((c) => c.command === 'open_drive_managed_portfolio');
    expect(open?.args).toMatchObject({
      manifestFileId: 'm1',
      replaceLinkedLocal: false,
      destinationPath: '/d/Portfolio.mwdb',
    });
    expect(hooks.openRecent).not.toHaveBeenCalled();
    expect(hooks.refreshHeader).toHaveBeenCalled();
  });

  it('a failure that calls for it offers the reconnect, which reports the account', async () => {
    const { core, flow } = setUp();
    core.answer('connect_google_drive', () => ({ sub: 's', email: 'me@example.test' }));
    flow.showDriveFailure(
      'Open from Google Drive Failed',
      'Could not download and validate the selected portfolio.',
      new Error('token: invalid_grant'),
    );
    await until(() => expect(text('app-info-dialog')).toContain('Reconnect Google Account'));
    const action = [...document.querySelectorAll('app-info-dialog button')].find((b) =>
      b.textContent?.includes('Reconnect Google Account'),
    ) as HTMLButtonElement;
    action.click();
    await until(() =>
      expect(text('app-confirm-dialog')).toContain('Connected as me@example.test. Retry the Google Drive action.'),
    );
    expect(text('app-confirm-dialog')).toContain('Google account reconnected');

    flow.showDriveFailure('T', 'M', 'Google Drive file listing failed with HTTP 500 Internal Server Error');
    await until(() => expect(document.querySelectorAll('app-info-dialog').length).toBeGreaterThan(0));
    expect(text('app-info-dialog')).not.toContain('Reconnect Google Account');
  });
});
