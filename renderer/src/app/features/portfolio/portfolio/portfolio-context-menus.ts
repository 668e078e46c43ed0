/**
 * The main window's context menus: the item menu on a row (by right click or a held touch), the
 * timeframe and statistic menus on their column headers, each opened where the pointer is, and
 * what the item menu offers for its row and the selection. The window makes it in its own
 * injection context; the menus themselves stay in the window's template.
 *
 *   readonly menus = new PortfolioContextMenus(this.selection, this.updating, anchors);
 *   <div (contextmenu)="menus.onRowContextMenu($event)"> ... @if (menus.item(); as item) { ... }
 */
import { computed, inject, signal, Signal } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import type { MatMenuTrigger } from '@angular/material/menu';
import { BackendService } from '../../../core/backend/backend';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';
import { PortfolioService } from '../../../core/stores/portfolio';
import { openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import type { RowPointerEvent } from '../portfolio-table/portfolio-table';
import { PortfolioLayoutStore } from './portfolio-layout-store';
import { PortfolioRowsStore } from './portfolio-rows-store';
import { PortfolioSelection } from './portfolio-selection';
import { buildQuotePageUrl, ColumnKey, STATISTIC_LABELS, TIMEFRAMES } from './portfolio-window-logic';

export const LONG_PRESS_MS = 500;

/** Where the menus open: the window's element and the hidden triggers placed in it. */
export interface ContextMenuAnchors {
  shell(): HTMLElement;
  itemMenu(): MatMenuTrigger;
  timeframeMenu(): MatMenuTrigger;
  statisticMenu(): MatMenuTrigger;
}

export class PortfolioContextMenus {
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly rowsStore = inject(PortfolioRowsStore);
  private readonly layout = inject(PortfolioLayoutStore);
  private readonly dialog = inject(MatDialog);

  readonly timeframes = TIMEFRAMES;
  readonly statisticLabels = STATISTIC_LABELS;

  private readonly target = signal<string | null>(null);
  private readonly _position = signal({ x: 0, y: 0 });
  /** The open menu's corner, relative to the window's element. */
  readonly position = this._position.asReadonly();
  /** The item the row menu was opened on; null on the empty space below the rows. */
  readonly item = computed(() => this.portfolio.items().find((item) => item.id === this.target()) ?? null);
  readonly state = computed(() => {
    const item = this.item();
    const ids = this.selection.ids();
    const multiple = item !== null && ids.has(item.id) && ids.size > 1;
    const targets = (multiple ? this.selection.items() : item ? [item] : []).filter(
      (entry) => !entry.isSystem && !!entry.serverId,
    );
    const server = item ? this.portfolio.servers().find((entry) => entry.name === item.serverId) : undefined;
    return {
      updateLabel: multiple ? 'Update Quotes' : 'Update Quote',
      updateDisabled: this.updating() || targets.length === 0,
      targets,
      browserUrl: item ? buildQuotePageUrl(server, item.symbol, new Date()) : null,
      system: item?.isSystem ?? false,
      cash: item?.id === CASH_ITEM_ID,
      total: item?.id === TOTAL_ITEM_ID,
    };
  });

  private longPressTimer: ReturnType<typeof setTimeout> | null = null;
  /** The held touch opened the menu: its release must not click the menu's backdrop away. */
  private longPressFired = false;

  constructor(
    private readonly selection: PortfolioSelection,
    private readonly updating: Signal<boolean>,
    private readonly anchors: ContextMenuAnchors,
  ) {}

  onRowContextMenu({ id, event }: RowPointerEvent): void {
    event.preventDefault();
    if (id !== null && !this.selection.ids().has(id)) {
      this.selection.set({ ids: [id], anchor: id }, 'other', true);
    }
    this.target.set(id);
    this.openMenuAt(this.anchors.itemMenu(), event);
  }

  onRowTouchStart(event: TouchEvent, id: string | null): void {
    this.cancelLongPress();
    this.longPressFired = false;
    const touch = event.touches[0];
    if (!touch) {
      return;
    }
    this.longPressTimer = setTimeout(() => {
      this.longPressTimer = null;
      this.longPressFired = true;
      this.onRowContextMenu({
        id,
        event: new MouseEvent('contextmenu', { clientX: touch.clientX, clientY: touch.clientY }),
      });
    }, LONG_PRESS_MS);
  }

  cancelLongPress(event?: TouchEvent): void {
    if (this.longPressTimer !== null) {
      clearTimeout(this.longPressTimer);
      this.longPressTimer = null;
    }
    if (event?.type === 'touchend' && this.longPressFired) {
      this.longPressFired = false;
      event.preventDefault();
    }
  }

  onHeaderContextMenu({ key, event }: { key: ColumnKey; event: MouseEvent }): void {
    if (key === 'gainLossPct') {
      event.preventDefault();
      this.openMenuAt(this.anchors.timeframeMenu(), event);
    } else if (key === 'statistic') {
      event.preventDefault();
      this.openMenuAt(this.anchors.statisticMenu(), event);
    }
  }

  private openMenuAt(trigger: MatMenuTrigger, event: MouseEvent): void {
    const rect = this.anchors.shell().getBoundingClientRect();
    this._position.set({ x: event.clientX - rect.left, y: event.clientY - rect.top });
    queueMicrotask(() => {
      trigger.updatePosition();
      trigger.openMenu();
    });
  }

  setTimeframe(timeframe: string): void {
    this.rowsStore.setTimeframe(timeframe);
  }

  setStatisticKey(key: string): void {
    this.layout.setStatisticKey(key);
  }

  openInBrowser(): void {
    const url = this.state().browserUrl;
    if (url) {
      this.backend.openUrl(url).catch((error: unknown) => {
        openInfoDialog(this.dialog, 'Open in Browser Failed', 'Could not open the quote page.', String(error));
      });
    }
  }

  destroy(): void {
    if (this.longPressTimer !== null) {
      clearTimeout(this.longPressTimer);
    }
  }
}
