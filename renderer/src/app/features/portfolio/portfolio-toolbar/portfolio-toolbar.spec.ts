import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { FakePlatform } from '../../../../testing/fake-platform';
import { settle } from '../../../../testing/fake-bridge';
import { backendItem } from '../../../../testing/record-fixtures';
import { BackendService } from '../../../core/backend/backend';
import { PortfolioService } from '../../../core/stores/portfolio';
import { ItemClipboard } from '../portfolio/item-clipboard';
import { PortfolioDocumentActions } from '../portfolio/portfolio-document-actions';
import { PortfolioLayoutStore } from '../portfolio/portfolio-layout-store';
import { ClipboardAction, PortfolioToolbar } from './portfolio-toolbar';

@Component({
  imports: [PortfolioToolbar],
  providers: [PortfolioLayoutStore, PortfolioDocumentActions, ItemClipboard],
  template: `<app-portfolio-toolbar
    [updating]="updating()"
    [nonSystemSelected]="nonSystemSelected()"
    [canStage]="canStage()"
    [summary]="'3 Items, Invest: 1,000'"
    [(query)]="query"
    [(searchOpen)]="searchOpen"
    (updateQuotes)="events.push('update')"
    (addItem)="events.push('add')"
    (clipboardAction)="clipboard($event)"
    (openTransactionsHistory)="events.push('history')"
  />`,
})
class Host {
  readonly updating = signal(false);
  readonly nonSystemSelected = signal(false);
  readonly canStage = signal(false);
  readonly query = signal('');
  readonly searchOpen = signal(false);
  readonly events: string[] = [];

  clipboard(action: ClipboardAction): void {
    this.events.push(action);
  }
}

interface State {
  updating: boolean;
  nonSystemSelected: boolean;
  canStage: boolean;
  dirty: boolean;
  clipboardFull: boolean;
}

async function setUp(state: Partial<State> = {}) {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  platform.core.answer('list_all_quotes', () => []);
  platform.core.answer('list_transactions', () => []);
  const fixture = TestBed.createComponent(Host);
  const host = fixture.componentInstance;
  host.updating.set(state.updating ?? false);
  host.nonSystemSelected.set(state.nonSystemSelected ?? false);
  host.canStage.set(state.canStage ?? false);
  TestBed.inject(PortfolioService).setDirty(state.dirty ?? false);
  fixture.detectChanges();
  if (state.clipboardFull) {
    const clipboard = fixture.debugElement.children[0].injector.get(ItemClipboard);
    await clipboard.stage(backendItem({ id: '7', name: 'Acme', symbol: 'ACME' }), 'copy', 'toolbar');
  }
  await settle();
  fixture.detectChanges();
  const element = fixture.nativeElement as HTMLElement;
  const buttons = () =>
    [...element.querySelectorAll<HTMLButtonElement>('app-portfolio-toolbar button')].map((button) => ({
      button,
      name: button.getAttribute('aria-label') ?? button.querySelector('.tool-label')?.textContent?.trim() ?? '',
    }));
  const button = (name: string) => buttons().find((entry) => entry.name === name)!.button;
  return { platform, fixture, host, element, buttons, button };
}

