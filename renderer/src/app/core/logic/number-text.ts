/**
 * Numbers typed by hand: either separator may be the decimal one ("1.234,5", "1,234.5" and
 * "12'345" all read as intended), and the fixed-decimal texts the editor writes back.
 *
 *   parseLocaleDecimal('1.234,5');          // 1234.5
 *   formatDecimal(20, 'de-DE');             // "20,0000"
 */
import { fixedText, numberFormat } from '../../shared/format/intl-formats';

const PLAIN_NUMBER = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

/** Drops blanks and apostrophes and leaves "." as the only, decimal, separator. */
export function normalizeNumberText(text: string): string {
  const compact = text.replace(/[\s']/g, '');
  const dot = compact.lastIndexOf('.');
  const comma = compact.lastIndexOf(',');
  if (dot !== -1 && comma !== -1) {
    return dot > comma ? compact.replaceAll(',', '') : compact.replaceAll('.', '').replace(',', '.');
  }
  if (comma !== -1) {
    return compact.replaceAll(',', '.');
  }
  return compact;
}

/** A finite number, or null when the value is missing or does not read as one. */
export function parseLocaleDecimal(value: number | string | null | undefined): number | null {
  if (value === null || value === undefined) {
    return null;
  }
  if (typeof value === 'number') {
    return Number.isFinite(value) ? value : null;
  }
  const trimmed = value.trim();
  if (trimmed === '') {
    return null;
  }
  const normalized = normalizeNumberText(trimmed);
  if (!PLAIN_NUMBER.test(normalized)) {
    return null;
  }
  const parsed = Number(normalized);
  return Number.isFinite(parsed) ? parsed : null;
}

/**
 * The largest size a typed amount may have: up to 2^53 - 1 a double still holds every whole
 * number, JSON readers outside JavaScript keep it exactly (I-JSON), and products and sums of
 * such amounts (units × price, a portfolio's totals) stay far from the double's range.
 */
export const MAX_AMOUNT = Number.MAX_SAFE_INTEGER;
export const NOT_A_NUMBER_MESSAGE = 'Not a number';
export const TOO_LARGE_MESSAGE = 'Number is too large';
export const TOO_MANY_DIGITS_MESSAGE = 'Too many digits to store exactly';
/** The decimals a typed amount keeps. */
export const KEPT_DECIMALS = 4;

/** Why a value cannot be stored as an amount; null for a finite value within the bound. */
export function amountProblem(value: number): string | null {
  return Number.isFinite(value) && Math.abs(value) <= MAX_AMOUNT ? null : TOO_LARGE_MESSAGE;
}

/**
 * Why a typed number text cannot be stored: null when it is empty or a usable number. Text
 * that does not read as a number is refused instead of being taken as nothing typed.
 */
export function numberTextProblem(text: string | null | undefined): string | null {
  if (text === null || text === undefined || text.trim() === '') {
    return null;
  }
  const normalized = normalizeNumberText(text.trim());
  if (!PLAIN_NUMBER.test(normalized)) {
    return NOT_A_NUMBER_MESSAGE;
  }
  const value = Number(normalized);
  const problem = amountProblem(value);
  if (problem !== null) {
    return problem;
  }
  // Whole numbers up to the bound and numbers of up to 15 digits are held exactly; beyond that a
  // double would store a neighbour (9007199254740.9999 as 9007199254741): refused, not changed.
  return scaledDecimal(normalized) === scaledDecimal(String(roundTo(value, KEPT_DECIMALS)))
    ? null
    : TOO_MANY_DIGITS_MESSAGE;
}

const DECIMAL_PARTS = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/;

/** A plain number text times 10^decimals, rounded half away from zero, exactly. */
function scaledDecimal(text: string, decimals = KEPT_DECIMALS): bigint {
  const [, sign, whole, fraction = '', exponent = '0'] = DECIMAL_PARTS.exec(text) ?? [];
  const digits = `${whole ?? ''}${fraction}`.replace(/^0+/, '') || '0';
  // The digits are an integer; this many places to the left or right make the scaled value.
  const shift = Number(exponent) + decimals - fraction.length;
  let scaled: bigint;
  if (shift >= 0) {
    scaled = BigInt(digits) * 10n ** BigInt(shift);
  } else {
    const cut = digits.length + shift;
    const kept = cut > 0 ? BigInt(digits.slice(0, cut)) : 0n;
    const next = cut >= 0 && cut < digits.length ? digits.charCodeAt(cut) - 48 : 0;
    scaled = kept + (next >= 5 ? 1n : 0n);
  }
  return sign === '-' ? -scaled : scaled;
}

/**
 * The value rounded half away from zero to `decimals` places, worked on its shortest decimal
 * text, so that the rounding sees the digits as typed (1.00005 is 1.0001, although the double
 * lies just below) and never scales past the range where a double holds every whole number: a
 * value that already has no more places than kept, 9007199254740991 among them, comes back
 * unchanged.
 */
export function roundTo(value: number, decimals: number): number {
  if (!Number.isFinite(value) || Number.isInteger(value)) {
    return value;
  }
  // "d.ddde±x": the shortest digits that read back as this double.
  const [mantissa, exponent] = Math.abs(value).toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const kept = Number(exponent) + 1 + decimals; // digits before the cut
  if (kept >= digits.length) {
    return value;
  }
  let whole = kept < 0 ? 0n : BigInt(digits.slice(0, kept) || '0');
  if (kept >= 0 && digits.charCodeAt(kept) >= 53 /* '5' */) {
    whole += 1n;
  }
  // A value that rounds to nothing is 0, not -0 ("-0.0000" in a field).
  return whole === 0n ? 0 : Number(`${value < 0 ? '-' : ''}${whole}e-${decimals}`);
}

/** Exactly 4 decimals in the locale, without grouping, as the fields hold numbers. */
export function formatDecimal(value: number | null | undefined, locale?: string, decimals = 4): string {
  if (value === null || value === undefined || !Number.isFinite(value)) {
    return '';
  }
  return numberFormat(locale, {
    minimumFractionDigits: decimals,
    maximumFractionDigits: decimals,
    useGrouping: false,
  }).format(value);
}

/**
 * The text a number field shows once left: the value with the kept decimals, or null when the
 * typed text is to stay as it is (empty, not a number, or refused), so that the field's message
 * speaks about what was typed rather than about a neighbour a double could hold.
 */
export function reformatNumberText(text: string, locale?: string): string | null {
  if (text.trim() === '' || numberTextProblem(text) !== null) {
    return null;
  }
  const value = parseLocaleDecimal(text);
  return value === null ? null : formatDecimal(roundTo(value, KEPT_DECIMALS), locale, KEPT_DECIMALS);
}

/** Between `min` and `max` decimals with grouping; "—" for a missing number. */
export function formatNumber(value: number | null | undefined, min: number, max: number, locale?: string): string {
  if (value === null || value === undefined || !Number.isFinite(value)) {
    return '\u2014';
  }
  return fixedText(value, min, max, locale);
}

/** The locale's decimal separator. */
export function decimalSeparator(locale?: string): string {
  return (
    numberFormat(locale)
      .formatToParts(1.5)
      .find((part) => part.type === 'decimal')?.value ?? '.'
  );
}
