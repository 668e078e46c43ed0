import {
  buildBrowserUrl,
  evaluateHtmlRules,
  evaluateJsonPaths,
  evaluateTableRules,
  findElementsContainingText,
  formatBodySize,
  looksLikeJson,
  parseStatisticValue,
  suggestSelectors,
} from './preview-engine';
import { highlightLayers, highlightSearchMatches } from './highlight';
import { FormArray, FormControl } from '@angular/forms';
import { createTableRuleGroup, regexPatternValidator, tableRulesFromForm } from './table-rule-form';

describe('parseStatisticValue', () => {
  it.each<[string, string, string, number | null, boolean]>([
    ['beta', '1.234,5', 'de-DE', 1234.5, false],
    ['beta', '1.234,5', 'en-US', 1.2345, false],
    ['beta', '1,234.5', 'en-US', 1234.5, false],
    ['beta', '-12%', 'en-US', -12, true],
    ['marketCap', '+3.5M', 'en-US', 3_500_000, false],
    ['marketCap', '2.1t', 'en-US', 2.1e12, false],
    ['beta', '\u22120.5', 'en-US', -0.5, false],
    ['beta', 'inf', 'en-US', null, false],
    ['beta', 'Infinity', 'en-US', null, false],
    ['beta', 'NaN', 'en-US', null, false],
    ['beta', '12 345', 'en-US', 12345, false],
    ['beta', '1e3', 'en-US', 1000, false],
    ['beta', 'abc', 'en-US', null, false],
    ['exDividendDate', '12', 'en-US', null, false],
    ['exDividendDate', '5%', 'en-US', null, false],
  ])('%s %j in %s reads %j (percent %s)', (field, text, format, value, isPercent) => {
    expect(parseStatisticValue(field, text, format)).toEqual({ value, isPercent });
  });
});

describe('evaluateHtmlRules', () => {
  const page = `<html><body><div class="quote"><span class="price">Price: <b>1,234.50</b> USD</span>
    <span id="empty"> </span><span class="pct">-2.5%</span></div></body></html>`;

  it.each<
    [string, string, string | null, Partial<{ raw: string; value: number | null; error: string; isPercent: boolean }>]
  >([
    ['price', '.price', null, { raw: 'Price: 1,234.50 USD', value: null }],
    ['price', '.price', '([\\d.,]+)', { raw: '1,234.50', value: 1234.5 }],
    ['price', '.price', 'Price:\\s*(?<price>[\\d.,]+)', { raw: '1,234.50', value: 1234.5 }],
    ['open', '.pct', null, { raw: '-2.5%', value: -2.5, isPercent: true }],
    ['price', '  ', null, { error: 'CSS selector is required' }],
    ['price', 'div[', null, { error: 'Invalid CSS selector' }],
    ['price', '.missing', null, { error: 'Selector not found' }],
    ['price', '.price', '([', { error: 'Invalid regex' }],
    ['price', '.price', 'EUR', { error: 'Regex no match' }],
    ['price', '#empty', null, { error: 'Selected value is empty' }],
  ])('%s %j with %j', (field, selector, regex, expected) => {
    const { matches, error } = evaluateHtmlRules(page, [{ field, selector, regex }], 'en-US');
    expect(error).toBeNull();
    expect(matches).toHaveLength(1);
    expect(matches[0]).toMatchObject({ field, rowLabel: selector, ...expected });
  });

  it('reports an empty rule list and collects the selected elements', () => {
    expect(evaluateHtmlRules(page, [], 'en-US')).toEqual({
      matches: [],
      error: 'HTML field rules are required',
      selectorHtml: [],
    });
    const { selectorHtml } = evaluateHtmlRules(page, [{ field: 'price', selector: '.pct', regex: null }], 'en-US');
    expect(selectorHtml).toEqual(['<span class="pct">-2.5%</span>']);
  });
});

