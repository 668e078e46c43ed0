import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { HarnessLoader } from '@angular/cdk/testing';
import { MatDialog } from '@angular/material/dialog';
import { provideRouter } from '@angular/router';
import { FakePlatform } from '../../../testing/fake-platform';
import { backendItem } from '../../../testing/record-fixtures';
import { settle } from '../../../testing/fake-bridge';
import { eventually } from '../../../testing/deferred';
import { ConfirmDialogHarness } from '../../shared/dialogs/confirm-dialog/confirm-dialog-harness';
import { InfoDialogHarness } from '../../shared/dialogs/info-dialog/info-dialog-harness';
import { BackendService } from '../../core/backend/backend';
import { PortfolioDataErrorsService } from '../../core/stores/portfolio-data-errors';
import { PortfolioService } from '../../core/stores/portfolio';
import { pageId } from '../../platform';
import { AppStartup } from './app-startup';
import { CHANGE_QUIET_MS } from './other-page-changes';

vi.setConfig({ testTimeout: 20_000 });

@Component({ template: '' })
class Host {}

const SAMPLE = '/home/u/Documents/Portfolios/Sample-Portfolio.mwdb';
const WORKING_COPY = '/home/u/.local/share/app.morrowdesk.desktop/portfolios/ab12/portfolio.db';
const CASH = backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', isSystem: true });
const TOTAL = backendItem({ id: '2', symbol: 'TOTAL', name: 'Total', isSystem: true });
const ACME = backendItem({ id: '3', symbol: 'ACME', name: 'Acme' });

function setUp(settings: Record<string, unknown> = { releaseNotesShownVersion: '5.1.2' }) {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider(), provideRouter([])] });
  const { core } = platform;
  core.answer('get_runtime_platform', () => 'linux');
  core.answer('get_app_version', () => '5.1.2');
  core.answer('get_settings', () => ({ locale: 'en-US', ...settings }));
  core.answer('save_settings', (args) => args!['settings']);
  core.answer('get_release_notes_text', () => 'Notes of 5.1.2');
  core.answer('prepare_startup_portfolio', () => ({ action: 'openExisting', filePath: SAMPLE, source: 'sample' }));
  core.answer('get_portfolio_path', () => SAMPLE);
  core.answer('list_items', () => [CASH, TOTAL, ACME]);
  core.answer('list_servers', () => []);
  core.answer('list_import_servers', () => []);
  core.answer('list_all_transactions_grouped', () => ({}));
  core.answer('generate_recurring_on_startup', () => []);
  core.answer('get_latest_prices', () => []);
  core.answer('get_portfolio_dirty', () => false);
  const fixture = TestBed.createComponent(Host);
  const loader: HarnessLoader = TestbedHarnessEnvironment.documentRootLoader(fixture);
  return { platform, core, loader, startup: TestBed.inject(AppStartup) };
}

const logLines = (core: FakePlatform['core']) =>
  core.calls.filter((c) => c.command === 'log_info').map((c) => c.args!['message'] as string);

