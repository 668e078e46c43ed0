/**
 * "Recalculate Investment History": rebuilds the Total item's daily values from the stored
 * bookings and quotes, shows them beside the stored ones, and closes with the rows of the
 * chosen date range for the portfolio window to store.
 *
 *   const result = await openTotalHistoryDialog(dialog);   // { rows, filterFrom, filterTo } or null
 */
import { ScrollingModule } from '@angular/cdk/scrolling';
import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { MatButtonModule } from '@angular/material/button';
import { MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressBarModule } from '@angular/material/progress-bar';
import { firstValueFrom } from 'rxjs';
import { BackendService } from '../../../core/backend/backend';
import { LocaleService } from '../../../core/stores/locale';
import { PortfolioService } from '../../../core/stores/portfolio';
import {
  attachStoredTotals,
  computeDailyTotals,
  DailyTotal,
  filterTotalRows,
  storedTotalsByDate,
  totalHistoryCountText,
  TotalHistoryRow,
} from './total-history-logic';
import { TOTAL_ITEM_ID } from '../../../core/records/system-items';
import { readLocalDay } from '../../../core/logic/local-date';
import { typedDay } from '../../../shared/ui/date-input';

export interface TotalHistoryResult {
  rows: DailyTotal[];
  filterFrom: string | null;
  filterTo: string | null;
}

type Phase = 'calculating' | 'preview' | 'error';

/** Lets the browser paint the progress text before the next stretch of work. */
function yieldToDisplay(): Promise<void> {
  return new Promise((done) => setTimeout(done, 0));
}

function localToday(): string {
  const now = new Date();
  const pad = (value: number) => String(value).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

@Component({
  selector: 'app-total-invest-history-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [ScrollingModule, MatButtonModule, MatDialogModule, MatIconModule, MatProgressBarModule],
  templateUrl: './total-history-dialog.html',
  styleUrl: './total-history-dialog.scss',
})
export class TotalHistoryDialog {
  private readonly ref = inject<MatDialogRef<TotalHistoryDialog, TotalHistoryResult | null>>(MatDialogRef);
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly localeService = inject(LocaleService);

  protected readonly phase = signal<Phase>('calculating');
  protected readonly progress = signal('Loading portfolio data\u2026');
  protected readonly errorMessage = signal('');
  protected readonly rows = signal<TotalHistoryRow[]>([]);
  protected readonly from = signal<string | null>(null);
  protected readonly to = signal<string | null>(null);
  protected readonly today = localToday();

  /** A typed day that cannot be read filters nothing and applies nothing: Apply would replace every stored Total. */
  protected readonly dateError = computed(() => {
    for (const day of [this.from(), this.to()]) {
      const read = day ? readLocalDay(day) : null;
      if (read && 'error' in read) return read.error;
    }
    return null;
  });
  protected readonly shown = computed(() =>
    this.dateError() === null ? filterTotalRows(this.rows(), this.from(), this.to()) : [],
  );
  protected readonly countText = computed(() => totalHistoryCountText(this.shown().length, this.rows().length));
  private readonly number = computed(
    () => new Intl.NumberFormat(this.localeService.current(), { minimumFractionDigits: 2, maximumFractionDigits: 2 }),
  );

  constructor() {
    // Outside clicks never close it; Escape does, as the close button would, once there is one.
    this.ref
      .keydownEvents()
      .pipe(takeUntilDestroyed())
      .subscribe((event) => {
        if (event.key === 'Escape' && this.phase() !== 'calculating') {
          event.preventDefault();
          this.close();
        }
      });
  }

  /** Called by the opener once the dialog is open. */
  startCalculation(): Promise<void> {
    return this.runCalculation();
  }

  async runCalculation(): Promise<void> {
    const started = performance.now();
    try {
      this.progress.set('Loading transactions and quote history\u2026');
      const [transactions, quotes] = await Promise.all([
        this.backend.listAllTransactionsGrouped(),
        this.backend.listAllQuotesGrouped(),
      ]);
      const stored = storedTotalsByDate(quotes[TOTAL_ITEM_ID] ?? []);
      this.progress.set('Computing daily investment totals\u2026');
      await yieldToDisplay();
      const daily = await computeDailyTotals(
        this.portfolio.items(),
        transactions,
        quotes,
        new Date(),
        async (message) => {
          this.progress.set(message);
          await yieldToDisplay();
        },
      );
      this.rows.set(attachStoredTotals(daily, stored));
      this.phase.set('preview');
      const elapsed = Math.round(performance.now() - started);
      this.backend
        .logInfo(`[total-invest-history] recalculation complete: ${daily.length} rows in ${elapsed} ms`)
        .catch(() => undefined);
    } catch (error) {
      this.errorMessage.set(error instanceof Error ? error.message : String(error));
      this.phase.set('error');
    }
  }

  protected value(value: number | null): string {
    return value === null ? '\u2014' : this.number().format(value);
  }

  protected setFrom(input: HTMLInputElement): void {
    this.from.set(typedDay(input) || null);
  }

  protected setTo(input: HTMLInputElement): void {
    this.to.set(typedDay(input) || null);
  }

  // The fields are written only here: a bound value would wipe a day still being typed.
  protected clearFilter(fromInput: HTMLInputElement, toInput: HTMLInputElement): void {
    fromInput.value = '';
    toInput.value = '';
    this.from.set(null);
    this.to.set(null);
  }

  protected apply(): void {
    const rows = this.shown().map(({ isoDate, timestamp, value }) => ({ isoDate, timestamp, value }));
    if (rows.length === 0) return;
    this.ref.close({ rows, filterFrom: this.from(), filterTo: this.to() });
  }

  protected close(): void {
    this.ref.close(null);
  }
}

export async function openTotalHistoryDialog(dialog: MatDialog): Promise<TotalHistoryResult | null> {
  const ref = dialog.open<TotalHistoryDialog, unknown, TotalHistoryResult | null>(TotalHistoryDialog, {
    width: '780px',
    maxWidth: '96vw',
    maxHeight: '90vh',
    disableClose: true,
    autoFocus: false,
  });
  ref.afterOpened().subscribe(() => void ref.componentInstance.startCalculation());
  return (await firstValueFrom(ref.afterClosed())) ?? null;
}
