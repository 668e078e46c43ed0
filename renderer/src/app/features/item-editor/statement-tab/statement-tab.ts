import {
  ChangeDetectionStrategy,
  Component,
  computed,
  effect,
  inject,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { FormsModule } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatButtonToggleModule } from '@angular/material/button-toggle';
import { MatDialog } from '@angular/material/dialog';
import { MatDividerModule } from '@angular/material/divider';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatMenuModule } from '@angular/material/menu';
import { MatTooltipModule } from '@angular/material/tooltip';
import { BackendService } from '../../../core/backend/backend';
import { cashBalanceAt } from '../../../core/logic/portfolio-math';
import type { RecurringTransaction } from '../../../core/records/records.generated';
import { LocaleService } from '../../../core/stores/locale';
import { PortfolioService } from '../../../core/stores/portfolio';
import { closedResult, openNoticeDialog } from '../../../shared/dialogs/dialog-openers';
import { RowSelectionModel, type ColumnWidths } from '../../../shared/virtual-table/row-selection';
import { TableCell, VirtualTable, type TableColumn, type TableSort } from '../../../shared/virtual-table/virtual-table';
import { ItemEditorState } from '../item-editor/item-editor-state';
import { formatLocalDate, formatShortDateTime } from '../../../core/logic/display';
import { formatNumber } from '../../../core/logic/number-text';
import { fixedText } from '../../../shared/format/intl-formats';
import { nearestById } from '../logic/quotes-logic';
import {
  compareStatementRows,
  matchesTransactionFilter,
  parseTransactionFilter,
  transactionFooter,
  type TxSortCol,
} from '../logic/statement-logic';
import { TransactionFormDialog } from '../transaction-form-dialog/transaction-form-dialog';
import {
  transactionOf,
  type TransactionDialogData,
  type TransactionPayload,
} from '../transaction-form-dialog/transaction-form-logic';
import { StatementDeletes } from './statement-deletes';
import {
  buildStatementRows,
  investmentResultOf,
  transactionResultOf,
  typeLabel,
  type ShownResult,
  type StatementRow,
} from './statement-rows';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';

type Column = TxSortCol | 'resultPct' | 'investResultPct';

const COLUMNS: Record<Column, TableColumn<StatementRow, Column>> = {
  type: { key: 'type', label: 'Type' },
  date: { key: 'date', label: 'Date' },
  notes: { key: 'notes', label: 'Notes' },
  quantity: { key: 'quantity', label: 'Units', numeric: true },
  price: { key: 'price', label: 'Price', numeric: true },
  taxes: { key: 'taxes', label: 'Taxes', numeric: true },
  resultPct: { key: 'resultPct', label: 'Trans. Result', numeric: true, sortable: false },
  investResultPct: { key: 'investResultPct', label: 'Invest. Result', numeric: true, sortable: false },
  amount: { key: 'amount', label: 'Amount', numeric: true },
  balance: { key: 'balance', label: 'Balance', numeric: true },
};
const INITIAL_WIDTHS: ColumnWidths = {
  type: 12,
  date: 16,
  notes: 18,
  quantity: 9,
  price: 9,
  taxes: 9,
  resultPct: 9,
  investResultPct: 9,
  amount: 9,
  balance: 10,
};
const CASH_COLUMNS: Column[] = ['type', 'date', 'notes', 'taxes', 'amount', 'balance'];
const ITEM_COLUMNS: Column[] = [
  'type',
  'date',
  'notes',
  'quantity',
  'price',
  'taxes',
  'resultPct',
  'investResultPct',
  'amount',
];
const MIN_WIDTH = 6;

// The result columns are derived figures: the table does not offer them for sorting.
const isSortable = (column: Column): column is TxSortCol => column !== 'resultPct' && column !== 'investResultPct';

