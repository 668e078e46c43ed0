import { describe, expect, it } from 'vitest';
import { formatDecimal, parseLocaleDecimal } from '../../../core/logic/number-text';
import { evaluateTransactionFormula, isFormulaText, isValidSplitFormula, evaluateSplitFormula } from './formula';

describe('parseLocaleDecimal', () => {
  it.each<[number | string | null | undefined, number | null]>([
    ['1.234,5', 1234.5],
    ['1,234.5', 1234.5],
    ["12'345", 12345],
    ['1,5', 1.5],
    ['  -2.5e3 ', -2500],
    ['1 000', 1000],
    ['', null],
    ['   ', null],
    ['2x', null],
    ['1e999', null],
    [null, null],
    [undefined, null],
    [Number.NaN, null],
    [42, 42],
  ])('%j reads as %j', (input, expected) => {
    expect(parseLocaleDecimal(input)).toBe(expected);
  });
});

describe('formatDecimal', () => {
  it.each([
    [20, 'en-US', '20.0000'],
    [1.5, 'de-DE', '1,5000'],
    [1234567.891, 'en-US', '1234567.8910'],
  ])('%d in %s', (value, locale, expected) => {
    expect(formatDecimal(value, locale)).toBe(expected);
  });
});

describe('evaluateTransactionFormula', () => {
  it.each<[string, { u?: number | null; p?: number | null; t?: number | null }, number | string]>([
    ['500/p', { p: 25 }, 20],
    ['550/u', { u: null }, 'Variable "u" is not set'],
    ['q*2', { p: 3 }, 6],
    ['t*0.0025 + 4.95', { t: 5000 }, 17.45],
    // Separators are settled per number: the comma is the decimal of 4,95 only.
    ['t*0.0025+4,95', { t: 5000 }, 17.45],
    ['t*0,0025 + 4,95', { t: 5000 }, 17.45],
    ['-(2+3)*-2', {}, 10],
    ['2+3*4-6/3', {}, 12],
    ['2*x', {}, 'Formula contains invalid characters'],
    ['1/0', {}, 'Formula resulted in invalid number'],
    ['   ', {}, 'Formula is empty'],
    ['p+t', { p: 1 }, 'Variable "t" is not set'],
  ])('%s', (text, vars, expected) => {
    const result = evaluateTransactionFormula(text, vars);
    if (typeof expected === 'number') {
      expect(result.value).toBeCloseTo(expected, 10);
    } else {
      expect(result.error).toBe(expected);
    }
  });

  it.each(['(2', '2+', '*3', '2(3)', '()'])('%s is not arithmetic', (text) => {
    expect(evaluateTransactionFormula(text, {}).error).toMatch(/^Invalid formula: ./);
  });

  it('tells formula texts from plain numbers', () => {
    expect(['500/p', '-5', '(1)', 't'].map(isFormulaText)).toEqual([true, true, true, true]);
    expect(['12,5', '2x', '', '1e5'].map(isFormulaText)).toEqual([false, false, false, false]);
  });
});

describe('split formula', () => {
  it.each([
    ['q/2', true],
    ['q+0.5', true],
    ['1/q', true],
    [' ( q * 2 ) ', true],
    ['Q/2', false],
    ['q^2', false],
    ['2/3', false],
    ['', false],
  ])('%j valid: %s', (formula, valid) => {
    expect(isValidSplitFormula(formula)).toBe(valid);
  });

  it('leaves out results that are not finite', () => {
    expect(evaluateSplitFormula('1/q', 0)).toBeNull();
    expect(evaluateSplitFormula('q/2', 10)).toBe(5);
  });
});
