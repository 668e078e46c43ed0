/**
 * Number and date formatters kept per locale and options. Building one costs tens of
 * microseconds, using one about one, and a table, a chart or a history formats thousands of
 * values.
 *
 *   numberFormat('de-DE', { maximumFractionDigits: 1 }).format(1234.56); // "1.234,6"
 *   fixedText(1234.5, 2, 2, 'de-DE');                                     // "1.234,50"
 */
const numberFormats = new Map<string, Intl.NumberFormat>();
const dateFormats = new Map<string, Intl.DateTimeFormat>();
const fixedFormats = new Map<string, Intl.NumberFormat>();

export function numberFormat(locale: string | undefined, options: Intl.NumberFormatOptions = {}): Intl.NumberFormat {
  const key = `${locale ?? ''}\u0001${JSON.stringify(options)}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, options);
    numberFormats.set(key, format);
  }
  return format;
}

export function dateTimeFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale ?? ''}\u0001${JSON.stringify(options)}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    dateFormats.set(key, format);
  }
  return format;
}

/** The value with `min` to `max` fraction digits: the commonest shape, keyed without JSON. */
export function fixedText(value: number, min: number, max: number, locale?: string): string {
  const key = `${locale ?? ''}\u0001${min}\u0001${max}`;
  let format = fixedFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, { minimumFractionDigits: min, maximumFractionDigits: max });
    fixedFormats.set(key, format);
  }
  return format.format(value);
}
