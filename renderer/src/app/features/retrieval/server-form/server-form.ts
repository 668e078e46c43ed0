import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import {
  AbstractControl,
  FormArray,
  FormControl,
  FormGroup,
  ReactiveFormsModule,
  ValidationErrors,
} from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatCheckboxModule } from '@angular/material/checkbox';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatMenuModule } from '@angular/material/menu';
import { MatTooltipModule } from '@angular/material/tooltip';
import { debounceTime, distinctUntilChanged, map } from 'rxjs';
import { BackendService } from '../../../core/backend/backend';
import type { QuoteServer } from '../../../core/records/front-records';
import type { QuoteSelectorMode } from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import { closedResult } from '../../../shared/dialogs/dialog-openers';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { PageTestBadge, PageTestPanel } from '../page-test/page-test-panel';
import { PageTestStore } from '../page-test/page-test-store';
import { HighlightLayer } from '../preview/highlight';
import { evaluateHtmlRules, evaluateTableRules, htmlFieldHelpTooltip, MatchRecord } from '../preview/preview-engine';
import { createTableRuleGroup, regexPatternValidator, TableRuleGroup } from '../preview/table-rule-form';
import {
  ServerCommonFields,
  serverCommonControls,
  ServerFieldTexts,
} from '../server-common-fields/server-common-fields';
import { ServerCopyNameDialog, ServerCopyNameDialogData } from '../server-copy-name-dialog/server-copy-name-dialog';
import { TableRulesEditor } from '../table-rules-editor/table-rules-editor';
import { QUOTE_EDITOR_INSTALL } from '../../runtime/runtime-flows';
import {
  buildQuoteServer,
  evaluateSimpleJsonPath,
  initialFormValue,
  QUOTE_FIELD_LABELS,
  QUOTE_FIELDS,
  QUOTE_SELECTOR_MODES,
  QuoteServerFormValue,
  quoteTestOutcome,
  suggestCopyName,
  tableRulesFromValue,
} from './server-form-logic';

export interface ServerFormData {
  server?: QuoteServer | null;
  initialSymbol?: string | null;
}

type HtmlRuleGroup = FormGroup<{
  field: FormControl<string>;
  enabled: FormControl<boolean>;
  selector: FormControl<string>;
  regex: FormControl<string>;
}>;

function isValidPattern(text: string): boolean {
  return regexPatternValidator(new FormControl(text)) === null;
}

/** Mode-dependent rules over the whole form. */
function quoteServerValidator(control: AbstractControl): ValidationErrors | null {
  const value = (control as FormGroup).getRawValue() as QuoteServerFormValue;
  if (value.selectorMode === 'html') {
    const enabled = value.htmlRules.filter((rule) => rule.enabled);
    if (!enabled.some((rule) => rule.field === 'price')) {
      return { htmlPriceMissing: true };
    }
    if (enabled.some((rule) => rule.selector.trim() === '')) {
      return { htmlSelectorRequired: true };
    }
    if (enabled.some((rule) => !isValidPattern(rule.regex))) {
      return { htmlRegexInvalid: true };
    }
  }
  if (value.selectorMode === 'table' && !value.tableRules.some((rule) => rule.field === 'price')) {
    return { tablePriceMissing: true };
  }
  return null;
}

/** Adds or edits one quote server and tries its rules on a downloaded page while typing. */
@Component({
  selector: 'app-server-form',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    ReactiveFormsModule,
    MatButtonModule,
    MatCheckboxModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatMenuModule,
    MatTooltipModule,
    PageTestPanel,
    SelectAllInFieldDirective,
    ServerCommonFields,
    TableRulesEditor,
  ],
  templateUrl: './server-form.html',
  styleUrl: './server-form.scss',
})
export class ServerForm {
  private readonly data = inject<ServerFormData | null>(MAT_DIALOG_DATA, { optional: true }) ?? {};
  private readonly ref = inject<MatDialogRef<ServerForm, QuoteServer>>(MatDialogRef);
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly dialog = inject(MatDialog);

