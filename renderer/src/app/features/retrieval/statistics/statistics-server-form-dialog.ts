import { ChangeDetectionStrategy, Component, computed, DestroyRef, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import {
  AbstractControl,
  FormControl,
  FormGroup,
  ReactiveFormsModule,
  ValidationErrors,
  Validators,
} from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatCheckboxModule } from '@angular/material/checkbox';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatSelectModule } from '@angular/material/select';
import { MatSlideToggleModule } from '@angular/material/slide-toggle';
import { MatTooltipModule } from '@angular/material/tooltip';
import { debounceTime } from 'rxjs';
import { BackendService } from '../../../core/backend/backend';
import type { StatisticsServer } from '../../../core/records/front-records';
import type { JsRuntimeStatus, QuoteSelectorMode, StatisticKey } from '../../../core/records/records.generated';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { PagePreview, PreviewObjectUrl } from '../page-preview/page-preview';
import { PageTestBar, PageTestStatus } from '../page-test/page-test';
import type { HighlightLayer } from '../preview/highlight';
import { buildBrowserUrl, formatBodySize, htmlFieldHelpTooltip, MatchRecord } from '../preview/preview-engine';
import { installRuntimeFlow, STATISTICS_EDITOR_INSTALL } from '../../runtime/runtime-flows';
import { NUMBER_FORMATS } from '../server-form/server-form-logic';
import {
  buildStatisticsServer,
  countExtracted,
  evaluateStatistics,
  initialStatisticsValue,
  isMissingConfig,
  matchedBadge,
  missingConfigText,
  STATISTIC_KEYS,
  STATISTIC_LABELS,
  statisticsFormError,
  StatisticsFormValue,
  STATISTICS_SELECTOR_MODES,
} from './statistics-form-logic';

export interface StatisticsServerFormData {
  server?: StatisticsServer | null;
  initialSymbol?: string | null;
}

type FieldGroup = FormGroup<{
  enabled: FormControl<boolean>;
  selector: FormControl<string>;
  rowLabel: FormControl<string>;
  columnIndex: FormControl<number | string | null>;
  regex: FormControl<string>;
  jsonPath: FormControl<string>;
}>;

function statisticsValidator(control: AbstractControl): ValidationErrors | null {
  const error = statisticsFormError((control as FormGroup).getRawValue() as StatisticsFormValue);
  return error ? { [error]: true } : null;
}

