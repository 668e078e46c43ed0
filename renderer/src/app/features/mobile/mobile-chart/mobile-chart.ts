import { ChangeDetectionStrategy, Component, computed, effect, inject, signal } from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { MatButtonModule } from '@angular/material/button';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatSelectModule } from '@angular/material/select';
import { ActivatedRoute, RouterLink } from '@angular/router';
import type { QuoteHistoryRow } from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import { QuotesService } from '../../../core/stores/quotes';
import { chartItems, chooseItem } from '../mobile-logic';

const WIDTH = 320;
const HEIGHT = 160;

/** SVG points of the stored closing prices, oldest first, scaled into the chart box. */
export function pricePolyline(rows: readonly Pick<QuoteHistoryRow, 'timestamp' | 'price'>[]): string {
  const points = rows
    .map((row) => ({ t: Date.parse(row.timestamp), p: row.price }))
    .filter((point) => !Number.isNaN(point.t) && Number.isFinite(point.p))
    .sort((a, b) => a.t - b.t);
  if (points.length < 2) {
    return '';
  }
  const t0 = points[0].t;
  const t1 = points[points.length - 1].t;
  const low = Math.min(...points.map((point) => point.p));
  const high = Math.max(...points.map((point) => point.p));
  const x = (t: number) => (t1 === t0 ? 0 : ((t - t0) / (t1 - t0)) * WIDTH);
  const y = (p: number) => (high === low ? HEIGHT / 2 : HEIGHT - ((p - low) / (high - low)) * HEIGHT);
  return points.map((point) => `${x(point.t).toFixed(1)},${y(point.p).toFixed(1)}`).join(' ');
}

/** One item's price history, with a refresh of its quote when its server works on phones. */
@Component({
  selector: 'app-mobile-chart',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatFormFieldModule, MatIconModule, MatSelectModule, RouterLink],
  template: `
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
      @if (line()) {
        <svg viewBox="0 0 320 160" preserveAspectRatio="none" role="img" aria-label="Price chart">
          <polyline [attr.points]="line()" fill="none" stroke="var(--mwdk-m-primary)" stroke-width="2" />
        </svg>
      } @else {
        <p class="m-muted">No price history yet.</p>
      }
    </section>
  `,
  styleUrls: ['../mobile-cards.scss'],
  styles: `
    .chart-card {
      margin-top: 12px;
    }
    svg {
      width: 100%;
      height: 200px;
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
  private readonly history = signal<QuoteHistoryRow[]>([]);
  protected readonly line = computed(() => pricePolyline(this.history()));

  constructor() {
    effect(() => {
      const ids = this.items().map((item) => item.id);
      const requested = this.query()?.get('itemId') ?? null;
      const fresh = requested !== this.appliedRequest ? requested : null;
      this.appliedRequest = requested;
      this.selectedId.set(chooseItem(ids, this.selectedId(), fresh));
    });
    effect(() => {
      const id = this.selectedId();
      this.quotes.lastFetch();
      void this.loadHistory(id);
    });
  }

  private async loadHistory(id: string | null): Promise<void> {
    this.history.set(id === null ? [] : await this.store.listAllQuotes(id).catch(() => []));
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