/** The item's bookings and recurring templates with results and totals; deleting is beside it. */
@Component({
  selector: 'app-statement-tab',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    FormsModule,
    MatButtonModule,
    MatButtonToggleModule,
    MatDividerModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatMenuModule,
    MatTooltipModule,
    TableCell,
    VirtualTable,
  ],
  templateUrl: './statement-tab.html',
  styleUrl: './statement-tab.scss',
})
export class StatementTab {
  private readonly state = inject(ItemEditorState);
  private readonly portfolio = inject(PortfolioService);
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly localeService = inject(LocaleService);
  private readonly table = viewChild(VirtualTable);

  protected readonly isCash = this.state.isCash;
  protected readonly canEdit = computed(() => this.state.flags().canEditTransactions);
  protected readonly columns = computed(() => (this.isCash() ? CASH_COLUMNS : ITEM_COLUMNS).map((key) => COLUMNS[key]));
  protected readonly minWidth = MIN_WIDTH;
  protected readonly widths = signal<ColumnWidths>({ ...INITIAL_WIDTHS });
  protected readonly sort = signal<TableSort<Column>>({ column: 'date', direction: 'asc' });
  protected readonly filterQuery = signal('');
  protected readonly mode = signal<'pct' | 'abs'>('pct');
  readonly selection = new RowSelectionModel();
  protected readonly isFuture = (row: StatementRow) => row.future;
  /** Break-even is where the investment result is nil. */
  protected readonly zeroResult = { pct: 0, abs: 0 };

  private readonly now = this.portfolio.currentTimestamp;
  protected readonly latestQuote = computed(() => {
    const now = this.now().toISOString();
    let best: { timestamp: string; price: number } | null = null;
    for (const q of this.state.quotes()) {
      if (q.timestamp <= now && (best === null || q.timestamp > best.timestamp)) best = q;
    }
    return best;
  });
  private readonly latestPrice = computed(() => this.latestQuote()?.price ?? null);
  protected readonly allRows = computed(() =>
    buildStatementRows(this.state.transactions(), this.state.recurring(), this.isCash(), this.now()),
  );
  protected readonly rows = computed(() => {
    const filter = parseTransactionFilter(this.filterQuery());
    const shown = this.allRows().filter((row) => matchesTransactionFilter(row, filter));
    const { column, direction } = this.sort();
    const col = isSortable(column) ? column : 'date';
    const sign = direction === 'asc' ? 1 : -1;
    return shown
      .map((row, index) => ({ row, index }))
      .sort((a, b) => sign * compareStatementRows(a.row, b.row, col) || a.index - b.index)
      .map((x) => x.row);
  });
  private readonly rowIds = computed(() => this.rows().map((r) => r.id));
  protected readonly countText = computed(() =>
    this.filterQuery().trim() ? `(${this.rows().length}/${this.allRows().length})` : `(${this.allRows().length})`,
  );
  protected readonly results = computed(() => {
    const all = this.state.transactions();
    const price = this.latestPrice();
    const locale = this.locale();
    const map = new Map<string, { tx: ShownResult | null; invest: ShownResult | null }>();
    if (this.isCash()) return map;
    for (const row of this.allRows()) {
      map.set(row.id, {
        tx: transactionResultOf(row, all, price, locale),
        invest: investmentResultOf(row, all, locale),
      });
    }
    return map;
  });
  protected readonly footer = computed(() =>
    transactionFooter(
      this.state.transactions(),
      this.rows(),
      this.latestPrice(),
      this.latestQuote()?.timestamp ?? null,
      this.now(),
      this.locale(),
    ),
  );
  protected readonly cashTotal = computed(() => cashBalanceAt(this.state.transactions(), this.now()));
  private readonly selectedRows = computed(() => {
    const ids = this.selection.selectedIds();
    return this.allRows().filter((row) => ids.has(row.id));
  });
  protected readonly selectedCount = computed(() => this.selectedRows().length);
  protected readonly canEditSelected = computed(
    () => this.selectedRows().length === 1 && this.selectedRows()[0].kind === 'transaction',
  );
  protected readonly deletes = new StatementDeletes(this.selection, { all: this.allRows, selected: this.selectedRows });
  protected readonly canDeleteSelection = computed(() =>
    this.selectedRows().some((row) => this.deletes.canDelete(row)),
  );
  protected readonly canDeleteAll = computed(
    () => this.canEdit() && this.allRows().some((row) => this.deletes.canDelete(row)),
  );

