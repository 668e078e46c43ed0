import { TestBed } from '@angular/core/testing';
import { MatDialog } from '@angular/material/dialog';
import { eventually } from '../../../../testing/deferred';
import { FakePlatform } from '../../../../testing/fake-platform';
import { DrivePortfolioPickerDialog } from './drive-portfolio-picker-dialog';

vi.setConfig({ testTimeout: 20_000 });

const file = (id: string, name: string, canDownload = true) => ({ id, name, capabilities: { canDownload } });

async function openPicker(
  pages: Record<string, { files: unknown[]; nextPageToken?: string | null }>,
  account: unknown,
) {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  platform.core.answer('drive_connection_status', () => account);
  platform.core.answer('list_drive_files', (args) => pages[String(args?.['pageToken'] ?? 'start')]);
  platform.core.answer('disconnect_google_drive', () => null);
  const ref = TestBed.inject(MatDialog).open(DrivePortfolioPickerDialog);
  await eventually(async () => {
    TestBed.tick();
    expect(ref.componentInstance.checkingConnection()).toBe(false);
  });
  TestBed.tick();
  const root = document.querySelector('app-drive-portfolio-picker-dialog') as HTMLElement;
  const rows = () => [...root.querySelectorAll('[role="option"] strong')].map((e) => e.textContent?.trim());
  return { platform, picker: ref.componentInstance, root, rows };
}

afterEach(() => TestBed.inject(MatDialog).closeAll());

describe('DrivePortfolioPickerDialog', () => {
  it('shows the connect panel without an account and sends no listing', async () => {
    const { platform, root } = await openPicker({}, null);
    expect(root.textContent).toContain('Connect a Google account');
    expect(platform.core.commands()).not.toContain('list_drive_files');
  });

  it('fetches past an invisible page at once, and Load more updates entries in place', async () => {
    const { platform, picker, root, rows } = await openPicker(
      {
        start: { files: [file('x', 'notes.txt')], nextPageToken: 't1' },
        t1: { files: [file('a', 'A.mwdb'), file('b', 'B.mwdb'), file('h', 'Hidden.mwdb', false)], nextPageToken: 't2' },
        t2: { files: [file('b', 'B-renamed.mwdb'), file('c', 'C.mwdb')], nextPageToken: null },
      },
      { sub: 's', email: 'me@example.test' },
    );
    expect(platform.core.commands().filter((c) => c === 'list_drive_files')).toHaveLength(2);
    expect(rows()).toEqual(['A.mwdb', 'B.mwdb']);
    (root.querySelector('.load-more') as HTMLButtonElement).click();
    await eventually(async () => {
      TestBed.tick();
      expect(rows()).toEqual(['A.mwdb', 'B-renamed.mwdb', 'C.mwdb']);
    });
    expect(root.querySelector('.load-more')).toBeNull();

    await picker.disconnect();
    TestBed.tick();
    expect(picker.files()).toEqual([]);
    expect(root.textContent).toContain('Connect a Google account');
  });

  it('shows a repeated page token as an error and offers a reconnect for account failures', async () => {
    const { picker, root } = await openPicker(
      { start: { files: [], nextPageToken: 'again' }, again: { files: [], nextPageToken: 'again' } },
      { sub: 's', email: null },
    );
    expect(root.querySelector('[role="alert"]')?.textContent).toContain('Google Drive repeated a pagination token');
    expect(root.textContent).not.toContain('Reconnect Google Account');
    picker.errorMessage.set(
      'Google Drive authorization expired or was revoked. Reconnect the Google account to continue using Drive',
    );
    TestBed.tick();
    expect(root.textContent).toContain('Reconnect Google Account');
  });
});
