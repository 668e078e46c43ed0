import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';
import {
  type AbstractControl,
  FormControl,
  FormGroup,
  ReactiveFormsModule,
  type ValidationErrors,
  type ValidatorFn,
  Validators,
} from '@angular/forms';
import { ErrorStateMatcher, ShowOnDirtyErrorStateMatcher } from '@angular/material/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { LocaleService } from '../../../core/stores/locale';
import {
  formatDecimal,
  numberTextProblem,
  parseLocaleDecimal,
  reformatNumberText,
  roundTo,
} from '../../../core/logic/number-text';
import { localDayIso } from '../../../core/logic/local-date';
import { localDateText, localTimeText, localToIso } from '../transaction-form-dialog/transaction-form-logic';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { DateInputDirective } from '../../../shared/ui/date-input';

export interface QuotePayload {
  timestamp: string;
  price: number;
  open: number | null;
  low: number | null;
  high: number | null;
  volume: number | null;
}

export interface QuoteFormDialogData {
  mode: 'add' | 'edit';
  quote?: Omit<QuotePayload, 'price'> & { price: number | null };
  onSubmit?: (payload: QuotePayload) => Promise<void>;
}

/** Now with the minutes rounded down to a quarter hour and the seconds cleared. */
export function proposedQuoteTime(now: Date): Date {
  return new Date(
    now.getFullYear(),
    now.getMonth(),
    now.getDate(),
    now.getHours(),
    now.getMinutes() - (now.getMinutes() % 15),
  );
}

function optional(value: number | null | undefined, locale: string | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '';
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 12, useGrouping: false }).format(value);
}

/** A number field holding text that cannot be stored as a number says why. */
export const numberTextValidator: ValidatorFn = (control: AbstractControl): ValidationErrors | null => {
  const problem = numberTextProblem(control.value as string);
  return problem === null ? null : { numberText: problem };
};

/** The date and time must make a storable instant; the typed year is kept or refused. */
export const quoteDateValidator: ValidatorFn = (group: AbstractControl): ValidationErrors | null => {
  const { date, time } = group.value as { date?: string; time?: string };
  if (!date || !time) return null; // the fields' own required errors cover this
  const result = localDayIso(date, time);
  return 'error' in result ? { quoteDate: result.error } : null;
};

/** Adds or edits one stored quote. */
@Component({
  selector: 'app-quote-form-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  // Messages show while typing, not only after the field is left.
  providers: [{ provide: ErrorStateMatcher, useClass: ShowOnDirtyErrorStateMatcher }],
  imports: [
    SelectAllInFieldDirective,
    DateInputDirective,
    ReactiveFormsModule,
    MatButtonModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressSpinnerModule,
  ],
  template: `
    <h2 mat-dialog-title class="dialog-title-with-close">
      <span>{{ data.mode === 'edit' ? 'Edit Quote' : 'Add Quote' }}</span>
      <button matButton class="dialog-close-btn" aria-label="Close dialog" [disabled]="saving()" (click)="close()">
        <mat-icon>close</mat-icon>
      </button>
    </h2>
    <mat-dialog-content>
      <form class="quote-form" [formGroup]="form" (ngSubmit)="submit()">
        <mat-form-field appearance="outline">
          <mat-label>Date</mat-label>
          <input
            appSelectAllInField
            matInput
            type="date"
            appDateInput
            formControlName="date"
            data-testid="quote-date"
          />
        </mat-form-field>
        <mat-form-field appearance="outline">
          <mat-label>Time</mat-label>
          <input appSelectAllInField matInput type="time" step="900" formControlName="time" data-testid="quote-time" />
        </mat-form-field>
        <mat-form-field appearance="outline">
          <mat-label>Price</mat-label>
          <input
            appSelectAllInField
            matInput
            inputmode="decimal"
            formControlName="price"
            data-testid="quote-price"
            (blur)="formatPrice()"
          />
          @if (form.controls.price.errors?.['numberText']; as message) {
            <mat-error data-testid="quote-price-error">{{ message }}</mat-error>
          }
        </mat-form-field>
        <mat-form-field appearance="outline">
          <mat-label>Open (optional)</mat-label>
          <input appSelectAllInField matInput inputmode="decimal" formControlName="open" />
          @if (form.controls.open.errors?.['numberText']; as message) {
            <mat-error>{{ message }}</mat-error>
          }
        </mat-form-field>
        <mat-form-field appearance="outline">
          <mat-label>Low (optional)</mat-label>
          <input appSelectAllInField matInput inputmode="decimal" formControlName="low" />
          @if (form.controls.low.errors?.['numberText']; as message) {
            <mat-error>{{ message }}</mat-error>
          }
        </mat-form-field>
        <mat-form-field appearance="outline">
          <mat-label>High (optional)</mat-label>
          <input appSelectAllInField matInput inputmode="decimal" formControlName="high" />
          @if (form.controls.high.errors?.['numberText']; as message) {
            <mat-error>{{ message }}</mat-error>
          }
        </mat-form-field>
        <mat-form-field appearance="outline">
          <mat-label>Volume (optional)</mat-label>
          <input appSelectAllInField matInput inputmode="decimal" formControlName="volume" />
          @if (form.controls.volume.errors?.['numberText']; as message) {
            <mat-error>{{ message }}</mat-error>
          }
        </mat-form-field>
      </form>
      @if (form.errors?.['quoteDate']; as message) {
        <p class="save-error" role="alert" data-testid="quote-date-error">{{ message }}</p>
      }
      @if (saveError(); as error) {
        <p class="save-error" role="alert">Save failed: {{ error }}</p>
      }
    </mat-dialog-content>
    <mat-dialog-actions align="end">
      <button matButton="outlined" type="button" [disabled]="saving()" (click)="close()">Cancel</button>
      <button
        matButton="filled"
        type="button"
        data-testid="quote-submit"
        [disabled]="form.invalid || saving()"
        (click)="submit()"
      >
        @if (saving()) {
          <mat-spinner diameter="16" />
          Saving...
        } @else {
          {{ data.mode === 'edit' ? 'Update' : 'Add Quote' }}
        }
      </button>
    </mat-dialog-actions>
  `,
  styles: `
    .quote-form {
      display: grid;
      grid-template-columns: 1fr 1fr;
      column-gap: 12px;
      padding-top: 8px;
    }
    .save-error {
      color: #d32f2f;
    }
  `,
})
export class QuoteFormDialog {
  protected readonly data = inject<QuoteFormDialogData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<QuoteFormDialog, QuotePayload | undefined>>(MatDialogRef);
  private readonly locale = inject(LocaleService).current();
  protected readonly saving = signal(false);
  protected readonly saveError = signal<string | null>(null);

