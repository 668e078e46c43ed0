/**
 * The root's dialogs for portfolio data errors, busy files, repairs, outside changes and the
 * recovery loop when a portfolio yields no item.
 *
 *   flows.handlePortfolioDataLoadError(entry, { reload, startupFinished });
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import { firstValueFrom } from 'rxjs';
import {
  closedResult,
  openBlockingConfirm,
  openConfirmDialog,
  openInfoDialog,
  openNoticeDialog,
} from '../../shared/dialogs/dialog-openers';
import { BackendService } from '../backend/backend';
import type { PortfolioDataError } from '../stores/portfolio-data-errors';
import {
  formatErrorMessage,
  isPortfolioFileBusyError,
  lastPathComponent,
  resolvePortfolioErrorPath,
} from './startup-logic';

export interface ReloadContext {
  /** Reloads every store for the active document. */
  reload(): Promise<void>;
  /** False while the start-up overlay is still up. */
  startupFinished(): boolean;
}

export interface RepairContext {
  sourcePath: string | null;
  targetPath: string | null;
}

const WIDE = 'min(680px, 95vw)';

@Injectable({ providedIn: 'root' })
export class PortfolioErrorFlows {
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private resolvingDocumentConflict = false;

  private async activePath(): Promise<string | null> {
    try {
      return await this.backend.getPortfolioPath();
    } catch {
      return null;
    }
  }

  async handlePortfolioDataLoadError(entry: PortfolioDataError, ctx: ReloadContext): Promise<void> {
    if (isPortfolioFileBusyError(entry.message)) {
      await this.handlePortfolioFileBusyError(entry, ctx);
      return;
    }
    let repair: RepairContext | null = null;
    try {
      repair = await this.buildPortfolioRepairContext(entry);
    } catch (error) {
      this.log(`Failed to build repair context: ${formatErrorMessage(error)}`);
    }
    const title = `Error Loading ${entry.title}`;
    if (!repair?.sourcePath || !repair.targetPath) {
      await closedResult(openInfoDialog(this.dialog, title, `Error loading ${entry.title}.`, entry.message));
      return;
    }
    const { sourcePath, targetPath } = repair;
    const { ref, confirmed } = openBlockingConfirm(
      this.dialog,
      {
        title,
        message: `Error loading ${entry.title}.\nDo you want to try to recover the data into ${lastPathComponent(targetPath)}?`,
        confirmLabel: 'Recover',
        cancelLabel: 'Cancel',
      },
      { autoFocus: false, width: WIDE },
    );
    const subscription = confirmed.subscribe(() => {
      ref.componentInstance.setLoading(true);
      void (async () => {
        try {
          const opened = await repairAndOpenPortfolio(this.backend, sourcePath);
          if (!ctx.startupFinished()) {
            await ctx.reload();
          }
          ref.close(true);
          openNoticeDialog(this.dialog, 'Portfolio Recovered', `Recovered data was opened from ${opened}.`);
        } catch (error) {
          ref.close(false);
          openInfoDialog(
            this.dialog,
            'Portfolio Recovery Failed',
            'Could not recover the portfolio data into a new file.',
            `Target: ${targetPath}\n${formatErrorMessage(error)}`,
          );
        }
      })();
    });
    await closedResult(ref);
    subscription.unsubscribe();
  }

  async handlePortfolioFileBusyError(entry: PortfolioDataError, ctx: ReloadContext): Promise<void> {
    const path = resolvePortfolioErrorPath(entry.filePath, entry.message, await this.activePath());
    let message =
      'The portfolio file is currently being used by another program, such as a backup or file-sync tool, ' +
      'and could not be opened right now.\nThe file is not damaged and nothing was changed. Wait a moment and retry.';
    if (path) {
      message += `\n\nFile: ${path}`;
    }
    const { ref, confirmed } = openBlockingConfirm(
      this.dialog,
      { title: 'Portfolio File In Use', message, confirmLabel: 'Retry', cancelLabel: 'Cancel' },
      { autoFocus: false, width: WIDE },
    );
    const subscription = confirmed.subscribe(() => {
      ref.componentInstance.setLoading(true);
      void (async () => {
        try {
          if (path) {
            // Never the working copy: the path was mapped back to the document above.
            await this.backend.openRecentPortfolio(path);
            if (!ctx.startupFinished()) {
              await ctx.reload();
            }
          } else {
            await ctx.reload();
          }
          ref.close(true);
        } catch (error) {
          ref.close(false);
          openInfoDialog(
            this.dialog,
            'Portfolio File Still In Use',
            'The portfolio file could not be opened yet.',
            formatErrorMessage(error),
          );
        }
      })();
    });
    await closedResult(ref);
    subscription.unsubscribe();
  }

