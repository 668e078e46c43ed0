import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import { FormArray, ReactiveFormsModule } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatSelectModule } from '@angular/material/select';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import type { MatchRecord } from '../preview/preview-engine';
import { createTableRuleGroup, TableRuleGroup } from '../preview/table-rule-form';

export interface FieldOption {
  value: string;
  label: string;
}

/** The outcome line of one rule: its error, or label → "raw" = value. */
export function describeRuleOutcome(match: MatchRecord | undefined): { text: string; error: boolean } | null {
  if (!match) {
    return null;
  }
  if (match.error) {
    return { text: match.error, error: true };
  }
  const value = match.value !== null ? ` = ${match.value}${match.isPercent ? ' %' : ''}` : ' (text) ';
  return { text: `${match.matchedLabel ?? ''} \u2192 "${match.raw ?? ''}"${value}`, error: false };
}

/** The table rules of a server: field, row label, column and pattern per rule, with each outcome. */
@Component({
  selector: 'app-table-rules-editor',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    ReactiveFormsModule,
    MatButtonModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatSelectModule,
    SelectAllInFieldDirective,
  ],
  template: `
    <div class="header">
      <strong>Table rules</strong>
      <p class="help">
        Each rule finds the first table row whose first cell contains the row label (case-insensitive) and reads the
        cell at the 0-based column index. An optional regex extracts part of the cell (named group = field, else group
        1, else whole match).
      </p>
    </div>
    @for (group of rules().controls; track group; let i = $index) {
      <div class="rule" [formGroup]="group" data-testid="table-rule">
        <mat-form-field class="field">
          <mat-label>Field</mat-label>
          <mat-select formControlName="field">
            @for (option of fieldOptions(); track option.value) {
              <mat-option [value]="option.value">{{ option.label }}</mat-option>
            }
          </mat-select>
        </mat-form-field>
        <mat-form-field class="label">
          <mat-label>Row label contains</mat-label>
          <input matInput appSelectAllInField formControlName="rowLabel" placeholder="e.g. Market Cap" />
        </mat-form-field>
        <mat-form-field class="column">
          <mat-label>Column</mat-label>
          <input matInput appSelectAllInField type="number" min="0" step="1" formControlName="columnIndex" />
        </mat-form-field>
        <mat-form-field class="regex">
          <mat-label>Regex (optional)</mat-label>
          <input matInput appSelectAllInField formControlName="regex" placeholder="([\\d.,]+)" />
          @if (group.controls.regex.hasError('invalidRegex')) {
            <mat-error>Invalid regular expression</mat-error>
          }
        </mat-form-field>
        <button mat-icon-button type="button" aria-label="Remove rule" title="Remove rule" (click)="remove(i)">
          <mat-icon>delete</mat-icon>
        </button>
        @if (outcome(i); as line) {
          <div class="outcome" [class.error]="line.error" data-testid="table-rule-outcome">{{ line.text }}</div>
        }
      </div>
    }
    <button mat-stroked-button type="button" (click)="add()"><mat-icon>add</mat-icon> Add rule</button>
  `,
  styles: `
    .help {
      margin: 2px 0 8px;
      font-size: 12px;
      color: rgba(0, 0, 0, 0.6);
    }
    .rule {
      display: flex;
      flex-wrap: wrap;
      gap: 8px;
      align-items: baseline;
    }
    .field {
      width: 110px;
    }
    .label {
      flex: 1;
      min-width: 140px;
    }
    .column {
      width: 80px;
    }
    .regex {
      width: 140px;
    }
    .outcome {
      flex-basis: 100%;
      margin: -12px 0 8px;
      font-size: 12px;
      color: #2e7d32;
    }
    .outcome.error {
      color: #c62828;
    }
  `,
})
export class TableRulesEditor {
  readonly rules = input.required<FormArray<TableRuleGroup>>();
  readonly fieldOptions = input.required<readonly FieldOption[]>();
  readonly matches = input<readonly MatchRecord[]>([]);

  outcome(index: number): { text: string; error: boolean } | null {
    return describeRuleOutcome(this.matches()[index]);
  }

  add(): void {
    const used = new Set(
      this.rules()
        .getRawValue()
        .map((rule) => rule.field),
    );
    const free = this.fieldOptions().find((option) => !used.has(option.value));
    this.rules().push(createTableRuleGroup({ field: free?.value ?? '', columnIndex: 1 }));
  }

  remove(index: number): void {
    this.rules().removeAt(index);
  }
}
