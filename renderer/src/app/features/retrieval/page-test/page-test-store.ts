/**
 * The test side of a server editor: the test symbol, one page download at a time, its failure
 * with the runtime offer, and dropping the page once the URL, symbol or JS Rendered it was
 * fetched with changes. Made in the editor's injection context; the editor reads the answer.
 *
 *   readonly pageTest = new PageTestStore({
 *     form: this.form, initialSymbol, trimSymbol: true, keepFailure: true, install: STATISTICS_EDITOR_INSTALL,
 *     fetch: (symbol) => this.backend.testStatisticsServer(server, symbol).then(readAnswer),
 *     onPage: () => this.snapshot.set(this.raw()),
 *   });
 */
import { computed, DestroyRef, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import type { FormControl } from '@angular/forms';
import { MatDialog } from '@angular/material/dialog';
import type { Observable } from 'rxjs';
import { BackendService } from '../../../core/backend/backend';
import type { JsRuntimeStatus } from '../../../core/records/records.generated';
import { installRuntimeFlow, type InstallScreen } from '../../runtime/runtime-flows';
import { PreviewObjectUrl } from '../page-preview/page-preview';
import { buildBrowserUrl, formatBodySize } from '../preview/preview-engine';

/** A test answer as the editor reads it. */
export interface PageTestOutcome {
  /** The page to show; null when there is none. */
  body: string | null;
  error: string | null;
  /** The failure may mean a missing runtime: read its status for the install offer. */
  checkRuntime: boolean;
}

export interface PageTestOptions {
  /** The editor's form: its URL and JS Rendered controls and every change. */
  form: {
    controls: { url: FormControl<string>; jsRendered: FormControl<boolean> };
    valueChanges: Observable<unknown>;
  };
  initialSymbol: string;
  /** Sends and compares the symbol trimmed; the field keeps it as typed. */
  trimSymbol: boolean;
  /** A failed download stays on screen when the URL, symbol or JS Rendered change. */
  keepFailure: boolean;
  install: InstallScreen;
  /** Starts the download; null when the form describes no server yet, an outcome null when nothing is shown. */
  fetch(symbol: string): Promise<PageTestOutcome | null> | null;
  /** Runs just before a new page is shown. */
  onPage(): void;
}

interface Fetched {
  url: string;
  symbol: string;
  jsRendered: boolean;
}

export interface DownloadedPage extends Fetched {
  body: string;
}

export class PageTestStore {
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly preview = new PreviewObjectUrl();
  private readonly controls: PageTestOptions['form']['controls'];

  private readonly symbol = signal('');
  private readonly loading = signal(false);
  private readonly page = signal<DownloadedPage | null>(null);
  private readonly error = signal<string | null>(null);
  private readonly runtime = signal<JsRuntimeStatus | null>(null);
  private readonly frame = signal<string | null>(null);
  private readonly url = signal('');
  /** The last download's URL, symbol and JS Rendered, also when it failed. */
  private attempt: Fetched | null = null;

  readonly testSymbol = this.symbol.asReadonly();
  readonly testLoading = this.loading.asReadonly();
  readonly downloaded = this.page.asReadonly();
  readonly downloadError = this.error.asReadonly();
  readonly jsRuntimeStatus = this.runtime.asReadonly();
  readonly objectUrl = this.frame.asReadonly();

  readonly canDownload = computed(() => !this.loading() && this.symbol().trim() !== '' && this.url().trim() !== '');
  readonly browserUrl = computed(() => buildBrowserUrl(this.url(), this.symbol()));
  readonly offerRuntime = computed(() => {
    const status = this.runtime();
    return status !== null && status.supported && status.state === 'notInstalled';
  });
  readonly bodySize = computed(() => formatBodySize(this.page()?.body.length ?? 0));

  constructor(private readonly options: PageTestOptions) {
    this.controls = options.form.controls;
    this.symbol.set(options.trimSymbol ? options.initialSymbol.trim() : options.initialSymbol);
    this.url.set(this.controls.url.value);
    const destroyRef = inject(DestroyRef);
    destroyRef.onDestroy(() => this.preview.clear());
    options.form.valueChanges.pipe(takeUntilDestroyed(destroyRef)).subscribe(() => {
      this.url.set(this.controls.url.value);
      this.dropWhenStale();
    });
  }

  setSymbol(text: string): void {
    this.symbol.set(text);
    this.dropWhenStale();
  }

  private sent(symbol: string): string {
    return this.options.trimSymbol ? symbol.trim() : symbol;
  }

  private dropWhenStale(): void {
    const page = this.page();
    const failed = page === null && (this.error() !== null || this.runtime() !== null);
    if (page === null && (!failed || this.options.keepFailure)) {
      return;
    }
    const used = page ?? this.attempt;
    if (
      !used ||
      used.url !== this.controls.url.value ||
      used.jsRendered !== this.controls.jsRendered.value ||
      used.symbol !== this.sent(this.symbol())
    ) {
      this.reset();
    }
  }

  private reset(): void {
    this.page.set(null);
    this.error.set(null);
    this.runtime.set(null);
    this.frame.set(null);
    this.preview.clear();
  }

  async download(): Promise<void> {
    if (!this.canDownload()) {
      return;
    }
    const symbol = this.sent(this.symbol());
    const attempt = { url: this.controls.url.value, symbol, jsRendered: this.controls.jsRendered.value };
    const pending = this.options.fetch(symbol);
    if (!pending) {
      return;
    }
    this.loading.set(true);
    this.reset();
    this.attempt = attempt;
    try {
      const outcome = await pending;
      if (!outcome) {
        return;
      }
      if (outcome.body !== null) {
        // The pause after typing only spares re-evaluations while the rules change: a new page
        // is read with the rules as they stand now, not as they stood before the last keystroke.
        this.options.onPage();
        this.page.set({ ...attempt, body: outcome.body });
        this.frame.set(this.preview.set(outcome.body));
      }
      this.error.set(outcome.error);
      if (outcome.checkRuntime) {
        this.runtime.set(await this.backend.getJsRuntimeStatus().catch(() => null));
      }
    } finally {
      this.loading.set(false);
    }
  }

  async installRuntime(): Promise<void> {
    await installRuntimeFlow(this.dialog, this.backend, this.options.install, {
      status: this.runtime(),
      setRunning: () => undefined,
      setStatus: (status) => this.runtime.set(status),
    });
  }

  openInBrowser(): void {
    const url = this.browserUrl();
    if (url) {
      void this.backend.openUrl(url);
    }
  }
}
