/**
 * The pure parts of the application update check: version order, the build number's date,
 * the texts of its dialogs and the download progress.
 *
 *   compareSemverStrict('1.0.0-alpha', '1.0.0'); // -1
 *   updatePhaseLabel('Finished');                // "Installing update..."
 */
import { bytesToMbLabel } from '../../shared/format/byte-size';

export interface SemverParts {
  major: number;
  minor: number;
  patch: number;
  prerelease: string[];
}

export interface LatestJsonMetadata {
  version: string;
  pubDate: string | null;
}

const SEMVER = /^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$/;
const BUILD_NUMBER = /^(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/;
const DIGITS = /^\d+$/;

export function parseSemverStrict(text: string): SemverParts | null {
  const match = SEMVER.exec(text.trim());
  if (!match) {
    return null;
  }
  return {
    major: Number(match[1]),
    minor: Number(match[2]),
    patch: Number(match[3]),
    prerelease: match[4] === undefined ? [] : match[4].split('.'),
  };
}

function sign(value: number): number {
  return value < 0 ? -1 : value > 0 ? 1 : 0;
}

function compareDigits(a: string, b: string): number {
  const x = BigInt(a);
  const y = BigInt(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

export function compareSemverPrerelease(a: string[], b: string[]): number {
  if (a.length === 0 && b.length === 0) {
    return 0;
  }
  if (a.length === 0) {
    return 1;
  }
  if (b.length === 0) {
    return -1;
  }
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if (i >= a.length) {
      return -1;
    }
    if (i >= b.length) {
      return 1;
    }
    const x = a[i];
    const y = b[i];
    if (x === y) {
      continue;
    }
    const xDigits = DIGITS.test(x);
    const yDigits = DIGITS.test(y);
    if (xDigits && yDigits) {
      const order = compareDigits(x, y);
      if (order !== 0) {
        return order;
      }
      continue;
    }
    if (xDigits !== yDigits) {
      return xDigits ? -1 : 1;
    }
    return x < y ? -1 : 1;
  }
  return 0;
}

export function compareSemverStrict(a: string, b: string): number | null {
  const x = parseSemverStrict(a);
  const y = parseSemverStrict(b);
  if (!x || !y) {
    return null;
  }
  return (
    sign(x.major - y.major) ||
    sign(x.minor - y.minor) ||
    sign(x.patch - y.patch) ||
    compareSemverPrerelease(x.prerelease, y.prerelease)
  );
}

/** "2612031942" → 2026-12-03 19:42 UTC; another form, or a day that does not exist, gives null. */
export function parseBuildDateFromBuildNumber(buildNumber: string): Date | null {
  const match = BUILD_NUMBER.exec(buildNumber.trim());
  if (!match) {
    return null;
  }
  const [year, month, day, hour, minute] = match.slice(1).map(Number);
  const date = new Date(Date.UTC(2000 + year, month - 1, day, hour, minute, 0));
  const exists =
    date.getUTCFullYear() === 2000 + year &&
    date.getUTCMonth() === month - 1 &&
    date.getUTCDate() === day &&
    date.getUTCHours() === hour &&
    date.getUTCMinutes() === minute;
  return exists ? date : null;
}

/** "2612031942" → "2026-12-03 19:42", the digits unchanged. */
export function formatBuildDateFromBuildNumber(buildNumber: string): string | null {
  if (!parseBuildDateFromBuildNumber(buildNumber)) {
    return null;
  }
  const [, yy, mm, dd, hh, mi] = BUILD_NUMBER.exec(buildNumber.trim()) as RegExpExecArray;
  return `20${yy}-${mm}-${dd} ${hh}:${mi}`;
}

/** The feed names the running version but was published after this build was made. */
export function isSameVersionNewerPublishedBuild(
  currentVersion: string,
  buildNumber: string,
  feedVersion: string,
  pubDate: string | null,
): boolean {
  if (compareSemverStrict(currentVersion, feedVersion) !== 0 || !pubDate) {
    return false;
  }
  const built = parseBuildDateFromBuildNumber(buildNumber);
  const published = Date.parse(pubDate);
  return built !== null && !Number.isNaN(published) && published > built.getTime();
}

export function buildLatestVersionDetails(version: string, buildNumber: string): string {
  const lines = [`Version: ${version}`];
  const date = formatBuildDateFromBuildNumber(buildNumber);
  if (date) {
    lines.push(`Build date: ${date}`);
  }
  return lines.join('\n');
}

/** At most six non-empty lines of the release notes, then "..." when there were more. */
export function buildReleaseNotesPreview(notes: string | null): string | null {
  if (notes === null) {
    return null;
  }
  const lines = notes
    .replace(/\r\n/g, '\n')
    .trim()
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
  if (lines.length === 0) {
    return null;
  }
  const preview = lines.slice(0, 6);
  if (lines.length > 6) {
    preview.push('...');
  }
  return preview.join('\n');
}

export function updatePhaseLabel(event: string): string {
  switch (event.toLowerCase()) {
    case 'started':
    case 'progress':
      return 'Downloading update...';
    case 'finished':
      return 'Installing update...';
    default:
      return 'Updating application...';
  }
}

/** The feed's version and publication date; null when it says nothing usable. */
export function parseLatestJsonMetadata(value: unknown): LatestJsonMetadata | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return null;
  }
  const record = value as Record<string, unknown>;
  const text = (key: string) => (typeof record[key] === 'string' ? (record[key] as string).trim() : '');
  const version = text('version');
  if (version === '') {
    return null;
  }
  const pubDate = text('pub_date');
  return { version, pubDate: pubDate === '' ? null : pubDate };
}

