/**
 * The dialogs that menu events open: help, logs, settings, About, and a placeholder naming the screen
 * for entries whose screen is not built yet.
 *
 *   menuDialogs.openPlaceholder('Settings');
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog, MatDialogRef } from '@angular/material/dialog';
import { AboutDialog, AboutDialogData } from '../../features/about/about-dialog/about-dialog';
import { UpdateCheck } from '../../features/about/update-check/update-check';
import { HelpDialog, HelpDialogData } from '../../features/shell/help-dialog/help-dialog';
import { LogViewerDialog } from '../../features/shell/log-viewer-dialog/log-viewer-dialog';
import { PlaceholderDialog, PlaceholderDialogData } from '../../features/shell/placeholder-dialog/placeholder-dialog';
import { SettingsDialog } from '../../features/settings/settings-dialog/settings-dialog';
import type { AppSettings } from '../records/front-records';
import type { AboutMenuPayload, HelpMenuPayload } from '../records/records.generated';

@Injectable({ providedIn: 'root' })
export class MenuDialogs {
  private readonly dialog = inject(MatDialog);
  private readonly updateCheck = inject(UpdateCheck);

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

  openPlaceholder(screen: string, detail?: string, width = 'min(560px, 95vw)'): MatDialogRef<PlaceholderDialog> {
    return this.dialog.open<PlaceholderDialog, PlaceholderDialogData>(PlaceholderDialog, {
      autoFocus: false,
      width,
      data: { screen, detail },
    });
  }
}
