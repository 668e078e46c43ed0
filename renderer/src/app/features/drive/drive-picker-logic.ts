/**
 * The rules of the Drive picker and the Drive open flow, as pure functions.
 *
 *   const visible = entries.filter((e) => isVisibleDriveEntry(e, filter));
 *   const files = mergeDrivePages(old, page.files, fresh);
 */
import type { DriveTransferProgress } from '../../core/records/front-records';
import { bytesToMbLabel } from '../../shared/format/byte-size';

/** The members of a Drive listing entry the front end reads. */
export interface DriveEntry {
  id: string;
  name: string;
  originalFilename?: string | null;
  uploadedAt?: string | null;
  createdTime?: string | null;
  sourceComputerName?: string | null;
  sourceOperatingSystem?: string | null;
  capabilities?: { canDownload?: boolean | null } | null;
}

export interface DrivePage {
  files: DriveEntry[];
  nextPageToken?: string | null;
}

export const RECONNECT_LABEL = 'Reconnect Google Account';
export const DEFAULT_MANAGED_FILENAME = 'Portfolio.mwdb';
export const REPEATED_TOKEN_ERROR = 'Google Drive repeated a pagination token';

const present = (text: string | null | undefined): text is string => typeof text === 'string' && text !== '';

/** A manifest name marks a managed portfolio (letter case significant). */
export function isDriveManifestName(name: string): boolean {
  return name === 'database-current.json' || (name.startsWith('database-revision-') && name.endsWith('.json'));
}

export function driveDisplayFileName(entry: DriveEntry): string {
  if (present(entry.originalFilename)) return entry.originalFilename;
  return isDriveManifestName(entry.name) ? DEFAULT_MANAGED_FILENAME : entry.name;
}

export function driveUploadTime(entry: DriveEntry): string | null {
  if (present(entry.uploadedAt)) return entry.uploadedAt;
  return present(entry.createdTime) ? entry.createdTime : null;
}

export function driveSourceComputer(entry: DriveEntry): string | null {
  const computer = present(entry.sourceComputerName) ? entry.sourceComputerName : null;
  const system = present(entry.sourceOperatingSystem) ? entry.sourceOperatingSystem : null;
  if (computer && system) return `${computer} (${system})`;
  return computer ?? system;
}

export function isVisibleDriveEntry(entry: DriveEntry, filter: string): boolean {
  const lower = entry.name.toLowerCase();
  if (!(lower.endsWith('.mwdb') || isDriveManifestName(lower))) return false;
  if (entry.capabilities?.canDownload !== true) return false;
  const wanted = filter.trim().toLowerCase();
  return wanted === '' || driveDisplayFileName(entry).toLowerCase().includes(wanted);
}

/** Failures that a new sign-in may cure; every test ignores letter case. */
export function needsDriveReconnect(text: string): boolean {
  const lower = text.toLowerCase();
  return (
    lower.includes('reconnect the google account') ||
    lower.includes('connect a google account before') ||
    /\binvalid_grant\b/.test(lower)
  );
}

/** A fresh listing replaces the entries; a continued one updates them in place and appends. */
export function mergeDrivePages(old: DriveEntry[], incoming: DriveEntry[], fresh: boolean): DriveEntry[] {
  if (fresh) return [...incoming];
  const byId = new Map(incoming.map((e) => [e.id, e]));
  const merged = old.map((e) => byId.get(e.id) ?? e);
  const known = new Set(old.map((e) => e.id));
  return [...merged, ...incoming.filter((e) => !known.has(e.id))];
}

/** Follows next-page tokens until a page shows something or the listing ends. */
export async function fetchUntilVisible(
  fetchPage: (token: string | null) => Promise<DrivePage>,
  start: string | null,
): Promise<DrivePage> {
  const used = new Set<string | null>();
  let token = start;
  for (;;) {
    if (used.has(token)) throw new Error(REPEATED_TOKEN_ERROR);
    used.add(token);
    const page = await fetchPage(token);
    if (page.files.some((e) => isVisibleDriveEntry(e, '')) || !page.nextPageToken) return page;
    token = page.nextPageToken;
  }
}

export function driveErrorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/** What the failure dialog shows as details. */
export function driveFailureDetails(error: unknown): string {
  if (error instanceof Error && error.message.trim() !== '') return error.message;
  if (typeof error === 'string' && error.trim() !== '') return error;
  if (error && typeof error === 'object') {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string' && message.trim() !== '') return message;
  }
  return String(error);
}

export interface DriveProgressView {
  mode: 'determinate' | 'indeterminate';
  percent: number;
  title: string;
  text: string;
}

export function driveProgressView(event: DriveTransferProgress): DriveProgressView {
  const total = event.totalBytes ?? 0;
  if (total > 0 && (event.phase === 'manifest' || event.phase === 'snapshot')) {
    return {
      mode: 'determinate',
      percent: (event.transferredBytes / total) * 100,
      title: event.phase === 'manifest' ? 'Downloading portfolio manifest' : 'Downloading portfolio',
      text: `${bytesToMbLabel(event.transferredBytes)} / ${bytesToMbLabel(total)}`,
    };
  }
  return { mode: 'indeterminate', percent: 0, title: event.message, text: '' };
}

/** The last path component without its last extension (a leading dot starts none). */
export function portfolioNameFromPath(path: string): string {
  const last = path.split(/[\\/]/).pop() ?? '';
  const dot = last.lastIndexOf('.');
  return dot > 0 ? last.slice(0, dot) : last;
}
