import { ChangeDetectionStrategy, Component, computed, effect, inject, signal } from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { MatButtonModule } from '@angular/material/button';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatSelectModule } from '@angular/material/select';
import { ActivatedRoute } from '@angular/router';
import type { Transaction } from '../../../core/records/records.generated';
import { ItemDialogs } from '../../item-editor/item-dialogs';
import { LocaleService } from '../../../core/stores/locale';
import { PortfolioService } from '../../../core/stores/portfolio';
import { chooseItem, formatAmount, listedItems } from '../mobile-logic';
import { dateText } from '../../../shared/format/intl-formats';
import { PullIndicator } from '../pull-indicator';
import { pullToRefreshOnHost } from '../pull-to-refresh';

/** The bookings of one item, newest as the store gives them. */
@Component({
  selector: 'app-mobile-transactions',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatFormFieldModule, MatSelectModule, PullIndicator],
  template: `
    <app-pull-indicator [pull]="pull()" />
    <header class="m-header"><h1 class="m-title">Transactions</h1></header>
    <mat-form-field class="m-full" subscriptSizing="dynamic">
      <mat-label>Item</mat-label>
      <mat-select [value]="selectedId()" (selectionChange)="selectedId.set($event.value)">
        @for (item of items(); track item.id) {
          <mat-option [value]="item.id">{{ item.name }}</mat-option>
        }
      </mat-select>
    </mat-form-field>
    <button matButton="outlined" class="manage" [disabled]="!selectedId()" (click)="manage()">
      Manage Transactions
    </button>
    @for (tx of transactions(); track tx.id) {
      <section class="m-card">
        <div class="m-row">
          <b>{{ typeLabel(tx.type) }}</b
          ><span class="m-muted">{{ dateLabel(tx.date) }}</span>
        </div>
        <div class="m-row figures">
          <span>Units {{ amount(tx.quantity) }}</span
          ><span>Price {{ amount(tx.price) }}</span
          ><span>Taxes {{ amount(tx.taxes) }}</span>
        </div>
      </section>
    }
  `,
  styleUrls: ['../mobile-cards.scss'],
  styles: `
    .manage {
      margin: 8px 0 12px;
    }
    .figures {
      margin-top: 6px;
      font-size: 12px;
    }
  `,
})
export class MobileTransactionsComponent {
  private readonly store = inject(PortfolioService);
  private readonly locale = inject(LocaleService);
  private readonly itemDialogs = inject(ItemDialogs);
  private readonly query = toSignal(inject(ActivatedRoute).queryParamMap);
  private appliedRequest: string | null = null;

  protected readonly items = computed(() => listedItems(this.store.items()));
  readonly selectedId = signal<string | null>(null);
  protected readonly transactions = signal<Transaction[]>([]);
  private readonly reading = signal(false);
  protected readonly pull = pullToRefreshOnHost(
    () => void this.reread(),
    () => this.reading(),
  );

  constructor() {
    effect(() => {
      const ids = this.items().map((item) => item.id);
      const requested = this.query()?.get('itemId') ?? null;
      const fresh = requested !== this.appliedRequest ? requested : null;
      this.appliedRequest = requested;
      this.selectedId.set(chooseItem(ids, this.selectedId(), fresh));
    });
    effect(() => void this.load(this.selectedId()));
  }

  async load(id: string | null): Promise<void> {
    this.transactions.set(id === null ? [] : await this.store.loadTransactions(id).catch(() => []));
  }

  /** A pull reads the chosen item's bookings again. */
  private async reread(): Promise<void> {
    this.reading.set(true);
    try {
      await this.load(this.selectedId());
    } finally {
      this.reading.set(false);
    }
  }

  typeLabel(type: string): string {
    return type.charAt(0).toUpperCase() + type.slice(1).toLowerCase();
  }

  dateLabel(date: string): string {
    const time = Date.parse(date);
    if (Number.isNaN(time)) {
      return date;
    }
    return dateText(
      this.locale.current(),
      { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' },
      time,
    );
  }

  amount(value: number | null | undefined): string {
    return value === null || value === undefined ? '—' : formatAmount(value, this.locale.current());
  }

  /** The item editor's statement tab; the list is read again when it closes. */
  manage(): void {
    const id = this.selectedId();
    if (id === null) {
      return;
    }
    void this.itemDialogs.openItemEditor(Number(id), { kind: 'transactions' }).then(() => this.load(this.selectedId()));
  }
}