beforeEach(() => {
  for (const level of ['info', 'error', 'debug', 'warn'] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});
afterEach(() => vi.restoreAllMocks());

describe('buttons', () => {
  it('keep their order and labels', async () => {
    const { buttons } = await setUp();
    expect(buttons().map((entry) => entry.name)).toEqual([
      'New Portfolio',
      'Open Portfolio',
      'Save',
      'Upload to Cloud',
      'Update Quotes',
      'Import Historical Quotes...',
      'Import Financial Stats...',
      'Add Item',
      'Cut selected item',
      'Copy selected item',
      'Paste item',
      'Open global transaction history',
      '100%',
      'About Morrowdesk',
      'Filter portfolio items',
    ]);
  });

  it.each<[string, Partial<State>, string[]]>([
    [
      'nothing selected, clean, empty clipboard',
      {},
      [
        'Save',
        'Import Historical Quotes...',
        'Import Financial Stats...',
        'Cut selected item',
        'Copy selected item',
        'Paste item',
      ],
    ],
    [
      'one item selected, dirty, an item on the clipboard',
      { nonSystemSelected: true, canStage: true, dirty: true, clipboardFull: true },
      [],
    ],
    [
      'several items selected during a quote update',
      { updating: true, nonSystemSelected: true, dirty: true },
      ['Upload to Cloud', 'Import Historical Quotes...', 'Cut selected item', 'Copy selected item', 'Paste item'],
    ],
  ])('%s', async (_name, state, disabled) => {
    const { buttons } = await setUp(state);
    expect(
      buttons()
        .filter((entry) => entry.button.disabled)
        .map((entry) => entry.name),
    ).toEqual(disabled);
  });

  it('Update Quotes turns into Cancel Update while an update runs', async () => {
    const { fixture, host, element } = await setUp();
    const update = () => element.querySelector<HTMLButtonElement>('[data-testid="update-quotes"]')!;
    expect(update().textContent).toContain('Update Quotes');
    host.updating.set(true);
    fixture.detectChanges();
    expect(update().textContent).toContain('Cancel Update');
    expect(update().classList).toContain('running');
    expect(element.querySelector('[data-testid="update-status"]')!.textContent).toBe('Downloading 0 / 0…');
  });

  it('hand the window its actions and leave the rest to the toolbar', async () => {
    const { host, button, platform } = await setUp({ canStage: true, clipboardFull: true });
    platform.core.answer('open_about', () => null);
    for (const name of [
      'Update Quotes',
      'Add Item',
      'Cut selected item',
      'Copy selected item',
      'Paste item',
      'Open global transaction history',
      'About Morrowdesk',
    ]) {
      button(name).click();
    }
    await settle();
    expect(host.events).toEqual(['update', 'add', 'Cut', 'Copy', 'Paste', 'history']);
    expect(platform.core.commands()).toContain('open_about');
  });
});

describe('filter', () => {
  it('opens on its button, types into the query, and Escape clears and closes it', async () => {
    const { fixture, host, element, button } = await setUp();
    button('Filter portfolio items').click();
    // Focused before anything else runs, so the next key typed lands in the field.
    const input = element.querySelector<HTMLInputElement>('.search-input')!;
    expect(document.activeElement).toBe(input);
    expect(host.searchOpen()).toBe(true);

    input.value = 'acme';
    input.dispatchEvent(new Event('input'));
    fixture.detectChanges();
    expect(host.query()).toBe('acme');
    button('Clear filter').click();
    fixture.detectChanges();
    expect(host.query()).toBe('');

    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    fixture.detectChanges();
    expect([host.query(), host.searchOpen()]).toEqual(['', false]);
    expect(element.querySelector('.search-input')).toBeNull();
  });

  it('a blur closes an empty filter but keeps a typed one', async () => {
    const { fixture, host, element } = await setUp();
    host.searchOpen.set(true);
    host.query.set('acme');
    fixture.detectChanges();
    const input = element.querySelector<HTMLInputElement>('.search-input')!;
    expect(input.value).toBe('acme');
    input.dispatchEvent(new Event('blur'));
    expect(host.searchOpen()).toBe(true);
    host.query.set('  ');
    fixture.detectChanges();
    input.dispatchEvent(new Event('blur'));
    expect([host.query(), host.searchOpen()]).toEqual(['', false]);
  });
});

describe('portfolio header', () => {
  it('reads the active path, the recent list and the Drive links only once the start-up has chosen the portfolio', async () => {
    const { platform, fixture } = await setUp();
    // The recent list comes with the settings.
    const header = ['get_portfolio_path', 'get_settings', 'list_drive_portfolio_links'];
    platform.core.answer('get_portfolio_path', () => '/p/Mine.mwdb');
    platform.core.answer('get_settings', () => ({ recentPortfolios: ['/p/Mine.mwdb', '/p/Other.mwdb'] }));
    platform.core.answer('list_drive_portfolio_links', () => []);
    expect(platform.core.commands().filter((command) => header.includes(command))).toEqual([]);

    TestBed.inject(BackendService).startupPortfolioSettled.set(true);
    fixture.detectChanges();
    await settle();
    const toolbar = fixture.debugElement.children[0].componentInstance as PortfolioToolbar;
    expect(
      platform.core
        .commands()
        .filter((command) => header.includes(command))
        .sort(),
    ).toEqual([...header].sort());
    expect(toolbar.recentPortfolios().map((entry) => entry.label)).toEqual(['Mine', 'Other']);
  });
});
