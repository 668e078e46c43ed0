import { describe, expect, it } from 'vitest';
import type { TableRuleMatchOut } from '../../../core/records/records.generated';
import { selectorStatus } from './quote-actions';

const match = (
  field: string,
  rowLabel: string,
  cellText: string | null,
  error: string | null = null,
): TableRuleMatchOut => ({
  field,
  rowLabel,
  matchedLabel: null,
  cellText,
  raw: cellText,
  value: null,
  isPercent: false,
  error,
});

describe('selector line of the quote test report', () => {
  it.each([
    {
      name: 'html rules name the rules that found text',
      server: { selectorMode: 'html' as const, htmlSelector: undefined },
      result: {
        selectorError: null,
        selectorResult: 'Price: 123.45',
        tableMatches: [match('price', '#p', 'Price: 123.45'), match('open', '.open', null, 'Selector not found')],
      },
      line: 'matched (price #p \u2192 Price: 123.45)',
    },
    {
      name: 'a failed price rule reports its error',
      server: { selectorMode: 'html' as const, htmlSelector: undefined },
      result: {
        selectorError: 'Selector not found',
        selectorResult: null,
        tableMatches: [match('price', '#p', null, 'Selector not found')],
      },
      line: 'Selector not found',
    },
    {
      name: 'table rules name the container and the rows',
      server: { selectorMode: 'table' as const, htmlSelector: undefined },
      result: { selectorError: null, selectorResult: 'Price: 12.5\nOpen: 12', tableMatches: [] },
      line: 'matched (table: Price: 12.5; Open: 12)',
    },
    {
      name: 'JSONPath servers use no selector',
      server: { selectorMode: 'jsonPath' as const, htmlSelector: undefined },
      result: { selectorError: null, selectorResult: '12.5', tableMatches: null },
      line: 'not used',
    },
  ])('$name', ({ server, result, line }) => expect(selectorStatus(server, result)).toBe(line));
});
