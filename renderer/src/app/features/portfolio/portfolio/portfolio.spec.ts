import { signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { MatButtonHarness } from '@angular/material/button/testing';
import { MatDialog } from '@angular/material/dialog';
import { eventually } from '../../../../testing/deferred';
import { settle } from '../../../../testing/fake-bridge';
import { FakePlatform } from '../../../../testing/fake-platform';
import { backendItem } from '../../../../testing/record-fixtures';
import { PortfolioService } from '../../../core/stores/portfolio';
import { ConfirmDialogHarness } from '../../../shared/dialogs/confirm-dialog/confirm-dialog-harness';
import { InfoDialogHarness } from '../../../shared/dialogs/info-dialog/info-dialog-harness';
import { AppStartup } from '../../shell/app-startup';
import { TransactionsHistoryDialog } from '../transactions-history/transactions-history-dialog';
import { PortfolioComponent } from './portfolio';

vi.setConfig({ testTimeout: 20_000 });

async function setUp(dirty: boolean) {
  const platform = new FakePlatform();
  // The chart is a deferred block: its component is resolved before the window is made.
  TestBed.configureTestingModule({ imports: [PortfolioComponent], providers: [platform.provider()] });
  await TestBed.compileComponents();
  platform.core.answer('list_items', () => []);
  const fixture = TestBed.createComponent(PortfolioComponent);
  TestBed.inject(PortfolioService).setDirty(dirty);
  fixture.detectChanges();
  await settle();
  const loader = TestbedHarnessEnvironment.loader(fixture);
  const root = TestbedHarnessEnvironment.documentRootLoader(fixture);
  const save = await loader.getHarness(MatButtonHarness.with({ selector: '.save-button' }));
  return { platform, core: platform.core, fixture, save, root };
}

beforeEach(() => {
  for (const level of ['info', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});
afterEach(() => {
  TestBed.inject(MatDialog).closeAll();
  vi.restoreAllMocks();
});

describe('Save', () => {
  it('is disabled on a clean portfolio', async () => {
    const { save, core } = await setUp(false);
    expect(await save.isDisabled()).toBe(true);
    expect(core.commands()).not.toContain('save_portfolio');
  });

  it('runs Save As when the portfolio has no document yet', async () => {
    const { save, core } = await setUp(true);
    core.answer('save_portfolio', () => 'needsSaveAs');
    core.answer('save_portfolio_as', () => null);
    await save.click();
    await settle();
    expect(core.commands()).toEqual(expect.arrayContaining(['save_portfolio', 'save_portfolio_as']));
    expect(await save.isDisabled()).toBe(false);
  });

  it('shows a failed save, but not a document changed outside', async () => {
    const { save, core, root } = await setUp(true);
    core.answer('save_portfolio', () => {
      throw 'PORTFOLIO_DOCUMENT_CHANGED: the file changed';
    });
    await save.click();
    await settle();
    expect(await root.getAllHarnesses(InfoDialogHarness)).toHaveLength(0);

    core.answer('save_portfolio', () => {
      throw 'disk full';
    });
    await save.click();
    const info = await eventually(() => root.getHarness(InfoDialogHarness));
    expect([await info.getTitle(), await info.getMessage(), await info.getDetails()]).toEqual([
      'Save Portfolio Failed',
      'Could not save the portfolio file.',
      'disk full',
    ]);
  });
});

describe('failure events', () => {
  it('a retryable flush failure offers Retry and Dismiss; a failed retry says so and stays open', async () => {
    const { platform, core, root } = await setUp(true);
    let retries = 0;
    core.answer('retry_portfolio_flush', () => {
      retries += 1;
      if (retries === 1) {
        throw 'still locked';
      }
      return null;
    });
    platform.events.emit('menu:portfolio-action-error', { action: 'Flush', message: 'disk busy', retryable: true });
    const retry = await eventually(() =>
      root.getHarness(ConfirmDialogHarness.with({ title: 'Portfolio Save Failed' })),
    );
    expect(await retry.getMessage()).toBe(
      'A background portfolio save failed, but your data has not been lost.\n\ndisk busy\n\nDo you want to retry now?',
    );
    expect(await retry.getButtonLabels()).toEqual(['Dismiss', 'Retry']);

    await retry.confirm();
    const info = await eventually(() => root.getHarness(InfoDialogHarness));
    expect(await info.getMessage()).toBe('The retry attempt also failed.');
    await info.close();
    await retry.confirm();
    await settle();
    expect(retries).toBe(2);
    expect(await root.getAllHarnesses(ConfirmDialogHarness)).toHaveLength(0);
  });

  it('a cancelled wait shows nothing, whatever retryable says', async () => {
    const { platform, root } = await setUp(true);
    platform.events.emit('menu:portfolio-action-error', {
      action: 'flush',
      message: 'x: FILE_OPERATION_CANCELLED: stopped waiting',
      retryable: true,
    });
    await settle();
    expect(await root.getAllHarnesses(ConfirmDialogHarness)).toHaveLength(0);
  });

  it('the transactions history menu event opens the history dialog', async () => {
    const { platform } = await setUp(false);
    const open = vi.spyOn(TestBed.inject(MatDialog), 'open');
    platform.events.emit('menu:global-transactions-history');
    expect(open).toHaveBeenCalledWith(
      TransactionsHistoryDialog,
      expect.objectContaining({ width: '95vw', maxWidth: '1800px', height: '85vh', maxHeight: '98vh' }),
    );
  });
});

describe('arrow keys', () => {
  it('move the selection at once, one row per frame; keys before the next frame wait and the last wins', async () => {
    const { core, fixture } = await setUp(false);
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    const runFrame = () => frames.splice(0).forEach((callback) => callback(performance.now()));
    core.answer('save_item', (args) => args!['item']);
    core.answer('get_quote_history', () => []);
    core.answer('get_qty_and_cost', () => ({ quantity: 0, costBasis: 0 }));
    const portfolio = TestBed.inject(PortfolioService);
    for (const [id, name] of [
      ['10', 'Alpha'],
      ['11', 'Beta'],
      ['12', 'Gamma'],
      ['13', 'Delta'],
    ]) {
      await portfolio.saveItem(backendItem({ id, name, symbol: name.toUpperCase() }));
    }
    await settle();
    fixture.detectChanges();
    const grid = fixture.nativeElement.querySelector('[role="grid"]') as HTMLElement;
    const selected = () => {
      fixture.detectChanges();
      return fixture.nativeElement.querySelector('[data-testid="portfolio-item"][aria-selected="true"]')?.dataset
        .itemId;
    };
    const press = (key: string) => grid.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    expect(selected()).toBe('10');

    press('ArrowDown');
    expect(selected()).toBe('11');
    press('ArrowDown');
    press('ArrowUp');
    press('ArrowDown');
    expect(selected()).toBe('11');
    // The rows are listed by name: Alpha, Beta, Delta, Gamma.
    runFrame();
    expect(selected()).toBe('13');
    runFrame();
    press('ArrowDown');
    expect(selected()).toBe('12');
    vi.unstubAllGlobals();
  });
});

describe('start-up', () => {
  it('reads the item statistics once the items are there, not while the list is still empty', async () => {
    const { core, fixture } = await setUp(false);
    const reads = () => core.commands().filter((command) => command === 'list_all_item_statistics').length;
    expect(reads()).toBe(0);

    core.answer('list_items', () => [backendItem({ id: '7', symbol: 'ACME' })]);
    core.answer('list_servers', () => []);
    core.answer('list_import_servers', () => []);
    core.answer('list_all_transactions_grouped', () => ({}));
    core.answer('generate_recurring_on_startup', () => []);
    await TestBed.inject(PortfolioService).load();
    fixture.detectChanges();
    await settle();
    expect(reads()).toBe(1);
  });

  it('makes the price chart only once the start-up overlay has gone', async () => {
    const starting = signal(true);
    const platform = new FakePlatform();
    TestBed.configureTestingModule({
      imports: [PortfolioComponent],
      providers: [platform.provider(), { provide: AppStartup, useValue: { initialStartupLoading: starting } }],
    });
    await TestBed.compileComponents();
    platform.core.answer('list_items', () => []);
    const fixture = TestBed.createComponent(PortfolioComponent);
    fixture.detectChanges();
    await settle();
    const chart = () => fixture.nativeElement.querySelector('app-price-chart');
    expect(fixture.nativeElement.querySelector('app-portfolio-table')).not.toBeNull();
    expect(chart()).toBeNull();

    starting.set(false);
    fixture.detectChanges();
    await eventually(async () => {
      fixture.detectChanges();
      await fixture.whenStable();
      expect(chart()).not.toBeNull();
    });
  });
});
