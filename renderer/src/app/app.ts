import {
  ChangeDetectionStrategy,
  Component,
  computed,
  DestroyRef,
  inject,
  OnInit,
  signal,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { logStartupBreadcrumb } from './core/error-forwarding';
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

export interface HealthStatus {
  runtime: string;
  appVersion: string;
}

export interface AboutMenuPayload {
  appName: string;
  version: string;
  buildNumber: string;
  iconDataUrl: string;
}

/** First page: shows the backend's version, reacts to the About event, draws the browser menu. */
@Component({
  selector: 'app-root',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [HtmlMenuBar, MatButtonModule],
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
  `,
})
export class App implements OnInit {
  private readonly destroyRef = inject(DestroyRef);
  private readonly pageDialogs = inject(PageDialogs);
  private destroyed = false;
  private menuRequests = 0;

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