  protected readonly modes = QUOTE_SELECTOR_MODES;
  protected readonly fieldTexts: ServerFieldTexts = {
    namePlaceholder: 'My quote page',
    nameRequired: 'Name is required',
    urlPlaceholder: 'https://example.com/quote/{symbol}',
    urlHint: 'Use {symbol} as a placeholder for the ticker',
    urlRequired: 'URL is required',
    symbolSearchHint: 'Use {name} as a placeholder for the item name',
    infoPlaceholder: 'e.g. US ticker symbol (GOOG, AAPL)',
    infoHint: 'Symbol information (optional)',
    jsRenderedHint: 'Enable if JavaScript is required',
  };
  protected readonly fieldOptions = QUOTE_FIELDS.map((value) => ({ value, label: QUOTE_FIELD_LABELS[value] }));
  protected readonly htmlHelp = htmlFieldHelpTooltip;
  protected readonly jsonHelp =
    'JSONPath starts at the response root with $. Use dots for properties, such as $.quote.price. Use [0] for the first array item or [-1] for the last, such as $.quotes[-1].price.';

  private readonly editing = signal<QuoteServer | null>(this.data.server ?? null);
  readonly isEdit = computed(() => this.editing() !== null);
  readonly title = this.data.server ? 'Edit Quote Server' : 'Add Quote Server';

  private readonly initial = initialFormValue(this.data.server);
  readonly form = new FormGroup(
    {
      ...serverCommonControls(this.initial),
      htmlRules: new FormArray<HtmlRuleGroup>(
        this.initial.htmlRules.map(
          (rule) =>
            new FormGroup({
              field: new FormControl(rule.field, { nonNullable: true }),
              enabled: new FormControl(rule.enabled, { nonNullable: true }),
              selector: new FormControl(rule.selector, { nonNullable: true }),
              regex: new FormControl(rule.regex, { nonNullable: true }),
            }),
        ),
      ),
      jsonPathPrice: new FormControl(this.initial.jsonPathPrice, { nonNullable: true }),
      jsonPathOpen: new FormControl(this.initial.jsonPathOpen, { nonNullable: true }),
      jsonPathLow: new FormControl(this.initial.jsonPathLow, { nonNullable: true }),
      jsonPathHigh: new FormControl(this.initial.jsonPathHigh, { nonNullable: true }),
      jsonPathVolume: new FormControl(this.initial.jsonPathVolume, { nonNullable: true }),
      tableRules: new FormArray<TableRuleGroup>(
        this.initial.tableRules.map((rule) => createTableRuleGroup({ ...rule, columnIndex: Number(rule.columnIndex) })),
      ),
    },
    { validators: quoteServerValidator },
  );
  readonly c = this.form.controls;

  readonly pageTest = new PageTestStore({
    form: this.form,
    initialSymbol: (this.data.initialSymbol ?? '').toString(),
    trimSymbol: false,
    keepFailure: false,
    install: QUOTE_EDITOR_INSTALL,
    fetch: (symbol) => {
      // The test download takes the texts as typed and needs no valid form.
      const server = buildQuoteServer(this.form.getRawValue() as QuoteServerFormValue, { trim: false });
      return (
        server &&
        this.backend.testServer(server, symbol).then(
          (answer) => quoteTestOutcome(answer, server.jsRendered),
          (error: unknown) => {
            console.error('[server-form] test download failed:', error);
            return null;
          },
        )
      );
    },
    onPage: () => this.snapshot.set(this.form.getRawValue() as QuoteServerFormValue),
  });
  private readonly downloaded = this.pageTest.downloaded;
  private activeHtmlField = 'price';

  private readonly formValue = signal(this.form.getRawValue() as QuoteServerFormValue);
  private readonly snapshot = signal(this.form.getRawValue() as QuoteServerFormValue);
  readonly valid = signal(this.form.valid);
  readonly mode = computed(() => this.formValue().selectorMode);

