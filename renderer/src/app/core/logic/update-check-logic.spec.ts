import {
  applyUpdateProgress,
  buildLatestVersionDetails,
  buildReleaseNotesPreview,
  compareSemverStrict,
  formatBuildDateFromBuildNumber,
  isSameVersionNewerPublishedBuild,
  parseBuildDateFromBuildNumber,
  parseLatestJsonMetadata,
  updatePhaseLabel,
  UpdateProgressState,
} from './update-check-logic';
import { bytesToMbLabel } from '../../shared/format/byte-size';

describe('compareSemverStrict', () => {
  it.each([
    ['1.0.0-alpha', '1.0.0', -1],
    ['1.0.0-alpha.1', '1.0.0-alpha.beta', -1],
    ['1.0.0-2', '1.0.0-10', -1],
    ['1.0.0-alpha', '1.0.0-alpha.1', -1],
    ['1.0.0-beta.11', '1.0.0-rc.1', -1],
    ['1.0.0+build7', '1.0.0', 0],
    [' 5.1.2 ', '5.1.2', 0],
    ['5.10.0', '5.9.9', 1],
    ['1.0.0-18446744073709551616', '1.0.0-18446744073709551615', 1],
    ['v5.1.2', '5.1.2', null],
    ['5.1', '5.1.0', null],
  ])('%s against %s gives %s', (a, b, expected) => {
    expect(compareSemverStrict(a, b)).toBe(expected);
    expect(compareSemverStrict(b, a)).toBe(expected === null ? null : expected === 0 ? 0 : -expected);
  });
});

describe('build number', () => {
  it.each([
    ['2612031942', '2026-12-03T19:42:00.000Z', '2026-12-03 19:42'],
    [' 0001010000 ', '2000-01-01T00:00:00.000Z', '2000-01-01 00:00'],
    ['2602301200', null, null],
    ['2612032400', null, null],
    ['261203194', null, null],
    ['26120319420', null, null],
  ])('%s reads as %s', (buildNumber, iso, display) => {
    expect(parseBuildDateFromBuildNumber(buildNumber)?.toISOString() ?? null).toBe(iso);
    expect(formatBuildDateFromBuildNumber(buildNumber)).toBe(display);
  });

  it('names the build date only when the number reads as one', () => {
    expect(buildLatestVersionDetails('5.1.2', '2612031942')).toBe('Version: 5.1.2\nBuild date: 2026-12-03 19:42');
    expect(buildLatestVersionDetails('5.1.2', 'dev')).toBe('Version: 5.1.2');
  });
});

describe('isSameVersionNewerPublishedBuild', () => {
  it.each([
    ['5.1.2', '2026-12-03T19:43:00Z', true],
    ['5.1.2+linux', '2026-12-04T00:00:00Z', true],
    ['5.1.2', '2026-12-03T19:42:00Z', false],
    ['5.1.2', '2026-12-01T00:00:00Z', false],
    ['5.1.2', null, false],
    ['5.1.2', 'not a date', false],
    ['5.1.3', '2027-01-01T00:00:00Z', false],
    ['x5.1.2', '2027-01-01T00:00:00Z', false],
  ])('feed %s published %s gives %s', (feedVersion, pubDate, expected) => {
    expect(isSameVersionNewerPublishedBuild('5.1.2', '2612031942', feedVersion, pubDate)).toBe(expected);
  });

  it('is off when the build number is no date', () => {
    expect(isSameVersionNewerPublishedBuild('5.1.2', 'local', '5.1.2', '2030-01-01T00:00:00Z')).toBe(false);
  });
});

describe('texts', () => {
  it('shows sizes in megabytes', () => {
    expect(bytesToMbLabel(12_345_678)).toBe('11.77 MB');
    expect(bytesToMbLabel(0)).toBe('0.00 MB');
  });

  it('previews six non-empty lines of release notes', () => {
    const notes = '\r\n  one\r\n\r\ntwo\n three \nfour\nfive\nsix\nseven\neight\n';
    expect(buildReleaseNotesPreview(notes)).toBe('one\ntwo\nthree\nfour\nfive\nsix\n...');
    expect(buildReleaseNotesPreview('a\nb')).toBe('a\nb');
    expect(buildReleaseNotesPreview(' \n\r\n ')).toBeNull();
    expect(buildReleaseNotesPreview(null)).toBeNull();
  });

  it.each([
    ['Started', 'Downloading update...'],
    ['PROGRESS', 'Downloading update...'],
    ['finished', 'Installing update...'],
    ['Restarting', 'Updating application...'],
  ])('labels the updater event %s', (event, label) => {
    expect(updatePhaseLabel(event)).toBe(label);
  });
});

describe('parseLatestJsonMetadata', () => {
  it.each([
    [
      { version: ' 5.1.2 ', pub_date: ' 2026-12-04T00:00:00Z ' },
      { version: '5.1.2', pubDate: '2026-12-04T00:00:00Z' },
    ],
    [
      { version: '5.1.2', pub_date: '  ' },
      { version: '5.1.2', pubDate: null },
    ],
    [
      { version: '5.1.2', pub_date: 17 },
      { version: '5.1.2', pubDate: null },
    ],
    [{ version: '' }, null],
    [{ version: 5 }, null],
    [['5.1.2'], null],
    ['5.1.2', null],
    [null, null],
  ])('%j gives %j', (feed, expected) => {
    expect(parseLatestJsonMetadata(feed)).toEqual(expected);
  });
});

describe('applyUpdateProgress', () => {
  function run(messages: unknown[]) {
    let state: UpdateProgressState = { total: null, received: 0 };
    return messages.map((message) => {
      const next = applyUpdateProgress(state, message);
      state = next.state;
      return next.view;
    });
  }

  it('shows percent and megabytes when the size is known', () => {
    const views = run([
      { event: 'Started', data: { contentLength: 2_097_152 } },
      { event: 'Progress', data: { chunkLength: 524_288 } },
      { event: 'Progress', data: { chunkLength: 2_097_152 } },
      { event: 'Finished' },
    ]);
    expect(views).toEqual([
      { kind: 'percent', percent: 0, title: 'Downloading update...', message: '0.00 MB / 2.00 MB' },
      { kind: 'percent', percent: 25, title: 'Downloading update...', message: '0.50 MB / 2.00 MB' },
      { kind: 'percent', percent: 100, title: 'Downloading update...', message: '2.50 MB / 2.00 MB' },
      { kind: 'indeterminate', title: 'Installing update...', message: 'Download completed. Installing update...' },
    ]);
  });

  it('counts megabytes received when the size is unknown, and ignores other messages', () => {
    const views = run([
      { event: 'Started', data: { contentLength: null } },
      { event: 'Progress', data: { chunkLength: 1_048_576 } },
      { event: 'Progress', data: {} },
      { event: 'Something' },
      'garbage',
    ]);
    expect(views).toEqual([
      {
        kind: 'indeterminate',
        title: 'Downloading update...',
        message: 'Download size unavailable; still downloading.',
      },
      { kind: 'indeterminate', title: 'Downloading update...', message: '1.00 MB downloaded' },
      { kind: 'indeterminate', title: 'Downloading update...', message: '1.00 MB downloaded' },
      null,
      null,
    ]);
  });
});
