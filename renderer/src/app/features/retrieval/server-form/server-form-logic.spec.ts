import { TestBed } from '@angular/core/testing';
import { MAT_DIALOG_DATA, MatDialogRef } from '@angular/material/dialog';
import { BackendService } from '../../../core/backend/backend';
import type { QuoteServer } from '../../../core/records/front-records';
import type { JsRuntimeStatus } from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import { ServerForm } from './server-form';
import {
  buildQuoteServer,
  evaluateSimpleJsonPath,
  initialFormValue,
  isMissingRuntimeError,
  suggestCopyName,
} from './server-form-logic';

const server = (extra: Partial<QuoteServer> = {}): QuoteServer => ({
  name: 'Quotes',
  url: 'https://q.example/{symbol}',
  info: null,
  selectorMode: 'html',
  htmlRules: [
    { field: 'price', selector: '.p', regex: null },
    { field: 'open', selector: '.o', regex: '(\\d+)' },
  ],
  numberFormat: 'de-DE',
  regex: 'old',
  tableRules: [],
  jsRendered: false,
  updatedAt: '2026-01-01T00:00:00Z',
  ...extra,
});

describe('quote server form logic', () => {
  it.each([
    ['Quotes', [], 'Quotes (copy)'],
    ['Quotes', ['Quotes (copy)', 'Quotes (copy 2)'], 'Quotes (copy 3)'],
    ['  ', ['Server (copy)'], 'Server (copy 2)'],
  ])('the copy of %j among %j is %j', (name, existing, expected) => {
    expect(suggestCopyName(name, existing)).toBe(expected);
  });

  it('starts a new server with JS Rendered on, html mode, en-US and only Price enabled', () => {
    const value = initialFormValue(null);
    expect([value.jsRendered, value.selectorMode, value.numberFormat]).toEqual([true, 'html', 'en-US']);
    expect(value.htmlRules.filter((rule) => rule.enabled).map((rule) => rule.field)).toEqual(['price']);
    expect(value.jsonPathPrice).toBe('$.chart.result[0].meta.regularMarketPrice');
  });

  it('saves only the enabled html rules, drops the server-level pattern and updatedAt', () => {
    const value = initialFormValue(server());
    value.htmlRules[1].enabled = false;
    value.name = '  Quotes  ';
    const built = buildQuoteServer(value, { trim: true })!;
    expect(built).toMatchObject({
      name: 'Quotes',
      regex: '',
      htmlRules: [{ field: 'price', selector: '.p', regex: null }],
    });
    expect(built.updatedAt).toBeUndefined();
    value.htmlRules[1].enabled = true;
    expect(buildQuoteServer(value, { trim: true })!.htmlRules[1]).toEqual({
      field: 'open',
      selector: '.o',
      regex: '(\\d+)',
    });
  });

  it('builds nothing in JSON mode without a price path; the test download keeps texts as typed', () => {
    const value = { ...initialFormValue(server()), selectorMode: 'jsonPath' as const, jsonPathPrice: ' ' };
    expect(buildQuoteServer(value, { trim: true })).toBeNull();
    const typed = buildQuoteServer({ ...value, name: ' A ', url: ' u ' }, { trim: false })!;
    expect([typed.name, typed.url]).toEqual([' A ', ' u ']);
  });

  it.each<[string, string, { price: number | null; error: string | null }]>([
    ['{"quotes":[{"price":1},{"price":2},{"price":3}]}', '$.quotes[-1].price', { price: 3, error: null }],
    ['{"quotes":[{"price":1}]}', '$.quotes.price', { price: null, error: 'JSONPath no match' }],
    ['{"p":"12,5"}', '$.p', { price: 12.5, error: null }],
    ['{"p":"abc"}', '$.p', { price: null, error: 'JSONPath value is not numeric' }],
    ['{"p":1}', ' ', { price: null, error: 'Price JSONPath is required' }],
    ['{"p":1}', 'p', { price: null, error: 'JSONPath must start with $' }],
  ])('JSON %s with %j', (body, path, expected) => {
    expect(evaluateSimpleJsonPath(body, path)).toEqual(expected);
  });

  it.each([
    ['Failed to start JsRendered sidecar: spawn', true],
    ['node binary not found', true],
    ["sh: 'node': command not found", true],
    ['HTTP response error 500', false],
  ])('%j means a missing runtime: %s', (error, missing) => expect(isMissingRuntimeError(error)).toBe(missing));
});

describe('the runtime offer of the quote server editor', () => {
  const status = (supported: boolean, state: string): JsRuntimeStatus => ({
    featureEnabled: true,
    supported,
    state,
    platform: 'linux-x64',
    source: 'none',
    nodeCommand: 'node',
    installPath: null,
  });

  it.each<[string, JsRuntimeStatus | null, boolean]>([
    ['node binary not found', status(true, 'notInstalled'), true],
    ['node binary not found', status(true, 'installed'), false],
    ['node binary not found', status(false, 'notInstalled'), false],
    ['HTTP response error 500', status(true, 'notInstalled'), false],
  ])('after %j with %j offers the install: %s', async (error, runtime, offered) => {
    const backend = {
      testServer: vi.fn().mockResolvedValue({ rawBody: '', error, bodyLength: 0 }),
      getJsRuntimeStatus: vi.fn().mockResolvedValue(runtime),
    };
    TestBed.configureTestingModule({
      providers: [
        { provide: BackendService, useValue: backend },
        { provide: PortfolioService, useValue: {} },
        { provide: MatDialogRef, useValue: { close: vi.fn() } },
        { provide: MAT_DIALOG_DATA, useValue: { server: server({ jsRendered: true }), initialSymbol: 'ACME' } },
      ],
    });
    const fixture = TestBed.createComponent(ServerForm);
    await fixture.componentInstance.pageTest.download();
    fixture.detectChanges();
    expect(fixture.componentInstance.pageTest.downloadError()).toBe(error);
    expect(fixture.componentInstance.pageTest.offerRuntime()).toBe(offered);
    expect((fixture.nativeElement as HTMLElement).textContent?.includes('Install runtime')).toBe(offered);
  });
});

describe('the quote server editor form', () => {
  it('shows its own required texts once an empty form is submitted', async () => {
    TestBed.configureTestingModule({
      providers: [
        { provide: BackendService, useValue: {} },
        { provide: PortfolioService, useValue: {} },
        { provide: MatDialogRef, useValue: { close: vi.fn() } },
        { provide: MAT_DIALOG_DATA, useValue: {} },
      ],
    });
    const fixture = TestBed.createComponent(ServerForm);
    fixture.detectChanges();
    const element = fixture.nativeElement as HTMLElement;
    const errors = () => [...element.querySelectorAll('mat-error')].map((error) => error.textContent?.trim());
    expect(errors()).toEqual([]);
    element.querySelector('form')!.dispatchEvent(new Event('submit'));
    fixture.detectChanges();
    expect(errors()).toEqual(['Name is required', 'URL is required']);
  });
});
