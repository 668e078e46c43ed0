/**
 * The General tab's one-off quote test and quote download, with their report dialogs.
 *
 *   await runQuoteTest(dialog, backend, { symbol, server, conversionEnabled, currencyItem, locale });
 */
import type { MatDialog } from '@angular/material/dialog';
import type { BackendService } from '../../../core/backend/backend';
import type { InvestmentItem, TestServerResultOut } from '../../../core/records/records.generated';
import type { QuoteServer } from '../../../core/records/front-records';
import { describeError } from '../../../core/stores/portfolio-data-errors';
import type { QuotesService } from '../../../core/stores/quotes';
import { openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { formatNumber } from '../../../core/logic/number-text';
import { numberFormat } from '../../../shared/format/intl-formats';

export interface QuoteTestInput {
  symbol: string;
  server: QuoteServer | null;
  conversionEnabled: boolean;
  currencyItem: InvestmentItem | null;
  /** The number locale of the report. */
  locale: string;
}

interface ConversionPreview {
  label: string | null;
  latest: number | null;
  computed: number | null;
  error: string | null;
}

const priceText = (value: number | null | undefined, locale: string) =>
  value === null || value === undefined ? '\u2014' : formatNumber(value, 2, 6, locale);

async function conversionPreview(
  backend: BackendService,
  parsed: number | null,
  input: QuoteTestInput,
): Promise<ConversionPreview | null> {
  if (!input.conversionEnabled) return null;
  if (!input.currencyItem)
    return { label: null, latest: null, computed: null, error: 'Currency item is not configured.' };
  try {
    const [latest] = await backend.getLatestPricesForItems([input.currencyItem.id]);
    if (!latest) return { label: null, latest: null, computed: null, error: 'Currency item has no latest quote.' };
    return {
      label: `${input.currencyItem.name} (${input.currencyItem.symbol})`,
      latest: latest.price,
      computed: parsed === null ? null : parsed * latest.price,
      error: null,
    };
  } catch (error) {
    return {
      label: null,
      latest: null,
      computed: null,
      error: `Could not load currency item latest quote: ${describeError(error)}`,
    };
  }
}

/**
 * The report's selector line. Servers keep their selectors in the rules of their mode (the field
 * rules in "html" mode, the container and row rules in "table" mode), so the line names the
 * rules that found text; only JSONPath servers use no selector.
 */
export function selectorStatus(
  server: Pick<QuoteServer, 'selectorMode' | 'htmlSelector'>,
  result: Pick<TestServerResultOut, 'selectorError' | 'selectorResult' | 'tableMatches'>,
): string {
  if (result.selectorError) return result.selectorError;
  const found = result.selectorResult ?? '\u2014';
  switch (server.selectorMode) {
    case 'html': {
      const matched = (result.tableMatches ?? []).filter((m) => m.error === null && m.cellText !== null);
      if (matched.length === 0) return `matched (${found})`;
      return `matched (${matched.map((m) => `${m.field} ${m.rowLabel} \u2192 ${m.cellText}`).join('; ')})`;
    }
    case 'table': {
      const container = server.htmlSelector?.trim() || 'table';
      return `matched (${container}: ${found.split('\n').join('; ')})`;
    }
    default:
      return server.htmlSelector ? `matched (${found})` : 'not used';
  }
}

export async function runQuoteTest(dialog: MatDialog, backend: BackendService, input: QuoteTestInput): Promise<void> {
  if (input.symbol === '') {
    openInfoDialog(dialog, 'Test Quote Download', 'Enter a symbol before testing quote download.');
    return;
  }
  const server = input.server;
  if (!server) {
    openInfoDialog(dialog, 'Test Quote Download', 'Select a quote server before testing quote download.');
    return;
  }
  try {
    const result = await backend.testServer(server, input.symbol);
    const preview = await conversionPreview(backend, result.price, input);
    const price = (value: number | null | undefined) => priceText(value, input.locale);
    const parsed = result.price !== null;
    const ok = parsed && (preview === null || (preview.label !== null && preview.latest !== null));
    const message = [
      parsed ? 'A price was parsed successfully.' : 'The request finished, but no price was parsed.',
      '',
      `Symbol: ${input.symbol}`,
      `Server: ${server.name}`,
    ].join('\n');
    const selector = selectorStatus(server, result);
    const details = [
      `Downloaded quote: ${price(result.price)}`,
      `Regex match: ${result.raw ?? '\u2014'}`,
      `HTML/CSS Selector status/result: ${selector}`,
      `Response size: ${numberFormat(input.locale).format(result.bodyLength / 1024)} KB`,
    ];
    if (preview) {
      details.push(
        '-----',
        `Currency item latest quote: ${preview.label ?? '\u2014'} = ${price(preview.latest)}`,
        `Final computed quote: ${price(preview.computed)}`,
      );
      if (preview.error) details.push(`Currency conversion: ${preview.error}`);
    }
    if (result.error) details.push(`Error: ${result.error}`);
    openInfoDialog(
      dialog,
      ok ? 'Quote Download Succeeded' : 'Quote Download Finished With Issues',
      message,
      details.join('\n'),
    );
  } catch (error) {
    openInfoDialog(
      dialog,
      'Quote Download Failed',
      `The quote download for ${input.symbol} on ${server.name} failed.`,
      describeError(error),
    );
  }
}

export interface QuoteDownloadInput {
  item: InvestmentItem;
  server: QuoteServer;
  servers: readonly QuoteServer[];
}

/** Downloads and stores one quote; true when a row was stored. */
export async function runQuoteDownload(
  dialog: MatDialog,
  backend: BackendService,
  quotes: QuotesService,
  input: QuoteDownloadInput,
): Promise<boolean> {
  const { item, server } = input;
  try {
    const [result] = await backend.fetchQuotes([item], input.servers);
    if (!result || result.price === null) {
      openInfoDialog(
        dialog,
        'Quote Download Failed',
        `Could not download a quote for ${item.symbol} from ${server.name}.`,
        result?.error ?? undefined,
      );
      return false;
    }
    await quotes.saveQuoteAndRefresh({
      id: '',
      item_id: item.id,
      timestamp: result.timestamp.toISOString(),
      price: result.price,
      open: result.open,
      low: result.low,
      high: result.high,
      volume: result.volume,
    });
    return true;
  } catch (error) {
    openInfoDialog(
      dialog,
      'Quote Download Failed',
      `The quote download for ${item.symbol} on ${server.name} failed.`,
      describeError(error),
    );
    return false;
  }
}
