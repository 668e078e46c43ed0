import { ComponentFixture, TestBed } from '@angular/core/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { MatMenuHarness } from '@angular/material/menu/testing';
import { FakeBridge, FakeWebSocket, fail, ok, settle } from '../testing/fake-bridge';
import { App } from './app';
import { resetDefaultEventHub } from './platform/events';

const ABOUT = { appName: 'Morrowdesk', version: '5.1.2', buildNumber: '2612160400', iconDataUrl: '' };
const MENU = [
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
});

describe('App menu updates', () => {
  afterEach(() => {
    resetDefaultEventHub();
    vi.unstubAllGlobals();
  });

  it('redraws the HTML menu bar when the backend announces a new menu', async () => {
    FakeWebSocket.reset();
    vi.stubGlobal('WebSocket', FakeWebSocket);
    let menu = [{ label: '_File', items: [{ id: 'open', label: '_Open' }] }];
    const bridge = new FakeBridge({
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

    menu = [...menu, { label: '_Help', items: [] }];
    FakeWebSocket.latest().receive({ event: 'platform:menu-changed', payload: null });
    await settle();
    await fixture.whenStable();
    expect(titles()).toEqual(['File', 'Help']);
  });
});
