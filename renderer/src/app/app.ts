import { ChangeDetectionStrategy, Component, computed, inject, OnDestroy, OnInit, signal } from '@angular/core';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { RouterOutlet } from '@angular/router';
import { BackendService } from './core/backend/backend';
import { AppStartup } from './features/shell/app-startup';
import { QuotesService } from './core/stores/quotes';
import { HtmlMenuBar } from './features/shell/html-menu-bar/html-menu-bar';
import { PageDialogs } from './features/shell/page-dialog/page-dialog';
import { activateMenuItem, hostInfo, listen, MenuModel, Unlisten } from './platform';

/**
 * The one component the bootstrap starts: the routed screen, the loading overlays, and (in the
 * browser host) the menu bar drawn in the page. The start-up work lives in `AppStartup`.
 */
@Component({
  selector: 'app-root',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [HtmlMenuBar, MatProgressSpinnerModule, RouterOutlet],
  templateUrl: './app.html',
  styleUrl: './app.scss',
})
export class App implements OnInit, OnDestroy {
  private readonly startup = inject(AppStartup);
  private readonly backend = inject(BackendService);
  private readonly quotes = inject(QuotesService);
  private readonly pageDialogs = inject(PageDialogs);
  private readonly unlisteners: Unlisten[] = [];
  private menuRequests = 0;
  private destroyed = false;

  protected readonly menus = signal<MenuModel[] | null>(null);
  protected readonly overlayShown = computed(
    () =>
      this.startup.initialStartupLoading() ||
      this.startup.portfolioSwitchLoading() ||
      this.backend.portfolioLoadRequested(),
  );
  protected readonly overlayText = computed(() =>
    this.backend.portfolioLoadRequested() || this.startup.portfolioSwitchLoading()
      ? 'Loading portfolio...'
      : 'Initializing portfolio...',
  );
  protected readonly pricesLoading = computed(() => this.quotes.startupQuoteLoadingProgress() === 'loading');

  ngOnInit(): void {
    // Rejections reach the error bridge; the sequence has cleared its overlay itself.
    void this.startup.run();
    this.pageDialogs.start().then((unlisten) => this.keep(unlisten));
    listen('platform:menu-changed', () => this.loadMenu()).then((unlisten) => this.keep(unlisten));
    this.loadMenu();
  }

  ngOnDestroy(): void {
    this.destroyed = true;
    this.unlisteners.splice(0).forEach((unlisten) => unlisten());
    this.startup.destroy();
  }

  protected chooseMenuItem(id: string): void {
    void activateMenuItem(id);
  }

  private loadMenu(): void {
    // Only the newest answer counts when the menu changes while a request is under way.
    const request = ++this.menuRequests;
    void hostInfo().then((info) => {
      if (request === this.menuRequests) {
        this.menus.set(info.host === 'browser' ? info.menu : null);
      }
    });
  }

  private keep(unlisten: Unlisten): void {
    if (this.destroyed) {
      unlisten();
    } else {
      this.unlisteners.push(unlisten);
    }
  }
}