  private readonly start =
    this.data.mode === 'edit' && this.data.quote && !Number.isNaN(Date.parse(this.data.quote.timestamp))
      ? new Date(this.data.quote.timestamp)
      : proposedQuoteTime(new Date());
  protected readonly form = new FormGroup(
    {
      date: new FormControl(localDateText(this.start), { nonNullable: true, validators: Validators.required }),
      time: new FormControl(localTimeText(this.start), { nonNullable: true, validators: Validators.required }),
      price: new FormControl(formatDecimal(this.data.quote?.price, this.locale), {
        nonNullable: true,
        validators: [Validators.required, numberTextValidator],
      }),
      open: this.optionalNumber(this.data.quote?.open),
      low: this.optionalNumber(this.data.quote?.low),
      high: this.optionalNumber(this.data.quote?.high),
      volume: this.optionalNumber(this.data.quote?.volume),
    },
    { validators: quoteDateValidator },
  );

  /** An optional figure of the quote: empty, or a number the save can read. */
  private optionalNumber(value: number | null | undefined): FormControl<string> {
    return new FormControl(optional(value, this.locale), { nonNullable: true, validators: numberTextValidator });
  }

  protected formatPrice(): void {
    const shown = reformatNumberText(this.form.controls.price.value, this.locale);
    if (shown !== null) this.form.controls.price.setValue(shown);
  }

  protected close(): void {
    if (!this.saving()) this.ref.close(undefined);
  }

  async submit(): Promise<void> {
    if (this.form.invalid || this.saving()) return;
    const v = this.form.getRawValue();
    const price = parseLocaleDecimal(v.price);
    const timestamp = localToIso(v.date, v.time);
    if (price === null || timestamp === null) return;
    const payload: QuotePayload = {
      timestamp,
      price: roundTo(price, 4),
      open: parseLocaleDecimal(v.open),
      low: parseLocaleDecimal(v.low),
      high: parseLocaleDecimal(v.high),
      volume: parseLocaleDecimal(v.volume),
    };
    if (!this.data.onSubmit) {
      this.ref.close(payload);
      return;
    }
    this.saving.set(true);
    this.ref.disableClose = true;
    this.saveError.set(null);
    try {
      await this.data.onSubmit(payload);
      this.ref.close(payload);
    } catch (error) {
      this.saveError.set(error instanceof Error ? error.message : String(error));
    } finally {
      this.saving.set(false);
      this.ref.disableClose = false;
    }
  }
}
