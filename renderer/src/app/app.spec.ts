import { ComponentFixture, TestBed } from '@angular/core/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { MatMenuHarness, MatMenuItemHarness } from '@angular/material/menu/testing';
import { controlled } from '../testing/deferred';
import { FakeAnswer, FakeBridge, FakeRoute, FakeWebSocket, fail, ok, settle } from '../testing/fake-bridge';
import { backendItem } from '../testing/record-fixtures';
import { App, RECURRING_CHECK_INTERVAL_MS } from './app';
import { BackendService } from './core/backend/backend';
import { LocaleService } from './core/locale';
import { PortfolioService } from './core/portfolio-store';
import { QuotesService } from './core/quotes-store';
import { resetDefaultEventHub } from './platform/events';

const ABOUT = { appName: 'Morrowdesk', version: '5.1.2', buildNumber: '2612160400', iconDataUrl: '' };
const CASH = backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', category: 'currency', isSystem: true });
const TOTAL = backendItem({ id: '2', symbol: 'TOTAL', name: 'Total', category: 'total', isSystem: true });

/** What the stores read at start-up: a fresh portfolio with its two system items. */
function storeRoutes(): Record<string, FakeRoute> {
  return {
    get_settings: () => ok({ locale: '' }),
    list_items: () => ok([CASH, TOTAL]),
    list_servers: () => ok([]),
    list_import_servers: () => ok([]),
    list_all_transactions_grouped: () => ok({}),
    generate_recurring_on_startup: () => ok([]),
    get_latest_prices: () => ok([]),
    get_portfolio_dirty: () => ok(false),
  };
}

const MENU = [
  {
    label: 'File',
    items: [
      { id: 'menu_new_portfolio', label: 'New Portfolio', enabled: true },
      { label: 'Open Recent', enabled: true, items: [{ id: 'menu_open_recent_0', label: '/home/u/my_file.mwdb' }] },
      { label: 'Copy', role: 'copy', accelerator: 'CmdOrCtrl+C', enabled: true },
    ],
  },
  {
    label: 'Help',
    items: [
      { id: 'help.about', label: 'About', accelerator: null, enabled: true },
      { separator: true },
      { id: 'help.logs', label: 'Show Logs', enabled: false },
    ],
  },
];