  readonly htmlEvaluation = computed(() => {
    const page = this.downloaded();
    const value = this.snapshot();
    if (!page || value.selectorMode !== 'html') {
      return null;
    }
    const rules = value.htmlRules
      .filter((rule) => rule.enabled)
      .map((rule) => ({
        field: rule.field,
        selector: rule.selector,
        regex: rule.regex.trim() === '' ? null : rule.regex,
      }));
    return evaluateHtmlRules(page.body, rules, value.numberFormat);
  });
  readonly tableEvaluation = computed(() => {
    const page = this.downloaded();
    const value = this.snapshot();
    if (!page || value.selectorMode !== 'table') {
      return null;
    }
    return evaluateTableRules(page.body, value.htmlSelector, tableRulesFromValue(value), value.numberFormat);
  });
  readonly jsonEvaluation = computed(() => {
    const page = this.downloaded();
    const value = this.snapshot();
    return page && value.selectorMode === 'jsonPath' ? evaluateSimpleJsonPath(page.body, value.jsonPathPrice) : null;
  });

  readonly htmlMatches = computed(() => {
    const byField = new Map<string, MatchRecord>();
    for (const match of this.htmlEvaluation()?.matches ?? []) {
      byField.set(match.field, match);
    }
    return byField;
  });

  readonly htmlStatusRows = computed(() => {
    const value = this.snapshot();
    const evaluation = this.htmlEvaluation();
    if (!evaluation) {
      return [];
    }
    return value.htmlRules
      .filter((rule) => rule.enabled)
      .map((rule) => {
        const match = this.htmlMatches().get(rule.field);
        const selectorMatched = !!match && match.cellText !== null;
        const regexSet = rule.regex.trim() !== '';
        const regexFailed = selectorMatched && regexSet && (match?.error ?? null) !== null;
        return {
          field: QUOTE_FIELD_LABELS[rule.field as keyof typeof QUOTE_FIELD_LABELS] ?? rule.field,
          selector: selectorMatched ? 'Matched' : (match?.error ?? 'Not evaluated'),
          selectorTip: match?.cellText ?? '',
          selectorOk: selectorMatched,
          regex: !selectorMatched
            ? 'Not evaluated'
            : regexSet
              ? regexFailed
                ? match!.error!
                : 'Matched'
              : 'Not configured',
          regexFailed,
          value: match?.value ?? null,
          valueTip: match?.error ?? (match?.raw && match.value === null ? 'Number parse failed' : (match?.raw ?? '')),
        };
      });
  });

  readonly tableHeader = computed(() => {
    const evaluation = this.tableEvaluation();
    if (!evaluation) {
      return null;
    }
    if (evaluation.error) {
      return { ok: false, text: evaluation.error };
    }
    const price = evaluation.matches.find((match) => match.field === 'price');
    if (!price) {
      return { ok: false, text: 'Table rule for price is missing' };
    }
    if (price.error) {
      return { ok: false, text: price.error };
    }
    if (price.value === null) {
      return { ok: false, text: 'Number parse failed' };
    }
    return { ok: true, text: `Table matched \u2192 price ${price.value}` };
  });

  readonly badge = computed<PageTestBadge | null>(() => {
    switch (this.mode()) {
      case 'table':
        return this.tableHeader();
      case 'jsonPath': {
        const json = this.jsonEvaluation();
        return json && { ok: !json.error, text: json.error ?? `JSONPath matched \u2192 ${json.price}` };
      }
      default:
        return null;
    }
  });

  readonly layers = computed<HighlightLayer[]>(() => {
    const page = this.downloaded();
    const value = this.snapshot();
    if (!page) {
      return [];
    }
    if (value.selectorMode === 'html') {
      return [{ cls: 'sel-highlight', fragments: this.htmlEvaluation()?.selectorHtml ?? [] }];
    }
    if (value.selectorMode === 'table') {
      const evaluation = this.tableEvaluation();
      const selected = value.htmlSelector.trim() !== '' ? (evaluation?.containerHtml.slice(0, 1) ?? []) : [];
      return [
        { cls: 'sel-highlight', fragments: selected },
        { cls: 'row-highlight', fragments: evaluation?.matchedRowHtml ?? [] },
      ];
    }
    return [];
  });

