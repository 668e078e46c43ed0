/**
 * The main window's toolbar: New, Open (with the recent portfolios and Google Drive), Save,
 * Upload to Cloud, Update Quotes, the selection's imports, Add Item, the item clipboard, the
 * global transaction history, zoom, About, the filter field, the update status and the summary.
 * The window keeps the selection, the quote update and what the filter does to the rows; the
 * toolbar reads them through its inputs and hands the clicks that act on them to its outputs.
 *
 *   <app-portfolio-toolbar [updating]="updating()" [(query)]="query" (updateQuotes)="updateQuotes()" />
 */
import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  computed,
  effect,
  ElementRef,
  inject,
  input,
  model,
  OnDestroy,
  OnInit,
  output,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatIconModule } from '@angular/material/icon';
import { MatMenuModule, MatMenuTrigger } from '@angular/material/menu';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatTooltipModule } from '@angular/material/tooltip';
import { BackendService } from '../../../core/backend/backend';
import { MenuDialogs } from '../../shell/menu-dialogs';
import { LocaleService } from '../../../core/stores/locale';
import { QuotesService } from '../../../core/stores/quotes';
import type { Unlisten } from '../../../platform';
import { NoAnimationDirective } from '../../../shared/ui/no-animation';
import { DriveOpenFlow } from '../../drive/drive-open-flow';
import { loadPortfolioHeaderData, RecentPortfolioEntry } from '../../drive/drive-portfolio-header';
import { DriveUploadFlow, DriveUploadHooks } from '../../drive/drive-upload-flow';
import { ItemClipboard } from '../portfolio/item-clipboard';
import { PortfolioDocumentActions } from '../portfolio/portfolio-document-actions';
import { PortfolioLayoutStore } from '../portfolio/portfolio-layout-store';
import { ZOOM_LEVELS } from '../portfolio/portfolio-window-logic';

export const OPEN_MENU_CLOSE_LIMIT_MS = 180;

export type ClipboardAction = 'Cut' | 'Copy' | 'Paste';

@Component({
  selector: 'app-portfolio-toolbar',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatIconModule,
    MatMenuModule,
    MatProgressSpinnerModule,
    MatTooltipModule,
    NoAnimationDirective,
  ],
  templateUrl: './portfolio-toolbar.html',
  styleUrl: './portfolio-toolbar.scss',
  host: { class: 'toolbar', role: 'toolbar', 'aria-label': 'Portfolio' },
})
export class PortfolioToolbar implements OnInit, OnDestroy {
  private readonly backend = inject(BackendService);
  private readonly changeDetector = inject(ChangeDetectorRef);
  private readonly quotes = inject(QuotesService);
  private readonly locale = inject(LocaleService);
  private readonly menuDialogs = inject(MenuDialogs);
  // The window provides these three; the toolbar shares them with its table and menus.
  protected readonly layout = inject(PortfolioLayoutStore);
  protected readonly documents = inject(PortfolioDocumentActions);
  private readonly clipboard = inject(ItemClipboard);
  private readonly driveOpenFlow = inject(DriveOpenFlow);
  private readonly driveUploadFlow = inject(DriveUploadFlow);
  private readonly unsubscribers: Unlisten[] = [];

  /** A quote update is running: Update Quotes cancels it, Upload to Cloud waits. */
  readonly updating = input.required<boolean>();
  /** The selection holds an item that is not the clearing account or the total. */
  readonly nonSystemSelected = input.required<boolean>();
  /** Exactly one non-system item is selected: Cut and Copy act on it. */
  readonly canStage = input.required<boolean>();
  /** The item count and the invested total. */
  readonly summary = input.required<string>();
  /** The selection's invested value and share; empty without a multiple selection. */
  readonly selectionSummary = input('');
  /** The filter text; the window filters its rows by it. */
  readonly query = model('');
  readonly searchOpen = model(false);

  readonly updateQuotes = output<void>();
  readonly addItem = output<void>();
  readonly clipboardAction = output<ClipboardAction>();
  readonly openTransactionsHistory = output<void>();

  /** A Drive save or sync flow is running; Upload to Cloud waits for it. */
  protected readonly savingToDrive = this.driveUploadFlow.savingToDrive;
  /** The active portfolio's file name without its extension. */
  protected readonly portfolioName = signal('');
  /** The Open Portfolio menu's recent portfolios, labelled by their Drive names when linked. */
  readonly recentPortfolios = signal<RecentPortfolioEntry[]>([]);
  /** Whether the active portfolio is a local copy of a Drive portfolio. */
  readonly driveLinked = signal(false);

  private readonly searchInput = viewChild<ElementRef<HTMLInputElement>>('searchInput');
  private readonly openMenuTrigger = viewChild.required<MatMenuTrigger>('openMenuTrigger');
  /** The Open Portfolio menu's panel stays hidden from a native dialog until the menu opens again. */
  protected readonly openMenuHidden = signal(false);

