/**
 * The front end's own shapes of backend records: where they differ from the generated
 * declarations (optional server fields absent instead of null, quote times as Date), and the
 * few payloads the backend does not declare yet.
 *
 *   const server: QuoteServer = fromBackendQuoteServer(await invoke('save_server', ...));
 *   if (server.htmlSelector === undefined) { ... }
 */
import type * as rec from './records.generated';
import type { JsonValue } from './records.generated';

type AbsentWhenNull<T, K extends keyof T> = Omit<T, K> & { [P in K]?: Exclude<T[P], null> };

/** A quote server as screens hold it; the optional texts are absent rather than null. */
export type QuoteServer = AbsentWhenNull<
  rec.QuoteServer,
  'symbolSearchUrl' | 'htmlSelector' | 'jsonPath' | 'updatedAt'
>;

export type StatisticsServer = AbsentWhenNull<
  rec.StatisticsServer,
  'symbolSearchUrl' | 'info' | 'htmlSelector' | 'jsonPath' | 'updatedAt'
>;

export type ImportServer = AbsentWhenNull<
  rec.ImportServer,
  'info' | 'symbolSearchUrl' | 'openField' | 'lowField' | 'highField' | 'volumeField' | 'updatedAt'
>;

/** What the to-backend mappers accept: these keys may be missing or null (a default applies). */
type Loose<T, K extends keyof T> = Omit<T, K> & { [P in K]?: T[P] | null };

export type QuoteServerInput = Loose<
  rec.QuoteServer,
  'symbolSearchUrl' | 'htmlSelector' | 'jsonPath' | 'updatedAt' | 'selectorMode' | 'htmlRules' | 'regex' | 'tableRules'
>;

export type StatisticsServerInput = Loose<
  rec.StatisticsServer,
  | 'symbolSearchUrl'
  | 'info'
  | 'htmlSelector'
  | 'jsonPath'
  | 'updatedAt'
  | 'htmlRules'
  | 'regex'
  | 'tableRules'
  | 'disabledKeys'
>;

export type ImportServerInput = Loose<
  rec.ImportServer,
  'info' | 'symbolSearchUrl' | 'openField' | 'lowField' | 'highField' | 'volumeField' | 'updatedAt'
>;

/** An item as screens may build it before saving: optional keys may be missing. */
export type InvestmentItemInput = Pick<rec.InvestmentItem, 'id' | 'symbol' | 'name' | 'category' | 'isSystem'> &
  Partial<Omit<rec.InvestmentItem, 'id' | 'symbol' | 'name' | 'category' | 'isSystem'>>;

/** A quote result with its time read into a Date. */
export type QuoteResult = Omit<rec.QuoteResultOut, 'timestamp'> & { timestamp: Date };

export interface QuoteProgress {
  requestId: string | null;
  itemId: string;
  result: QuoteResult;
}

/**
 * The application settings record: the backend's record with every key optional. The front end
 * leaves absent keys out (the backend fills each with its default when it reads them) and keeps
 * keys it does not know, so the record is read and written whole.
 */
export type AppSettings = Partial<rec.AppSettings> & { [key: string]: JsonValue | undefined };

export interface DirtyChangedPayload {
  dirty: boolean;
}

export interface DocumentChangedPayload {
  path: string;
}

/** A change of the open portfolio's data: its revision in the backend and the page that made it ('' for none). */
export interface PortfolioDataChangedPayload {
  revision: number;
  page: string;
}

export interface FileAccessBlockedPayload {
  operation: string;
  path: string;
  attempt: number;
  maxAttempts: number;
  nextRetryMs: number;
}

export interface FileAccessClearedPayload {
  operation: string;
  path: string;
}

export interface DriveTransferProgress {
  operationId: string;
  direction: string;
  phase: string;
  transferredBytes: number;
  totalBytes: number | null;
  message: string;
}

export type SavePortfolioOutcome = 'saved' | 'unchanged' | 'needsSaveAs';

/** The updater's descriptor of an available update, passed on as received. */
export interface UpdateDescriptor {
  rid: number | string;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: JsonValue;
}

export interface UpdaterLocations {
  latestJsonUrl: string;
  downloadsPageUrl: string;
}

export interface UpdateDownloadPlan {
  version: string;
  currentVersion: string;
  publishedAt: string | null;
  notes: string | null;
  downloadUrl: string | null;
  downloadBytes: number | null;
}
