import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { FormControl, FormGroup, ReactiveFormsModule } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatButtonToggleModule } from '@angular/material/button-toggle';
import { MAT_DIALOG_DATA, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatMenuModule } from '@angular/material/menu';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatSelectModule } from '@angular/material/select';
import { MatSlideToggleModule } from '@angular/material/slide-toggle';
import { MatTooltipModule } from '@angular/material/tooltip';
import { LocaleService } from '../../../core/stores/locale';
import { evaluateTransactionFormula, isFormulaText, type FormulaResult } from '../logic/formula';
import { formatDecimal, formatNumber, parseLocaleDecimal, reformatNumberText } from '../../../core/logic/number-text';
import {
  addModeDefaults,
  buildPayload,
  displayPreset,
  feePresets,
  formProblems,
  hasRequiredValues,
  isFormulaInput,
  INFO_FEES,
  INFO_PRICE,
  INFO_UNITS,
  initialFormValues,
  netTotals,
  type FormProblems,
  type TransactionDialogData,
  type TransactionFormValues,
  type TransactionPayload,
} from './transaction-form-logic';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { DateInputDirective } from '../../../shared/ui/date-input';
import { CASH_ITEM_ID } from '../../../core/records/system-items';

type FormulaField = 'quantity' | 'price' | 'taxes';

/** One booking or recurring template of an item, with formula fields and fee presets. */
@Component({
  selector: 'app-transaction-form-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    SelectAllInFieldDirective,
    DateInputDirective,
    ReactiveFormsModule,
    MatButtonModule,
    MatButtonToggleModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatMenuModule,
    MatProgressSpinnerModule,
    MatSelectModule,
    MatSlideToggleModule,
    MatTooltipModule,
  ],
  templateUrl: './transaction-form-dialog.html',
  styleUrl: './transaction-form-dialog.scss',
})
export class TransactionFormDialog {
  protected readonly data = inject<TransactionDialogData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<TransactionFormDialog, TransactionPayload | null>>(MatDialogRef);
  private readonly locale = inject(LocaleService).current();

  protected readonly isCash = this.data.itemId === CASH_ITEM_ID;
  protected readonly isEdit = this.data.mode === 'edit';
  protected readonly showRecurringSwitch = this.data.mode === 'add' && this.data.allowRecurring === true;
  protected readonly infoUnits = INFO_UNITS;
  protected readonly infoPrice = INFO_PRICE;
  protected readonly infoFees = INFO_FEES;
  protected readonly dateFields = ['tx_date', 'start_date', 'end_date'] as const;

  private readonly initial = initialFormValues(this.data, this.locale, new Date());
  protected readonly form = new FormGroup({
    type: new FormControl(this.initial.type, { nonNullable: true }),
    tx_date: new FormControl(this.initial.tx_date, { nonNullable: true }),
    tx_time: new FormControl(this.initial.tx_time, { nonNullable: true }),
    quantity: new FormControl(this.initial.quantity, { nonNullable: true }),
    price: new FormControl(this.initial.price, { nonNullable: true }),
    amount: new FormControl(this.initial.amount, { nonNullable: true }),
    taxes: new FormControl(this.initial.taxes, { nonNullable: true }),
    notes: new FormControl(this.initial.notes, { nonNullable: true }),
    isRecurring: new FormControl(this.initial.isRecurring, { nonNullable: true }),
    frequency: new FormControl(this.initial.frequency, { nonNullable: true }),
    start_date: new FormControl(this.initial.start_date, { nonNullable: true }),
    start_time: new FormControl(this.initial.start_time, { nonNullable: true }),
    end_date: new FormControl(this.initial.end_date, { nonNullable: true }),
  });
  private readonly values = toSignal(this.form.valueChanges, { initialValue: this.form.getRawValue() });
  private readonly raw = computed(() => ({ ...this.form.getRawValue(), ...this.values() }) as TransactionFormValues);

  protected readonly saving = signal(false);
  protected readonly saveError = signal<string | null>(null);
  protected readonly results = signal<Partial<Record<FormulaField, FormulaResult>>>({});

  protected readonly type = computed(() => this.raw().type);
  protected readonly isRecurring = computed(() => this.raw().isRecurring);
  protected readonly isDividend = computed(() => this.type() === 'dividend' && !this.isCash);
  protected readonly showPresets = computed(() => !this.isCash && (this.type() === 'buy' || this.type() === 'sell'));
  protected readonly presets = computed(() =>
    feePresets(this.type()).map((preset) => {
      const formula = isFormulaText(preset.value);
      return { ...preset, display: displayPreset(preset.value, formula, this.locale), formula };
    }),
  );
  protected readonly title = this.isEdit ? 'Edit Transaction' : 'Create Transaction';
  protected readonly totalText = computed(() => {
    const totals = netTotals(this.raw());
    return formatNumber(this.isDividend() ? totals.dividend : totals.buySell, 2, 2, this.locale);
  });
  /** What keeps the typed values from being stored; the submit stays off while any is shown. */
  protected readonly problems = computed(() => formProblems(this.raw(), this.isCash));
  protected readonly canSubmit = computed(
    () => !this.saving() && hasRequiredValues(this.raw(), this.isCash) && Object.keys(this.problems()).length === 0,
  );
  protected readonly submitLabel = computed(() =>
    this.isEdit ? 'Update' : this.isRecurring() ? 'Save Recurring' : 'Create Transaction',
  );

