/**
 * Pure helpers of the application root: window title, paths found in error texts, the
 * announcement of generated recurring bookings, the load summary line, editable targets.
 *
 *   buildWindowTitle(portfolioNameFromPath('/p/my.portfolio.mwdb')); // "Morrowdesk — my.portfolio"
 */
import type { GeneratedRecurringInstance } from '../records/records.generated';
import { CASH_ITEM_ID } from '../records/system-items';
import { dateText } from '../../shared/format/intl-formats';

export const PRODUCT_NAME = 'Morrowdesk';

/** The last component of a path split at "/" or "\"; empty without a path. */
export function lastPathComponent(path: string | null | undefined): string {
  if (!path) {
    return '';
  }
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}

/** The file name without its extension; a name that begins with its only dot is kept whole. */
export function portfolioNameFromPath(path: string | null | undefined): string {
  const file = lastPathComponent(path);
  const dot = file.lastIndexOf('.');
  return dot > 0 ? file.slice(0, dot) : file;
}

export function buildWindowTitle(name: string): string {
  return name ? `${PRODUCT_NAME} \u2014 ${name}` : PRODUCT_NAME;
}

/** The message of an error object when not blank, else a non-blank text, else the text form. */
export function formatErrorMessage(error: unknown): string {
  if (error instanceof Error && error.message.trim()) {
    return error.message;
  }
  if (typeof error === 'string' && error.trim()) {
    return error;
  }
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string' && message.trim()) {
      return message;
    }
  }
  return String(error);
}

export function isPortfolioFileBusyError(message: string): boolean {
  return message.includes('PORTFOLIO_FILE_BUSY');
}

const PATH_PATTERNS: readonly RegExp[] = [
  /portfolio file '([^']+)' is temporarily in use/i,
  /portfolio file does not exist:\s*(.+)$/i,
  /portfolio database is corrupted at '([^']+)'/i,
  /failed to open portfolio file\s+(.+?):\s+/i,
];
const FILE_LINE = /file:\s*(.+)$/i;

/** The first path the backend's error texts name, in the order of the patterns; or null. */
export function extractPortfolioPathFromError(message: string | null | undefined): string | null {
  const text = (message ?? '').trim();
  if (!text) {
    return null;
  }
  for (const pattern of PATH_PATTERNS) {
    const found = pattern.exec(text)?.[1]?.trim();
    if (found) {
      return found;
    }
  }
  for (const line of text.split(/\r?\n/)) {
    const found = FILE_LINE.exec(line)?.[1]?.trim();
    if (found) {
      return found;
    }
  }
  return null;
}

const WORKING_COPY = /[/\\]portfolios[/\\][^/\\]+[/\\]portfolio\.db$/;

/** A private working copy in the local data folder ("…/portfolios/<id>/portfolio.db"). */
export function isWorkingCopyPath(path: string): boolean {
  return WORKING_COPY.test(path);
}

/**
 * The first non-empty of the explicit path, the path in the message and the active path.
 * Working copies are passed over: retrying or repairing one would make the hidden copy a
 * document of its own, so the document it belongs to (the active one) is taken instead.
 */
export function resolvePortfolioErrorPath(
  explicitPath: string | null | undefined,
  message: string | null | undefined,
  activePath: string | null | undefined,
): string | null {
  const candidates = [explicitPath?.trim(), extractPortfolioPathFromError(message), activePath?.trim()];
  return candidates.find((path): path is string => !!path && !isWorkingCopyPath(path)) ?? null;
}

function bookingType(instance: GeneratedRecurringInstance): string {
  const type = (instance.tx_type ?? '').trim().toLowerCase();
  const cash = instance.item_id === CASH_ITEM_ID || (instance.item_name ?? '').trim().toLowerCase() === 'cash';
  switch (type) {
    case '':
      return 'Transaction';
    case 'buy':
      return cash ? 'Credit' : 'Buy';
    case 'sell':
      return cash ? 'Debit' : 'Sell';
    case 'dividend':
      return 'Dividend';
    default:
      return type[0].toUpperCase() + type.slice(1);
  }
}

function bookingDate(text: string, locale: string | undefined): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) {
    return text;
  }
  return dateText(locale, { year: 'numeric', month: 'short', day: 'numeric' }, date);
}

/** The message of the "Recurring Transactions Created" notice; null for no bookings. */
export function recurringAnnouncement(
  instances: readonly GeneratedRecurringInstance[],
  locale?: string,
): string | null {
  const n = instances.length;
  if (n === 0) {
    return null;
  }
  const lines = [`Created ${n} recurring instance${n === 1 ? '' : 's'}.`];
  for (const instance of instances.slice(0, 3)) {
    lines.push([bookingDate(instance.date, locale), bookingType(instance), instance.item_name].join(' - '));
  }
  if (n > 3) {
    lines.push(`...and ${n - 3} more.`);
  }
  return lines.join('\n');
}

function formatPrice(price: number | null | undefined, locale: string | undefined): string {
  return typeof price === 'number' && Number.isFinite(price)
    ? price.toLocaleString(locale, { minimumFractionDigits: 0, maximumFractionDigits: 2 })
    : '\u2014';
}

export interface LoadSummary {
  path: string | null;
  itemCount: number;
  cashPrice: number | null | undefined;
  cashTransactions: number;
  totalPrice: number | null | undefined;
  totalTransactions: number;
  durationMs?: number | null;
  locale?: string;
}

export function loadSummaryLine(s: LoadSummary): string {
  const file = lastPathComponent(s.path) || 'unknown';
  let line =
    `loaded portfolio DB ${file}, #items=${s.itemCount}, ` +
    `cash-item-balance=${formatPrice(s.cashPrice, s.locale)} (#transactions=${s.cashTransactions}), ` +
    `total-item invested-value=${formatPrice(s.totalPrice, s.locale)} (#transactions=${s.totalTransactions})`;
  if (typeof s.durationMs === 'number' && Number.isFinite(s.durationMs)) {
    line += `, in ${Math.round(s.durationMs)} ms`;
  }
  return line;
}

const NON_TEXT_INPUTS = new Set(['button', 'checkbox', 'color', 'file', 'image', 'radio', 'range', 'reset', 'submit']);

/** Text fields keep the web view's own context menu. */
export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) {
    return false;
  }
  if (target.tagName === 'TEXTAREA') {
    return true;
  }
  if (target.tagName === 'INPUT') {
    const type = (target.getAttribute('type') ?? 'text').toLowerCase();
    return !NON_TEXT_INPUTS.has(type);
  }
  if (target instanceof HTMLElement && target.isContentEditable) {
    return true;
  }
  return target.closest('[contenteditable="true"]') !== null;
}

export function suppressNativeContextMenu(event: Event): void {
  if (!event.defaultPrevented && !isEditableTarget(event.target)) {
    event.preventDefault();
  }
}
