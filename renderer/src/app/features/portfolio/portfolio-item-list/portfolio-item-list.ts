import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { MatTableModule } from '@angular/material/table';
import { ItemDialogs } from '../../../core/startup/item-dialogs';
import { PortfolioService } from '../../../core/stores/portfolio-store';

/**
 * The loaded portfolio's items as the shared store holds them: a count and one row per item.
 * A plain table until the portfolio table with its columns and metrics takes this place.
 */
@Component({
  selector: 'app-portfolio-item-list',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatTableModule],
  template: `
    <p class="count">
      Items: <span data-testid="portfolio-item-count">{{ portfolio.items().length }}</span>
    </p>
    <mat-table class="portfolio-table" tabindex="-1" data-testid="portfolio-items" [dataSource]="portfolio.items()">
      <ng-container matColumnDef="symbol">
        <mat-header-cell *matHeaderCellDef>Symbol</mat-header-cell>
        <mat-cell *matCellDef="let item" class="symbol">{{ item.symbol }}</mat-cell>
      </ng-container>
      <ng-container matColumnDef="name">
        <mat-header-cell *matHeaderCellDef>Name</mat-header-cell>
        <mat-cell *matCellDef="let item">{{ item.name }}</mat-cell>
      </ng-container>
      <mat-header-row *matHeaderRowDef="columns" />
      <mat-row
        *matRowDef="let item; columns: columns"
        data-testid="portfolio-item"
        [attr.data-item-id]="item.id"
        (dblclick)="edit(item.id)"
      />
    </mat-table>
  `,
  styles: `
    .count {
      margin: 4px 0 8px;
      color: #000000b8;
    }
    .symbol {
      font-weight: 500;
      flex: 0 0 140px;
    }
    mat-header-cell:first-child {
      flex: 0 0 140px;
    }
  `,
})
export class PortfolioItemList {
  protected readonly portfolio = inject(PortfolioService);
  private readonly itemDialogs = inject(ItemDialogs);
  protected readonly columns = ['symbol', 'name'];

  /** A double click opens the item in the editor. */
  protected edit(id: string): void {
    void this.itemDialogs.openItemEditor(Number(id));
  }
}
