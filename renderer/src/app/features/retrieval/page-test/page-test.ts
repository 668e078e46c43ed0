import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatMenuModule } from '@angular/material/menu';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';

/**
 * The symbol field and the Download button (with "Open in browser" behind its arrow) of the
 * server editors' test side. Its parts sit directly in the panel's row, which sets the spacing.
 */
@Component({
  selector: 'app-page-test-bar',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatMenuModule,
    MatProgressSpinnerModule,
    SelectAllInFieldDirective,
  ],
  templateUrl: './page-test-bar.html',
  styleUrl: './page-test.scss',
})
export class PageTestBar {
  readonly symbol = input.required<string>();
  readonly canDownload = input.required<boolean>();
  readonly loading = input.required<boolean>();
  readonly browserUrl = input.required<string | null>();
  readonly symbolInput = output<string>();
  readonly download = output<void>();
  readonly openInBrowser = output<void>();
}

/**
 * What the test side shows without a page: the download's failure (with the runtime install
 * when a script-rendered server lacks it), or how to start while nothing is loading.
 */
@Component({
  selector: 'app-page-test-status',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatIconModule],
  templateUrl: './page-test-status.html',
  styleUrl: './page-test.scss',
})
export class PageTestStatus {
  readonly error = input.required<string | null>();
  readonly offerRuntime = input.required<boolean>();
  readonly loading = input.required<boolean>();
  readonly installRuntime = output<void>();
}
