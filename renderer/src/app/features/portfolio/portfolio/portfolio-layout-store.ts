/**
 * The table layout of the portfolio window (split, column order and widths, sort, zoom,
 * statistic column), read once from the settings and written back through a serial queue.
 *
 *   await layout.load();   layout.sortBy('price');   layout.commitWidths(widths);
 */
import { inject, Injectable, signal } from '@angular/core';
import { BackendService } from '../../../core/backend/backend';
import type { AppSettings } from '../../../core/records/front-records';
import type { StatisticKey } from '../../../core/records/records.generated';
import {
  clampSplitPct,
  ColumnKey,
  DEFAULT_COLUMN_ORDER,
  DEFAULT_SPLIT_PCT,
  DEFAULT_STATISTIC_KEY,
  isStatisticKey,
  normalizeWidths,
  readPortfolioLayout,
  writePortfolioLayout,
} from './portfolio-window-logic';

@Injectable()
export class PortfolioLayoutStore {
  private readonly backend = inject(BackendService);

  private readonly _splitPct = signal(DEFAULT_SPLIT_PCT);
  private readonly _order = signal<readonly ColumnKey[]>(DEFAULT_COLUMN_ORDER);
  private readonly _widths = signal<Readonly<Record<string, number>>>(normalizeWidths(null));
  private readonly _sortColumn = signal<ColumnKey | null>(null);
  private readonly _sortDirection = signal<'asc' | 'desc'>('asc');
  private readonly _zoomPct = signal(100);
  private readonly _statisticKey = signal<StatisticKey>(DEFAULT_STATISTIC_KEY);
  private readonly _loaded = signal(false);
  private writes: Promise<void> = Promise.resolve();

  readonly splitPct = this._splitPct.asReadonly();
  readonly order = this._order.asReadonly();
  readonly widths = this._widths.asReadonly();
  readonly sortColumn = this._sortColumn.asReadonly();
  readonly sortDirection = this._sortDirection.asReadonly();
  readonly zoomPct = this._zoomPct.asReadonly();
  readonly statisticKey = this._statisticKey.asReadonly();
  readonly loaded = this._loaded.asReadonly();

  async load(): Promise<void> {
    try {
      const layout = readPortfolioLayout(await this.backend.getSettings());
      this._splitPct.set(layout.splitPct);
      this._order.set(layout.order);
      this._widths.set(layout.widths);
      this._sortColumn.set(layout.sortColumn);
      this._sortDirection.set(layout.sortDirection);
      this._zoomPct.set(layout.zoomPct);
      this._statisticKey.set(layout.statisticKey);
    } catch (error) {
      console.warn('[portfolio] failed to read the table layout', error);
    } finally {
      this._loaded.set(true);
    }
  }

  sortBy(column: ColumnKey): void {
    if (this._sortColumn() === column) {
      this._sortDirection.set(this._sortDirection() === 'asc' ? 'desc' : 'asc');
    } else {
      this._sortColumn.set(column);
      this._sortDirection.set('asc');
    }
    this.persist();
  }

  setOrder(order: readonly ColumnKey[]): void {
    this._order.set(order);
    this.persist();
  }

  previewWidths(widths: Readonly<Record<string, number>>): void {
    this._widths.set(widths);
  }

  commitWidths(widths: Readonly<Record<string, number>>): void {
    this._widths.set(normalizeWidths(widths));
    this.persist();
  }

  previewSplit(pct: number): void {
    this._splitPct.set(Math.min(85, Math.max(15, pct)));
  }

  /** Applied at once; written only when it differs from the stored value. */
  setZoom(pct: number): void {
    this._zoomPct.set(pct);
    this.writeSetting((settings) =>
      settings.portfolioZoomPct === pct ? null : { ...settings, portfolioZoomPct: pct },
    );
  }

  setStatisticKey(key: string): void {
    if (!isStatisticKey(key)) {
      return;
    }
    this._statisticKey.set(key);
    this.writeSetting((settings) =>
      settings['portfolioStatisticKey'] === key ? null : { ...settings, portfolioStatisticKey: key },
    );
  }

  /** Writes order, widths, sort and split; nothing before the layout was read. */
  persist(): void {
    if (!this._loaded()) {
      return;
    }
    const layout = {
      order: [...this._order()],
      widths: { ...this._widths() },
      sortColumn: this._sortColumn(),
      sortDirection: this._sortDirection(),
      splitPct: clampSplitPct(this._splitPct()),
    };
    this.writes = this.writes.then(async () => {
      try {
        const settings = await this.backend.getCurrentSettings();
        await this.backend.saveSettings(writePortfolioLayout(settings, layout));
      } catch (error) {
        console.warn('[portfolio] Failed to persist column layout settings', error);
      }
    });
  }

  /** Resolves when every queued write ended. */
  whenWritten(): Promise<void> {
    return this.writes;
  }

  private writeSetting(change: (settings: AppSettings) => AppSettings | null): void {
    this.writes = this.writes.then(async () => {
      try {
        const next = change(await this.backend.getCurrentSettings());
        if (next) {
          await this.backend.saveSettings(next);
        }
      } catch (error) {
        console.warn('[portfolio] failed to save a view setting', error);
      }
    });
  }
}
