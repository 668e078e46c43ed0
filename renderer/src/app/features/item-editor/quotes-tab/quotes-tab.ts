import {
  ChangeDetectionStrategy,
  Component,
  computed,
  effect,
  inject,
  input,
  output,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatDialog } from '@angular/material/dialog';
import { MatDividerModule } from '@angular/material/divider';
import { MatIconModule } from '@angular/material/icon';
import { MatMenuModule } from '@angular/material/menu';
import { BackendService } from '../../../core/backend/backend';
import type { QuoteHistoryRow } from '../../../core/records/records.generated';
import { LocaleService } from '../../../core/stores/locale';
import { describeError } from '../../../core/stores/portfolio-data-errors';
import { PortfolioService } from '../../../core/stores/portfolio';
import { RetrievalDialogs } from '../../retrieval/retrieval-dialogs';
import {
  closedResult,
  openBlockingConfirm,
  openConfirmDialog,
  openInfoDialog,
} from '../../../shared/dialogs/dialog-openers';
import {
  normalizeColumnWidths,
  RowSelectionModel,
  type ColumnWidths,
} from '../../../shared/virtual-table/row-selection';
import { TableCell, VirtualTable, type TableColumn, type TableSort } from '../../../shared/virtual-table/virtual-table';
import { ItemEditorState } from '../item-editor/item-editor-state';
import { formatShortDateTime } from '../../../core/logic/display';
import { formatNumber } from '../../../core/logic/number-text';
import {
  entries,
  intradayDuplicateIds,
  multiplyQuotesByCurrency,
  nearestById,
  priceTrendById,
  sortQuotes,
  weekendQuoteIds,
  type QuoteSortCol,
} from '../logic/quotes-logic';
import { localDay } from '../logic/split-logic';
import { runItemHistoricalImport } from './item-historical-import';
import { QuoteFormDialog, type QuoteFormDialogData, type QuotePayload } from '../quote-form-dialog/quote-form-dialog';
import {
  SplitFormulaDialog,
  type SplitApplyRequest,
  type SplitFormulaDialogData,
} from '../split-formula-dialog/split-formula-dialog';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';

const MIN_WIDTH = 8;

/** The item's stored quotes: list, add, edit, delete, currency multiplication and splits. */
@Component({
  selector: 'app-quotes-tab',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDividerModule, MatIconModule, MatMenuModule, TableCell, VirtualTable],
  templateUrl: './quotes-tab.html',
  styleUrl: './quotes-tab.scss',
})
export class QuotesTab {
  readonly canDownloadQuote = input(false);
  readonly updateQuote = output<void>();

  private readonly state = inject(ItemEditorState);
  private readonly portfolio = inject(PortfolioService);
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly locale = inject(LocaleService);
  private readonly retrieval = inject(RetrievalDialogs);
  private readonly table = viewChild(VirtualTable);

  protected readonly quotes = this.state.quotes;
  private readonly trends = computed(() => priceTrendById(this.quotes()));
  protected readonly columns: TableColumn<QuoteHistoryRow, QuoteSortCol>[] = [
    { key: 'datetime', label: 'Date / Time' },
    {
      key: 'price',
      label: 'Price',
      numeric: true,
      tone: (quote) => {
        const trend = this.trends().get(quote.id);
        return trend === 'up' ? 'positive' : trend === 'down' ? 'negative' : null;
      },
    },
    { key: 'open', label: 'Open', numeric: true },
    { key: 'low', label: 'Low', numeric: true },
    { key: 'high', label: 'High', numeric: true },
    { key: 'volume', label: 'Volume', numeric: true },
  ];
  protected readonly minWidth = MIN_WIDTH;
  protected readonly sort = signal<TableSort<QuoteSortCol>>({ column: 'datetime', direction: 'asc' });
  protected readonly widths = signal<ColumnWidths>(
    normalizeColumnWidths(
      { datetime: 30, price: 14, open: 14, low: 14, high: 14, volume: 14 },
      this.columns.map((c) => c.key),
      MIN_WIDTH,
    ),
  );
  readonly selection = new RowSelectionModel();
  private contextQuoteId: string | null = null;

