/**
 * The dialogs that menu events open: help, logs, settings, About, and a placeholder naming the screen
 * for entries whose screen is not built yet.
 *
 *   menuDialogs.openPlaceholder('Settings');
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog, MatDialogRef } from '@angular/material/dialog';
import { AboutDialog, AboutDialogData } from '../about/about-dialog/about-dialog';
import { UpdateCheck } from '../about/update-check/update-check';
import { HelpDialog, HelpDialogData } from './help-dialog/help-dialog';
import { LogViewerDialog } from '../logs/log-viewer-dialog/log-viewer-dialog';
import { PlaceholderDialog, PlaceholderDialogData } from './placeholder-dialog/placeholder-dialog';
import { SettingsDialog } from '../settings/settings-dialog/settings-dialog';
import type { AppSettings } from '../../core/records/front-records';
import type { AboutMenuPayload, HelpMenuPayload, InvestmentItem } from '../../core/records/records.generated';
import { RetrievalDialogs } from '../retrieval/retrieval-dialogs';
import { CsvImportService } from '../csv/csv-import';
import { ExporterService } from '../csv/exporter';
import { BatchImports, BatchWindowHooks } from '../batch-imports/batch-imports';

/** Before the portfolio window registers itself: no update runs, no statistics column to reload. */
const NO_WINDOW: BatchWindowHooks = {
  quoteUpdateRunning: () => false,
  reloadStatistics: () => Promise.resolve(),
};

@Injectable({ providedIn: 'root' })
export class MenuDialogs {
  private readonly dialog = inject(MatDialog);
  private readonly updateCheck = inject(UpdateCheck);
  private readonly retrieval = inject(RetrievalDialogs);
  private readonly csvImport = inject(CsvImportService);
  private readonly exporter = inject(ExporterService);
  private readonly batchImports = inject(BatchImports);

  /** Menu screens that are built, by the name their placeholder would show. */
  private readonly builtScreens: Record<string, () => boolean> = {
    'Import Historical Quotes': () => this.started(this.importHistoricalForSelection()),
    'Import Financial Statistics': () => this.started(this.importStatisticsForSelection()),
    'Import Quotes from CSV': () => this.started(this.csvImport.runCsvImport('quotes')),
    'Import Transactions from CSV': () => this.started(this.csvImport.runCsvImport('transactions')),
    'Export Quotes to CSV': () => this.started(this.exporter.exportQuotesCsv()),
    'Export Transactions to CSV': () => this.started(this.exporter.exportTransactionsCsv()),
    'Export to Excel': () => this.started(this.exporter.exportExcel()),
  };

  /** The items the portfolio window has selected; menu screens that act on items use them. */
  private selection: () => readonly InvestmentItem[] = () => [];
  /** The portfolio window's state the batch imports consult. */
  private windowHooks: BatchWindowHooks = NO_WINDOW;

  /** Called by the portfolio window with a reader of its selection; returns the undo. */
  useSelection(selected: () => readonly InvestmentItem[], hooks: BatchWindowHooks = NO_WINDOW): () => void {
    this.selection = selected;
    this.windowHooks = hooks;
    return () => {
      if (this.selection === selected) {
        this.selection = () => [];
        this.windowHooks = NO_WINDOW;
      }
    };
  }

  /** Historical quotes for the selected items, with shared options and a summary. */
  private importHistoricalForSelection(): Promise<void> {
    return this.batchImports
      .updateHistoricalQuotes(this.selection(), this.windowHooks)
      .catch((error: unknown) => console.error('[portfolio] historical import failed:', error));
  }

  /** Financial statistics for the selected items, with a summary. */
  private importStatisticsForSelection(): Promise<void> {
    return this.batchImports
      .importStatistics(this.selection(), this.windowHooks)
      .catch((error: unknown) => console.error('[portfolio] statistics import failed:', error));
  }

  /** The screen runs on its own; its failures are reported where it runs. */
  private started(run: Promise<void>): true {
    void run;
    return true;
  }

  openHelp(payload: HelpMenuPayload): MatDialogRef<HelpDialog> {
    return this.dialog.open<HelpDialog, HelpDialogData>(HelpDialog, {
      autoFocus: false,
      width: 'min(1100px, 96vw)',
      maxWidth: '96vw',
      height: '86vh',
      data: { content: payload.content },
    });
  }

  openLogs(): MatDialogRef<LogViewerDialog> {
    return this.dialog.open(LogViewerDialog, {
      autoFocus: false,
      width: 'min(1100px, 96vw)',
      maxWidth: '96vw',
    });
  }

  /** The About dialog; its " Software Update " button runs the one update check. */
  openAbout(payload: AboutMenuPayload): MatDialogRef<AboutDialog> {
    return this.dialog.open<AboutDialog, AboutDialogData>(AboutDialog, {
      autoFocus: false,
      width: 'min(640px, 95vw)',
      maxWidth: '95vw',
      data: { ...payload, onCheckForUpdates: this.updateCheck.handleCheckForUpdatesRequested },
    });
  }

  /** The settings dialog; its result is not used. */
  openSettings(): MatDialogRef<SettingsDialog, AppSettings | null> {
    return this.dialog.open<SettingsDialog, unknown, AppSettings | null>(SettingsDialog, {
      autoFocus: false,
      width: 'min(640px, 95vw)',
      maxHeight: '90vh',
    });
  }

  /** The screen a menu entry names: the built one, else a placeholder naming it. */
  openPlaceholder(screen: string, detail?: string, width?: string): MatDialogRef<PlaceholderDialog> | null {
    return this.builtScreens[screen]?.() ? null : this.showPlaceholder(screen, detail, width);
  }

  /** A placeholder naming a screen that is not built, whatever screen it is. */
  showPlaceholder(screen: string, detail?: string, width = 'min(560px, 95vw)'): MatDialogRef<PlaceholderDialog> {
    return this.dialog.open<PlaceholderDialog, PlaceholderDialogData>(PlaceholderDialog, {
      autoFocus: false,
      width,
      data: { screen, detail },
    });
  }
}