describe('evaluateTableRules', () => {
  const page = `<table id="stats"><tr><th>Market Cap</th><td><span>1</span><span>234</span></td></tr>
    <tr><td>Beta (5Y)</td><td>1.1</td></tr><tr><td>Yield</td><td>2,5 %</td></tr></table>`;
  const rule = (rowLabel: string, columnIndex = 1, regex: string | null = null, field = 'marketCap') => ({
    field,
    rowLabel,
    columnIndex,
    regex,
  });

  it.each<[string, ReturnType<typeof rule>, string, object]>([
    ['neighbouring text nodes join without a space', rule('market cap'), 'en-US', { cellText: '1234', value: 1234 }],
    [
      'label match is a case-insensitive substring',
      rule('BETA', 1, null, 'beta'),
      'en-US',
      { matchedLabel: 'Beta (5Y)', value: 1.1 },
    ],
    [
      'de format and percent',
      rule('yield', 1, null, 'dividendYield'),
      'de-DE',
      { raw: '2,5 %', value: 2.5, isPercent: true },
    ],
    ['regex picks group 1', rule('beta', 1, '(\\d)\\.', 'beta'), 'en-US', { raw: '1', value: 1 }],
    ['empty label', rule('  '), 'en-US', { error: 'Row label is empty' }],
    ['missing row', rule('eps'), 'en-US', { error: 'Row not found' }],
    ['column out of range', rule('beta', 5), 'en-US', { error: 'Column out of range (index 5, row has 2 cells)' }],
    ['invalid regex', rule('beta', 1, '(['), 'en-US', { error: 'Invalid regex' }],
  ])('%s', (_name, r, format, expected) => {
    const { matches } = evaluateTableRules(page, null, [r], format);
    expect(matches[0]).toMatchObject(expected);
  });

  it('returns containers and only the rows that rules found', () => {
    const result = evaluateTableRules(page, '  ', [rule('beta'), rule('nothing'), rule('')], 'en-US');
    expect(result.containerHtml).toHaveLength(1);
    expect(result.matchedRowHtml).toEqual(['<tr><td>Beta (5Y)</td><td>1.1</td></tr>']);
  });

  it.each([
    ['div[', 'Invalid CSS selector'],
    ['.none', 'Selector not found'],
  ])('container selector %j fails with %j and no records', (selector, error) => {
    expect(evaluateTableRules(page, selector, [rule('beta')], 'en-US')).toEqual({
      matches: [],
      error,
      containerHtml: [],
      matchedRowHtml: [],
    });
  });
});

describe('evaluateJsonPaths', () => {
  const body = JSON.stringify({
    data: [{ price: 1 }, { price: 2 }, { price: '3.5k' }],
    flag: true,
    empty: null,
    text: '12%',
  });

  it.each<[string, object]>([
    ['$.data[-1].price', { raw: '3.5k', value: 3500 }],
    ['$.data[0].price', { raw: '1', value: 1 }],
    ['$.text', { raw: '12%', value: 12, isPercent: true }],
    ['$.data.price', { error: 'JSONPath no match' }],
    ['$.missing.deeper', { error: 'JSONPath no match' }],
    ['$["price"]', { error: 'JSONPath must resolve to a scalar value' }],
    ['$.flag', { error: 'JSONPath must resolve to a scalar value' }],
    ['data.price', { error: 'Error: JSONPath must start with $' }],
    ['$.empty', { raw: null, value: null, error: null }],
  ])('%s', (path, expected) => {
    const { matches, error } = evaluateJsonPaths(body, { beta: ` ${path} ` }, ['beta'], 'en-US');
    expect(error).toBeNull();
    expect(matches[0]).toMatchObject({ field: 'beta', rowLabel: path, ...expected });
  });

  it('skips blank paths, never values the ex-dividend date and rejects text that is not JSON', () => {
    const { matches } = evaluateJsonPaths(
      body,
      { beta: '', exDividendDate: '$.data[1].price' },
      ['beta', 'exDividendDate'],
      'en-US',
    );
    expect(matches).toEqual([expect.objectContaining({ field: 'exDividendDate', raw: '2', value: null })]);
    const bad = evaluateJsonPaths('<html>', { beta: '$.a' }, ['beta'], 'en-US');
    expect(bad.matches).toEqual([]);
    expect(bad.error).toMatch(/^Invalid JSON: /);
  });
});