describe('App (first page)', () => {
  let bridge: FakeBridge;

  function start(host: 'window' | 'browser' = 'browser'): FakeBridge {
    bridge = new FakeBridge({
      ...storeRoutes(),
      health_status: () => ok({ runtime: 'Morrowdesk shell (WebKitGTK)', appVersion: '5.1.2' }),
      log_info: () => ok(null),
      open_about: () => {
        FakeWebSocket.latest().receive({ event: 'menu:about', payload: ABOUT });
        return ok(null);
      },
      'platform:host|info': () => ok({ host, menu: MENU }),
      'platform:host|menu_activate': () => ok(null),
      'platform:window|set_background_color': () => ok(null),
    });
    vi.stubGlobal('fetch', bridge.fetch);
    return bridge;
  }

  async function render(): Promise<ComponentFixture<App>> {
    const fixture = TestBed.createComponent(App);
    fixture.detectChanges();
    FakeWebSocket.latest().open();
    await settle();
    await fixture.whenStable();
    return fixture;
  }

  const byTestId = (fixture: ComponentFixture<App>, id: string) =>
    (fixture.nativeElement as HTMLElement).querySelector<HTMLElement>(`[data-testid="${id}"]`);

  beforeEach(() => {
    FakeWebSocket.reset();
    vi.stubGlobal('WebSocket', FakeWebSocket);
  });

  afterEach(() => {
    resetDefaultEventHub();
    vi.unstubAllGlobals();
  });

  it('shows the backend version and logs the start-up breadcrumb', async () => {
    start();
    const fixture = await render();
    expect(byTestId(fixture, 'app-version')?.textContent).toBe('5.1.2');
    expect(bridge.callsOf('log_info').map((c) => c.args)).toEqual([
      { message: '[renderer][startup] app started' },
    ]);
    expect(bridge.callsOf('platform:window|set_background_color')[0].args).toEqual({ color: '#f1f1f1' });
  });

  it('shows the About event pushed after the About button', async () => {
    start();
    const fixture = await render();
    const button = byTestId(fixture, 'about-button') as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(byTestId(fixture, 'about-event')?.textContent?.trim()).toBe('');

    button.click();
    await settle();
    await fixture.whenStable();

    expect(bridge.callsOf('open_about')).toHaveLength(1);
    expect(byTestId(fixture, 'about-event')?.textContent).toContain('Morrowdesk 5.1.2');
  });

  it('keeps the About button disabled until the event socket is open', async () => {
    start();
    const fixture = TestBed.createComponent(App);
    fixture.detectChanges();
    await settle();
    await fixture.whenStable();
    expect((byTestId(fixture, 'about-button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a command error text unchanged', async () => {
    start();
    bridge.route('health_status', () => fail('backend not ready'));
    const fixture = await render();
    expect(byTestId(fixture, 'error')?.textContent).toBe('backend not ready');
  });

  it('draws no menu bar in the window host', async () => {
    start('window');
    const fixture = await render();
    expect(byTestId(fixture, 'html-menu-bar')).toBeNull();
  });

  it('draws the menu model in the browser host and activates the chosen item', async () => {
    start('browser');
    const fixture = await render();
    expect(byTestId(fixture, 'html-menu-bar')).not.toBeNull();

    const menu = await TestbedHarnessEnvironment.loader(fixture).getHarness(MatMenuHarness.with({ triggerText: 'Help' }));
    await menu.open();
    const items = await menu.getItems();
    expect(await Promise.all(items.map((item) => item.getText()))).toEqual(['About', 'Show Logs']);
    expect(await items[1].isDisabled()).toBe(true);

    await items[0].click();
    await settle();
    expect(bridge.callsOf('platform:host|menu_activate').map((c) => c.args)).toEqual([{ id: 'help.about' }]);
  });

  it('draws submenus with literal labels and runs editing entries in the page', async () => {
    start('browser');
    const fixture = await render();
    const file = await TestbedHarnessEnvironment.loader(fixture).getHarness(MatMenuHarness.with({ triggerText: 'File' }));
    await file.open();
    const items = await file.getItems();
    expect(await Promise.all(items.map((item) => item.getText()))).toEqual([
      'New Portfolio',
      'Open Recent',
      'CopyCtrl+C',
    ]);

    // A click opens the submenu too (hovering does not reach the trigger here).
    await items[1].click();
    await settle();
    const recentItems = await TestbedHarnessEnvironment.documentRootLoader(fixture).getAllHarnesses(
      MatMenuItemHarness.with({ ancestor: '.mat-mdc-menu-panel' }),
    );
    const recentTexts = await Promise.all(recentItems.map((item) => item.getText()));
    expect(recentTexts).toContain('/home/u/my_file.mwdb');
    const recentItem = recentItems[recentTexts.indexOf('/home/u/my_file.mwdb')];
    await recentItem.click();
    await settle();
    expect(bridge.callsOf('platform:host|menu_activate').map((c) => c.args)).toEqual([{ id: 'menu_open_recent_0' }]);

    const execCommand = vi.fn(() => true);
    Object.defineProperty(document, 'execCommand', { value: execCommand, configurable: true });
    await file.open();
    await (await file.getItems())[2].click();
    await settle();
    expect(execCommand).toHaveBeenCalledWith('copy');
    expect(bridge.callsOf('platform:host|menu_activate')).toHaveLength(1);
  });
});

describe('App menu updates', () => {
  afterEach(() => {
    resetDefaultEventHub();
    vi.unstubAllGlobals();
  });

  it('redraws the HTML menu bar when the backend announces a new menu', async () => {
    FakeWebSocket.reset();
    vi.stubGlobal('WebSocket', FakeWebSocket);
    let menu = [{ label: 'File', items: [{ id: 'open', label: 'Open' }] }];
    const bridge = new FakeBridge({
      ...storeRoutes(),
      health_status: () => ok({ runtime: 'x', appVersion: '5.1.2' }),
      log_info: () => ok(null),
      'platform:window|set_background_color': () => ok(null),
      'platform:host|info': () => ok({ host: 'browser', menu }),
    });
    vi.stubGlobal('fetch', bridge.fetch);
    const fixture = TestBed.createComponent(App);
    fixture.detectChanges();
    FakeWebSocket.latest().open();
    await settle();
    await fixture.whenStable();
    const titles = () =>
      [...(fixture.nativeElement as HTMLElement).querySelectorAll('.menu-title')].map((b) => b.textContent?.trim());
    expect(titles()).toEqual(['File']);

    menu = [...menu, { label: 'Help', items: [] }];
    FakeWebSocket.latest().receive({ event: 'platform:menu-changed', payload: null });
    await settle();
    await fixture.whenStable();
    expect(titles()).toEqual(['File', 'Help']);
  });
});

describe('App driving the shared stores', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    FakeWebSocket.reset();
    vi.stubGlobal('WebSocket', FakeWebSocket);
    bridge = new FakeBridge({
      ...storeRoutes(),
      health_status: () => ok({ runtime: 'x', appVersion: '5.1.2' }),
      log_info: () => ok(null),
      'platform:host|info': () => ok({ host: 'window', menu: [] }),
      'platform:window|set_background_color': () => ok(null),
    });
    vi.stubGlobal('fetch', bridge.fetch);
  });

  afterEach(() => {
    resetDefaultEventHub();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  async function render(): Promise<ComponentFixture<App>> {
    const fixture = TestBed.createComponent(App);
    fixture.detectChanges();
    FakeWebSocket.latest().open();
    await refresh(fixture);
    return fixture;
  }

  async function refresh(fixture: ComponentFixture<App>): Promise<void> {
    await settle(30);
    await fixture.whenStable();
  }

  function push(event: string, payload: unknown = null): void {
    FakeWebSocket.latest().receive({ event, payload });
  }

  const text = (fixture: ComponentFixture<App>, id: string) =>
    (fixture.nativeElement as HTMLElement).querySelector(`[data-testid="${id}"]`)?.textContent?.trim() ?? null;
  const itemLines = (fixture: ComponentFixture<App>) =>
    [...(fixture.nativeElement as HTMLElement).querySelectorAll('[data-testid="portfolio-item"]')].map((li) =>
      li.textContent?.replace(/\s+/g, ' ').trim(),
    );

  it("loads the portfolio with the settings' locale, lists its items and reads the stored prices", async () => {
    bridge.route('get_settings', () => ok({ locale: 'de-CH' }));
    const fixture = await render();

    expect(text(fixture, 'portfolio-item-count')).toBe('2');
    expect(itemLines(fixture)).toEqual(['CASH Clearing Account', 'TOTAL Total']);
    expect(TestBed.inject(LocaleService).locale()).toBe('de-CH');
    expect(TestBed.inject(QuotesService).startupQuoteLoadingProgress()).toBe('complete');
    expect(bridge.callsOf('get_latest_prices')).toHaveLength(1);
    expect(bridge.callsOf('get_portfolio_dirty')).toHaveLength(1);
    expect(text(fixture, 'portfolio-loading')).toBeNull();
    expect(text(fixture, 'data-error')).toBeNull();
  });

  it('on a portfolio switch empties both stores, loads the new portfolio and ends the open request', async () => {
    const fixture = await render();
    const backend = TestBed.inject(BackendService);
    const quotes = TestBed.inject(QuotesService);
    const acme = backendItem({ id: '3', symbol: 'ACME', name: 'Acme' });
    const items = controlled<FakeAnswer>();
    bridge.route('list_items', () => items.promise);
    backend.portfolioLoadRequested.set(true);

    push('menu:portfolio-changed');
    await refresh(fixture);
    expect(text(fixture, 'portfolio-item-count')).toBe('0');
    expect(text(fixture, 'portfolio-loading')).toBe('Loading portfolio...');

    items.resolve(ok([CASH, TOTAL, acme]));
    await refresh(fixture);
    expect(itemLines(fixture)).toEqual(['CASH Clearing Account', 'TOTAL Total', 'ACME Acme']);
    expect(backend.portfolioLoadRequested()).toBe(false);
    expect(text(fixture, 'portfolio-loading')).toBeNull();
    expect(bridge.callsOf('get_latest_prices')).toHaveLength(2);
    expect(bridge.callsOf('get_portfolio_dirty')).toHaveLength(2);
    expect(quotes.lastFetchItemIds()).toEqual([]);
    expect(quotes.lastFetch()).not.toBeNull();
  });

  it('reloads without a reset on menu:servers-reload and follows portfolio:dirty-changed', async () => {
    const fixture = await render();
    const portfolio = TestBed.inject(PortfolioService);
    bridge.route('list_items', () => ok([CASH, TOTAL, backendItem({ id: '3', symbol: 'ACME', name: 'Acme' })]));

    push('menu:servers-reload');
    await refresh(fixture);
    expect(text(fixture, 'portfolio-item-count')).toBe('3');
    expect(bridge.callsOf('get_latest_prices')).toHaveLength(1);

    push('portfolio:dirty-changed', { dirty: true });
    await refresh(fixture);
    expect(portfolio.dirty()).toBe(true);
  });

  it('shows a failed start-up load as "Error Loading portfolio data" until OK, and still follows switches', async () => {
    const reason = 'unsupported legacy portfolio schema: tx.date must be stored as INTEGER epoch seconds';
    bridge.route('generate_recurring_on_startup', () => fail(reason));
    const fixture = await render();

    expect(text(fixture, 'data-error-title')).toBe('Error Loading portfolio data');
    expect(text(fixture, 'data-error-message')).toBe(reason);
    expect(bridge.callsOf('log_info').map((call) => call.args['message'])).toContain(
      `Startup portfolio load error: ${reason}`,
    );
    expect(text(fixture, 'portfolio-loading')).toBeNull();

    (fixture.nativeElement as HTMLElement).querySelector<HTMLButtonElement>('[data-testid="data-error-ok"]')?.click();
    await refresh(fixture);
    expect(text(fixture, 'data-error')).toBeNull();

    bridge.route('generate_recurring_on_startup', () => ok([]));
    push('menu:portfolio-changed');
    await refresh(fixture);
    expect(text(fixture, 'portfolio-item-count')).toBe('2');
  });

  it('looks for due recurring bookings on focus at most once per interval', async () => {
    const start = Date.now();
    const now = vi.spyOn(Date, 'now').mockReturnValue(start);
    const fixture = await render();
    const generateCalls = () => bridge.callsOf('generate_recurring_on_startup').length;
    expect(generateCalls()).toBe(1);

    window.dispatchEvent(new Event('focus'));
    await refresh(fixture);
    expect(generateCalls()).toBe(1);

    now.mockReturnValue(start + RECURRING_CHECK_INTERVAL_MS);
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('focus'));
    await refresh(fixture);
    expect(generateCalls()).toBe(2);
  });
});
