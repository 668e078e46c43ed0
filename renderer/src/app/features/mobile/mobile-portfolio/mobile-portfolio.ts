import {
  ChangeDetectionStrategy,
  Component,
  computed,
  effect,
  ElementRef,
  inject,
  OnDestroy,
  signal,
  viewChild,
  afterNextRender,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatDialog } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { MatMenuModule } from '@angular/material/menu';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { Router } from '@angular/router';
import { BackendService } from '../../../core/backend/backend';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';
import type { InvestmentItem } from '../../../core/records/records.generated';
import { LocaleService } from '../../../core/stores/locale';
import { PortfolioService } from '../../../core/stores/portfolio';
import { QuotesService } from '../../../core/stores/quotes';
import { openBlockingConfirmDialog, openInfoDialog, openNoticeDialog } from '../../../shared/dialogs/dialog-openers';
import { ItemDialogs } from '../../item-editor/item-dialogs';
import * as logic from '../mobile-logic';
import { PullIndicator } from '../pull-indicator';
import { createPullToRefresh, PullToRefresh } from '../pull-to-refresh';
import { MobileSwipe } from './mobile-swipe';

export interface MobileCard {
  item: InvestmentItem;
  value: string;
  valueClass: string;
  marketValue: number | null;
  weight: number | null;
  updated: string;
}

/** The phone portfolio: a card per item with a switchable metric, search, sorting and refresh. */
@Component({
  selector: 'app-mobile-portfolio',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatIconModule, MatMenuModule, MatProgressSpinnerModule, PullIndicator],
  templateUrl: './mobile-portfolio.html',
  styleUrls: ['../mobile-cards.scss', './mobile-portfolio.scss'],
})
export class MobilePortfolioComponent implements OnDestroy {
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly router = inject(Router);
  private readonly localeService = inject(LocaleService);
  private readonly itemDialogs = inject(ItemDialogs);
  protected readonly store = inject(PortfolioService);
  protected readonly quotes = inject(QuotesService);
  protected readonly swipe = new MobileSwipe((itemId) => this.openChart(itemId));

  protected readonly metricLabels = logic.METRIC_LABELS;
  protected readonly sortLabels = logic.SORT_LABELS;
  protected readonly sortFields = Object.keys(logic.SORT_LABELS) as logic.MobileSortField[];
  protected readonly timeframes = logic.TIMEFRAMES;

  readonly activeMetric = signal<logic.MobileMetric>('lastPct');
  readonly intervalTimeframe = signal<logic.IntervalTimeframe>('1y');
  readonly sortField = signal<logic.MobileSortField>('lastPct');
  readonly sortDirection = signal<logic.SortDirection>('desc');
  readonly searchOpen = signal(false);
  readonly searchQuery = signal('');
  readonly previousPctByItem = signal(new Map<string, number | null>());
  readonly gainLossPctByItem = signal(new Map<string, number | null>());
  protected readonly refreshing = signal(false);

  private readonly scroller = viewChild<ElementRef<HTMLElement>>('scroller');
  private readonly searchInput = viewChild<ElementRef<HTMLInputElement>>('searchInput');
  protected pull: PullToRefresh | null = null;
  private metricsRequest = 0;

