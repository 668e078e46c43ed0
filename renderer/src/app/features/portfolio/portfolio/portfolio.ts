import { ChangeDetectionStrategy, Component, computed, inject, OnDestroy, OnInit, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatDialog } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { MatMenuModule } from '@angular/material/menu';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatTooltipModule } from '@angular/material/tooltip';
import { BackendService } from '../../../core/backend/backend';
import type { PortfolioActionErrorMenuPayload } from '../../../core/records/records.generated';
import { MenuDialogs } from '../../../core/startup/menu-dialogs';
import { PortfolioDataErrorsService } from '../../../core/stores/portfolio-data-errors';
import { PortfolioService } from '../../../core/stores/portfolio-store';
import type { Unlisten } from '../../../platform';
import { openBlockingConfirm, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { DriveOpenFlow } from '../../drive/drive-open-flow';
import { loadPortfolioHeaderData, RecentPortfolioEntry } from '../../drive/drive-portfolio-header';
import { PortfolioItemList } from '../portfolio-item-list/portfolio-item-list';
import {
  buildPortfolioActionErrorDialogContent,
  formatPortfolioLoadError,
  isHandledElsewhereSaveError,
  isMissingPortfolioFileError,
  isUnsupportedLegacyPortfolioSchemaError,
  PENDING_MENU_SCREENS,
} from './portfolio-save-logic';

/**
 * The main window: toolbar with Save, the portfolio's items, and the handling of failed
 * write-backs reported by Save, the timed flush and the menu's Save and Open.
 */
@Component({
  selector: 'app-portfolio',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatIconModule,
    MatMenuModule,
    MatProgressSpinnerModule,
    MatTooltipModule,
    PortfolioItemList,
  ],
  templateUrl: './portfolio.html',
  styleUrl: './portfolio.scss',
})
export class PortfolioComponent implements OnInit, OnDestroy {
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly dataErrors = inject(PortfolioDataErrorsService);
  private readonly dialog = inject(MatDialog);
  private readonly menuDialogs = inject(MenuDialogs);
  private readonly driveOpenFlow = inject(DriveOpenFlow);
  private readonly unsubscribers: Unlisten[] = [];

  readonly savingPortfolio = signal(false);
  readonly recentPortfolios = signal<RecentPortfolioEntry[]>([]);
  /** Whether the active portfolio is a local copy of a Drive portfolio. */
  readonly driveLinked = signal(false);
  readonly canSavePortfolio = computed(() => this.portfolio.dirty() && !this.savingPortfolio());

  ngOnInit(): void {
    this.unsubscribers.push(
      this.backend.onMenuPortfolioActionError((payload) => this.showPortfolioActionErrorDialog(payload)),
    );
    const listeners: Record<string, (callback: () => void) => Unlisten> = {
      'menu:update-quotes': this.backend.onMenuUpdateQuotes,
      'menu:import-historical-quotes': this.backend.onMenuImportHistoricalQuotes,
      'menu:global-transactions-history': this.backend.onMenuGlobalTransactionsHistory,
      'menu:open-settings': this.backend.onMenuOpenSettings,
      'menu:import-quotes-csv': this.backend.onMenuImportQuotesCsv,
      'menu:import-transactions-csv': this.backend.onMenuImportTransactionsCsv,
      'menu:export-quotes-csv': this.backend.onMenuExportQuotesCsv,
      'menu:export-transactions-csv': this.backend.onMenuExportTransactionsCsv,
      'menu:export-excel': this.backend.onMenuExportExcel,
    };
    for (const [event, screen] of PENDING_MENU_SCREENS) {
      this.unsubscribers.push(listeners[event](() => this.menuDialogs.openPlaceholder(screen)));
    }
    this.unsubscribers.push(this.backend.onPortfolioChanged(() => void this.refreshHeaderData()));
    void this.refreshHeaderData();
  }

  /** The active portfolio's Drive link and the recent list with Drive display names. */
  async refreshHeaderData(): Promise<void> {
    try {
      const header = await loadPortfolioHeaderData(this.backend);
      this.driveLinked.set(header.driveLinked);
      this.recentPortfolios.set(header.recent);
    } catch (error) {
      console.error('[portfolio] failed to load the portfolio header data:', error);
    }
  }

  async browsePortfolio(): Promise<void> {
    try {
      await this.backend.openPortfolio();
    } catch (error) {
      this.showPortfolioLoadErrorDialog(error);
    }
    await this.refreshHeaderData();
  }