// ---- download progress -----------------------------------------------------------------------

export interface UpdateProgressState {
  total: number | null;
  received: number;
}

export type UpdateProgressView =
  | { kind: 'percent'; percent: number; title: string; message: string }
  | { kind: 'indeterminate'; title: string; message: string };

function numberField(data: unknown, key: string): number | null {
  if (typeof data !== 'object' || data === null) {
    return null;
  }
  const value = (data as Record<string, unknown>)[key];
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** One message of the updater's channel: the next state and what the progress dialog shows. */
export function applyUpdateProgress(
  state: UpdateProgressState,
  message: unknown,
): { state: UpdateProgressState; view: UpdateProgressView | null } {
  const record = typeof message === 'object' && message !== null ? (message as Record<string, unknown>) : {};
  const event = typeof record['event'] === 'string' ? record['event'] : '';
  const title = updatePhaseLabel(event);
  switch (event.toLowerCase()) {
    case 'started': {
      const next = { total: numberField(record['data'], 'contentLength'), received: 0 };
      const view: UpdateProgressView =
        next.total !== null && next.total > 0
          ? { kind: 'percent', percent: 0, title, message: `${bytesToMbLabel(0)} / ${bytesToMbLabel(next.total)}` }
          : { kind: 'indeterminate', title, message: 'Download size unavailable; still downloading.' };
      return { state: next, view };
    }
    case 'progress': {
      const next = { ...state, received: state.received + (numberField(record['data'], 'chunkLength') ?? 0) };
      const view: UpdateProgressView =
        next.total !== null && next.total > 0
          ? {
              kind: 'percent',
              percent: Math.min(100, (next.received / next.total) * 100),
              title,
              message: `${bytesToMbLabel(next.received)} / ${bytesToMbLabel(next.total)}`,
            }
          : { kind: 'indeterminate', title, message: `${bytesToMbLabel(next.received)} downloaded` };
      return { state: next, view };
    }
    case 'finished':
      return { state, view: { kind: 'indeterminate', title, message: 'Download completed. Installing update...' } };
    default:
      return { state, view: null };
  }
}