  private readonly allListed = computed(() => logic.listedItems(this.store.items()));
  protected readonly totalItem = computed(() => this.store.items().find((i) => i.id === TOTAL_ITEM_ID) ?? null);
  protected readonly totalCard = computed(() => {
    const total = this.totalItem();
    return total ? this.card(total) : null;
  });
  protected readonly totalMarketValue = computed(() => this.store.currentTotalInvestmentValue() ?? 0);
  protected readonly totalGainLoss = computed(() => {
    const cost = this.store
      .holdings()
      .reduce((sum, item) => sum + (this.store.derived().get(item.id)?.costBasis ?? 0), 0);
    return logic.totalGainLoss(this.totalMarketValue(), this.store.currentCashBalance() ?? 0, cost);
  });
  protected readonly desktopOnlyCount = computed(() => {
    const safe = new Set(this.store.mobileServers().map((s) => s.name));
    return this.store.holdings().filter((i) => i.serverId && !safe.has(i.serverId)).length;
  });
  protected readonly cards = computed<MobileCard[]>(() => {
    const shown = this.allListed().filter((item) => logic.matchesSearch(item, this.searchQuery()));
    const sorted = logic.sortByValue(shown, (item) => this.sortValue(item), this.sortDirection());
    return sorted.map((item) => this.card(item));
  });
  protected readonly title = computed(() => {
    const count = this.allListed().length;
    return this.searchQuery().trim() !== '' ? `Portfolio (${this.cards().length}/${count})` : `Portfolio (${count})`;
  });

  constructor() {
    effect(() => {
      const ids = this.store.holdings().map((item) => item.id);
      const timeframe = this.intervalTimeframe();
      this.quotes.lastFetch();
      if (ids.length > 0) {
        void this.loadMetrics(timeframe, [...ids, TOTAL_ITEM_ID]);
      }
    });
    afterNextRender(() => {
      const element = this.scroller()?.nativeElement;
      if (element) {
        this.pull = createPullToRefresh(
          element,
          () => void this.refreshPrices(),
          () => this.refreshing(),
        );
      }
    });
  }

  ngOnDestroy(): void {
    this.pull?.destroy();
  }

  private async loadMetrics(timeframe: string, ids: string[]): Promise<void> {
    const request = ++this.metricsRequest;
    const rows = await this.store.getQuoteMetricsGroupedForItems(timeframe, ids).catch(() => []);
    if (request !== this.metricsRequest) {
      return;
    }
    const previous = new Map<string, number | null>();
    const gainLoss = new Map<string, number | null>();
    for (const row of rows) {
      const pct = logic.percentagesFromMetrics(row);
      previous.set(row.item_id, pct.previousPct);
      gainLoss.set(row.item_id, pct.gainLossPct);
    }
    this.previousPctByItem.set(previous);
    this.gainLossPctByItem.set(gainLoss);
  }

  marketValue(item: InvestmentItem): number | null {
    if (item.id === CASH_ITEM_ID) {
      return this.store.currentCashBalance();
    }
    const quantity = this.store.derived().get(item.id)?.quantity ?? 0;
    const price = this.quotes.priceFor(item.id);
    return quantity > 0 && price !== null ? quantity * price : null;
  }

  sortValue(item: InvestmentItem): number | null {
    switch (this.sortField()) {
      case 'lastPct':
        return this.previousPctByItem().get(item.id) ?? null;
      case 'intervalPct':
        return this.gainLossPctByItem().get(item.id) ?? null;
      default:
        return this.marketValue(item);
    }
  }

  protected metricValue(item: InvestmentItem): { text: string; cls: string } {
    const locale = this.localeService.current();
    const metric = this.activeMetric();
    if (metric === 'price') {
      const price = item.id === CASH_ITEM_ID ? this.store.currentCashBalance() : this.quotes.priceFor(item.id);
      return { text: logic.formatAmount(price, locale), cls: '' };
    }
    const value = (metric === 'lastPct' ? this.previousPctByItem() : this.gainLossPctByItem()).get(item.id) ?? null;
    return { text: logic.formatPct(value, locale), cls: logic.signClass(value) };
  }

  private card(item: InvestmentItem): MobileCard {
    const value = this.metricValue(item);
    const marketValue = this.marketValue(item);
    const stamp =
      item.id === CASH_ITEM_ID ? this.store.currentTimestamp() : (this.quotes.quotes().get(item.id)?.timestamp ?? null);
    return {
      item,
      value: value.text,
      valueClass: value.cls,
      marketValue,
      weight: logic.portfolioWeight(marketValue, this.totalMarketValue()),
      updated: logic.updatedLabel(stamp, new Date(), this.localeService.current()),
    };
  }