  protected readonly zoomLevels = ZOOM_LEVELS;
  protected readonly savingPortfolio = this.documents.savingPortfolio;
  protected readonly canSavePortfolio = this.documents.canSavePortfolio;
  protected readonly clipboardHasItem = this.clipboard.hasItem;

  protected readonly statusText = computed(() => {
    if (this.updating()) {
      return `Downloading ${this.quotes.completed()} / ${this.quotes.total()}…`;
    }
    const last = this.quotes.lastFetch();
    if (!last) {
      return '';
    }
    const issues = this.quotes.lastFetchIssueCount();
    const time = last.toLocaleTimeString(this.locale.current());
    return `Last updated: ${time}${issues > 0 ? ` (! ${issues} issues)` : ''}`;
  });

  constructor() {
    // Before the start-up has chosen the portfolio, the active path would be the wrong one.
    effect(() => {
      if (this.backend.startupPortfolioSettled()) {
        untracked(() => void this.refreshHeaderData());
      }
    });
  }

  ngOnInit(): void {
    this.unsubscribers.push(this.backend.onPortfolioChanged(() => void this.refreshHeaderData()));
  }

  ngOnDestroy(): void {
    this.unsubscribers.splice(0).forEach((unsubscribe) => unsubscribe());
  }

  /** The active portfolio's Drive link and the recent list with Drive display names. */
  async refreshHeaderData(): Promise<void> {
    try {
      const header = await loadPortfolioHeaderData(this.backend);
      this.driveLinked.set(header.driveLinked);
      this.portfolioName.set(header.name);
      this.recentPortfolios.set(header.recent);
    } catch (error) {
      console.error('[portfolio] failed to load the portfolio header data:', error);
    }
  }

  async browsePortfolio(): Promise<void> {
    await this.closeOpenMenu();
    await this.documents.openPortfolio(null, () => this.refreshHeaderData());
  }

  /** The open-recent action: never rejects; a failure shows the load error for that path. */
  async openRecent(path: string): Promise<void> {
    await this.closeOpenMenu();
    await this.documents.openPortfolio(path, () => this.refreshHeaderData());
  }

  /**
   * Closes the Open Portfolio menu before a native dialog and hides its panel until the menu
   * opens again, so it cannot flash over the dialog. Waits at most 180 ms for the close.
   */
  private async closeOpenMenu(): Promise<void> {
    this.openMenuHidden.set(true);
    const trigger = this.openMenuTrigger();
    if (!trigger.menuOpen) {
      return;
    }
    const closed = new Promise<void>((done) => {
      const subscription = trigger.menuClosed.subscribe(() => {
        subscription.unsubscribe();
        done();
      });
      setTimeout(() => {
        subscription.unsubscribe();
        done();
      }, OPEN_MENU_CLOSE_LIMIT_MS);
    });
    trigger.closeMenu();
    await closed;
  }

  async openFromGoogleDrive(): Promise<void> {
    await this.closeOpenMenu();
    return this.driveOpenFlow.openFromGoogleDrive({
      openRecent: (path) => this.documents.openPortfolio(path, () => this.refreshHeaderData()),
      refreshHeader: () => this.refreshHeaderData(),
    });
  }

  savePortfolio(): Promise<void> {
    return this.documents.savePortfolio();
  }

  /** "Upload to Cloud": a sync when the portfolio is linked, else its first upload. */
  uploadToCloud(): Promise<void> {
    const hooks: DriveUploadHooks = {
      portfolioName: () => this.portfolioName(),
      driveLinked: () => this.driveLinked(),
      quotesUpdating: () => this.updating(),
      refreshHeader: () => this.refreshHeaderData(),
    };
    return this.driveLinked()
      ? this.driveUploadFlow.syncDrivePortfolio(hooks)
      : this.driveUploadFlow.saveAndLinkToDrive(hooks);
  }

  protected placeholder(screen: string): void {
    this.menuDialogs.openPlaceholder(screen);
  }

  protected openAbout(): void {
    this.backend.openAbout().catch((error: unknown) => console.warn('[portfolio] open about failed', error));
  }

  // Search.

  /** Opens the filter field and puts the caret in it (the toolbar's button and Ctrl+F). */
  openSearch(): void {
    this.searchOpen.set(true);
    // Rendered and focused at once: keys typed right after Ctrl+F reach the field, not the table.
    this.changeDetector.detectChanges();
    this.searchInput()?.nativeElement.focus();
  }

  protected onSearchKeydown(event: KeyboardEvent): void {
    if (event.key === 'Escape') {
      this.query.set('');
      this.searchOpen.set(false);
    }
  }

  protected onSearchBlur(): void {
    if (this.query().trim() === '') {
      this.query.set('');
      this.searchOpen.set(false);
    }
  }

  protected onSearchInput(event: Event): void {
    this.query.set((event.target as HTMLInputElement).value);
  }
}
