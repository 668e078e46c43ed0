/**
 * The application root's start-up sequence and everything that belongs to the application as
 * a whole: settings, release notes, locale, the start-up portfolio chosen by the backend, the
 * reload after a portfolio switch, the data-error queue, the window title, the hourly check
 * for due recurring bookings and the backend's event subscriptions.
 *
 *   ngOnInit() { void this.startup.run(); }   ngOnDestroy() { this.startup.destroy(); }
 */
import { DestroyRef, DOCUMENT, effect, inject, Injectable, signal, untracked } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import { Router } from '@angular/router';
import { InstallerLicenseDialog } from '../about/installer-license-dialog/installer-license-dialog';
import { FileAccessBlockService } from './file-access-blocked-dialog/file-access-blocked-dialog';
import { closedResult, openInfoDialog, openNoticeDialog } from '../../shared/dialogs/dialog-openers';
import { pageId, type Unlisten } from '../../platform';
import { BackendService } from '../../core/backend/backend';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../core/records/system-items';
import type { AppSettings } from '../../core/records/front-records';
import type { GeneratedRecurringInstance } from '../../core/records/records.generated';
import { LocaleService } from '../../core/stores/locale';
import { PortfolioDataErrorsService } from '../../core/stores/portfolio-data-errors';
import { PortfolioService } from '../../core/stores/portfolio';
import { QuotesService } from '../../core/stores/quotes';
import { MenuDialogs } from './menu-dialogs';
import { OtherPageChanges } from './other-page-changes';
import { PortfolioErrorFlows, ReloadContext } from '../../core/startup/portfolio-error-flows';
import {
  buildWindowTitle,
  formatErrorMessage,
  loadSummaryLine,
  portfolioNameFromPath,
  recurringAnnouncement,
  suppressNativeContextMenu,
} from '../../core/startup/startup-logic';

export const STARTUP_SAFETY_TIMEOUT_MS = 60_000;
export const RECURRING_FOREGROUND_INTERVAL_MS = 3_600_000;
const MOBILE = new Set(['ios', 'android']);

export type RecurringTrigger = 'timer' | 'focus' | 'visibility';

