/**
 * Form pieces shared by the server editors: the pattern validator and one table rule's group.
 *
 *   const rules = new FormArray([createTableRuleGroup({ field: 'price', rowLabel: 'Last', columnIndex: 1, regex: null })]);
 *   tableRulesFromForm(rules); // trimmed rules, whole non-negative columns
 */
import { AbstractControl, FormArray, FormControl, FormGroup, ValidationErrors, Validators } from '@angular/forms';
import type { TableRowRule } from '../../../core/records/records.generated';

export function regexPatternValidator(control: AbstractControl): ValidationErrors | null {
  const value = typeof control.value === 'string' ? control.value : '';
  if (value.trim() === '') {
    return null;
  }
  try {
    new RegExp(value);
    return null;
  } catch {
    return { invalidRegex: true };
  }
}

export type TableRuleGroup = FormGroup<{
  field: FormControl<string>;
  rowLabel: FormControl<string>;
  columnIndex: FormControl<number | string | null>;
  regex: FormControl<string>;
}>;

export function createTableRuleGroup(rule?: Partial<TableRowRule>): TableRuleGroup {
  return new FormGroup({
    field: new FormControl(rule?.field ?? '', { nonNullable: true, validators: Validators.required }),
    rowLabel: new FormControl(rule?.rowLabel ?? '', { nonNullable: true, validators: Validators.required }),
    columnIndex: new FormControl<number | string | null>(rule?.columnIndex ?? 1, [
      Validators.required,
      Validators.min(0),
    ]),
    regex: new FormControl(rule?.regex ?? '', { nonNullable: true, validators: regexPatternValidator }),
  });
}

/** A column as typed: whole number toward zero, 0 for anything that is not a number, never below 0. */
export function columnIndexOf(value: unknown): number {
  const n = Math.trunc(Number(value));
  return Number.isFinite(n) && value !== '' && value !== null ? Math.max(0, n) : 0;
}

export function tableRulesFromForm(array: FormArray<TableRuleGroup>): TableRowRule[] {
  return array.getRawValue().map((raw) => ({
    field: raw.field.trim(),
    rowLabel: raw.rowLabel.trim(),
    columnIndex: columnIndexOf(raw.columnIndex),
    regex: raw.regex.trim() === '' ? null : raw.regex.trim(),
  }));
}