  async buildPortfolioRepairContext(entry: PortfolioDataError): Promise<RepairContext> {
    const sourcePath = resolvePortfolioErrorPath(entry.filePath, entry.message, await this.activePath());
    if (!sourcePath) {
      return { sourcePath: null, targetPath: null };
    }
    const target = await this.backend.getPortfolioRepairTarget(sourcePath);
    return { sourcePath, targetPath: target.path };
  }

  /** One "File Changed" dialog at a time; further events while it is open are ignored. */
  async handlePortfolioDocumentChanged(path: string): Promise<void> {
    if (this.resolvingDocumentConflict) {
      return;
    }
    this.resolvingDocumentConflict = true;
    try {
      const { ref, confirmed } = openBlockingConfirm(
        this.dialog,
        {
          title: 'File Changed',
          message:
            `This file was changed outside Morrowdesk:\n${path}\n\n` +
            'Load the changed file, or keep your version and replace the file with it.',
          confirmLabel: 'Load changed file',
          cancelLabel: 'Keep my version',
        },
        { autoFocus: false, disableClose: true, width: WIDE },
      );
      const subscription = confirmed.subscribe(() => {
        ref.componentInstance.setLoading(true);
        this.backend.resolveDocumentConflict(false).then(
          () => ref.close(true),
          (error: unknown) => {
            ref.componentInstance.setLoading(false);
            openInfoDialog(
              this.dialog,
              'Could Not Load File',
              'The changed file could not be loaded.',
              formatErrorMessage(error),
            );
          },
        );
      });
      const result = await closedResult(ref);
      subscription.unsubscribe();
      if (result === false) {
        try {
          await this.backend.resolveDocumentConflict(true);
        } catch (error) {
          openInfoDialog(
            this.dialog,
            'Save Portfolio Failed',
            'The portfolio could not be saved.',
            formatErrorMessage(error),
          );
        }
      }
    } finally {
      this.resolvingDocumentConflict = false;
    }
  }

  /** Asks until a portfolio is created or opened; yields its path. */
  async promptPortfolioRecoveryLoop(): Promise<string> {
    for (;;) {
      const path = await this.activePath();
      const reason = path
        ? `Portfolio file: ${path}\n\nNo item could be loaded from this file.`
        : 'No item could be loaded from the selected portfolio file.';
      const action = await this.choosePortfolioRecoveryAction(reason);
      if (action === 'new') {
        const created = await this.backend.newPortfolio();
        if (created) {
          return created;
        }
        await closedResult(
          openInfoDialog(
            this.dialog,
            'New Portfolio Cancelled',
            'A new portfolio was not created.',
            'Please choose either Create New Portfolio or open another existing portfolio file.',
          ),
        );
      } else {
        const opened = await this.backend.openPortfolio();
        if (opened) {
          return opened;
        }
        await closedResult(
          openInfoDialog(
            this.dialog,
            'Open Portfolio Cancelled',
            'No portfolio file was selected.',
            'Please choose either open another portfolio file or create a new one.',
          ),
        );
      }
    }
  }

  async choosePortfolioRecoveryAction(reason: string): Promise<'new' | 'open'> {
    const ref = openConfirmDialog(
      this.dialog,
      {
        title: 'Portfolio Load Failed',
        message:
          `Could not open the active portfolio database.\n\n${reason}\n\n` +
          'Clarifying question: do you want to create a new portfolio now?\n' +
          'Choose Create New Portfolio to start fresh, or Cancel to open another portfolio file.',
        confirmLabel: 'Create New Portfolio',
        cancelLabel: 'Cancel',
      },
      { autoFocus: false, disableClose: true, width: WIDE },
    );
    return (await firstValueFrom(ref.afterClosed())) === true ? 'new' : 'open';
  }

  private log(message: string): void {
    this.backend.logInfo(message).catch(() => undefined);
  }
}

/** Repairs the source into a new file and opens it; yields the opened path. */
export async function repairAndOpenPortfolio(backend: BackendService, sourcePath: string): Promise<string> {
  const repaired = await backend.repairPortfolio(sourcePath);
  const opened = await backend.openRecentPortfolio(repaired);
  if (!opened) {
    throw new Error(`Portfolio recovery created '${repaired}' but the recovered file could not be opened.`);
  }
  return opened;
}