@Injectable({ providedIn: 'root' })
export class AppStartup {
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);
  private readonly dataErrors = inject(PortfolioDataErrorsService);
  private readonly localeService = inject(LocaleService);
  private readonly fileAccessBlock = inject(FileAccessBlockService);
  private readonly flows = inject(PortfolioErrorFlows);
  private readonly menuDialogs = inject(MenuDialogs);
  private readonly dialog = inject(MatDialog);
  private readonly router = inject(Router);
  private readonly document = inject(DOCUMENT);

  private readonly _initialStartupLoading = signal(true);
  private readonly _portfolioSwitchLoading = signal(false);
  private readonly _portfolioName = signal('');
  readonly initialStartupLoading = this._initialStartupLoading.asReadonly();
  readonly portfolioSwitchLoading = this._portfolioSwitchLoading.asReadonly();
  readonly portfolioName = this._portfolioName.asReadonly();

  runtimePlatform = '';
  private handlingPortfolioDataError = false;
  private recurringTimer: ReturnType<typeof setInterval> | null = null;
  private recurringCheckInProgress = false;
  private lastRecurringForegroundCheckAt = 0;
  private readonly cleanups: (() => void)[] = [];
  private destroyed = false;

  private readonly otherPageChanges = new OtherPageChanges({
    ownPage: pageId(),
    reload: () => this.reloadActivePortfolioFromDisk(),
    mustWait: () => this._initialStartupLoading() || this.document.visibilityState === 'hidden',
  });

  private readonly reloadContext: ReloadContext = {
    reload: () => this.reloadActivePortfolioFromDisk(),
    startupFinished: () => !this._initialStartupLoading(),
  };

  constructor() {
    inject(DestroyRef).onDestroy(() => this.destroy());
    // Active from the start, so errors of the start-up portfolio show while the overlay is up.
    effect(() => {
      const entry = this.dataErrors.current();
      if (!entry || this.handlingPortfolioDataError) {
        return;
      }
      untracked(() => {
        this.handlingPortfolioDataError = true;
        this.flows
          .handlePortfolioDataLoadError(entry, this.reloadContext)
          .catch((error: unknown) => console.error('[app] data error handling failed', error))
          .finally(() => {
            this.handlingPortfolioDataError = false;
            this.dataErrors.advance();
          });
      });
    });
  }

  get isMobile(): boolean {
    return MOBILE.has(this.runtimePlatform);
  }

  async run(): Promise<void> {
    console.info('[app] ngOnInit: starting');
    const onContextMenu = (event: Event) => suppressNativeContextMenu(event);
    this.document.addEventListener('contextmenu', onContextMenu);
    this.cleanups.push(() => this.document.removeEventListener('contextmenu', onContextMenu));
    const safety = setTimeout(() => {
      console.warn('[app] ngOnInit: SAFETY TIMEOUT - initialization took > 60s');
      this._initialStartupLoading.set(false);
    }, STARTUP_SAFETY_TIMEOUT_MS);
    try {
      this.runtimePlatform = await this.backend.getRuntimePlatform();
      if (this.isMobile && !this.router.url.startsWith('/m/')) {
        void this.router.navigate(['/m/portfolio'], { replaceUrl: true });
      }
      let settings: AppSettings | null = await this.backend.getSettings();
      if (!this.isMobile) {
        // Before the first load, so a change another page makes meanwhile is not missed.
        this.followOtherPages();
        settings = await this.runDesktopOnlyStartup(settings);
        if (!settings) {
          return;
        }
      }
      this.localeService.setLocale(settings.locale ?? '');
      try {
        if (await this.initializeStartupPortfolio()) {
          this.startForegroundRecurringScheduler();
        }
      } catch (error) {
        console.error('[app] ngOnInit: error during initialization', error);
        this.log(`Startup portfolio load error: ${formatErrorMessage(error)}`);
      } finally {
        this._initialStartupLoading.set(false);
        this.backend.startupPortfolioSettled.set(true);
        this.otherPageChanges.resume();
      }
      if (!this.isMobile && !this.destroyed) {
        this.registerDesktopEventListeners();
      }
    } catch (error) {
      // Without platform or settings nothing further can start; the overlay must not stay.
      this._initialStartupLoading.set(false);
      openInfoDialog(this.dialog, 'Start-up Failed', 'Morrowdesk could not start.', formatErrorMessage(error));
      throw error;
    } finally {
      clearTimeout(safety);
      this.backend.startupPortfolioSettled.set(true);
    }
  }

  async runDesktopOnlyStartup(settings: AppSettings): Promise<AppSettings | null> {
    const onboarded = await this.runInstallerOnboarding(settings);
    if (!onboarded) {
      return null;
    }
    // Not awaited: the colour shows whenever it lands, and a failure is only logged.
    void this.backend.setMainWindowBackgroundColor('#f1f1f1');
    return onboarded;
  }

  async runInstallerOnboarding(settings: AppSettings): Promise<AppSettings | null> {
    // Both reads at once: neither depends on the other.
    const [platform, version] = await Promise.all([this.backend.getRuntimePlatform(), this.backend.getAppVersion()]);
    let current = settings;
    if (platform === 'macos' && current.macInstallerLicenseAccepted !== true) {
      const licenseText = await this.backend.getInstallerLicenseText();
      const ref = this.dialog.open(InstallerLicenseDialog, {
        autoFocus: false,
        disableClose: true,
        width: 'min(980px, 96vw)',
        maxWidth: '96vw',
        data: { title: 'License Agreement', licenseText },
      });
      if ((await closedResult(ref)) !== true) {
        await this.backend.logInfo('mac onboarding license declined; exiting app.');
        await this.backend.quitApp();
        return null;
      }
      current = await this.backend.saveSettings({ ...current, macInstallerLicenseAccepted: true });
    }
    if (current.releaseNotesShownVersion !== version) {
      const notes = await this.backend.getReleaseNotesText();
      await closedResult(openInfoDialog(this.dialog, 'Release Notes', 'What is new in this release:', notes));
      current = await this.backend.saveSettings({
        ...current,
        releaseNotesShownVersion: version,
        macReleaseNotesShown: true,
      });
    }
    return current;
  }

  /** True when a portfolio with items is loaded; false when the user declined to create one. */
  async initializeStartupPortfolio(): Promise<boolean> {
    await this.waitForFirstPaint();
    const plan = await this.backend.prepareStartupPortfolio();
    console.info('[app] initializeStartupPortfolio: startup plan action:', plan.action);
    if (plan.action === 'newPortfolio') {
      const created = await this.backend.newPortfolio();
      if (!created) {
        this.log(
          'startup portfolio resolution: no recent/sample portfolio found and new portfolio creation was cancelled.',
        );
        return false;
      }
    }
    try {
      const started = performance.now();
      const generated = await this.portfolio.load();
      const loaded = performance.now();
      this.quotes.startupRefreshAllPricesFromHistoryAsync();
      if (this.portfolio.items().length === 0) {
        console.warn('[app] initializeStartupPortfolio: NO ITEMS LOADED, attempting recovery');
        return await this.recoverStartupPortfolioLoadFailure();
      }
      // One read of the active path serves the title and the summary.
      const path = this.activePath();
      await Promise.all([
        this.refreshPortfolioName(path),
        this.logLoadedPortfolioSummary(performance.now() - started, path),
      ]);
      this.notifyRecurringInstancesGenerated(generated);
      // The views need what the load brought, not anything newer than it.
      queueMicrotask(() => this.markViewsForPortfolioReload(loaded));
      requestAnimationFrame(() => this.document.querySelector<HTMLElement>('app-portfolio .portfolio-table')?.focus());
      return true;
    } catch (error) {
      this.dataErrors.report({ title: 'portfolio data', message: formatErrorMessage(error) });
      throw error;
    }
  }

  async recoverStartupPortfolioLoadFailure(): Promise<true> {
    while (this.portfolio.items().length === 0) {
      await this.flows.promptPortfolioRecoveryLoop();
      const started = performance.now();
      this.quotes.resetState();
      this.portfolio.resetState();
      await this.portfolio.load();
      await this.quotes.refreshAllPricesFromHistory();
      if (this.portfolio.items().length > 0) {
        await Promise.all([this.refreshPortfolioName(), this.logLoadedPortfolioSummary(performance.now() - started)]);
        this.markViewsForPortfolioReload();
      }
    }
    return true;
  }

  async reloadActivePortfolioFromDisk(): Promise<void> {
    // Whatever asked for it, this reload reads every change another page made so far.
    this.otherPageChanges.reloadBegins();
    this._portfolioSwitchLoading.set(true);
    try {
      const started = performance.now();
      this.quotes.resetState();
      this.portfolio.resetState();
      await this.portfolio.load();
      this.portfolio.refreshDirty().catch((error: unknown) => console.error('[app] refreshDirty failed', error));
      // A failure is in the data-error queue already.
      this.quotes.refreshAllPricesFromHistory().catch(() => undefined);
      this.markViewsForPortfolioReload();
      if (this.portfolio.items().length === 0) {
        await this.flows.promptPortfolioRecoveryLoop();
        return;
      }
      await Promise.all([this.refreshPortfolioName(), this.logLoadedPortfolioSummary(performance.now() - started)]);
    } finally {
      this._portfolioSwitchLoading.set(false);
      this.backend.portfolioLoadRequested.set(false);
    }
  }

  private activePath(): Promise<string | null> {
    return this.backend.getPortfolioPath().catch(() => null);
  }

  async refreshPortfolioName(activePath: Promise<string | null> = this.activePath()): Promise<void> {
    const path = await activePath;
    const name = portfolioNameFromPath(path);
    this._portfolioName.set(name);
    const title = buildWindowTitle(name);
    this.document.title = title;
    await this.backend.setMainWindowTitle(title);
  }

  async logLoadedPortfolioSummary(
    durationMs: number | null,
    activePath: Promise<string | null> = this.activePath(),
  ): Promise<void> {
    const path = await activePath;
    const transactions = this.portfolio.transactions();
    const quotes = this.quotes.quotes();
    this.log(
      loadSummaryLine({
        path,
        itemCount: this.portfolio.items().length,
        cashPrice: quotes.get(CASH_ITEM_ID)?.price,
        cashTransactions: transactions.get(CASH_ITEM_ID)?.length ?? 0,
        totalPrice: quotes.get(TOTAL_ITEM_ID)?.price,
        totalTransactions: transactions.get(TOTAL_ITEM_ID)?.length ?? 0,
        durationMs,
        locale: this.localeService.current() ?? undefined,
      }),
    );
  }

  /** `changedAt`: when the portfolio was loaded, if earlier than now (the page's clock). */
  markViewsForPortfolioReload(changedAt?: number): void {
    this.quotes.markAllPricesChanged(changedAt);
  }

  startForegroundRecurringScheduler(): void {
    this.lastRecurringForegroundCheckAt = Date.now();
    this.recurringTimer = setInterval(
      () => void this.maybeRunForegroundRecurringCheck('timer'),
      RECURRING_FOREGROUND_INTERVAL_MS,
    );
    const view = this.document.defaultView;
    const onFocus = () => void this.maybeRunForegroundRecurringCheck('focus');
    const onVisibility = () => {
      if (this.document.visibilityState === 'visible') {
        void this.maybeRunForegroundRecurringCheck('visibility');
      }
    };
    view?.addEventListener('focus', onFocus);
    this.document.addEventListener('visibilitychange', onVisibility);
    this.cleanups.push(() => {
      view?.removeEventListener('focus', onFocus);
      this.document.removeEventListener('visibilitychange', onVisibility);
    });
  }

  stopForegroundRecurringScheduler(): void {
    if (this.recurringTimer !== null) {
      clearInterval(this.recurringTimer);
      this.recurringTimer = null;
    }
  }

  async maybeRunForegroundRecurringCheck(trigger: RecurringTrigger): Promise<void> {
    if (
      this.document.visibilityState !== 'visible' ||
      !this.document.hasFocus() ||
      this._initialStartupLoading() ||
      this._portfolioSwitchLoading() ||
      this.recurringCheckInProgress ||
      Date.now() - this.lastRecurringForegroundCheckAt < RECURRING_FOREGROUND_INTERVAL_MS
    ) {
      return;
    }
    this.recurringCheckInProgress = true;
    // Noted before the work, so a failed check also waits a whole interval.
    this.lastRecurringForegroundCheckAt = Date.now();
    try {
      const generated = await this.portfolio.checkAndGenerateRecurringDueInstances();
      if (generated.length > 0) {
        this.markViewsForPortfolioReload();
        this.notifyRecurringInstancesGenerated(generated);
      }
    } catch (error) {
      this.log(`recurring foreground check failed (${trigger}): ${formatErrorMessage(error)}`);
    } finally {
      this.recurringCheckInProgress = false;
    }
  }

  notifyRecurringInstancesGenerated(instances: readonly GeneratedRecurringInstance[]): void {
    const message = recurringAnnouncement(instances, this.localeService.current() ?? undefined);
    if (message) {
      openNoticeDialog(this.dialog, 'Recurring Transactions Created', message);
    }
  }

  /** Takes in what other pages (tabs), the command line or background jobs change. */
  private followOtherPages(): void {
    const changes = this.otherPageChanges;
    this.cleanups.push(this.backend.onPortfolioDataChanged((change) => changes.told(change)));
    this.cleanups.push(this.backend.onEventsReconnected(() => changes.mayHaveMissed()));
    const onVisibility = () => changes.resume();
    this.document.addEventListener('visibilitychange', onVisibility);
    this.cleanups.push(() => {
      this.document.removeEventListener('visibilitychange', onVisibility);
      changes.stop();
    });
  }

  registerDesktopEventListeners(): void {
    this.fileAccessBlock.start();
    const keep = (unsubscribe: Unlisten) => this.cleanups.push(unsubscribe);
    keep(this.backend.onPortfolioDirtyChanged((payload) => this.portfolio.setDirty(payload.dirty)));
    this.portfolio.refreshDirty().catch((error: unknown) => console.error('[app] refreshDirty failed', error));
    keep(
      this.backend.onPortfolioDocumentChanged(
        (payload) => void this.flows.handlePortfolioDocumentChanged(payload.path),
      ),
    );
    // Failed reloads reach the error bridge as unhandled rejections.
    keep(this.backend.onPortfolioChanged(() => void this.reloadActivePortfolioFromDisk()));
    keep(this.backend.onPortfolioReload(() => void this.reloadActivePortfolioFromDisk()));
    keep(this.backend.onServersReload(() => void this.portfolio.load()));
    keep(this.backend.onMenuAbout((payload) => this.menuDialogs.openAbout(payload)));
    keep(this.backend.onMenuHelp((payload) => this.menuDialogs.openHelp(payload)));
    keep(this.backend.onMenuShowLogs(() => this.menuDialogs.openLogs()));
  }

  /**
   * Resolves after two animation frames, so the overlay is on screen before the work; at the
   * latest after 200 ms, since a web view without frames (see app.config.ts) must not stall.
   */
  waitForFirstPaint(): Promise<void> {
    return new Promise((resolve) => {
      const fallback = setTimeout(resolve, 200);
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          clearTimeout(fallback);
          resolve();
        }),
      );
    });
  }

  destroy(): void {
    if (this.destroyed) {
      return;
    }
    this.destroyed = true;
    this.stopForegroundRecurringScheduler();
    this.cleanups.splice(0).forEach((cleanup) => cleanup());
    this.fileAccessBlock.stop();
  }

  private log(message: string): void {
    this.backend.logInfo(message).catch(() => undefined);
  }
}
