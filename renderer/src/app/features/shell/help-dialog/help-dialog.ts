import {
  ChangeDetectionStrategy,
  Component,
  ElementRef,
  inject,
  SecurityContext,
  viewChild,
  ViewEncapsulation,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { DomSanitizer, SafeHtml } from '@angular/platform-browser';
import { BackendService } from '../../../core/backend/backend';
import type { HelpMenuPayload } from '../../../core/records/records.generated';
import { helpLinkAction, renderHelpHtml } from './help-dialog-logic';

export type HelpDialogData = HelpMenuPayload;

/** The built-in manual: anchors scroll inside the panel, web links open the system browser. */
@Component({
  selector: 'app-help-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule],
  templateUrl: './help-dialog.html',
  styleUrl: './help-dialog.scss',
  // The rendered help is inserted as HTML, which scoped styles would not reach.
  encapsulation: ViewEncapsulation.None,
})
export class HelpDialog {
  private readonly data = inject<HelpDialogData>(MAT_DIALOG_DATA);
  private readonly sanitizer = inject(DomSanitizer);
  private readonly backend = inject(BackendService);
  private readonly panel = viewChild.required<ElementRef<HTMLElement>>('panel');

  // Sanitised before the ids were added; Angular's sanitiser would strip them again.
  protected readonly renderedContent: SafeHtml = this.sanitizer.bypassSecurityTrustHtml(
    renderHelpHtml(this.data.content ?? '', (html) => this.sanitizer.sanitize(SecurityContext.HTML, html) ?? ''),
  );

  protected onHelpLinkClick(event: MouseEvent): void {
    const panel = this.panel().nativeElement;
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || !panel.contains(link)) {
      return;
    }
    event.preventDefault();
    const action = helpLinkAction(link.getAttribute('href'));
    if (action.kind === 'anchor') {
      const target = Array.from(panel.querySelectorAll<HTMLElement>('[id]')).find((el) => el.id === action.id);
      if (target) {
        panel.scrollTop += target.getBoundingClientRect().top - panel.getBoundingClientRect().top;
        target.focus({ preventScroll: true });
      }
    } else if (action.kind === 'external') {
      this.backend.openUrl(action.url).catch((error: unknown) => console.error('Unable to open help link', error));
    }
  }
}