  constructor() {
    // Price is always extracted: its check box cannot be cleared.
    this.htmlRule('price').controls.enabled.disable({ emitEvent: false });
    this.syncTableRulesEnabled(this.initial.selectorMode);
    this.form.valueChanges.pipe(takeUntilDestroyed()).subscribe(() => {
      const value = this.form.getRawValue() as QuoteServerFormValue;
      this.formValue.set(value);
      this.valid.set(this.form.valid);
    });
    this.form.valueChanges
      .pipe(
        map(() => JSON.stringify(this.form.getRawValue())),
        distinctUntilChanged(),
        debounceTime(400),
        takeUntilDestroyed(),
      )
      .subscribe(() => this.snapshot.set(this.form.getRawValue() as QuoteServerFormValue));
    this.c.selectorMode.valueChanges.pipe(takeUntilDestroyed()).subscribe((mode) => {
      this.syncTableRulesEnabled(mode);
      this.snapshot.set(this.form.getRawValue() as QuoteServerFormValue);
    });
  }

  /** Table rules count only in table mode; entering it without rules adds a Price rule. */
  private syncTableRulesEnabled(mode: QuoteSelectorMode): void {
    const rules = this.c.tableRules;
    if (mode === 'table') {
      if (rules.length === 0) {
        rules.push(createTableRuleGroup({ field: 'price', rowLabel: '', columnIndex: 1 }), { emitEvent: false });
      }
      rules.enable({ emitEvent: false });
    } else {
      rules.disable({ emitEvent: false });
    }
    this.form.updateValueAndValidity({ emitEvent: false });
    this.valid.set(this.form.valid);
  }

  label(field: string): string {
    return (QUOTE_FIELD_LABELS as Record<string, string>)[field] ?? field;
  }

  htmlRule(field: string): HtmlRuleGroup {
    return this.c.htmlRules.controls.find((group) => group.controls.field.value === field)!;
  }

  fieldMatch(field: string): MatchRecord | undefined {
    return this.htmlMatches().get(field);
  }

  focusHtmlField(field: string): void {
    this.activeHtmlField = field;
  }

  onSelectorPicked(selector: string): void {
    if (this.mode() === 'html') {
      this.htmlRule(this.activeHtmlField).controls.selector.setValue(selector);
    } else {
      this.c.htmlSelector.setValue(selector);
    }
  }

  private built(nameOverride?: string): QuoteServer | null {
    if (!this.form.valid) {
      return null;
    }
    return buildQuoteServer(this.form.getRawValue() as QuoteServerFormValue, { trim: true, nameOverride });
  }

  save(): void {
    const server = this.built();
    if (server) {
      this.ref.close(server);
    }
  }

  async saveCopy(): Promise<void> {
    if (!this.form.valid) {
      return;
    }
    const names = (await this.backend.listServers()).map((server) => server.name);
    const copyRef = this.dialog.open<ServerCopyNameDialog, ServerCopyNameDialogData, string>(ServerCopyNameDialog, {
      width: '440px',
      data: { suggestedName: suggestCopyName(this.c.name.value, names), existingNames: names },
    });
    const name = await closedResult(copyRef);
    if (!name) {
      return;
    }
    const server = this.built(name);
    if (!server) {
      return;
    }
    try {
      const saved = await this.portfolio.saveServer(server);
      this.editing.set(saved);
      this.c.name.setValue(saved.name);
    } catch (error) {
      console.error('[server-form] save a copy failed:', error);
    }
  }

  jsonPriceMissing(): boolean {
    return this.mode() === 'jsonPath' && this.formValue().jsonPathPrice.trim() === '';
  }
}
