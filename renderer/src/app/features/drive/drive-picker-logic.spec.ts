import {
  driveDisplayFileName,
  driveFailureDetails,
  driveProgressView,
  driveSourceComputer,
  driveUploadTime,
  DriveEntry,
  fetchUntilVisible,
  isVisibleDriveEntry,
  mergeDrivePages,
  needsDriveReconnect,
  portfolioNameFromPath,
} from './drive-picker-logic';

const entry = (over: Partial<DriveEntry>): DriveEntry => ({
  id: 'a',
  name: 'Depot.mwdb',
  capabilities: { canDownload: true },
  ...over,
});

describe('Drive picker rules', () => {
  it.each([
    [entry({}), '', true],
    [entry({ name: 'DEPOT.MWDB' }), '', true],
    [entry({ capabilities: null }), '', false],
    [entry({ capabilities: { canDownload: null } }), '', false],
    [entry({ capabilities: { canDownload: false } }), '', false],
    [entry({ name: 'notes.txt' }), '', false],
    [entry({ name: 'database-current.json' }), '', true],
    [entry({ name: 'Depot.mwdb' }), '  DEP ', true],
    [entry({ name: 'Depot.mwdb' }), 'other', false],
    [entry({ name: 'database-current.json' }), 'portfolio', true],
  ])('visible %# (%o, filter %j) → %s', (e, filter, visible) => {
    expect(isVisibleDriveEntry(e, filter)).toBe(visible);
  });

  it.each([
    [entry({ originalFilename: 'Mine.mwdb' }), 'Mine.mwdb'],
    [entry({ name: 'database-revision-000002-x.json', originalFilename: '' }), 'Portfolio.mwdb'],
    [entry({ name: 'Depot.mwdb' }), 'Depot.mwdb'],
  ])('display file name %#', (e, name) => expect(driveDisplayFileName(e)).toBe(name));

  it('upload time and source computer', () => {
    expect(driveUploadTime(entry({ uploadedAt: 'x', createdTime: 'y' }))).toBe('x');
    expect(driveUploadTime(entry({ uploadedAt: '', createdTime: 'y' }))).toBe('y');
    expect(driveUploadTime(entry({}))).toBeNull();
    expect(driveSourceComputer(entry({ sourceComputerName: 'desk', sourceOperatingSystem: 'Linux' }))).toBe(
      'desk (Linux)',
    );
    expect(driveSourceComputer(entry({ sourceOperatingSystem: 'Linux' }))).toBe('Linux');
    expect(driveSourceComputer(entry({}))).toBeNull();
  });

  it.each([
    ['Reconnect the Google account to continue using Drive', true],
    ['Connect a Google account before using Drive', true],
    ['token refresh failed: invalid_grant', true],
    ['token refresh failed: invalid_grants', false],
    ['Google access-token refresh failed with HTTP 400 Bad Request (INVALID_GRANT)', true],
    ['Token rejected: Invalid_Grant', true],
    ['token refresh failed: INVALID_GRANT_2', false],
    ['Google Drive file listing failed with HTTP 500 Internal Server Error', false],
  ])('reconnect test %j → %s', (text, wanted) => expect(needsDriveReconnect(text)).toBe(wanted));

  it('merges pages in place and appends new entries', () => {
    const old = [entry({ id: 'a', name: 'A.mwdb' }), entry({ id: 'b', name: 'B.mwdb' })];
    const incoming = [entry({ id: 'b', name: 'B2.mwdb' }), entry({ id: 'c', name: 'C.mwdb' })];
    expect(mergeDrivePages(old, incoming, false).map((e) => e.name)).toEqual(['A.mwdb', 'B2.mwdb', 'C.mwdb']);
    expect(mergeDrivePages(old, incoming, true).map((e) => e.name)).toEqual(['B2.mwdb', 'C.mwdb']);
  });

  it('fetches on while pages show nothing, and refuses a repeated token', async () => {
    const pages: Record<string, { files: DriveEntry[]; nextPageToken?: string | null }> = {
      start: { files: [entry({ name: 'x.txt' })], nextPageToken: 't1' },
      t1: { files: [entry({ id: 'v' })], nextPageToken: 't2' },
    };
    const asked: (string | null)[] = [];
    const page = await fetchUntilVisible(async (t) => {
      asked.push(t);
      return pages[t ?? 'start'];
    }, null);
    expect(asked).toEqual([null, 't1']);
    expect(page.nextPageToken).toBe('t2');
    await expect(fetchUntilVisible(async () => ({ files: [], nextPageToken: 'same' }), 'same')).rejects.toThrow(
      'Google Drive repeated a pagination token',
    );
  });

  it.each([
    [
      { phase: 'snapshot', transferredBytes: 1572864, totalBytes: 12582912, message: 'm' },
      'determinate',
      'Downloading portfolio',
      '1.50 MB / 12.00 MB',
    ],
    [
      { phase: 'manifest', transferredBytes: 0, totalBytes: 100, message: 'm' },
      'determinate',
      'Downloading portfolio manifest',
      '0.00 MB / 0.00 MB',
    ],
    [{ phase: 'snapshot', transferredBytes: 0, totalBytes: 0, message: 'Zero' }, 'indeterminate', 'Zero', ''],
    [
      { phase: 'verifying', transferredBytes: 5, totalBytes: 5, message: 'Verifying' },
      'indeterminate',
      'Verifying',
      '',
    ],
    [{ phase: 'linking', transferredBytes: 0, totalBytes: null, message: 'Linking' }, 'indeterminate', 'Linking', ''],
  ])('progress view %#', (event, mode, title, text) => {
    const view = driveProgressView({ operationId: 'o', direction: 'download', ...event });
    expect([view.mode, view.title, view.text]).toEqual([mode, title, text]);
  });

  it('failure details and portfolio names', () => {
    expect(driveFailureDetails(new Error('boom'))).toBe('boom');
    expect(driveFailureDetails('  text ')).toBe('  text ');
    expect(driveFailureDetails({ message: 'inner' })).toBe('inner');
    expect(driveFailureDetails(42)).toBe('42');
    expect(portfolioNameFromPath('/a/b/Depot.v2.mwdb')).toBe('Depot.v2');
    expect(portfolioNameFromPath('C:\\x\\.hidden')).toBe('.hidden');
  });
});