/** Adds or edits one statistics server and evaluates its rules on a downloaded page while typing. */
@Component({
  selector: 'app-statistics-server-form-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    ReactiveFormsModule,
    MatButtonModule,
    MatCheckboxModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatSelectModule,
    MatSlideToggleModule,
    MatTooltipModule,
    PagePreview,
    PageTestBar,
    PageTestStatus,
    SelectAllInFieldDirective,
  ],
  templateUrl: './statistics-server-form-dialog.html',
  styleUrl: './statistics-server-form-dialog.scss',
})
export class StatisticsServerFormDialog {
  private readonly data = inject<StatisticsServerFormData | null>(MAT_DIALOG_DATA, { optional: true }) ?? {};
  private readonly ref = inject<MatDialogRef<StatisticsServerFormDialog, StatisticsServer>>(MatDialogRef);
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);

  protected readonly title = this.data.server ? 'Edit Statistics Server' : 'Add Statistics Server';
  protected readonly numberFormats = NUMBER_FORMATS;
  protected readonly modes = STATISTICS_SELECTOR_MODES;
  protected readonly keys = STATISTIC_KEYS;
  protected readonly labels = STATISTIC_LABELS;
  protected readonly htmlHelp = htmlFieldHelpTooltip;

  private readonly initial = initialStatisticsValue(this.data.server);
  readonly form = new FormGroup(
    {
      name: new FormControl(this.initial.name, { nonNullable: true, validators: Validators.required }),
      url: new FormControl(this.initial.url, { nonNullable: true, validators: Validators.required }),
      symbolSearchUrl: new FormControl(this.initial.symbolSearchUrl, { nonNullable: true }),
      info: new FormControl(this.initial.info, { nonNullable: true }),
      numberFormat: new FormControl(this.initial.numberFormat, { nonNullable: true, validators: Validators.required }),
      jsRendered: new FormControl(this.initial.jsRendered, { nonNullable: true }),
      selectorMode: new FormControl<QuoteSelectorMode>(this.initial.selectorMode, { nonNullable: true }),
      htmlSelector: new FormControl(this.initial.htmlSelector, { nonNullable: true }),
      regex: new FormControl(this.initial.regex, { nonNullable: true }),
      fields: new FormGroup(
        Object.fromEntries(
          STATISTIC_KEYS.map((key) => {
            const f = this.initial.fields[key];
            return [
              key,
              new FormGroup({
                enabled: new FormControl(f.enabled, { nonNullable: true }),
                selector: new FormControl(f.selector, { nonNullable: true }),
                rowLabel: new FormControl(f.rowLabel, { nonNullable: true }),
                columnIndex: new FormControl<number | string | null>(f.columnIndex, Validators.min(0)),
                regex: new FormControl(f.regex, { nonNullable: true }),
                jsonPath: new FormControl(f.jsonPath, { nonNullable: true }),
              }),
            ];
          }),
        ) as Record<StatisticKey, FieldGroup>,
      ),
    },
    { validators: statisticsValidator },
  );
  readonly c = this.form.controls;

  private readonly value = signal(this.raw());
  private readonly snapshot = signal(this.raw());
  readonly valid = signal(this.form.valid);
  readonly mode = computed(() => this.value().selectorMode);
  readonly enabledKeys = computed(() => STATISTIC_KEYS.filter((key) => this.value().fields[key].enabled));
  readonly noneEnabled = computed(() => this.enabledKeys().length === 0);

  readonly testSymbol = signal((this.data.initialSymbol ?? '').trim());
  readonly testLoading = signal(false);
  readonly downloadedBody = signal<string | null>(null);
  readonly downloadError = signal<string | null>(null);
  readonly jsRuntimeStatus = signal<JsRuntimeStatus | null>(null);
  readonly objectUrl = signal<string | null>(null);
  private downloadedFor: { url: string; jsRendered: boolean } | null = null;
  private readonly preview = new PreviewObjectUrl();
  private activeHtmlField: StatisticKey = 'marketCap';

  readonly canDownload = computed(
    () => !this.testLoading() && this.testSymbol().trim() !== '' && this.value().url.trim() !== '',
  );
  readonly browserUrl = computed(() => buildBrowserUrl(this.value().url, this.testSymbol()));
  readonly offerRuntime = computed(() => {
    const status = this.jsRuntimeStatus();
    return !!status && status.supported && status.state === 'notInstalled';
  });

  readonly evaluation = computed(() => {
    const body = this.downloadedBody();
    return body === null ? null : evaluateStatistics(body, this.snapshot());
  });
  readonly byField = computed(() => {
    const map = new Map<string, MatchRecord>();
    for (const match of this.evaluation()?.matches ?? []) {
      map.set(match.field, match);
    }
    return map;
  });
  readonly extractedCount = computed(() => countExtracted([...this.byField().values()]));
  readonly badge = computed(() => {
    const evaluation = this.evaluation();
    if (evaluation?.error) {
      return { ok: false, text: evaluation.error };
    }
    const count = this.extractedCount();
    return { ok: count > 0, text: matchedBadge(count) };
  });
  readonly layers = computed<HighlightLayer[]>(() => {
    const evaluation = this.evaluation();
    return evaluation
      ? [
          { cls: 'sel-highlight', fragments: evaluation.selectedHtml },
          { cls: 'row-highlight', fragments: evaluation.rowHtml },
        ]
      : [];
  });
  readonly bodySize = computed(() => formatBodySize(this.downloadedBody()?.length ?? 0));

  constructor() {
    inject(DestroyRef).onDestroy(() => this.preview.clear());
    this.form.valueChanges.pipe(takeUntilDestroyed()).subscribe(() => {
      const value = this.raw();
      this.value.set(value);
      this.valid.set(this.form.valid);
      if (
        this.downloadedFor &&
        (value.url !== this.downloadedFor.url || value.jsRendered !== this.downloadedFor.jsRendered)
      ) {
        this.resetDownload();
      }
    });
    this.form.valueChanges.pipe(debounceTime(300), takeUntilDestroyed()).subscribe(() => this.snapshot.set(this.raw()));
  }

  private raw(): StatisticsFormValue {
    return this.form.getRawValue() as unknown as StatisticsFormValue;
  }

  field(key: StatisticKey): FieldGroup {
    return this.c.fields.controls[key];
  }

  missing(key: StatisticKey): boolean {
    return isMissingConfig(this.value().fields[key], this.mode());
  }

  missingText(): string {
    return missingConfigText(this.mode());
  }

  outcome(key: StatisticKey): { error: boolean; text: string } | null {
    const match = this.byField().get(key);
    if (!match) {
      return null;
    }
    if (match.error) {
      return { error: true, text: match.error };
    }
    const value = match.value !== null ? ` \u2192 ${match.value}${match.isPercent ? ' %' : ''}` : '';
    return { error: false, text: `${match.raw ?? ''}${value}` };
  }

  label(field: string): string {
    return (STATISTIC_LABELS as Record<string, string>)[field] ?? field;
  }

  summaryValue(match: MatchRecord): string {
    return match.value !== null ? `${match.value}${match.isPercent ? ' %' : ''}` : '\u2013';
  }

  focusHtmlField(key: StatisticKey): void {
    this.activeHtmlField = key;
  }

  onSymbolInput(text: string): void {
    if (text.trim() !== this.testSymbol().trim() && this.downloadedBody() !== null) {
      this.resetDownload();
    }
    this.testSymbol.set(text);
  }

  private resetDownload(): void {
    this.downloadedBody.set(null);
    this.downloadError.set(null);
    this.downloadedFor = null;
    this.jsRuntimeStatus.set(null);
    this.objectUrl.set(null);
    this.preview.clear();
  }

  async download(): Promise<void> {
    if (!this.canDownload()) {
      return;
    }
    const value = this.raw();
    const server = buildStatisticsServer(value, this.data.server);
    const symbol = this.testSymbol().trim();
    if (!server || symbol === '') {
      return;
    }
    this.testLoading.set(true);
    this.resetDownload();
    try {
      const answer = await this.backend.testStatisticsServer(server, symbol);
      if (answer.rawBody !== '') {
        // A new page is read with the rules as they stand now, not as before the last keystroke.
        this.snapshot.set(this.raw());
        this.downloadedBody.set(answer.rawBody);
        this.downloadedFor = { url: value.url, jsRendered: value.jsRendered };
        this.objectUrl.set(this.preview.set(answer.rawBody));
        this.downloadError.set(null);
      } else {
        this.downloadError.set(answer.error ?? 'Empty response');
        if (server.jsRendered) {
          this.jsRuntimeStatus.set(await this.backend.getJsRuntimeStatus().catch(() => null));
        }
      }
    } catch (error) {
      this.downloadError.set(String(error));
    } finally {
      this.testLoading.set(false);
    }
  }

  async installRuntime(): Promise<void> {
    await installRuntimeFlow(this.dialog, this.backend, STATISTICS_EDITOR_INSTALL, {
      status: this.jsRuntimeStatus(),
      setRunning: () => undefined,
      setStatus: (status) => this.jsRuntimeStatus.set(status),
    });
  }

  openInBrowser(): void {
    const url = this.browserUrl();
    if (url) {
      void this.backend.openUrl(url);
    }
  }

  onSelectorPicked(selector: string): void {
    if (this.mode() === 'html') {
      this.field(this.activeHtmlField).controls.selector.setValue(selector);
    } else {
      this.c.htmlSelector.setValue(selector);
    }
  }

  save(): void {
    const server = this.form.valid ? buildStatisticsServer(this.raw(), this.data.server) : null;
    if (!server) {
      this.form.markAllAsTouched();
      return;
    }
    this.ref.close(server);
  }
}