  protected readonly sorted = computed(() => sortQuotes(this.quotes(), this.sort().column, this.sort().direction));
  private readonly rowIds = computed(() => this.sorted().map((q) => q.id));
  protected readonly count = computed(() => this.selection.selectedIds().size);
  protected readonly intradayIds = computed(() => intradayDuplicateIds(this.quotes()));
  protected readonly weekendIds = computed(() => weekendQuoteIds(this.quotes()));
  protected readonly canImportHistorical = computed(() => {
    const id = this.state.item()?.id;
    return !!id && id !== CASH_ITEM_ID && id !== TOTAL_ITEM_ID;
  });
  protected readonly canMultiply = computed(() => this.count() > 0 && this.state.currencyItem() !== null);

  /**
   * The historical import of the edited item, on the General tab's symbol and currency item as
   * edited. Each run stores its server and symbol on the item; the editor continues from the
   * stored item, so its save keeps them and a second run starts from them.
   */
  protected async importHistorical(): Promise<void> {
    const item = this.state.item();
    const symbol = this.state.symbol();
    if (!item || !this.canImportHistorical() || symbol === '') return;
    const currencyItem = this.state.currencyItem();
    const ref = this.retrieval.openHistoricalImportDialog({
      name: item.name,
      symbol,
      importServerId: item.importServerId,
      importSymbol: item.importSymbol?.trim() || symbol,
      currencyConversionEnabled: item.currencyConversionEnabled,
      currencyConversionItemName: currencyItem?.name ?? null,
    });
    const dialogRef = ref.componentInstance;
    const subscription = dialogRef.importRequested.subscribe((request) => {
      void runItemHistoricalImport({
        item: this.state.item() ?? item,
        symbol,
        currencyItem,
        request,
        dialogRef,
        dialog: this.dialog,
        locale: this.locale.current(),
        saveItem: (input) => this.portfolio.saveItem(input),
        onItemSaved: (saved) => this.state.item.set(saved),
        downloadHistoricalQuotes: (server, requestSymbol, from, to, itemName) =>
          this.backend.downloadHistoricalQuotes(server, requestSymbol, from, to, itemName),
        listAllQuotes: (itemId) => this.backend.listAllQuotes(itemId),
        saveBulkQuotes: (rows) => this.backend.saveBulkQuotes(rows),
        refreshAfterImport: async (itemId) => {
          await Promise.all([this.state.loadQuotes(), this.state.quotesStore.refreshAfterStoredQuotes([itemId])]);
        },
      });
    });
    await closedResult(ref);
    subscription.unsubscribe();
  }

  constructor() {
    effect(() => {
      this.state.quotesVersion();
      untracked(() => this.applyInitialQuoteSelection());
    });
  }

  private applyInitialQuoteSelection(): void {
    const quotes = this.quotes();
    this.selection.pruneToValid(new Set(quotes.map((q) => q.id)));
    if (quotes.length === 0) return;
    const at = this.state.initialQuoteAt();
    if (at) {
      const nearest = nearestById(quotes, at, (q) => q.timestamp);
      if (nearest) {
        this.selection.selectSingle(nearest.id);
        this.scrollToActive();
      }
      return;
    }
    const active = this.selection.activeId();
    if (active === null || !quotes.some((q) => q.id === active)) {
      this.selection.selectSingle(this.rowIds().at(-1)!);
    }
    this.scrollToActive();
  }

  scrollToActive(): void {
    this.table()?.scrollToActive(this.rowIds());
  }

  protected dateTime(quote: QuoteHistoryRow): string {
    return formatShortDateTime(quote.timestamp, this.locale.current());
  }

  protected num(value: number | null, min: number, max: number): string {
    return formatNumber(value, min, max, this.locale.current());
  }

  protected onSort(sort: TableSort<QuoteSortCol>): void {
    this.sort.set(sort);
    this.scrollToActive();
  }

  protected onContextMenu(quote: QuoteHistoryRow): void {
    this.contextQuoteId = quote.id;
  }

  protected openSelected(): void {
    const [only] = this.selection.selectedRows(this.sorted());
    if (this.count() === 1 && only) void this.openQuoteDialog(only);
  }

  protected editSelected(): void {
    const rows = this.selection.selectedRows(this.sorted());
    if (rows.length === 1) void this.openQuoteDialog(rows[0]);
  }

