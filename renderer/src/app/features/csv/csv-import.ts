/**
 * The interactive CSV import from the menu: pick, parse, preview, create missing items,
 * resolve duplicates, store in one bulk call, refresh, report the counts.
 *
 *   await inject(CsvImportService).runCsvImport('quotes');
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import { BackendService } from '../../core/backend/backend';
import type { QuoteHistoryRowIn, Transaction } from '../../core/records/records.generated';
import { LocaleService } from '../../core/stores/locale';
import { PortfolioService } from '../../core/stores/portfolio';
import { QuotesService } from '../../core/stores/quotes';
import { closedResult, openInfoDialog } from '../../shared/dialogs/dialog-openers';
import { ProgressDialog, ProgressDialogData } from '../../shared/dialogs/progress-dialog/progress-dialog';
import {
  CsvDuplicateDialog,
  CsvDuplicateDialogData,
  DuplicateAnswer,
} from '../../shared/dialogs/csv-duplicate-dialog/csv-duplicate-dialog';
import {
  CsvImportPreviewData,
  CsvImportPreviewDialog,
  importCountsText,
} from '../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';
import { numberFormat } from '../../shared/format/intl-formats';
import { markDuplicates } from '../../core/logic/quote-import-rows';
import {
  buildPreview,
  expectedMirror,
  markTransactionDuplicates,
  nextPaletteColour,
  parseQuoteCsv,
  parseTransactionCsv,
  PREVIEW_LIMIT,
  QuoteImportRow,
  quoteDuplicateMessage,
  transactionDuplicateMessage,
  TransactionImportRow,
  transactionKey,
} from './csv-import-logic';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../core/records/system-items';

export type CsvImportKind = 'quotes' | 'transactions';

interface Counts {
  imported: number;
  overwritten: number;
  skipped: number;
  created: number;
}

@Injectable({ providedIn: 'root' })
export class CsvImportService {
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);
  private readonly dialog = inject(MatDialog);
  private readonly locale = inject(LocaleService);

  private trace(kind: CsvImportKind, step: string, payload?: unknown): void {
    let text = `[portfolio][import-${kind}-csv] ${step}`;
    if (payload !== undefined) {
      try {
        text += ` ${JSON.stringify(payload)}`;
      } catch {
        text += ' [unserializable-payload]';
      }
    }
    console.info(text);
    void this.backend.logInfo(text).catch(() => undefined);
  }

  /** Runs one import; a failure is shown in the information dialog of the failed action. */
  async runCsvImport(kind: CsvImportKind): Promise<void> {
    try {
      await this.run(kind);
    } catch (error) {
      console.error(`[portfolio] import ${kind} csv failed:`, error);
      openInfoDialog(
        this.dialog,
        kind === 'quotes' ? 'Import Quotes CSV Failed' : 'Import Transactions CSV Failed',
        'Import could not be completed.',
        String(error),
      );
    }
  }

  private async run(kind: CsvImportKind): Promise<void> {
    const title = kind === 'quotes' ? 'Import Quotes CSV' : 'Import Transactions CSV';
    this.trace(kind, 'start', { title });
    const picked = await this.backend.pickCsvFile(title);
    if (!picked) {
      this.trace(kind, 'cancelled-file-picker');
      return;
    }
    this.trace(kind, 'file-picked', { fileName: picked.fileName, bytes: picked.content.length });
    const progressRef = this.dialog.open<ProgressDialog, ProgressDialogData>(ProgressDialog, {
      width: '560px',
      maxWidth: '92vw',
      disableClose: true,
      data: { title: kind === 'quotes' ? 'Importing Quotes CSV' : 'Importing Transactions CSV' },
    });
    const progress = progressRef.componentInstance;
    progress.setIndeterminate('Processing', 'Progress will be updated as the import proceeds.');
    try {
      const counts =
        kind === 'quotes'
          ? await this.importQuotes(picked.fileName, picked.content, title, progress)
          : await this.importTransactions(picked.fileName, picked.content, title, progress);
      if (!counts) {
        return;
      }
      let message = importCountsText(counts, this.locale.current());
      if (counts.created > 0) {
        message += `, new items created: ${numberFormat(this.locale.current()).format(counts.created)}`;
      }
      progressRef.close();
      await closedResult(openInfoDialog(this.dialog, 'Import Complete', message));
    } finally {
      progressRef.close();
    }
  }

  private async confirmPreview(
    kind: CsvImportKind,
    title: string,
    fileName: string,
    rows: readonly (QuoteImportRow | TransactionImportRow)[],
    itemCount: number | null,
  ): Promise<boolean> {
    const names = new Map(this.portfolio.items().map((item) => [item.id, item.name]));
    const preview = buildPreview(rows, names);
    const invalid = rows.filter((row) => row.error).length;
    this.trace(kind, 'parsed', { rows: rows.length, invalid });
    if (rows.length > PREVIEW_LIMIT) {
      this.trace(kind, 'preview-truncated', { shownRows: PREVIEW_LIMIT, totalRows: rows.length });
    }
    this.trace(kind, 'preview-ready', preview.totals);
    const shown = Math.min(rows.length, PREVIEW_LIMIT);
    this.trace(kind, 'awaiting-preview-confirmation', { shownRows: shown, totalRows: rows.length, itemCount });
    const cut =
      rows.length > PREVIEW_LIMIT
        ? ` (showing first ${shown.toLocaleString(this.locale.current())} of ${rows.length.toLocaleString(this.locale.current())} rows)`
        : '';
    const confirmed = await closedResult(
      this.dialog.open<CsvImportPreviewDialog, CsvImportPreviewData, boolean>(CsvImportPreviewDialog, {
        width: '1100px',
        maxWidth: '98vw',
        maxHeight: '90vh',
        data: { title: title + cut, fileName, itemCount, totals: preview.totals, rows: preview.rows },
      }),
    );
    this.trace(kind, confirmed === true ? 'confirmed-preview' : 'cancelled-preview');
    return confirmed === true;
  }

  private async ask(
    kind: CsvImportKind,
    message: string,
    row: { line: number; symbol: string },
  ): Promise<DuplicateAnswer | undefined> {
    const answer = await closedResult(
      this.dialog.open<CsvDuplicateDialog, CsvDuplicateDialogData, DuplicateAnswer>(CsvDuplicateDialog, {
        width: '700px',
        data: { title: 'Duplicate Row', message },
      }),
    );
    if (answer === undefined) {
      this.trace(kind, 'cancelled-duplicate-resolution', { line: row.line, symbol: row.symbol });
    } else if (answer === 'skipAll' || answer === 'overwriteAll') {
      this.trace(kind, 'set-global-duplicate-action', { action: answer });
    }
    return answer;
  }

  private async importQuotes(
    fileName: string,
    text: string,
    title: string,
    progress: ProgressDialog,
  ): Promise<Counts | null> {
    const kind = 'quotes';
    const items = this.portfolio.items();
    let rows = parseQuoteCsv(text, items);
    const missing = rows.filter((row) => !row.error && !row.itemId);
    if (missing.length > 0) {
      this.trace(kind, 'missing-symbols-detected', {
        rowsMissingItem: missing.length,
        uniqueSymbolsMissingItem: new Set(missing.map((row) => row.symbol)).size,
      });
    }
    const itemIds = [...new Set(rows.filter((row) => row.itemId).map((row) => row.itemId!))];
    const stored = new Map(
      await Promise.all(itemIds.map(async (id) => [id, await this.backend.listAllQuotes(id)] as const)),
    );
    rows = markDuplicates(rows, stored);
    const symbols = new Set(rows.map((row) => row.symbol).filter((symbol) => symbol !== ''));
    if (!(await this.confirmPreview(kind, title, fileName, rows, symbols.size))) {
      return null;
    }
    progress.setIndeterminate('Starting import', `${rows.length} parsed rows`);
    const created = await this.createMissingItems(rows, progress);
    const counts: Counts = { imported: 0, overwritten: 0, skipped: 0, created: created.size };
    const touched = new Set<string>();
    const queued: QuoteHistoryRowIn[] = [];
    let blanket: 'skipAll' | 'overwriteAll' | undefined;
    for (const [i, row] of rows.entries()) {
      progress.setProgress(
        30 + (45 * (i + 1)) / Math.max(1, rows.length),
        'Processing import rows',
        `${i + 1} of ${rows.length} rows`,
      );
      const itemId = row.itemId ?? created.get(row.symbol) ?? null;
      // The Clearing Account and Total series are rebuilt from bookings, never imported.
      if (
        row.error ||
        !itemId ||
        itemId === CASH_ITEM_ID ||
        itemId === TOTAL_ITEM_ID ||
        (row.duplicateId !== undefined && row.duplicateExactMatch)
      ) {
        counts.skipped++;
        continue;
      }
      if (row.duplicateId !== undefined) {
        const answer = blanket ?? (await this.ask(kind, quoteDuplicateMessage(row), row));
        if (answer === undefined) {
          return null;
        }
        if (answer === 'skipAll' || answer === 'overwriteAll') {
          blanket = answer;
        }
        if (answer === 'skip' || answer === 'skipAll') {
          counts.skipped++;
          continue;
        }
      }
      queued.push({
        id: row.duplicateId ?? '',
        item_id: itemId,
        timestamp: row.timestamp!,
        price: row.price!,
        open: row.open,
        low: row.low,
        high: row.high,
        volume: row.volume,
      });
      counts[row.duplicateId !== undefined ? 'overwritten' : 'imported']++;
      touched.add(itemId);
    }
    progress.setProgress(80, 'Saving quotes', `${queued.length} rows`);
    this.trace(kind, 'saving-bulk-quotes', { rows: queued.length });
    await this.quotes.saveBulkQuotesAndRefresh(queued);
    await this.refresh(touched, progress);
    this.trace(kind, 'complete', { ...counts, touchedItems: touched.size });
    return counts;
  }

  private async createMissingItems(
    rows: readonly QuoteImportRow[],
    progress: ProgressDialog,
  ): Promise<Map<string, string>> {
    const created = new Map<string, string>();
    const pending = rows.filter((row) => !row.error && !row.itemId);
    if (pending.length === 0) {
      return created;
    }
    const firstProvided = (symbol: string, key: 'providedName' | 'providedNote') =>
      rows.find((row) => row.symbol === symbol && row.newItem?.[key])?.newItem?.[key] ?? null;
    const settings = await this.backend.getSettings();
    const used = new Set(this.portfolio.items().map((item) => (item.color ?? '').toLowerCase()));
    for (const [done, row] of pending.entries()) {
      progress.setProgress(
        10 + (15 * (done + 1)) / pending.length,
        'Preparing missing items',
        `${done + 1} of ${pending.length} rows`,
      );
      if (created.has(row.symbol)) {
        continue;
      }
      const color = nextPaletteColour(used);
      used.add(color.toLowerCase());
      const item = await this.portfolio.saveItem({
        id: '',
        symbol: row.symbol,
        name: firstProvided(row.symbol, 'providedName') ?? row.newItem?.name ?? row.symbol,
        note: firstProvided(row.symbol, 'providedNote') ?? row.newItem?.note ?? null,
        category: 'stock',
        serverId: (settings['lastServerName'] as string | null | undefined) ?? null,
        isSystem: false,
        color,
      });
      created.set(row.symbol, item.id);
    }
    this.trace('quotes', 'missing-symbol-items-created', { created: created.size, uniqueSymbolsCreated: created.size });
    return created;
  }

  private async importTransactions(
    fileName: string,
    text: string,
    title: string,
    progress: ProgressDialog,
  ): Promise<Counts | null> {
    const kind = 'transactions';
    let rows = parseTransactionCsv(text, this.portfolio.items());
    const itemIds = [...new Set(rows.filter((row) => row.itemId).map((row) => row.itemId!))];
    const stored = new Map(
      await Promise.all(itemIds.map(async (id) => [id, await this.backend.listTransactions(id)] as const)),
    );
    rows = markTransactionDuplicates(rows, stored);
    if (!(await this.confirmPreview(kind, title, fileName, rows, null))) {
      return null;
    }
    progress.setIndeterminate('Starting import', `${rows.length} parsed rows`);
    const cashIndex = itemIds.includes(CASH_ITEM_ID)
      ? new Set((stored.get(CASH_ITEM_ID) ?? []).map(transactionKey))
      : null;
    const ordered = [
      ...rows.filter((row) => row.itemId !== CASH_ITEM_ID),
      ...rows.filter((row) => row.itemId === CASH_ITEM_ID),
    ];
    const counts: Counts = { imported: 0, overwritten: 0, skipped: 0, created: 0 };
    const touched = new Set<string>();
    const queued: Transaction[] = [];
    let blanket: 'skipAll' | 'overwriteAll' | undefined;
    for (const [i, row] of ordered.entries()) {
      progress.setProgress(
        30 + (45 * (i + 1)) / Math.max(1, ordered.length),
        'Processing import rows',
        `${i + 1} of ${ordered.length} rows`,
      );
      if (row.error || !row.tx || (row.itemId === CASH_ITEM_ID && cashIndex?.has(transactionKey(row.tx)))) {
        counts.skipped++;
        continue;
      }
      if (row.duplicateId !== undefined) {
        const answer = blanket ?? (await this.ask(kind, transactionDuplicateMessage(row), row));
        if (answer === undefined) {
          return null;
        }
        if (answer === 'skipAll' || answer === 'overwriteAll') {
          blanket = answer;
        }
        if (answer === 'skip' || answer === 'skipAll') {
          counts.skipped++;
          continue;
        }
      }
      const tx = { ...row.tx, id: row.duplicateId ?? row.tx.id };
      queued.push(tx);
      if (cashIndex) {
        const mirror = tx.item_id === CASH_ITEM_ID ? tx : expectedMirror(tx);
        if (mirror) {
          cashIndex.add(transactionKey(mirror));
        }
      }
      counts[row.duplicateId !== undefined ? 'overwritten' : 'imported']++;
      touched.add(tx.item_id);
    }
    progress.setProgress(80, 'Saving transactions', `${queued.length} rows`);
    this.trace(kind, 'saving-bulk-transactions', { rows: queued.length });
    if (queued.length > 0) {
      await this.backend.saveBulkTransactions(queued);
    }
    await this.refresh(touched, progress);
    this.trace(kind, 'complete', { ...counts, touchedItems: touched.size });
    return counts;
  }

  private async refresh(touched: ReadonlySet<string>, progress: ProgressDialog): Promise<void> {
    progress.setProgress(92, 'Refreshing portfolio', 'Rebuilding item totals');
    await this.portfolio.load();
    await this.quotes.seedFromHistory();
    await this.quotes.refreshPricesFromHistory([...touched, CASH_ITEM_ID, TOTAL_ITEM_ID]);
    progress.setProgress(100, 'Import complete', 'Finalizing');
  }
}