beforeEach(() => {
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(0), 0));
  for (const level of ['info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});

afterEach(() => {
  TestBed.inject(MatDialog).closeAll();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('start-up sequence', () => {
  it('opens the planned portfolio: plan, load, title, summary, then the event subscriptions', async () => {
    const { platform, core, startup } = setUp();
    await startup.run();
    const commands = core.commands();
    expect(commands.indexOf('prepare_startup_portfolio')).toBeLessThan(commands.indexOf('list_items'));
    expect(commands.indexOf('list_items')).toBeLessThan(commands.indexOf('generate_recurring_on_startup'));
    expect(commands).not.toContain('new_portfolio');
    expect(startup.initialStartupLoading()).toBe(false);
    expect(document.title).toBe('Morrowdesk \u2014 Sample-Portfolio');
    expect(platform.window.titles).toEqual(['Morrowdesk \u2014 Sample-Portfolio']);
    expect(platform.window.colors).toEqual(['#f1f1f1']);
    expect(logLines(core)).toContainEqual(
      expect.stringMatching(/^loaded portfolio DB Sample-Portfolio\.mwdb, #items=3, /),
    );
    await settle();
    for (const event of ['menu:portfolio-changed', 'menu:help', 'menu:show-logs', 'file-access-blocked']) {
      expect(platform.events.listenerCount(event)).toBe(1);
    }
    startup.destroy();
    expect(platform.events.listenerCount('menu:portfolio-changed')).toBe(0);
  });

  it('shows the release notes once per version and stores the version', async () => {
    const { core, loader, startup } = setUp({});
    const running = startup.run();
    const notes = await eventually(() => loader.getHarness(InfoDialogHarness.with({ title: 'Release Notes' })));
    expect(await notes.getDetails()).toBe('Notes of 5.1.2');
    await notes.close();
    await running;
    const saved = core.calls.find((c) => c.command === 'save_settings')!.args!['settings'];
    expect(saved).toMatchObject({ releaseNotesShownVersion: '5.1.2', macReleaseNotesShown: true });
  });

  it('a cancelled new portfolio logs, clears the overlay and still subscribes', async () => {
    const { platform, core, startup } = setUp();
    core.answer('prepare_startup_portfolio', () => ({ action: 'newPortfolio', filePath: null, source: null }));
    core.answer('new_portfolio', () => null);
    await startup.run();
    expect(logLines(core)).toContain(
      'startup portfolio resolution: no recent/sample portfolio found and new portfolio creation was cancelled.',
    );
    expect(core.commands()).not.toContain('list_items');
    expect(startup.initialStartupLoading()).toBe(false);
    await settle();
    expect(platform.events.listenerCount('menu:portfolio-changed')).toBe(1);
  });

  it('clears the overlay and tells the user when the settings cannot be read', async () => {
    const { core, loader, startup } = setUp();
    core.answer('get_settings', () => {
      throw 'config unreadable';
    });
    await expect(startup.run()).rejects.toBe('config unreadable');
    expect(startup.initialStartupLoading()).toBe(false);
    const dialog = await loader.getHarness(InfoDialogHarness.with({ title: 'Start-up Failed' }));
    expect(await dialog.getDetails()).toBe('config unreadable');
  });
});

describe('data errors', () => {
  it('shows one entry at a time; a busy file retries the document, never the working copy', async () => {
    const { core, loader, startup } = setUp();
    await startup.run();
    core.answer('open_recent_portfolio', (args) => args!['filePath']);
    const errors = TestBed.inject(PortfolioDataErrorsService);
    errors.report({
      title: 'portfolio data',
      message: `PORTFOLIO_FILE_BUSY: the portfolio file '${WORKING_COPY}' is temporarily in use by another program`,
    });
    errors.report({ title: 'portfolio quotes', message: 'disk I/O error' });
    TestBed.tick();
    await eventually(() => loader.getHarness(ConfirmDialogHarness));
    const dialogs = await loader.getAllHarnesses(ConfirmDialogHarness);
    expect(dialogs).toHaveLength(1);
    expect(await dialogs[0].getTitle()).toBe('Portfolio File In Use');
    expect(await dialogs[0].getMessage()).toContain(`File: ${SAMPLE}`);
    expect(await dialogs[0].getButtonLabels()).toEqual(['Cancel', 'Retry']);
    await dialogs[0].confirm();
    await settle();
    expect(core.calls.filter((c) => c.command === 'open_recent_portfolio').map((c) => c.args)).toEqual([
      { filePath: SAMPLE },
    ]);

    // The second entry comes only now.
    core.answer('get_portfolio_repair_target', () => ({
      path: '/home/u/Documents/Portfolios/Sample-Portfolio-recovered.mwdb',
    }));
    TestBed.tick();
    const next = await eventually(() =>
      loader.getHarness(ConfirmDialogHarness.with({ title: 'Error Loading portfolio quotes' })),
    );
    expect(await next.getMessage()).toContain(
      'Do you want to try to recover the data into Sample-Portfolio-recovered.mwdb?',
    );
    expect(await next.getButtonLabels()).toEqual(['Cancel', 'Recover']);
  });
});

describe('File Changed', () => {
  it('two events open one dialog; "Load changed file" reloads from the document', async () => {
    const { platform, core, loader, startup } = setUp();
    await startup.run();
    await settle();
    platform.events.emit('portfolio:document-changed', { path: SAMPLE });
    platform.events.emit('portfolio:document-changed', { path: SAMPLE });
    await settle();
    const dialogs = await loader.getAllHarnesses(ConfirmDialogHarness.with({ title: 'File Changed' }));
    expect(dialogs).toHaveLength(1);
    expect(await dialogs[0].getButtonLabels()).toEqual(['Keep my version', 'Load changed file']);
    await dialogs[0].confirm();
    await settle();
    expect(core.calls.filter((c) => c.command === 'resolve_document_conflict').map((c) => c.args)).toEqual([
      { keepMine: false },
    ]);
    expect(await loader.getAllHarnesses(ConfirmDialogHarness)).toHaveLength(0);
  });

  it('"Keep my version" writes the working copy over the document', async () => {
    const { platform, core, loader, startup } = setUp();
    await startup.run();
    await settle();
    platform.events.emit('portfolio:document-changed', { path: SAMPLE });
    await (await loader.getHarness(ConfirmDialogHarness.with({ title: 'File Changed' }))).cancel();
    await settle();
    expect(core.calls.filter((c) => c.command === 'resolve_document_conflict').map((c) => c.args)).toEqual([
      { keepMine: true },
    ]);
  });
});

it('the portfolio switch reload clears the load request of the main window', async () => {
  const { platform, startup } = setUp();
  await startup.run();
  await settle();
  const backend = TestBed.inject(BackendService);
  backend.portfolioLoadRequested.set(true);
  platform.events.emit('menu:portfolio-changed');
  expect(startup.portfolioSwitchLoading()).toBe(true);
  await settle(30);
  expect(startup.portfolioSwitchLoading()).toBe(false);
  expect(backend.portfolioLoadRequested()).toBe(false);
  expect(TestBed.inject(PortfolioService).items()).toHaveLength(3);
});

describe('changes made outside this page', () => {
  const NEW = backendItem({ id: '9', symbol: 'NEW', name: 'Pasted elsewhere' });
  const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
  const loads = (core: FakePlatform['core']) => core.commands().filter((c) => c === 'list_items').length;

  it("another page's change reloads the portfolio once, a change of this page does not", async () => {
    const { platform, core, startup } = setUp();
    await startup.run();
    await settle();
    const portfolio = TestBed.inject(PortfolioService);
    const before = loads(core);
    core.answer('list_items', () => [CASH, TOTAL, ACME, NEW]);
    platform.events.emit('portfolio:data-changed', { revision: 1, page: pageId() });
    await pause(CHANGE_QUIET_MS + 100);
    expect(loads(core)).toBe(before);
    platform.events.emit('portfolio:data-changed', { revision: 2, page: 'another-tab' });
    platform.events.emit('portfolio:data-changed', { revision: 3, page: '' });
    await eventually(async () => expect(portfolio.items().map((i) => i.id)).toContain('9'));
    await pause(CHANGE_QUIET_MS + 100);
    expect(loads(core)).toBe(before + 1);
    expect(startup.portfolioSwitchLoading()).toBe(false);
    startup.destroy();
    expect(platform.events.listenerCount('portfolio:data-changed')).toBe(0);
  });

  it('a change told while the page loads its first portfolio is reloaded after it', async () => {
    const { platform, core, startup } = setUp();
    let told = false;
    core.answer('list_items', () => {
      if (!told) {
        told = true;
        platform.events.emit('portfolio:data-changed', { revision: 7, page: 'another-tab' });
        return [CASH, TOTAL, ACME];
      }
      return [CASH, TOTAL, ACME, NEW];
    });
    await startup.run();
    await eventually(async () => expect(TestBed.inject(PortfolioService).items()).toHaveLength(4));
    expect(loads(core)).toBe(2);
  });
});
