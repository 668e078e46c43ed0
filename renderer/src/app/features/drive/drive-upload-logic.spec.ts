import {
  conflictHeadLines,
  driveDestinationLine,
  driveSaveName,
  saveFlowMessage,
  syncFlowMessage,
  uploadProgressView,
} from './drive-upload-logic';

describe('drive upload rules', () => {
  it('accepts and refuses save names', () => {
    const cases: [string, string | null][] = [
      ['  Name.MWDB ', 'Name'],
      ['Family', 'Family'],
      ['a.mwdb.mwdb', 'a.mwdb'],
      ['\u20ac'.repeat(60), '\u20ac'.repeat(60)], // 180 bytes
      ['\u20ac'.repeat(61), null], // 61 characters, 183 bytes
      ['', null],
      ['   .mwdb', null],
      ['.', null],
      ['..', null],
      ['a\tb', null],
      ['a\\b', null],
      ['a/b', null],
      ['a\u0085b', null],
      ['a\u007fb', null],
    ];
    for (const [typed, expected] of cases) expect(driveSaveName(typed), JSON.stringify(typed)).toBe(expected);
  });

  it('shows the typed name in the destination line', () => {
    expect(driveDestinationLine('My Depot')).toBe('My Drive / Morrowdesk / My Depot / database-current.json');
    expect(driveDestinationLine('')).toBe('My Drive / Morrowdesk / Portfolio / database-current.json');
  });

  it('shows upload progress in megabytes, indeterminate without a total', () => {
    const event = { operationId: 'o', direction: 'upload', message: 'Uploading portfolio snapshot' };
    expect(
      uploadProgressView({ ...event, phase: 'uploading', transferredBytes: 1048576, totalBytes: 2495610 }),
    ).toEqual({
      mode: 'determinate',
      percent: 42,
      title: 'Uploading portfolio snapshot',
      text: '1.00 MB / 2.38 MB',
    });
    expect(uploadProgressView({ ...event, phase: 'uploading', transferredBytes: 5, totalBytes: 0 }).mode).toBe(
      'indeterminate',
    );
    expect(uploadProgressView({ ...event, phase: 'verifying', transferredBytes: 9, totalBytes: 9 }).mode).toBe(
      'indeterminate',
    );
  });

  it('labels conflict heads, coping with missing fields', () => {
    const head = { manifestFileId: 'm', revision: 3, name: 'database-revision-000003-m.json', modifiedTime: '' };
    expect(conflictHeadLines({ ...head, modifiedTime: 'soon' }, 'en-US')).toEqual({
      title: 'database-revision-000003-m.json\u00a0\u2014\u00a0Date unavailable',
      source: null,
    });
    const full = conflictHeadLines(
      { ...head, modifiedTime: '2026-03-04T10:20:30Z', sourceComputerName: 'desk', sourceOperatingSystem: 'Linux' },
      'en-US',
    );
    expect(full.title).toContain('2026');
    expect(full.source).toBe('Uploaded from desk (Linux)');
    expect(conflictHeadLines({ ...head, sourceOperatingSystem: 'Linux' }, 'en-US').source).toBe('Uploaded from Linux');
  });

  it('picks the final messages', () => {
    expect(saveFlowMessage('upToDate', 'upToDate').title).toBe('Cloud copy is up to date');
    expect(saveFlowMessage('synced', 'conflict').title).toBe('Cloud sync complete');
    expect(saveFlowMessage('synced', 'synced').title).toBe('Portfolio uploaded to cloud');
    expect(syncFlowMessage('upToDate').message).toBe('No local changes needed syncing.');
    expect(syncFlowMessage('recoveredHead').title).toBe('Cloud portfolio restored');
    expect(syncFlowMessage('synced').title).toBe('Cloud sync complete');
  });
});
