/**
 * The controls and the form block the quote server and statistics server editors have in
 * common: name, URL, symbol search URL, info, number format, JS rendering, selector mode and
 * the table selector. Each editor passes its own wording.
 *
 *   readonly form = new FormGroup({ ...serverCommonControls(initial), regex: new FormControl('') });
 *   <app-server-common-fields [texts]="fieldTexts" [modes]="modes" />   (inside [formGroup]="form")
 */
import {
  booleanAttribute,
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  DestroyRef,
  inject,
  input,
  OnInit,
} from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { ControlContainer, FormControl, FormGroupDirective, ReactiveFormsModule, Validators } from '@angular/forms';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatInputModule } from '@angular/material/input';
import { MatSelectModule } from '@angular/material/select';
import { MatSlideToggleModule } from '@angular/material/slide-toggle';
import type { QuoteSelectorMode } from '../../../core/records/records.generated';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { NUMBER_FORMATS } from '../server-form/server-form-logic';

export interface ServerCommonValue {
  name: string;
  url: string;
  symbolSearchUrl: string;
  info: string;
  numberFormat: string;
  jsRendered: boolean;
  selectorMode: QuoteSelectorMode;
  htmlSelector: string;
}

export function serverCommonControls(initial: ServerCommonValue) {
  return {
    name: new FormControl(initial.name, { nonNullable: true, validators: Validators.required }),
    url: new FormControl(initial.url, { nonNullable: true, validators: Validators.required }),
    symbolSearchUrl: new FormControl(initial.symbolSearchUrl, { nonNullable: true }),
    info: new FormControl(initial.info, { nonNullable: true }),
    numberFormat: new FormControl(initial.numberFormat, { nonNullable: true, validators: Validators.required }),
    jsRendered: new FormControl(initial.jsRendered, { nonNullable: true }),
    selectorMode: new FormControl<QuoteSelectorMode>(initial.selectorMode, { nonNullable: true }),
    htmlSelector: new FormControl(initial.htmlSelector, { nonNullable: true }),
  };
}

/** An editor's own wording of the block; a missing hint is not shown. */
export interface ServerFieldTexts {
  namePlaceholder: string;
  nameRequired: string;
  urlPlaceholder: string;
  urlHint: string;
  urlRequired: string;
  symbolSearchHint?: string;
  infoPlaceholder: string;
  infoHint?: string;
  jsRenderedHint?: string;
}

@Component({
  selector: 'app-server-common-fields',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    ReactiveFormsModule,
    MatFormFieldModule,
    MatInputModule,
    MatSelectModule,
    MatSlideToggleModule,
    SelectAllInFieldDirective,
  ],
  // The controls bind to the editor's own form group.
  viewProviders: [{ provide: ControlContainer, useExisting: FormGroupDirective }],
  templateUrl: './server-common-fields.html',
  styleUrl: './server-common-fields.scss',
})
export class ServerCommonFields implements OnInit {
  readonly texts = input.required<ServerFieldTexts>();
  readonly modes = input.required<readonly { value: QuoteSelectorMode; label: string }[]>();
  /** Space above the symbol search field where the URL's hint needs it. */
  readonly spacedSearch = input(false, { transform: booleanAttribute });

  protected readonly numberFormats = NUMBER_FORMATS;
  protected readonly form = inject(FormGroupDirective);

  private readonly changes = inject(ChangeDetectorRef);
  private readonly destroyRef = inject(DestroyRef);

  ngOnInit(): void {
    // Touched and status changes made by the editor (Save) must show the errors here too.
    this.form.form.events.pipe(takeUntilDestroyed(this.destroyRef)).subscribe(() => this.changes.markForCheck());
  }

  protected required(name: 'name' | 'url'): boolean {
    return this.form.form.get(name)?.hasError('required') ?? false;
  }
}
