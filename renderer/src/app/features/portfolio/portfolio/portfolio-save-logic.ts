/**
 * Texts of the portfolio view's save and open failures.
 *
 *   buildPortfolioActionErrorDialogContent('open', 'portfolio file does not exist: /p/a.mwdb');
 */

export interface ActionErrorDialogContent {
  title: string;
  message: string;
  details: string;
}

const MISSING = 'portfolio file does not exist:';
const LEGACY = 'unsupported legacy portfolio schema:';

/** Shown by other dialogs: the "File Changed" dialog or the waiting dialog. */
export function isHandledElsewhereSaveError(text: string): boolean {
  return !!text && (text.includes('PORTFOLIO_DOCUMENT_CHANGED') || text.includes('FILE_OPERATION_CANCELLED'));
}

export function isMissingPortfolioFileError(text: string): boolean {
  return text.toLowerCase().startsWith(MISSING);
}

export function isUnsupportedLegacyPortfolioSchemaError(text: string): boolean {
  return text.toLowerCase().includes(LEGACY);
}

const OPEN_FAILED = 'failed to open portfolio file ';

/** The reason after the legacy marker, wherever the backend put the marker in its text. */
export function legacySchemaReason(text: string): string {
  const at = text.toLowerCase().indexOf(LEGACY);
  return at < 0 ? text.trim() : text.slice(at + LEGACY.length).trim();
}

/** The file an open failed on, as the backend names it before the legacy marker. */
export function legacySchemaFilePath(text: string): string | null {
  const lower = text.toLowerCase();
  const at = lower.indexOf(`: ${LEGACY}`);
  if (!lower.startsWith(OPEN_FAILED) || at < 0) {
    return null;
  }
  return text.slice(OPEN_FAILED.length, at).trim() || null;
}

export function extractMissingPortfolioFilePath(text: string): string | null {
  if (!isMissingPortfolioFileError(text)) {
    return null;
  }
  return text.slice(MISSING.length).trim() || null;
}

// The portfolio view words its load and save failures as the start-up does.
export { formatErrorMessage as formatPortfolioLoadError } from '../../../core/startup/startup-logic';

export function buildPortfolioActionErrorDialogContent(
  kind: 'open' | 'save',
  message: string,
  filePath?: string | null,
): ActionErrorDialogContent {
  const save = kind === 'save';
  const fileLine = !save && filePath ? `File: ${filePath}` : '';
  if (!save && isMissingPortfolioFileError(message)) {
    const path = extractMissingPortfolioFilePath(message) ?? filePath;
    return {
      title: 'Open Portfolio Failed',
      message: 'Could not load the portfolio file because it no longer exists.',
      details: [path ? `File: ${path}` : '', 'The missing file was removed from the recent portfolio list.']
        .filter(Boolean)
        .join('\n'),
    };
  }
  if (isUnsupportedLegacyPortfolioSchemaError(message)) {
    const reason = legacySchemaReason(message);
    const legacyPath = save ? null : (filePath ?? legacySchemaFilePath(message));
    return {
      title: save ? 'Save Portfolio Failed' : 'Open Portfolio Failed',
      message: `This portfolio file uses an older database schema that this version can no longer ${save ? 'save' : 'open'}.`,
      details: [
        legacyPath ? `File: ${legacyPath}` : '',
        reason ? `Reason: ${reason}` : '',
        'Open the portfolio with an older app version, migrate or export the data there, then reopen it in this version.',
      ]
        .filter(Boolean)
        .join('\n'),
    };
  }
  return {
    title: save ? 'Save Portfolio Failed' : 'Open Portfolio Failed',
    message: save ? 'Could not save the portfolio file.' : 'Could not load the selected portfolio file.',
    details: [fileLine, message].filter((line) => line.trim()).join('\n'),
  };
}

/** Menu events whose screens come with later work, with the screen each opens. */
export const PENDING_MENU_SCREENS: readonly [event: string, screen: string][] = [
  ['menu:import-historical-quotes', 'Import Historical Quotes'],
  ['menu:import-quotes-csv', 'Import Quotes from CSV'],
  ['menu:import-transactions-csv', 'Import Transactions from CSV'],
  ['menu:export-quotes-csv', 'Export Quotes to CSV'],
  ['menu:export-transactions-csv', 'Export Transactions to CSV'],
  ['menu:export-excel', 'Export to Excel'],
];