  constructor() {
    effect(() => {
      this.state.transactionsVersion();
      untracked(() => this.applyInitialSelection());
    });
  }

  private applyInitialSelection(): void {
    const rows = this.allRows();
    this.selection.pruneToValid(new Set(rows.map((r) => r.id)));
    if (rows.length === 0) return;
    const at = this.state.initialTransactionAt();
    if (at) {
      const nearest = nearestById(this.state.transactions(), at, (tx) => tx.date);
      if (nearest) this.selection.selectSingle(nearest.id);
    } else {
      const active = this.selection.activeId();
      if (active === null || !rows.some((r) => r.id === active)) {
        const last = this.rowIds().at(-1);
        if (last) this.selection.selectSingle(last);
      }
    }
    this.scrollToActive();
  }

  scrollToActive(): void {
    this.table()?.scrollToActive(this.rowIds());
  }

  // Display.

  protected label(type: string): string {
    return typeLabel(type, this.isCash());
  }

  protected typeIcon(type: string): string {
    return type === 'buy' || type === 'credit'
      ? 'arrow_forward'
      : type === 'dividend'
        ? 'fiber_manual_record'
        : 'arrow_back';
  }

  protected typeClass(type: string): string {
    if (this.isCash())
      return type === 'buy' || type === 'credit'
        ? 'type-credit'
        : type === 'sell' || type === 'debit'
          ? 'type-debit'
          : 'type-dividend';
    return `type-${type}`;
  }

  protected date(row: StatementRow): string {
    if (row.kind === 'recurring') return row.displayDate ? formatLocalDate(row.displayDate, this.locale()) : '\u2014';
    return formatShortDateTime(row.sortDate, this.locale());
  }

  protected shortDate(timestamp: string | null): string {
    return timestamp ? formatShortDateTime(timestamp, this.locale()) : '\u2014';
  }

  protected recurringTooltip(row: StatementRow): string {
    const f = row.recurringFrequency ?? '';
    return `Recurring ${f.charAt(0).toUpperCase()}${f.slice(1)} template`;
  }

  private locale(): string {
    return this.localeService.current();
  }

  protected num(row: StatementRow | null, value: number | null | undefined, min: number, max: number): string {
    const text = formatNumber(value, min, max, this.locale());
    return row?.future && text !== '\u2014' ? `(${text})` : text;
  }

  protected signedAmount(row: StatementRow): number | null {
    if (row.amount === null) return null;
    return row.type === 'sell' || row.type === 'debit' ? -Math.abs(row.amount) : row.amount;
  }

  /** A result in the display mode: the percentage or the absolute amount, 2 decimals in the locale. */
  private modeText(result: { pct: number; abs: number }): string {
    return this.mode() === 'pct'
      ? `${fixedText(result.pct, 2, 2, this.locale())}%`
      : fixedText(result.abs, 2, 2, this.locale());
  }

  protected resultText(result: ShownResult | null | undefined, row: StatementRow | null): string {
    if (!result) return '\u2014';
    const value = this.modeText(result);
    return result.simulated || row?.future ? `(${value})` : value;
  }

  protected resultSign(result: ShownResult | { pct: number; abs: number } | null | undefined): number {
    if (!result) return 0;
    return Math.sign(this.mode() === 'pct' ? result.pct : result.abs);
  }

  protected footerResult(result: { pct: number; abs: number } | null): string {
    if (!result) return '\u2014';
    return this.modeText(result);
  }

