import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { PortfolioDataErrorsService } from '../../core/portfolio-data-errors';

/**
 * Shows the data-error queue's current entry, one at a time; OK moves on to the next one.
 * Drawn in the page rather than as an overlay, so it never hides what is loaded behind it.
 */
@Component({
  selector: 'app-data-error-panel',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule],
  template: `
    @if (errors.current(); as entry) {
      <section class="panel" role="alertdialog" aria-labelledby="data-error-title" data-testid="data-error">
        <h2 id="data-error-title" data-testid="data-error-title">Error Loading {{ entry.title }}</h2>
        <p>Error loading {{ entry.title }}.</p>
        <p class="details" data-testid="data-error-message">{{ entry.message }}</p>
        <button matButton="filled" data-testid="data-error-ok" (click)="errors.advance()">OK</button>
      </section>
    }
  `,
  styles: `
    .panel {
      margin: 16px 0;
      padding: 12px 16px;
      border: 1px solid #b3261e;
      border-radius: 4px;
      background: #fff;
    }
    h2 {
      font-size: 18px;
      margin: 0 0 8px;
    }
    .details {
      white-space: pre-wrap;
      color: #b3261e;
    }
  `,
})
export class DataErrorPanel {
  protected readonly errors = inject(PortfolioDataErrorsService);
}
