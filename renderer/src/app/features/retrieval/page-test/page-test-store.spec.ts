import { TestBed } from '@angular/core/testing';
import { FormControl, FormGroup } from '@angular/forms';
import { MatDialog } from '@angular/material/dialog';
import { BackendService } from '../../../core/backend/backend';
import type { JsRuntimeStatus } from '../../../core/records/records.generated';
import { QUOTE_EDITOR_INSTALL } from '../../runtime/runtime-flows';
import { quoteTestOutcome } from '../server-form/server-form-logic';
import { statisticsTestOutcome } from '../statistics/statistics-form-logic';
import { PageTestOutcome, PageTestStore } from './page-test-store';

const NOT_INSTALLED: JsRuntimeStatus = {
  featureEnabled: true,
  supported: true,
  state: 'notInstalled',
  platform: 'linux-x64',
  source: 'none',
  nodeCommand: 'node',
  installPath: null,
};

/** The two editors' settings: the quote editor drops a stale failure, the statistics editor trims. */
const QUOTE = { trimSymbol: false, keepFailure: false };
const STATISTICS = { trimSymbol: true, keepFailure: true };

function makeStore(settings: typeof QUOTE, outcome: PageTestOutcome | null) {
  const backend = { getJsRuntimeStatus: vi.fn().mockResolvedValue(NOT_INSTALLED), openUrl: vi.fn() };
  TestBed.configureTestingModule({
    providers: [
      { provide: BackendService, useValue: backend },
      { provide: MatDialog, useValue: {} },
    ],
  });
  const form = new FormGroup({
    url: new FormControl('https://q.example/{symbol}', { nonNullable: true }),
    jsRendered: new FormControl(true, { nonNullable: true }),
    name: new FormControl('Quotes', { nonNullable: true }),
  });
  // Like the statistics editor, no server without a name.
  const fetch = vi.fn((_symbol: string) => (form.controls.name.value === '' ? null : Promise.resolve(outcome)));
  const onPage = vi.fn();
  const store = TestBed.runInInjectionContext(
    () =>
      new PageTestStore({
        form,
        initialSymbol: ' ACME ',
        install: QUOTE_EDITOR_INSTALL,
        fetch,
        onPage,
        ...settings,
      }),
  );
  return { store, form, fetch, onPage, backend };
}

const PAGE: PageTestOutcome = { body: '<p>1</p>', error: null, checkRuntime: false };
const FAILURE: PageTestOutcome = { body: null, error: 'node binary not found', checkRuntime: true };

describe('the server editors\u2019 test column', () => {
  it('sends the symbol as each editor does, shows the page after the editor took its rules, and reads the runtime only when asked', async () => {
    const quote = makeStore(QUOTE, PAGE);
    await quote.store.download();
    expect(quote.fetch).toHaveBeenCalledWith(' ACME ');
    expect(quote.onPage).toHaveBeenCalledTimes(1);
    expect(quote.store.downloaded()).toEqual({
      url: 'https://q.example/{symbol}',
      symbol: ' ACME ',
      jsRendered: true,
      body: '<p>1</p>',
    });
    expect(quote.backend.getJsRuntimeStatus).not.toHaveBeenCalled();
    TestBed.resetTestingModule();

    const statistics = makeStore(STATISTICS, FAILURE);
    await statistics.store.download();
    expect(statistics.fetch).toHaveBeenCalledWith('ACME');
    expect(statistics.onPage).not.toHaveBeenCalled();
    expect([statistics.store.downloaded(), statistics.store.downloadError()]).toEqual([null, 'node binary not found']);
    expect(statistics.store.offerRuntime()).toBe(true);
    expect(statistics.store.testLoading()).toBe(false);
  });

  it('starts nothing and keeps the page while the form describes no server', async () => {
    const { store, form, fetch } = makeStore(STATISTICS, PAGE);
    await store.download();
    form.controls.name.setValue('');
    await store.download();
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(store.downloaded()?.body).toBe('<p>1</p>');
    expect(store.testLoading()).toBe(false);
  });

  it.each<[string, typeof QUOTE, PageTestOutcome, (s: ReturnType<typeof makeStore>) => void, boolean]>([
    ['a page, a new URL', QUOTE, PAGE, (s) => s.form.controls.url.setValue('https://other/{symbol}'), false],
    ['a page, a new URL', STATISTICS, PAGE, (s) => s.form.controls.url.setValue('https://other/{symbol}'), false],
    ['a page, JS Rendered off', STATISTICS, PAGE, (s) => s.form.controls.jsRendered.setValue(false), false],
    ['a page, another name', QUOTE, PAGE, (s) => s.form.controls.name.setValue('Other'), true],
    ['a page, the symbol with blanks around', QUOTE, PAGE, (s) => s.store.setSymbol('ACME'), false],
    ['a page, the symbol with blanks around', STATISTICS, PAGE, (s) => s.store.setSymbol('ACME  '), true],
    ['a page, another symbol', STATISTICS, PAGE, (s) => s.store.setSymbol('MSFT'), false],
    ['a failure, a new URL', QUOTE, FAILURE, (s) => s.form.controls.url.setValue('https://other/{symbol}'), false],
    ['a failure, a new URL', STATISTICS, FAILURE, (s) => s.form.controls.url.setValue('https://other/{symbol}'), true],
    ['a failure, another symbol', QUOTE, FAILURE, (s) => s.store.setSymbol('MSFT'), false],
    ['a failure, another symbol', STATISTICS, FAILURE, (s) => s.store.setSymbol('MSFT'), true],
  ])('after %s the download stays (%j): %s', async (_, settings, outcome, change, stays) => {
    const test = makeStore(settings, outcome);
    await test.store.download();
    change(test);
    const shown = [test.store.downloaded() !== null, test.store.downloadError() !== null, test.store.offerRuntime()];
    expect(shown).toEqual(
      stays ? [outcome.body !== null, outcome.error !== null, outcome.checkRuntime] : [false, false, false],
    );
  });

  it.each<[{ rawBody: string; error: string | null }, boolean, PageTestOutcome, PageTestOutcome]>([
    [
      { rawBody: '', error: 'node binary not found' },
      true,
      { body: null, error: 'node binary not found', checkRuntime: true },
      { body: null, error: 'node binary not found', checkRuntime: true },
    ],
    [
      { rawBody: '', error: 'HTTP response error 500' },
      true,
      { body: null, error: 'HTTP response error 500', checkRuntime: false },
      { body: null, error: 'HTTP response error 500', checkRuntime: true },
    ],
    [
      { rawBody: '', error: null },
      false,
      { body: '', error: null, checkRuntime: false },
      { body: null, error: 'Empty response', checkRuntime: false },
    ],
    [
      { rawBody: '<p/>', error: 'node binary not found' },
      true,
      { body: '<p/>', error: 'node binary not found', checkRuntime: true },
      { body: '<p/>', error: null, checkRuntime: false },
    ],
  ])('the answer %j (JS Rendered %s) reads as %j for quotes and %j for statistics', (answer, js, quote, statistics) => {
    expect(quoteTestOutcome(answer, js)).toEqual(quote);
    expect(statisticsTestOutcome(answer, js)).toEqual(statistics);
  });
});
