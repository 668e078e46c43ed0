import { Directive, ElementRef, forwardRef, inject } from '@angular/core';
import { type ControlValueAccessor, NG_VALUE_ACCESSOR } from '@angular/forms';
import { UNREADABLE_DAY } from '../../core/logic/local-date';

/**
 * The value of a date field as typed. A browser date field reports an empty value for a day it
 * cannot read (02/30/2025, or one half typed), which a form would take for a field left empty:
 * an optional end date would be dropped without a word. Such a field is given the text
 * `UNREADABLE_DAY` instead, which every date rule refuses with its message.
 *
 *   <input matInput type="date" appDateInput formControlName="end_date" />
 */
@Directive({
  selector: 'input[type=date][appDateInput]',
  providers: [{ provide: NG_VALUE_ACCESSOR, useExisting: forwardRef(() => DateInputDirective), multi: true }],
  // A day typed into an empty field that the browser cannot read leaves its value empty, so no
  // input event comes: the keys and the leaving of the field are read as well.
  host: { '(input)': 'read()', '(change)': 'read()', '(keyup)': 'read()', '(blur)': 'read(); onTouched()' },
})
export class DateInputDirective implements ControlValueAccessor {
  private readonly element = inject<ElementRef<HTMLInputElement>>(ElementRef);
  private onChange: (value: string) => void = () => undefined;
  private reported: string | null = null;
  protected onTouched: () => void = () => undefined;

  writeValue(value: unknown): void {
    // The unreadable marker stands for what the field shows already: leave the typing alone.
    if (value !== UNREADABLE_DAY) {
      this.element.nativeElement.value = typeof value === 'string' ? value : '';
    }
    this.reported = typeof value === 'string' ? value : '';
  }

  registerOnChange(fn: (value: string) => void): void {
    this.onChange = fn;
  }

  registerOnTouched(fn: () => void): void {
    this.onTouched = fn;
  }

  setDisabledState(disabled: boolean): void {
    this.element.nativeElement.disabled = disabled;
  }

  protected read(): void {
    const value = typedDay(this.element.nativeElement);
    if (value !== this.reported) {
      this.reported = value;
      this.onChange(value);
    }
  }
}

/** A date field's value, or `UNREADABLE_DAY` when the field holds a day the browser cannot read. */
export function typedDay(input: HTMLInputElement): string {
  return input.value === '' && input.validity?.badInput ? UNREADABLE_DAY : input.value;
}
