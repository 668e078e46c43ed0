import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import { MatIconModule } from '@angular/material/icon';
import type { PullToRefresh } from './pull-to-refresh';

/** The arrow a pull to refresh shows above a page; it turns once letting go would refresh. */
@Component({
  selector: 'app-pull-indicator',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatIconModule],
  template: `
    @if ((pull()?.pullDistance() ?? 0) > 8) {
      <mat-icon [class.armed]="(pull()?.pullDistance() ?? 0) >= (pull()?.PULL_THRESHOLD ?? 70)"
        >arrow_downward</mat-icon
      >
    }
  `,
  host: { '[style.height.px]': 'pull()?.pullDistance() ?? 0' },
  styles: `
    :host {
      display: flex;
      align-items: flex-end;
      justify-content: center;
      overflow: hidden;
      transition: height 0.25s;
    }
    mat-icon {
      color: var(--mwdk-m-text-muted);
      transition: transform 0.2s;
    }
    mat-icon.armed {
      transform: rotate(180deg);
      color: var(--mwdk-m-primary);
    }
  `,
})
export class PullIndicator {
  readonly pull = input<PullToRefresh | null>(null);
}
