import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { PortfolioService } from '../../core/portfolio-store';

/**
 * The loaded portfolio's items as the shared store holds them: a count and one line per item.
 * A plain stand-in until the portfolio window with its table takes this place.
 */
@Component({
  selector: 'app-portfolio-item-list',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <h2>Portfolio</h2>
    <p>Items: <span data-testid="portfolio-item-count">{{ portfolio.items().length }}</span></p>
    <ul data-testid="portfolio-items">
      @for (item of portfolio.items(); track item.id) {
        <li data-testid="portfolio-item" [attr.data-item-id]="item.id">
          <span class="symbol">{{ item.symbol }}</span> {{ item.name }}
        </li>
      }
    </ul>
  `,
  styles: `
    h2 {
      font-size: 18px;
      margin: 16px 0 4px;
    }
    ul {
      margin: 0;
      padding-left: 20px;
    }
    .symbol {
      font-weight: 500;
    }
  `,
})
export class PortfolioItemList {
  protected readonly portfolio = inject(PortfolioService);
}