  protected editContext(): void {
    const quote = this.quotes().find((q) => q.id === this.contextQuoteId);
    if (quote && this.count() === 1) void this.openQuoteDialog(quote);
  }

  async openQuoteDialog(quote: QuoteHistoryRow | null): Promise<void> {
    const item = this.state.item();
    if (!item) return;
    if (quote) this.selection.selectSingle(quote.id);
    let storedId: string | null = null;
    const ref = this.dialog.open<QuoteFormDialog, QuoteFormDialogData>(QuoteFormDialog, {
      width: '640px',
      maxWidth: '95vw',
      data: {
        mode: quote ? 'edit' : 'add',
        quote: quote ?? undefined,
        onSubmit: async (payload: QuotePayload) => {
          await this.state.quotesStore.saveQuoteAndRefresh({ id: quote?.id ?? '', item_id: item.id, ...payload });
          storedId = quote?.id ?? '';
          await this.state.loadQuotes();
        },
      },
    });
    await closedResult(ref);
    if (storedId) {
      this.selection.selectSingle(storedId);
      this.scrollToActive();
    }
  }

  private async confirmAndDelete(title: string, message: string, ids: string[], single: boolean): Promise<void> {
    const { ref, confirmed } = openBlockingConfirm(this.dialog, {
      title,
      message,
      confirmLabel: 'Delete',
      cancelLabel: 'Cancel',
    });
    const subscription = confirmed.subscribe(async () => {
      ref.componentInstance.setLoading(true);
      try {
        if (single) {
          await this.state.quotesStore.deleteQuoteAndRefresh(ids[0], this.state.item()!.id);
          this.selection.remove(ids[0]);
        } else {
          await this.state.quotesStore.deleteBulkQuotesAndRefresh(ids);
          this.selection.clear();
        }
        await this.state.loadQuotes();
      } catch (error) {
        openInfoDialog(this.dialog, 'Delete Failed', 'The quotes were not deleted.', describeError(error));
      } finally {
        ref.componentInstance.setLoading(false);
        ref.close(true);
      }
    });
    await closedResult(ref);
    subscription.unsubscribe();
  }

  async deleteSelection(): Promise<void> {
    const rows = this.selection.selectedRows(this.sorted());
    if (rows.length === 1) {
      const q = rows[0];
      await this.confirmAndDelete(
        'Delete Quote',
        `Delete this quote entry? (Date/Time: ${this.dateTime(q)} | Price: ${this.num(q.price, 2, 6)}) This cannot be undone.`,
        [q.id],
        true,
      );
    } else if (rows.length > 1) {
      await this.confirmAndDelete(
        'Delete Quotes',
        `Delete ${rows.length} selected quote entries? This cannot be undone.`,
        rows.map((r) => r.id),
        false,
      );
    }
  }

  async deleteAll(): Promise<void> {
    const ids = this.quotes().map((q) => q.id);
    if (ids.length === 0) return;
    await this.confirmAndDelete(
      'Delete All Quotes',
      `Delete all ${ids.length} quote entries? This cannot be undone.`,
      ids,
      false,
    );
  }

  async deleteIntraday(): Promise<void> {
    const ids = this.intradayIds();
    if (ids.length === 0) return;
    await this.confirmAndDelete(
      'Delete Duplicate Quotes',
      `Delete ${ids.length} duplicate quote ${entries(ids.length)} (keeping latest per calendar day)? This cannot be undone.`,
      ids,
      false,
    );
  }

  async deleteWeekends(): Promise<void> {
    const ids = this.weekendIds();
    if (ids.length === 0) return;
    await this.confirmAndDelete(
      'Delete Weekend Quotes',
      `Delete ${ids.length} weekend quote ${entries(ids.length)}? This cannot be undone.`,
      ids,
      false,
    );
  }

