import {
  ChangeDetectionStrategy,
  Component,
  computed,
  DestroyRef,
  DOCUMENT,
  inject,
  OnInit,
  signal,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { BackendService } from './core/backend/backend';
import { logStartupBreadcrumb } from './core/error-forwarding';
import { LocaleService } from './core/locale';
import { describeError } from './core/portfolio-data-errors';
import { PortfolioService } from './core/portfolio-store';
import { QuotesService } from './core/quotes-store';
import type { AboutMenuPayload, HealthStatus } from './core/records.generated';
import { PortfolioItemList } from './features/portfolio/portfolio-item-list';
import { DataErrorPanel } from './features/shell/data-error-panel';
import { HtmlMenuBar } from './features/shell/html-menu-bar';
import { PageDialogs } from './features/shell/page-dialog';
import {
  activateMenuItem,
  getCurrentWindow,
  hostInfo,
  invoke,
  listen,
  MenuModel,
  Unlisten,
} from './platform';

/** Regaining the focus looks for due recurring bookings at most this often. */
export const RECURRING_CHECK_INTERVAL_MS = 3_600_000;

/**
 * First page: shows the backend's version, reacts to the About event, draws the browser menu,
 * and drives the shared stores: the portfolio load at start-up, the reload on a portfolio
 * switch, the dirty flag, and the check for due recurring bookings.
 */
@Component({
  selector: 'app-root',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DataErrorPanel, HtmlMenuBar, MatButtonModule, PortfolioItemList],
  template: `
    @if (menus(); as menus) {
      <app-html-menu-bar [menus]="menus" (activated)="chooseMenuItem($event)" />
    }
    <main class="page">
      <h1>Morrowdesk</h1>
      <p>Version <span data-testid="app-version">{{ appVersion() ?? '…' }}</span></p>
      <button
        mat-flat-button
        data-testid="about-button"
        [disabled]="!eventsReady()"
        (click)="openAbout()"
      >
        About
      </button>
      <p class="about" data-testid="about-event">
        @if (about(); as about) {
          @if (about.iconDataUrl) {
            <img [src]="about.iconDataUrl" alt="" width="24" height="24" />
          }
          {{ aboutText() }}
        }
      </p>
      @if (error(); as error) {
        <p class="error" role="alert" data-testid="error">{{ error }}</p>
      }
      @if (loadingText(); as text) {
        <p class="status" role="status" aria-label="Loading portfolio" data-testid="portfolio-loading">{{ text }}</p>
      }
      @if (pricesLoading()) {
        <p class="status" role="status" aria-label="Loading prices" data-testid="prices-loading">Loading prices...</p>
      }
      <app-data-error-panel />
      <app-portfolio-item-list />
    </main>
  `,
  styles: `
    :host {
      display: block;
      min-height: 100%;
    }
    .page {
      padding: 16px 24px;
    }
    .about {
      display: flex;
      align-items: center;
      gap: 8px;
      min-height: 24px;
    }
    .error {
      color: #b3261e;
      white-space: pre-wrap;
    }
    .status {
      font-size: 12px;
      color: #555;
    }
  `,
})
export class App implements OnInit {
  private readonly destroyRef = inject(DestroyRef);
  private readonly document = inject(DOCUMENT);
  private readonly pageDialogs = inject(PageDialogs);
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);
  private readonly locale = inject(LocaleService);
  private destroyed = false;
  private menuRequests = 0;
  private reloads = 0;
  private lastRecurringCheckAt = 0;
  private recurringCheckRunning = false;

  private readonly startupLoading = signal(true);
  private readonly switchLoading = signal(false);
  protected readonly loadingText = computed(() => {
    if (this.backend.portfolioLoadRequested() || this.switchLoading()) {
      return 'Loading portfolio...';
    }
    return this.startupLoading() ? 'Initializing portfolio...' : null;
  });
  protected readonly pricesLoading = computed(() => this.quotes.startupQuoteLoadingProgress() === 'loading');

  protected readonly appVersion = signal<string | null>(null);
  protected readonly about = signal<AboutMenuPayload | null>(null);
  protected readonly eventsReady = signal(false);
  protected readonly menus = signal<MenuModel[] | null>(null);
  protected readonly error = signal<string | null>(null);
  protected readonly aboutText = computed(() => {
    const about = this.about();
    return about ? `${about.appName} ${about.version} (build ${about.buildNumber})` : '';
  });

  constructor() {
    this.destroyRef.onDestroy(() => (this.destroyed = true));
  }

  ngOnInit(): void {
    logStartupBreadcrumb('app started');
    invoke<HealthStatus>('health_status').then(
      (status) => this.appVersion.set(status.appVersion),
      (error: unknown) => this.showError(error),
    );
    listen<AboutMenuPayload>('menu:about', (event) => this.about.set(event.payload)).then((unlisten) => {
      if (this.keep(unlisten)) {
        this.eventsReady.set(true);
      }
    });
    listen('platform:menu-changed', () => this.loadMenu()).then((unlisten) => this.keep(unlisten));
    this.pageDialogs.start().then((unlisten) => this.keep(unlisten));
    this.loadMenu();
    getCurrentWindow()
      .setBackgroundColor('#f1f1f1')
      .catch((error: unknown) => console.warn('Failed to set native window background color', error));
    void this.startPortfolio();
  }

  /** Settings and locale, the first load of the stores, then the portfolio events. */
  private async startPortfolio(): Promise<void> {
    try {
      const settings = await this.backend.getSettings();
      this.locale.setLocale(settings.locale ?? '');
    } catch (error) {
      // Without settings nothing further can start.
      this.startupLoading.set(false);
      this.showError(error);
      return;
    }
    let loaded = false;
    try {
      await this.portfolio.load();
      this.quotes.startupRefreshAllPricesFromHistoryAsync();
      loaded = true;
    } catch (error) {
      // The store has already queued the failure for the data-error panel.
      console.error('[app] ngOnInit: error during initialization', error);
      this.log(`Startup portfolio load error: ${describeError(error)}`);
    } finally {
      this.startupLoading.set(false);
    }
    if (this.destroyed) {
      return;
    }
    this.subscribeToPortfolioEvents();
    if (loaded) {
      this.startRecurringChecks();
    }
  }

  private subscribeToPortfolioEvents(): void {
    this.keep(this.backend.onPortfolioDirtyChanged((payload) => this.portfolio.setDirty(payload.dirty)));
    this.portfolio.refreshDirty().catch((error: unknown) => console.error('[app] refreshDirty failed', error));
    this.keep(this.backend.onPortfolioChanged(() => void this.reloadActivePortfolio()));
    this.keep(this.backend.onPortfolioReload(() => void this.reloadActivePortfolio()));
    this.keep(
      this.backend.onServersReload(() => {
        this.portfolio.load().catch((error: unknown) => console.error('[app] servers reload failed', error));
      }),
    );
  }

  /** After a switch nothing of the old portfolio may stay: both stores start afresh. */
  private async reloadActivePortfolio(): Promise<void> {
    const reload = ++this.reloads;
    this.switchLoading.set(true);
    try {
      this.quotes.resetState();
      this.portfolio.resetState();
      await this.portfolio.load();
      this.portfolio.refreshDirty().catch((error: unknown) => console.error('[app] refreshDirty failed', error));
      // A failure is in the data-error queue already.
      this.quotes.refreshAllPricesFromHistory().catch(() => {});
      this.quotes.markAllPricesChanged();
    } catch (error) {
      console.error('[app] reload of the active portfolio failed', error);
    } finally {
      // Only the newest reload ends the loading state.
      if (reload === this.reloads) {
        this.switchLoading.set(false);
        this.backend.portfolioLoadRequested.set(false);
      }
    }
  }

  private startRecurringChecks(): void {
    const view = this.document.defaultView;
    this.lastRecurringCheckAt = Date.now();
    const onFocus = () => void this.checkRecurring('focus');
    const onVisibility = () => {
      if (this.document.visibilityState === 'visible') {
        void this.checkRecurring('visibility');
      }
    };
    view?.addEventListener('focus', onFocus);
    this.document.addEventListener('visibilitychange', onVisibility);
    this.destroyRef.onDestroy(() => {
      view?.removeEventListener('focus', onFocus);
      this.document.removeEventListener('visibilitychange', onVisibility);
    });
  }

  private async checkRecurring(trigger: string): Promise<void> {
    if (
      this.recurringCheckRunning ||
      this.switchLoading() ||
      Date.now() - this.lastRecurringCheckAt < RECURRING_CHECK_INTERVAL_MS
    ) {
      return;
    }
    this.recurringCheckRunning = true;
    // Noted before the work, so a failed check also waits a whole interval.
    this.lastRecurringCheckAt = Date.now();
    try {
      const generated = await this.portfolio.checkAndGenerateRecurringDueInstances();
      if (generated.length > 0) {
        this.quotes.markAllPricesChanged();
      }
    } catch (error) {
      this.log(`recurring foreground check failed (${trigger}): ${describeError(error)}`);
    } finally {
      this.recurringCheckRunning = false;
    }
  }

  private log(message: string): void {
    this.backend.logInfo(message).catch(() => {});
  }

  protected openAbout(): void {
    invoke('open_about').catch((error: unknown) => this.showError(error));
  }

  protected chooseMenuItem(id: string): void {
    activateMenuItem(id).catch((error: unknown) => this.showError(error));
  }

  private loadMenu(): void {
    // Only the newest answer counts when the menu changes while a request is under way.
    const request = ++this.menuRequests;
    hostInfo().then(
      (info) => request === this.menuRequests && this.menus.set(info.host === 'browser' ? info.menu : null),
      (error: unknown) => this.showError(error),
    );
  }

  /** Removes the listener with the page, or at once when the page is already gone. */
  private keep(unlisten: Unlisten): boolean {
    if (this.destroyed) {
      unlisten();
      return false;
    }
    this.destroyRef.onDestroy(unlisten);
    return true;
  }

  private showError(error: unknown): void {
    this.error.set(String(error));
  }
}