  protected formatPct(value: number | null): string {
    return logic.formatPct(value, this.localeService.current());
  }

  protected formatAmount(value: number | null): string {
    return value === null ? '—' : logic.formatAmount(value, this.localeService.current());
  }

  protected signClass(value: number | null): string {
    return logic.signClass(value);
  }

  cycleMetric(): void {
    this.activeMetric.update(logic.cycleMetric);
  }

  setSortField(field: logic.MobileSortField): void {
    const next = logic.nextSort(this.sortField(), this.sortDirection(), field);
    this.sortField.set(next.field);
    this.sortDirection.set(next.direction);
  }

  toggleSortDirection(): void {
    this.sortDirection.update((d) => (d === 'asc' ? 'desc' : 'asc'));
  }

  protected onSearchInput(event: Event): void {
    this.searchQuery.set((event.target as HTMLInputElement).value);
  }

  toggleSearch(): void {
    const open = !this.searchOpen();
    this.searchOpen.set(open);
    if (!open) {
      this.searchQuery.set('');
    } else {
      setTimeout(() => this.searchInput()?.nativeElement.focus());
    }
  }

  async refreshPrices(): Promise<void> {
    const safe = new Set(this.store.mobileServers().map((s) => s.name));
    const items = this.store.holdings().filter((i) => i.serverId && safe.has(i.serverId));
    if (items.length === 0) {
      openNoticeDialog(this.dialog, 'Quote providers unavailable', 'No mobile-safe quote providers are configured.', {
        ...logic.FULLSCREEN_DIALOG,
      });
      return;
    }
    this.refreshing.set(true);
    try {
      await this.quotes.refreshAll(items, this.store.mobileServers());
    } finally {
      this.refreshing.set(false);
    }
  }

  openChart(itemId: string): void {
    void this.router.navigate(['/m/chart'], { queryParams: { itemId } });
  }

  openTransactions(itemId: string): void {
    void this.router.navigate(['/m/transactions'], { queryParams: { itemId } });
  }

  openItemEditor(item: InvestmentItem | null): void {
    void this.itemDialogs.openItemEditor(item ? Number(item.id) : null);
  }

  deleteItem(item: InvestmentItem): void {
    if (item.isSystem) {
      return;
    }
    const dependents = this.store.getCurrencyConversionDependentsForDelete([item.id]);
    const { ref, confirmed } = openBlockingConfirmDialog(
      this.dialog,
      'Delete item',
      logic.deleteItemMessage(item, dependents),
      logic.FULLSCREEN_DIALOG,
    );
    confirmed.subscribe(async () => {
      ref.componentInstance.setLoading(true);
      try {
        await this.store.deleteItemsWithCurrencyConversionCleanup([item.id]);
      } finally {
        ref.close(true);
        this.swipe.close();
      }
    });
  }

  async portfolioAction(kind: 'new' | 'open'): Promise<void> {
    let name: string | null = null;
    if (kind === 'new') {
      name = window.prompt('Portfolio name');
      if (name === null) {
        return;
      }
      if (name.trim() === '') {
        openNoticeDialog(this.dialog, 'Name required', 'Please enter a portfolio name.', logic.FULLSCREEN_DIALOG);
        return;
      }
    }
    try {
      const path = kind === 'new' ? await this.backend.newPortfolio() : await this.backend.openPortfolio();
      if (path === null) {
        return;
      }
      await this.store.load();
      await this.quotes.refreshAllPricesFromHistory();
      const total = this.totalItem();
      if (name !== null && total && total.name !== name.trim()) {
        await this.store.saveItem({ ...total, name: name.trim() });
      }
    } catch (error) {
      openInfoDialog(
        this.dialog,
        kind === 'new' ? 'New Portfolio Failed' : 'Open Portfolio Failed',
        String(error),
        undefined,
        logic.FULLSCREEN_DIALOG,
      );
    }
  }
}