  async multiplyByCurrencyItem(): Promise<void> {
    const currency = this.state.currencyItem();
    const rows = this.selection.selectedRows(this.sorted());
    if (!currency || rows.length === 0) return;
    let rates: QuoteHistoryRow[];
    try {
      rates = await this.portfolio.listAllQuotes(currency.id);
    } catch (error) {
      openInfoDialog(
        this.dialog,
        'Currency Conversion Failed',
        'The currency item quote history could not be loaded.',
        describeError(error),
      );
      return;
    }
    const conversion = multiplyQuotesByCurrency(rows, rates);
    if (conversion.error !== undefined) {
      openInfoDialog(
        this.dialog,
        'Currency Conversion Failed',
        'Every selected quote must have a usable currency quote at or before its timestamp.',
        conversion.error,
      );
      return;
    }
    const results = [...conversion.results].sort((a, b) => (a.original.timestamp < b.original.timestamp ? -1 : 1));
    const summary = [results[0], results.at(-1)!].filter((r, i) => i === 0 || r !== results[0]);
    const s = rows.length === 1 ? '' : 's';
    const ref = openConfirmDialog(this.dialog, {
      title: 'Multiply by Currency Item',
      message: `Multiply ${rows.length} selected quote${s} by "${currency.name}" (${currency.symbol})?`,
      summaryTable: {
        headers: ['Timestamp', 'Original Value', 'Currency Value', 'New Value'],
        rows: summary.map((r) => [
          this.dateTime(r.original),
          this.num(r.original.price, 2, 6),
          this.num(r.currencyValue, 2, 6),
          this.num(r.converted.price, 2, 6),
        ]),
      },
      confirmLabel: 'Multiply',
      cancelLabel: 'Cancel',
    });
    if ((await closedResult(ref)) !== true) return;
    try {
      await this.state.quotesStore.saveBulkQuotesAndRefresh(results.map((r) => r.converted));
      await this.state.loadQuotes();
      openInfoDialog(this.dialog, 'Currency Conversion Applied', `Updated ${rows.length} selected quote${s}.`);
    } catch (error) {
      openInfoDialog(
        this.dialog,
        'Currency Conversion Failed',
        'The selected quotes were not updated.',
        describeError(error),
      );
    }
  }

  async openSplitFormulaDialog(): Promise<void> {
    const item = this.state.item();
    const selected = this.selection.selectedRows(this.sorted());
    const range = [...(selected.length > 0 ? selected : this.quotes())].sort((a, b) =>
      a.timestamp < b.timestamp ? -1 : 1,
    );
    if (!item || range.length === 0) return;
    const first = range[0];
    const last = range.at(-1)!;
    if (localDay(first.timestamp) === null || localDay(last.timestamp) === null) return;
    const ref = this.dialog.open<SplitFormulaDialog, SplitFormulaDialogData, { apply: boolean }>(SplitFormulaDialog, {
      width: '760px',
      maxWidth: '95vw',
      data: {
        quotes: this.quotes().map(({ id, timestamp, price }) => ({ id, timestamp, price })),
        transactions: this.state.transactions().map(({ date }) => ({ date })),
        defaultStartQuoteId: first.id,
        defaultEndQuoteId: last.id,
        defaultFormula: 'q/2',
      },
    });
    const subscription = ref.componentInstance.applyRequested.subscribe(
      (request) => void this.applySplit(ref.componentInstance, request, item.id),
    );
    await closedResult(ref);
    subscription.unsubscribe();
  }

  private async applySplit(dialog: SplitFormulaDialog, request: SplitApplyRequest, itemId: string): Promise<void> {
    dialog.setLoading(true);
    try {
      const { apply: _apply, ...payload } = request;
      const result = await this.backend.applySplitFormula({ itemId, ...payload });
      await this.state.quotesStore.refreshPricesFromHistory([itemId, CASH_ITEM_ID, TOTAL_ITEM_ID]);
      this.state.quotesStore.markAllPricesChanged();
      await Promise.all([this.state.loadQuotes(), this.state.loadTransactions()]);
      dialog.setLoading(false);
      dialog.close({ apply: true });
      openInfoDialog(
        this.dialog,
        'Split / Formula Applied',
        `Applied formula ${request.formula} from ${request.startDate} to ${request.endDate}.\n\nQuotes updated: ${result.updatedQuotes}\nTransactions updated: ${result.updatedTransactions}`,
      );
    } catch (error) {
      dialog.setLoading(false);
      openInfoDialog(
        this.dialog,
        'Split / Formula Failed',
        'The split/formula adjustment could not be applied.',
        describeError(error),
      );
    }
  }
}
