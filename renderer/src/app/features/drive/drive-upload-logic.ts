/**
 * The rules of the Upload to Cloud flows, as pure functions: the save dialog's name check and
 * destination line, the upload progress view, the conflict dialog's head labels and the final
 * messages of both flows.
 *
 *   const name = driveSaveName(typed);            // null while the name is not acceptable
 *   const view = uploadProgressView(event);
 */
import type { DriveRevisionHead, DriveSyncStatus } from '../../core/backend/commands.generated';
import type { DriveTransferProgress } from '../../core/records/front-records';
import { bytesToMbLabel } from '../../shared/format/byte-size';

export const MAX_SAVE_NAME_BYTES = 180;
export const MAX_SAVE_NAME_CHARS = 180;

export interface DriveConflictChoice {
  action: 'discardLocal' | 'overwriteCloud';
  manifestFileId: string;
}

/** The typed name trimmed, without one trailing ".mwdb" (any case); null when refused. */
export function driveSaveName(typed: string): string | null {
  let name = typed.trim();
  if (name.toLowerCase().endsWith('.mwdb')) name = name.slice(0, -'.mwdb'.length);
  if (name === '' || name === '.' || name === '..') return null;
  if (new TextEncoder().encode(name).length > MAX_SAVE_NAME_BYTES) return null;
  for (const ch of name) {
    const code = ch.codePointAt(0) ?? 0;
    if (ch === '/' || ch === '\\' || code < 32 || (code >= 127 && code <= 159)) return null;
  }
  return name;
}

export function driveDestinationLine(typed: string): string {
  return `My Drive / Morrowdesk / ${typed === '' ? 'Portfolio' : typed} / database-current.json`;
}

export interface UploadProgressView {
  mode: 'determinate' | 'indeterminate';
  percent: number;
  title: string;
  text: string;
}

export function uploadProgressView(event: DriveTransferProgress): UploadProgressView {
  const total = event.totalBytes ?? 0;
  if (event.phase === 'uploading' && total > 0) {
    const percent = Math.min(100, Math.max(0, Math.round((event.transferredBytes / total) * 100)));
    return {
      mode: 'determinate',
      percent,
      title: event.message,
      text: `${bytesToMbLabel(event.transferredBytes)} / ${bytesToMbLabel(total)}`,
    };
  }
  return { mode: 'indeterminate', percent: 0, title: event.message, text: '' };
}

/** "<name> — <date and time>", then "Uploaded from …" when the head says where from. */
export function conflictHeadLines(
  head: DriveRevisionHead,
  locale: string | undefined,
): { title: string; source: string | null } {
  const time = head.modifiedTime ? new Date(head.modifiedTime) : null;
  const when =
    time && !Number.isNaN(time.getTime())
      ? time.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' })
      : 'Date unavailable';
  const computer = head.sourceComputerName || null;
  const system = head.sourceOperatingSystem || null;
  const from = computer && system ? `${computer} (${system})` : (computer ?? system);
  return { title: `${head.name}\u00a0\u2014\u00a0${when}`, source: from ? `Uploaded from ${from}` : null };
}

export interface FinalMessage {
  title: string;
  message: string;
}

const NOW_CURRENT = 'Your local portfolio is now the current Google Drive copy.';

export function saveFlowMessage(final: DriveSyncStatus, first: DriveSyncStatus): FinalMessage {
  if (final === 'upToDate') {
    return {
      title: 'Cloud copy is up to date',
      message: 'This portfolio matches the newest same-named Google Drive copy.',
    };
  }
  if (first === 'upToDate' || first === 'conflict') return { title: 'Cloud sync complete', message: NOW_CURRENT };
  return {
    title: 'Portfolio uploaded to cloud',
    message: 'The initial snapshot was uploaded to Google Drive and linked to this local portfolio.',
  };
}

export function syncFlowMessage(final: DriveSyncStatus): FinalMessage {
  if (final === 'upToDate') return { title: 'Cloud copy is up to date', message: 'No local changes needed syncing.' };
  if (final === 'recoveredHead') return { title: 'Cloud portfolio restored', message: NOW_CURRENT };
  return { title: 'Cloud sync complete', message: NOW_CURRENT };
}
