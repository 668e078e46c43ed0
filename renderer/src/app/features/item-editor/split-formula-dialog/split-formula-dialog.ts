import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatSelectModule } from '@angular/material/select';
import { Subject } from 'rxjs';
import { LocaleService } from '../../../core/stores/locale';
import { isValidSplitFormula } from '../logic/formula';
import { formatNumber } from '../../../core/logic/number-text';
import {
  affectedRows,
  affectedTransactionCount,
  dayBounds,
  localDay,
  splitResultProblem,
  type SplitQuote,
} from '../logic/split-logic';
import { formatShortDateTime } from '../../../core/logic/display';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';

export interface SplitFormulaDialogData {
  quotes: SplitQuote[];
  transactions?: { date: string }[];
  defaultFormula?: string;
  defaultStartQuoteId?: string;
  defaultEndQuoteId?: string;
}

export interface SplitApplyRequest {
  apply: true;
  formula: string;
  startDate: string;
  endDate: string;
  startAt: string;
  endAt: string;
  affectedQuoteIds: string[];
}

export const SPLIT_PRESETS = ['q/2', 'q/3', 'q/4', 'q/5', 'q/10', '1/q'];
export const CUSTOM_FORMULA = 'q*2';

/** Chooses a price formula and a quote range, previews it, and asks its opener to apply it. */
@Component({
  selector: 'app-split-formula-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    SelectAllInFieldDirective,
    ReactiveFormsModule,
    MatButtonModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressSpinnerModule,
    MatSelectModule,
  ],
  templateUrl: './split-formula-dialog.html',
  styleUrl: './split-formula-dialog.scss',
})
export class SplitFormulaDialog {
  protected readonly data = inject<SplitFormulaDialogData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<SplitFormulaDialog, { apply: boolean }>>(MatDialogRef);
  private readonly locale = inject(LocaleService).current();
  protected readonly presets = SPLIT_PRESETS;
  protected readonly customValue = CUSTOM_FORMULA;

  private readonly _loading = signal(false);
  readonly loading = this._loading.asReadonly();
  /** Emits the request when the user presses Apply; the dialog stays open. */
  readonly applyRequested = new Subject<SplitApplyRequest>();

  protected readonly form = new FormGroup({
    formula: new FormControl(this.data.defaultFormula ?? 'q/2', {
      nonNullable: true,
      validators: [Validators.required, (c) => (isValidSplitFormula(c.value) ? null : { formula: true })],
    }),
    startQuoteId: new FormControl(this.data.defaultStartQuoteId ?? this.data.quotes[0]?.id ?? '', {
      nonNullable: true,
      validators: Validators.required,
    }),
    endQuoteId: new FormControl(this.data.defaultEndQuoteId ?? this.data.quotes.at(-1)?.id ?? '', {
      nonNullable: true,
      validators: Validators.required,
    }),
  });
  private readonly values = toSignal(this.form.valueChanges, { initialValue: this.form.getRawValue() });

  protected readonly formula = computed(() => this.values().formula ?? '');
  protected readonly isPreset = computed(() => SPLIT_PRESETS.includes(this.formula()));
  protected readonly formulaValid = computed(() => isValidSplitFormula(this.formula()));
  private readonly startQuote = computed(() => this.data.quotes.find((q) => q.id === this.values().startQuoteId));
  private readonly endQuote = computed(() => this.data.quotes.find((q) => q.id === this.values().endQuoteId));
  protected readonly affected = computed(() =>
    affectedRows(this.data.quotes, this.startQuote(), this.endQuote(), this.formula()),
  );
  private readonly days = computed(() => ({
    start: this.startQuote() ? localDay(this.startQuote()!.timestamp) : null,
    end: this.endQuote() ? localDay(this.endQuote()!.timestamp) : null,
  }));
  protected readonly transactionCount = computed(() =>
    affectedTransactionCount(this.data.transactions ?? [], this.days().start, this.days().end),
  );
  protected readonly resultProblem = computed(() =>
    splitResultProblem(this.data.quotes, this.startQuote(), this.endQuote(), this.formula()),
  );
  protected readonly canApply = computed(
    () => !this._loading() && this.formulaValid() && this.affected().length > 0 && this.resultProblem() === null,
  );

  constructor() {
    this.ref.backdropClick().subscribe(() => this.cancel());
  }

  protected quoteLabel(quote: SplitQuote): string {
    return `${localDay(quote.timestamp) ?? quote.timestamp} | ${this.price(quote.price)}`;
  }

  protected price(value: number): string {
    return formatNumber(value, 2, 6, this.locale);
  }

  protected dateTime(timestamp: string): string {
    return formatShortDateTime(timestamp, this.locale);
  }

  protected selectPreset(value: string): void {
    this.form.controls.formula.setValue(value);
  }

  setLoading(loading: boolean): void {
    this._loading.set(loading);
    this.ref.disableClose = loading;
  }

  cancel(): void {
    if (!this._loading()) this.ref.close({ apply: false });
  }

  close(result: { apply: boolean }): void {
    this.ref.close(result);
  }

  apply(): void {
    const { start, end } = this.days();
    const rows = this.affected();
    if (!this.canApply() || !start || !end) return;
    const bounds = dayBounds(start, end);
    this.applyRequested.next({
      apply: true,
      formula: this.formula().trim(),
      startDate: start,
      endDate: end,
      startAt: bounds.startAt,
      endAt: bounds.endAt,
      affectedQuoteIds: rows.map((row) => row.quote.id),
    });
  }
}