  // Interaction.

  protected onDoubleClick(row: StatementRow): void {
    if (row.kind === 'recurring') void this.openDialog(row);
    else if (row.transaction) void this.openDialog(row);
  }

  protected editSelected(): void {
    if (this.canEditSelected()) void this.openDialog(this.selectedRows()[0]);
  }

  async openDialog(row: StatementRow | null): Promise<void> {
    const item = this.state.item();
    if (!item) return;
    if (row) this.selection.selectSingle(row.id);
    const onSubmit = (payload: TransactionPayload) => this.saveTransactionResult(payload, row);
    const data: TransactionDialogData = row
      ? row.kind === 'recurring'
        ? { mode: 'edit', recurring: row.recurring, itemId: item.id, onSubmit }
        : { mode: 'edit', transaction: row.transaction, itemId: item.id, onSubmit }
      : {
          mode: 'add',
          allowRecurring: true,
          latestPrice: this.latestPrice(),
          availableUnits: this.portfolio.derived().get(item.id)?.quantity ?? 0,
          itemId: item.id,
          onSubmit,
        };
    const ref = this.dialog.open(TransactionFormDialog, { width: '820px', maxWidth: '96vw', maxHeight: '90vh', data });
    await closedResult(ref);
  }

  private async saveTransactionResult(payload: TransactionPayload, row: StatementRow | null): Promise<void> {
    const item = this.state.item()!;
    if (payload.kind === 'recurring') {
      const template: RecurringTransaction = {
        id: row?.recurring?.id ?? '',
        item_id: item.id,
        type: payload.type,
        frequency: payload.frequency,
        start_date: payload.start_date,
        end_date: payload.end_date,
        quantity: payload.quantity,
        price: payload.price,
        amount: payload.amount,
        taxes: payload.taxes ?? 0,
        notes: payload.notes,
        last_generated_date: row?.recurring?.last_generated_date ?? null,
      };
      await this.portfolio.saveRecurring(template);
      await this.state.loadTransactions();
      this.state.quotesStore.markAllPricesChanged();
      const match = this.state
        .recurring()
        .find(
          (t) =>
            t.type === template.type &&
            t.frequency === template.frequency &&
            t.start_date === template.start_date &&
            t.end_date === template.end_date &&
            t.quantity === template.quantity &&
            t.price === template.price &&
            t.amount === template.amount &&
            t.taxes === template.taxes &&
            t.notes === template.notes,
        );
      if (match) {
        this.selection.selectSingle(`recurring-${match.id}`);
        this.scrollToActive();
      }
      return;
    }
    const edited = row?.transaction;
    let type = payload.type;
    if (this.isCash() && edited && (edited.type === 'credit' || edited.type === 'debit')) {
      type = payload.type === 'sell' ? 'debit' : 'credit';
    }
    const tx = transactionOf(payload, item.id, edited, type);
    const before = new Set(
      this.portfolio
        .transactions()
        .get(item.id)
        ?.map((t) => t.id) ?? [],
    );
    await this.portfolio.saveTransaction(tx);
    if (item.id !== CASH_ITEM_ID && item.id !== TOTAL_ITEM_ID && ['buy', 'sell', 'dividend'].includes(type)) {
      const settings = await this.backend.getSettings();
      if (settings.autoMirrorClearingTransaction !== false) {
        openNoticeDialog(
          this.dialog,
          'Clearing Transaction Synced',
          `Automatically ${edited ? 'updated' : 'created'} mirrored clearing account transaction for this ${typeLabel(type, false)} entry.`,
        );
      }
    }
    await this.state.loadTransactions();
    this.state.markBookingSeriesChanged();
    const savedId = edited?.id ?? this.state.transactions().find((t) => !before.has(t.id))?.id;
    if (savedId) {
      this.selection.selectSingle(savedId);
      this.scrollToActive();
    }
  }
}
