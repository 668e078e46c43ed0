import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';
import { PagePreview } from '../page-preview/page-preview';
import type { HighlightLayer } from '../preview/highlight';
import { PageTestBar, PageTestStatus } from './page-test';
import type { PageTestStore } from './page-test-store';

/** The badge beside the body size: what the editor's rules found on the page. */
export interface PageTestBadge {
  ok: boolean;
  text: string;
}

/**
 * A server editor's test column: the symbol and Download, then the page (body size, the editor's
 * badge and tables, the preview) or what stands without one. The editor projects its tables:
 * `pageTestAbove` ones above the body size, the rest below it.
 */
@Component({
  selector: 'app-page-test-panel',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [PagePreview, PageTestBar, PageTestStatus],
  templateUrl: './page-test-panel.html',
  styleUrl: './page-test-panel.scss',
})
export class PageTestPanel {
  readonly store = input.required<PageTestStore>();
  readonly badge = input<PageTestBadge | null>(null);
  readonly badgeTestId = input('preview-status');
  readonly showBrowser = input(true);
  readonly layers = input<readonly HighlightLayer[]>([]);
  readonly searchLabel = input('Find text:');
  readonly selectorPicked = output<string>();
}