  /** The open-recent action: never rejects; a failure shows the load error for that path. */
  async openRecent(path: string): Promise<void> {
    this.backend.portfolioLoadRequested.set(true);
    await new Promise<void>((done) => requestAnimationFrame(() => done()));
    try {
      const opened = await this.backend.openRecentPortfolio(path);
      if (!opened) this.backend.portfolioLoadRequested.set(false);
    } catch (error) {
      this.showPortfolioLoadErrorDialog(error, path);
      await this.refreshHeaderData();
      this.backend.portfolioLoadRequested.set(false);
    }
  }

  openFromGoogleDrive(): Promise<void> {
    return this.driveOpenFlow.openFromGoogleDrive({
      openRecent: (path) => this.openRecent(path),
      refreshHeader: () => this.refreshHeaderData(),
    });
  }

  ngOnDestroy(): void {
    this.unsubscribers.splice(0).forEach((unsubscribe) => unsubscribe());
  }

  async savePortfolio(): Promise<void> {
    if (!this.canSavePortfolio()) {
      return;
    }
    this.savingPortfolio.set(true);
    try {
      if ((await this.backend.savePortfolio()) === 'needsSaveAs') {
        await this.savePortfolioAs();
      }
    } catch (error) {
      if (!isHandledElsewhereSaveError(formatPortfolioLoadError(error))) {
        console.error('[portfolio] save portfolio error:', error);
        this.showPortfolioSaveErrorDialog(error);
      }
    } finally {
      this.savingPortfolio.set(false);
    }
  }

  async savePortfolioAs(): Promise<void> {
    try {
      const path = await this.backend.savePortfolioAs();
      if (path) {
        console.info('[portfolio] portfolio saved as:', path);
      } else {
        console.debug('[portfolio] save portfolio cancelled by user');
      }
    } catch (error) {
      console.error('[portfolio] save portfolio error:', error);
      this.showPortfolioSaveErrorDialog(error);
    }
  }

  showPortfolioActionErrorDialog(payload: PortfolioActionErrorMenuPayload): void {
    const message = payload.message ?? '';
    if (isHandledElsewhereSaveError(message)) {
      return;
    }
    const action = (payload.action ?? '').toLowerCase();
    if (action === 'flush') {
      if (payload.retryable === true) {
        this.showPortfolioFlushRetryDialog(message);
      } else {
        this.showPortfolioLoadErrorDialog(message, null, 'portfolio background save');
      }
      return;
    }
    if (action !== 'save') {
      this.showPortfolioLoadErrorDialog(message);
      return;
    }
    const content = buildPortfolioActionErrorDialogContent('save', message.trim() || 'Unknown portfolio action error.');
    openInfoDialog(this.dialog, content.title, content.message, content.details);
  }

  showPortfolioFlushRetryDialog(message: string): void {
    const { ref, confirmed } = openBlockingConfirm(
      this.dialog,
      {
        title: 'Portfolio Save Failed',
        message: `A background portfolio save failed, but your data has not been lost.\n\n${message}\n\nDo you want to retry now?`,
        confirmLabel: 'Retry',
        cancelLabel: 'Dismiss',
      },
      { autoFocus: false, width: 'min(680px, 95vw)' },
    );
    const subscription = confirmed.subscribe(() => {
      ref.componentInstance.setLoading(true);
      this.backend.retryPortfolioFlush().then(
        () => ref.close(true),
        (error: unknown) => {
          ref.componentInstance.setLoading(false);
          openInfoDialog(
            this.dialog,
            'Portfolio Save Failed',
            'The retry attempt also failed.',
            formatPortfolioLoadError(error),
          );
        },
      );
    });
    ref.afterClosed().subscribe(() => subscription.unsubscribe());
  }

  showPortfolioSaveErrorDialog(error: unknown): void {
    const content = buildPortfolioActionErrorDialogContent('save', formatPortfolioLoadError(error));
    openInfoDialog(this.dialog, content.title, content.message, content.details);
  }

  showPortfolioLoadErrorDialog(error: unknown, filePath: string | null = null, subject = 'portfolio file'): void {
    const text = formatPortfolioLoadError(error);
    if (!isMissingPortfolioFileError(text) && !isUnsupportedLegacyPortfolioSchemaError(text)) {
      this.dataErrors.report({ title: subject, message: text, filePath });
      return;
    }
    const content = buildPortfolioActionErrorDialogContent('open', text, filePath);
    openInfoDialog(this.dialog, content.title, content.message, content.details);
  }
}