describe('page helpers', () => {
  it('fills only the first placeholder of each kind', () => {
    const at = new Date(2026, 2, 5, 7, 9);
    expect(buildBrowserUrl(' /q/{symbol}/{symbol} ', ' A B ')).toBe('/q/A%20B/{symbol}');
    expect(buildBrowserUrl('/{day}.{month}.{year} {hour}:{minute}/{day}', 'X', at)).toBe('/05.03.2026 07:09/{day}');
    expect(buildBrowserUrl('  ', 'X')).toBeNull();
    expect(buildBrowserUrl('/q', ' ')).toBeNull();
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [2048, '2.00 KB'],
  ])('formatBodySize(%i) is %s', (n, label) => expect(formatBodySize(n)).toBe(label));

  it.each([
    ['  {"a":1}', true],
    ['\n[1]', true],
    ['<html>', false],
  ])('looksLikeJson(%j) is %s', (text, json) => expect(looksLikeJson(text)).toBe(json));

  it('suggests the table, ids and chains of the nearest marked ancestors', () => {
    const page = `<div id="main"><table class="kv stats"><tr class="row"><td><span>Beta</span> x beta</td></tr></table>
      <section class="a:b"><p>Beta</p></section></div>`;
    const hits = findElementsContainingText(page, 'BETA');
    expect(hits.map((e) => e.tagName)).toEqual(['SPAN', 'TD', 'P']);
    expect(suggestSelectors(hits[0])).toEqual([
      '.kv.stats',
      'table',
      '#main',
      '.row',
      '.kv.stats .row',
      '#main .kv.stats .row',
    ]);
    expect(suggestSelectors(hits[2])).toEqual(['#main', '.a\\:b', '#main .a\\:b']);
  });
});

describe('highlighting', () => {
  it('never lets page markup through unescaped', () => {
    const body = '<img src=x onerror="alert(1)"><script>alert(2)</script>';
    const html = highlightLayers(body, [{ cls: 'sel-highlight', fragments: ['<img src=x onerror="alert(1)">'] }]);
    const host = document.createElement('div');
    host.innerHTML = html;
    expect(host.querySelectorAll('img, script')).toHaveLength(0);
    expect(host.textContent).toBe(body);
    expect(host.querySelector('mark.sel-highlight')?.textContent).toBe('<img src=x onerror="alert(1)">');
    expect(host.querySelector('.hl-tag')?.textContent).toBe('img');
    expect(Array.from(host.querySelectorAll('.hl-val')).map((v) => v.textContent)).toEqual(['x', '"alert(1)"']);
  });

  it('marks repeated fragments at successive places and drops overlaps', () => {
    const body = '<b>1</b><b>1</b><b>1</b>';
    const host = document.createElement('div');
    host.innerHTML = highlightLayers(body, [
      { cls: 'sel-highlight', fragments: ['<b>1</b>', '<b>1</b>', '1</b><b>'] },
      { cls: 'row-highlight', fragments: ['1'] },
    ]);
    expect(host.querySelectorAll('mark.sel-highlight')).toHaveLength(2);
    expect(host.querySelectorAll('mark.sel-highlight mark.row-highlight')).toHaveLength(1);
    expect(host.textContent).toBe(body);
  });

  it('colours JSON and searches only outside tags', () => {
    const host = document.createElement('div');
    host.innerHTML = highlightLayers('{"beta":1.5,"ok":true,"n":null,"s":"x"}', []);
    expect(Array.from(host.querySelectorAll('span')).map((s) => `${s.className}:${s.textContent}`)).toEqual([
      'hl-key:"beta"',
      'hl-number:1.5',
      'hl-key:"ok"',
      'hl-bool:true',
      'hl-key:"n"',
      'hl-null:null',
      'hl-key:"s"',
      'hl-string:"x"',
    ]);
    const marked = highlightSearchMatches('<span class="beta">Beta</span> and BETA', 'beta');
    expect(marked).toBe(
      '<span class="beta"><mark class="search-highlight">Beta</mark></span> and <mark class="search-highlight">BETA</mark>',
    );
  });
});

describe('table rule form helpers', () => {
  it.each<[unknown, number]>([
    ['2.9', 2],
    ['-1', 0],
    ['', 0],
    ['abc', 0],
    [3, 3],
  ])('column %j is saved as %i', (column, saved) => {
    const array = new FormArray([createTableRuleGroup({ field: ' price ', rowLabel: ' Last ', regex: '  ' })]);
    array.at(0).controls.columnIndex.setValue(column as string);
    expect(tableRulesFromForm(array)).toEqual([{ field: 'price', rowLabel: 'Last', columnIndex: saved, regex: null }]);
  });

  it('validates patterns untrimmed and lets blanks pass', () => {
    expect(regexPatternValidator(new FormControl('  '))).toBeNull();
    expect(regexPatternValidator(new FormControl('(['))).toEqual({ invalidRegex: true });
    expect(regexPatternValidator(new FormControl('(\\d+)'))).toBeNull();
    expect(createTableRuleGroup().valid).toBe(false);
  });
});
