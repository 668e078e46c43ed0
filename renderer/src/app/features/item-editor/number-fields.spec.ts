import { type Type } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { MAT_DIALOG_DATA, MatDialogRef } from '@angular/material/dialog';
import { Subject } from 'rxjs';
import { LocaleService } from '../../core/stores/locale';
import { QuoteFormDialog } from './quote-form-dialog/quote-form-dialog';
import { TransactionFormDialog } from './transaction-form-dialog/transaction-form-dialog';
import { SplitFormulaDialog } from './split-formula-dialog/split-formula-dialog';

vi.setConfig({ testTimeout: 20_000 });

function render<T>(component: Type<T>, data: unknown, locale = 'en-US') {
  TestBed.configureTestingModule({
    providers: [
      { provide: MAT_DIALOG_DATA, useValue: data },
      {
        provide: MatDialogRef,
        useValue: {
          close: () => undefined,
          backdropClick: () => new Subject<void>(),
          keydownEvents: () => new Subject<KeyboardEvent>(),
        },
      },
      { provide: LocaleService, useValue: { current: () => locale } },
    ],
  });
  const fixture = TestBed.createComponent(component);
  fixture.detectChanges();
  const element = fixture.nativeElement as HTMLElement;
  const field = (testId: string) => element.querySelector<HTMLInputElement>(`[data-testid="${testId}"]`)!;
  /** Types the text into the field and leaves it, as a person would. */
  const typeAndLeave = (testId: string, text: string) => {
    const input = field(testId);
    input.value = text;
    input.dispatchEvent(new Event('input'));
    input.dispatchEvent(new Event('blur'));
    fixture.detectChanges();
    return input.value;
  };
  return { fixture, element, field, typeAndLeave };
}

const TOO_MANY_DIGITS = 'Too many digits to store exactly';
const TOO_LARGE = 'Number is too large';

// [typed, text once left, why it is refused (null: stored)]
const LEAVING_A_NUMBER_FIELD: [string, string, string | null][] = [
  ['9007199254740.9999', '9007199254740.9999', TOO_MANY_DIGITS],
  ['90071992547409.999', '90071992547409.999', TOO_MANY_DIGITS],
  ['123456789012.12345', '123456789012.12345', TOO_MANY_DIGITS],
  ['12.345678', '12.3457', null],
  ['-9007199254740.9999', '-9007199254740.9999', TOO_MANY_DIGITS],
  ['9007199254740993', '9007199254740993', TOO_LARGE],
  ['-9007199254740993', '-9007199254740993', TOO_LARGE],
  ['1e400', '1e400', TOO_LARGE],
  ['12x', '12x', 'Not a number'],
  ['9007199254740991', '9007199254740991.0000', null],
  ['1.00005', '1.0001', null],
  ['1,234.5', '1234.5000', null],
  ['-0.00001', '0.0000', null],
];

describe('leaving a number field keeps text it cannot store, beside the reason', () => {
  it.each(LEAVING_A_NUMBER_FIELD)('quote price %s', (typed, shown, problem) => {
    const { typeAndLeave, fixture } = render(QuoteFormDialog, { mode: 'add' });
    expect(typeAndLeave('quote-price', typed)).toBe(shown);
    const price = (fixture.componentInstance as unknown as { form: { controls: { price: { errors: unknown } } } }).form
      .controls.price;
    expect(price.errors).toEqual(problem === null ? null : { numberText: problem });
  });

  it.each(['quantity', 'price'] as const)('transaction %s', (field) => {
    for (const [typed, shown, problem] of LEAVING_A_NUMBER_FIELD) {
      TestBed.resetTestingModule();
      const { typeAndLeave, element } = render(TransactionFormDialog, { mode: 'add', itemId: '7' });
      if (field === 'quantity') typeAndLeave('tx-price', '10');
      else typeAndLeave('tx-quantity', '2');
      expect(typeAndLeave(`tx-${field}`, typed), typed).toBe(shown);
      const save = element.querySelector<HTMLButtonElement>('[data-testid="tx-submit"]')!;
      expect(save.disabled, typed).toBe(problem !== null);
    }
  });

  it('reads and writes the locale separator', () => {
    const { typeAndLeave } = render(QuoteFormDialog, { mode: 'add' }, 'de-DE');
    expect(typeAndLeave('quote-price', '1.234,5')).toBe('1234,5000');
    TestBed.resetTestingModule();
    const again = render(QuoteFormDialog, { mode: 'add' }, 'de-DE');
    expect(again.typeAndLeave('quote-price', '9007199254740,9999')).toBe('9007199254740,9999');
  });
});

describe('the split preview refuses new prices that cannot be stored', () => {
  const quotes = [
    { id: '1', timestamp: '2024-01-01T12:00:00.000Z', price: 10 },
    { id: '2', timestamp: '2024-01-02T12:00:00.000Z', price: 1e-20 },
  ];
  it.each<[string, string, boolean]>([
    ['q*9007199254740993', '1', false],
    ['q*900719925474099', '1', true],
    ['q*900719925474099.2', '1', false],
    ['1/q', '2', false],
    ['1/q', '1', true],
    ['1/(q-10)', '1', false],
    ['q*(q-10)+5', '2', true],
    ['q/2', '2', true],
  ])('%s to quote %s: Apply enabled %s', (formula, endId, applies) => {
    const { element, fixture } = render(SplitFormulaDialog, {
      quotes,
      defaultFormula: formula,
      defaultStartQuoteId: '1',
      defaultEndQuoteId: endId,
    });
    fixture.detectChanges();
    const apply = element.querySelector<HTMLButtonElement>('[data-testid="split-apply"]')!;
    expect(apply.disabled).toBe(!applies);
    const problem = element.querySelector('[data-testid="split-problem"]')?.textContent?.trim() ?? null;
    expect(problem).toBe(applies ? null : 'Formula gives a new price that cannot be stored');
  });
});
