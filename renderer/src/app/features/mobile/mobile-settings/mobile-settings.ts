import { ChangeDetectionStrategy, Component, inject, OnInit, signal } from '@angular/core';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatSelectModule } from '@angular/material/select';
import { MatSlideToggleModule } from '@angular/material/slide-toggle';
import { BackendService } from '../../../core/backend/backend';
import type { AppSettings } from '../../../core/records/front-records';
import { LOCALE_OPTIONS, LocaleService } from '../../../core/stores/locale';

type SwitchKey = 'disableIntradayQuoteStorage' | 'autoMirrorClearingTransaction';

/** Locale and the two booking switches; every change is stored at once. */
@Component({
  selector: 'app-mobile-settings',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatFormFieldModule, MatSelectModule, MatSlideToggleModule],
  template: `
    <header class="m-header"><h1 class="m-title">Settings</h1></header>
    @if (settings(); as s) {
      <section class="m-card">
        <div class="card-title">Locale</div>
        <div class="m-muted">Number and date formatting</div>
        <mat-form-field class="m-full" subscriptSizing="dynamic">
          <mat-select aria-label="Locale" [value]="s.locale" (selectionChange)="setLocale($event.value)">
            @for (option of locales; track option.value) {
              <mat-option [value]="option.value">{{ option.label }}</mat-option>
            }
          </mat-select>
        </mat-form-field>
      </section>
      <section class="m-card m-row">
        <div>
          <div class="card-title">Skip intraday quotes</div>
          <div class="m-muted">Only store one quote per day</div>
        </div>
        <mat-slide-toggle
          aria-label="Skip intraday quotes"
          [checked]="s.disableIntradayQuoteStorage"
          (change)="setSwitch('disableIntradayQuoteStorage', $event.checked)"
        />
      </section>
      <section class="m-card m-row">
        <div>
          <div class="card-title">Auto-mirror cash entries</div>
          <div class="m-muted">Create clearing account entries for buy/sell</div>
        </div>
        <mat-slide-toggle
          aria-label="Auto-mirror cash entries"
          [checked]="s.autoMirrorClearingTransaction"
          (change)="setSwitch('autoMirrorClearingTransaction', $event.checked)"
        />
      </section>
    }
  `,
  styleUrls: ['../mobile-cards.scss'],
  styles: `
    .card-title {
      font-weight: 600;
    }
    mat-form-field {
      margin-top: 8px;
    }
  `,
})
export class MobileSettingsComponent implements OnInit {
  private readonly backend = inject(BackendService);
  private readonly localeService = inject(LocaleService);

  protected readonly locales = LOCALE_OPTIONS;
  protected readonly settings = signal<AppSettings | null>(null);
  /** The record last read or stored: the base of the next change. */
  private base: AppSettings | null = null;

  async ngOnInit(): Promise<void> {
    this.base = await this.backend.getSettings();
    this.settings.set(this.base);
  }

  setLocale(locale: string): void {
    this.localeService.setLocale(locale);
    void this.store({ locale });
  }

  setSwitch(key: SwitchKey, value: boolean): void {
    void this.store({ [key]: value });
  }

  private async store(change: Partial<AppSettings>): Promise<void> {
    if (this.base === null) {
      return;
    }
    const next = { ...this.base, ...change };
    this.settings.set(next);
    this.base = await this.backend.saveSettings(next);
  }
}
