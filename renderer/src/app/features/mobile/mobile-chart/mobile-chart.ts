import { ChangeDetectionStrategy, Component, computed, effect, inject, signal } from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { MatButtonModule } from '@angular/material/button';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatSelectModule } from '@angular/material/select';
import { ActivatedRoute, RouterLink } from '@angular/router';
import type { InvestmentItem } from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import { QuotesService } from '../../../core/stores/quotes';
import { PriceChart } from '../../portfolio/price-chart/price-chart';
import { chartItems, chooseItem } from '../mobile-logic';
import { PullIndicator } from '../pull-indicator';
import { pullToRefreshOnHost } from '../pull-to-refresh';

/** One item's price chart, with a refresh of its quote when its server works on phones. */
@Component({
  selector: 'app-mobile-chart',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatFormFieldModule, MatIconModule, MatSelectModule, PriceChart, PullIndicator, RouterLink],
  template: `
    <app-pull-indicator [pull]="pull()" />
    <header class="m-header">
      <a matIconButton routerLink="/m/portfolio" aria-label="Back to portfolio"><mat-icon>arrow_back</mat-icon></a>
      <h1 class="m-title m-title-block">Chart</h1>
      <button matIconButton aria-label="Refresh quote" [disabled]="refreshing() || !selectedId()" (click)="refresh()">
        <mat-icon>refresh</mat-icon>
      </button>
    </header>
    <mat-form-field class="m-full" subscriptSizing="dynamic">
      <mat-label>Item</mat-label>
      <mat-select [value]="selectedId()" (selectionChange)="selectedId.set($event.value)">
        @for (item of items(); track item.id) {
          <mat-option [value]="item.id">{{ item.name }} ({{ item.symbol }})</mat-option>
        }
      </mat-select>
    </mat-form-field>
    <section class="m-card chart-card">
      <app-price-chart [selectedItems]="chosen()" />
    </section>
  `,
  styleUrls: ['../mobile-cards.scss'],
  styles: `
    .chart-card {
      margin-top: 12px;
      padding: 8px 4px 4px;
      height: clamp(260px, 55vh, 420px);
    }
  `,
})
export class MobileChartComponent {
  private readonly store = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);
  private readonly query = toSignal(inject(ActivatedRoute).queryParamMap);
  private appliedRequest: string | null = null;

  protected readonly items = computed(() => chartItems(this.store.items()));
  readonly selectedId = signal<string | null>(null);
  protected readonly refreshing = signal(false);
  protected readonly pull = pullToRefreshOnHost(
    () => void this.refresh(),
    () => this.refreshing(),
  );
  /** The chart's one-element selection; it reloads itself when quotes arrive. */
  protected readonly chosen = computed<InvestmentItem[]>(() => {
    const item = this.items().find((entry) => entry.id === this.selectedId());
    return item ? [item] : [];
  });

  constructor() {
    effect(() => {
      const ids = this.items().map((item) => item.id);
      const requested = this.query()?.get('itemId') ?? null;
      const fresh = requested !== this.appliedRequest ? requested : null;
      this.appliedRequest = requested;
      this.selectedId.set(chooseItem(ids, this.selectedId(), fresh));
    });
  }

  async refresh(): Promise<void> {
    const item = this.items().find((i) => i.id === this.selectedId());
    const safe = this.store.mobileServers();
    if (!item || !item.serverId || !safe.some((server) => server.name === item.serverId)) {
      return;
    }
    this.refreshing.set(true);
    try {
      await this.quotes.refreshAll([item], safe);
    } finally {
      this.refreshing.set(false);
    }
  }
}