  private previousType: string | null = null;

  constructor() {
    this.ref.disableClose = true;
    this.ref.backdropClick().subscribe(() => this.close());
    this.ref.keydownEvents().subscribe((event) => {
      if (event.key === 'Escape') this.close();
    });
    if (this.isAddDefaults()) {
      this.applyDefaults(this.initial.type);
    }
    this.previousType = this.initial.type;
    this.form.controls.type.valueChanges.subscribe((type) => {
      if (this.isAddDefaults()) this.applyDefaults(type);
      this.previousType = type;
      this.results.set({});
    });
    this.form.controls.isRecurring.valueChanges.subscribe((on) => {
      const c = this.form.controls;
      if (on) {
        c.start_date.setValue(c.tx_date.value);
        c.start_time.setValue(c.tx_time.value);
        c.end_date.setValue('');
      } else {
        c.tx_date.setValue(c.start_date.value);
        c.tx_time.setValue(c.start_time.value);
      }
    });
  }

  private isAddDefaults(): boolean {
    return this.data.mode === 'add' && !this.data.transaction && !this.data.recurring;
  }

  private applyDefaults(type: string): void {
    const defaults = addModeDefaults(type, this.previousType, this.form.controls.price.value, this.data, this.locale);
    this.form.patchValue(defaults);
  }

  protected typeColor(choice: string): string {
    if (this.type() !== choice) return 'rgba(0, 0, 0, 0.54)';
    return choice === 'sell' ? '#d32f2f' : choice === 'dividend' ? '#f9a825' : '#1976d2';
  }

  protected problem(field: keyof FormProblems): string | null {
    return this.problems()[field] ?? null;
  }

  protected resultLine(field: FormulaField): string | null {
    const problem = this.problem(field);
    if (problem !== null) return `\u26a0 ${problem}`;
    const result = this.results()[field];
    if (!result) return null;
    if (result.error !== undefined) return `\u26a0 ${result.error || 'Unknown error'}`;
    return `= ${formatNumber(result.value, 0, 4, this.locale)}`;
  }

  private evaluate(field: FormulaField): FormulaResult | null {
    if (field === 'quantity' && this.isCash) return null;
    const text = this.form.controls[field].value;
    if (!isFormulaInput(text)) return null;
    const v = this.form.getRawValue();
    return evaluateTransactionFormula(text, {
      u: parseLocaleDecimal(v.quantity),
      p: parseLocaleDecimal(v.price),
      t: netTotals(v).current,
    });
  }

  /** Key release in a formula field: the line shows the value or the error. */
  protected refreshLine(field: FormulaField): void {
    const result = this.evaluate(field);
    this.results.update((all) => {
      const next = { ...all };
      if (result) next[field] = result;
      else delete next[field];
      return next;
    });
  }

  private apply(field: FormulaField): void {
    const result = this.evaluate(field);
    if (result?.value !== undefined) {
      this.form.controls[field].setValue(formatDecimal(result.value, this.locale));
    }
    if (result?.value !== undefined || !isFormulaInput(this.form.controls[field].value)) {
      this.results.update((all) => {
        const next = { ...all };
        delete next[field];
        return next;
      });
    } else if (result) {
      this.results.update((all) => ({ ...all, [field]: result }));
    }
  }

  private normalizePlain(field: FormulaField): void {
    const text = this.form.controls[field].value;
    if (text.trim() === '' || isFormulaInput(text)) return;
    const shown = reformatNumberText(text, this.locale);
    if (shown !== null) this.form.controls[field].setValue(shown);
  }

  protected onBlur(field: FormulaField): void {
    if (this.saving()) return;
    const text = this.form.controls[field].value;
    if (field === 'quantity') {
      if (!this.isCash && isFormulaInput(text)) this.apply('quantity');
      else this.normalizePlain('quantity');
      this.apply('price');
      this.apply('taxes');
    } else if (field === 'price') {
      if (text.trim() === '') return;
      if (isFormulaInput(text)) {
        this.apply('price');
      } else {
        this.normalizePlain('price');
        this.apply('taxes');
      }
    } else {
      if (text.trim() === '') {
        this.refreshLine('taxes');
        return;
      }
      if (isFormulaInput(text)) this.apply('taxes');
      else this.normalizePlain('taxes');
    }
  }

  protected choosePreset(display: string, formula: boolean): void {
    this.form.controls.taxes.setValue(display);
    if (formula) this.refreshLine('taxes');
    else this.results.update(({ taxes: _, ...rest }) => rest);
  }

  close(): void {
    if (!this.saving()) this.ref.close(null);
  }

  async submit(): Promise<void> {
    if (this.saving()) return;
    for (const field of ['quantity', 'price', 'taxes'] as const) this.apply(field);
    const values = this.form.getRawValue();
    if (!hasRequiredValues(values, this.isCash)) return;
    if (Object.keys(formProblems(values, this.isCash)).length > 0) return;
    const payload = buildPayload(this.form.getRawValue(), this.isCash);
    if (payload === null) return;
    if (!this.data.onSubmit) {
      this.ref.close(payload);
      return;
    }
    this.saving.set(true);
    this.saveError.set(null);
    try {
      await this.data.onSubmit(payload);
      this.ref.close(payload);
    } catch (error) {
      this.saveError.set(error instanceof Error ? error.message : String(error));
    } finally {
      this.saving.set(false);
    }
  }
}
