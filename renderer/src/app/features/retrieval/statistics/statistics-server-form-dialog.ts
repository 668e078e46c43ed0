import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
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
import { MAT_DIALOG_DATA, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatTooltipModule } from '@angular/material/tooltip';
import { debounceTime } from 'rxjs';
import { BackendService } from '../../../core/backend/backend';
import type { StatisticsServer } from '../../../core/records/front-records';
import type { StatisticKey } from '../../../core/records/records.generated';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { PageTestPanel } from '../page-test/page-test-panel';
import { PageTestStore } from '../page-test/page-test-store';
import type { HighlightLayer } from '../preview/highlight';
import { htmlFieldHelpTooltip, MatchRecord } from '../preview/preview-engine';
import { STATISTICS_EDITOR_INSTALL } from '../../runtime/runtime-flows';
import {
  ServerCommonFields,
  serverCommonControls,
  ServerFieldTexts,
} from '../server-common-fields/server-common-fields';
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
  statisticsTestOutcome,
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
    MatTooltipModule,
    PageTestPanel,
    SelectAllInFieldDirective,
    ServerCommonFields,
  ],
  templateUrl: './statistics-server-form-dialog.html',
  styleUrl: './statistics-server-form-dialog.scss',
})
export class StatisticsServerFormDialog {
  private readonly data = inject<StatisticsServerFormData | null>(MAT_DIALOG_DATA, { optional: true }) ?? {};
  private readonly ref = inject<MatDialogRef<StatisticsServerFormDialog, StatisticsServer>>(MatDialogRef);
  private readonly backend = inject(BackendService);

  protected readonly title = this.data.server ? 'Edit Statistics Server' : 'Add Statistics Server';
  protected readonly modes = STATISTICS_SELECTOR_MODES;
  protected readonly fieldTexts: ServerFieldTexts = {
    namePlaceholder: 'My statistics page',
    nameRequired: 'Name is required.',
    urlPlaceholder: 'https://example.com/stats/{symbol}',
    urlHint: 'Use {symbol} as a placeholder for the statistics symbol',
    urlRequired: 'URL is required.',
    infoPlaceholder: 'e.g. Ticker (GOOG, AAPL)',
  };
  protected readonly keys = STATISTIC_KEYS;
  protected readonly labels = STATISTIC_LABELS;
  protected readonly htmlHelp = htmlFieldHelpTooltip;

  private readonly initial = initialStatisticsValue(this.data.server);
  readonly form = new FormGroup(
    {
      ...serverCommonControls(this.initial),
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

  readonly pageTest = new PageTestStore({
    form: this.form,
    initialSymbol: this.data.initialSymbol ?? '',
    trimSymbol: true,
    keepFailure: true,
    install: STATISTICS_EDITOR_INSTALL,
    fetch: (symbol) => {
      // No valid form needed, but a name and a URL.
      const server = buildStatisticsServer(this.raw(), this.data.server);
      return (
        server &&
        this.backend.testStatisticsServer(server, symbol).then(
          (answer) => statisticsTestOutcome(answer, server.jsRendered),
          (error: unknown) => ({ body: null, error: String(error), checkRuntime: false }),
        )
      );
    },
    onPage: () => this.snapshot.set(this.raw()),
  });
  private activeHtmlField: StatisticKey = 'marketCap';

  readonly evaluation = computed(() => {
    const page = this.pageTest.downloaded();
    return page === null ? null : evaluateStatistics(page.body, this.snapshot());
  });
  readonly summary = computed(() => this.evaluation()?.matches ?? []);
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

  constructor() {
    this.form.valueChanges.pipe(takeUntilDestroyed()).subscribe(() => {
      this.value.set(this.raw());
      this.valid.set(this.form.valid);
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
