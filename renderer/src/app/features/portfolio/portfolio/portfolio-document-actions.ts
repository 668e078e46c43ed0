/**
 * New, Open, Open Recent, Save, Save As and the failures of write-backs reported by Save, the
 * timed flush and the menu's Save and Open, as the portfolio window shows them.
 *
 *   readonly documents = inject(PortfolioDocumentActions);
 *   await this.documents.savePortfolio();
 */
import { computed, inject, Injectable, signal } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import { BackendService } from '../../../core/backend/backend';
import type { PortfolioActionErrorMenuPayload } from '../../../core/records/records.generated';
import { PortfolioDataErrorsService } from '../../../core/stores/portfolio-data-errors';
import { PortfolioService } from '../../../core/stores/portfolio';
import { openBlockingConfirm, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import {
  buildPortfolioActionErrorDialogContent,
  formatPortfolioLoadError,
  isHandledElsewhereSaveError,
  isMissingPortfolioFileError,
  isUnsupportedLegacyPortfolioSchemaError,
} from './portfolio-save-logic';

@Injectable()
export class PortfolioDocumentActions {
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly dataErrors = inject(PortfolioDataErrorsService);
  private readonly dialog = inject(MatDialog);

  readonly savingPortfolio = signal(false);
  readonly canSavePortfolio = computed(() => this.portfolio.dirty() && !this.savingPortfolio());

  /** Cancelled or failed, a new portfolio is only logged: the backend shows its own prompts. */
  async newPortfolio(): Promise<void> {
    try {
      const path = await this.backend.newPortfolio();
      if (path) {
        console.info('[portfolio] new portfolio created:', path);
      } else {
        console.debug('[portfolio] new portfolio cancelled by user');
      }
    } catch (error) {
      console.error('[portfolio] new portfolio failed:', error);
    }
  }

  /**
   * Opens a portfolio through the backend's file dialog (`path` null) or from the recent list.
   * Never rejects: a failure shows the load error and refreshes the window's header data.
   */
  async openPortfolio(path: string | null, refreshHeader: () => Promise<void>): Promise<void> {
    // The loading overlay goes up before the native dialog, so the old table never flashes.
    this.backend.portfolioLoadRequested.set(true);
    await new Promise<void>((done) => requestAnimationFrame(() => done()));
    try {
      const opened = path === null ? await this.backend.openPortfolio() : await this.backend.openRecentPortfolio(path);
      if (!opened) {
        this.backend.portfolioLoadRequested.set(false);
      }
    } catch (error) {
      console.error('[portfolio] open portfolio failed:', error);
      this.showPortfolioLoadErrorDialog(error, path);
      await refreshHeader();
      this.backend.portfolioLoadRequested.set(false);
    }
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
