import { DOCUMENT } from '@angular/common';
import { ChangeDetectionStrategy, Component, computed, DestroyRef, inject, OnInit, signal } from '@angular/core';
import { takeUntilDestroyed, toSignal } from '@angular/core/rxjs-interop';
import { FormControl, FormGroup, ReactiveFormsModule } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatCheckboxModule } from '@angular/material/checkbox';
import { MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatDividerModule } from '@angular/material/divider';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatSelectModule } from '@angular/material/select';
import { merge } from 'rxjs';
import { BackendService } from '../../../core/backend/backend';
import type { AppSettings } from '../../../core/records/front-records';
import type { JsRuntimeStatus } from '../../../core/records/records.generated';
import { LOCALE_OPTIONS, LocaleService } from '../../../core/stores/locale';
import { installRuntimeFlow, SETTINGS_INSTALL, uninstallRuntimeFlow } from '../../runtime/runtime-flows';
import { jsRuntimePaths, jsRuntimeSummary } from '../../runtime/runtime-logic';
import { FORM_DEFAULTS, formValuesOf, proxyUrlMissing, RESET_PROMPT, resetRecord, savedRecord } from './settings-logic';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { showLogFileOrReport } from '../../logs/log-viewer-dialog/log-viewer-dialog';

/** Application options, the JavaScript runtime, the log file and Reset All. */
@Component({
  selector: 'app-settings-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    SelectAllInFieldDirective,
    ReactiveFormsModule,
    MatButtonModule,
    MatCheckboxModule,
    MatDialogModule,
    MatDividerModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatSelectModule,
  ],
  templateUrl: './settings-dialog.html',
  styleUrl: './settings-dialog.scss',
})
export class SettingsDialog implements OnInit {
  private readonly backend = inject(BackendService);
  private readonly localeService = inject(LocaleService);
  private readonly dialog = inject(MatDialog);
  private readonly ref = inject<MatDialogRef<SettingsDialog, AppSettings | null>>(MatDialogRef);
  private readonly window = inject(DOCUMENT).defaultView!;
  private readonly destroyRef = inject(DestroyRef);

  protected readonly localeOptions = LOCALE_OPTIONS;
  protected readonly form = new FormGroup({
    locale: new FormControl(FORM_DEFAULTS.locale, { nonNullable: true }),
    proxyUseSystem: new FormControl(FORM_DEFAULTS.proxyUseSystem, { nonNullable: true }),
    proxyEnabled: new FormControl(FORM_DEFAULTS.proxyEnabled, { nonNullable: true }),
    proxyUrl: new FormControl(FORM_DEFAULTS.proxyUrl, { nonNullable: true }),
    proxyBypass: new FormControl(FORM_DEFAULTS.proxyBypass, { nonNullable: true }),
    disableIntradayQuoteStorage: new FormControl(FORM_DEFAULTS.disableIntradayQuoteStorage, { nonNullable: true }),
    autoMirrorClearingTransaction: new FormControl(FORM_DEFAULTS.autoMirrorClearingTransaction, { nonNullable: true }),
  });
  private readonly status = toSignal(this.form.statusChanges, { initialValue: this.form.status });
  private readonly values = toSignal(this.form.valueChanges, { initialValue: this.form.getRawValue() });
  protected readonly useSystemProxy = computed(() => this.values().proxyUseSystem !== false);
  protected readonly invalid = computed(() => this.status() === 'INVALID');

  readonly loadedSettings = signal<AppSettings | null>(null);
  protected readonly logPath = signal('');
  readonly jsRuntimeStatus = signal<JsRuntimeStatus | null>(null);
  readonly installingJsRuntime = signal(false);
  readonly uninstallingJsRuntime = signal(false);

  protected readonly summary = computed(() => jsRuntimeSummary(this.jsRuntimeStatus()));
  protected readonly paths = computed(() => jsRuntimePaths(this.jsRuntimeStatus()));
  protected readonly installLabel = computed(() =>
    this.jsRuntimeStatus()?.state === 'installed' ? 'Reinstall JavaScript Runtime' : 'Install JavaScript Runtime',
  );
  protected readonly canInstallJsRuntime = computed(
    () => !this.installingJsRuntime() && !this.uninstallingJsRuntime() && this.jsRuntimeStatus()?.supported === true,
  );
  protected readonly canUninstallJsRuntime = computed(() => {
    const status = this.jsRuntimeStatus();
    return this.canInstallJsRuntime() && status?.state === 'installed' && status.source === 'userData';
  });

  constructor() {
    const { proxyUrl, proxyEnabled, proxyUseSystem } = this.form.controls;
    proxyUrl.addValidators(() =>
      proxyUrlMissing({
        proxyUseSystem: proxyUseSystem.value,
        proxyEnabled: proxyEnabled.value,
        proxyUrl: proxyUrl.value,
      })
        ? { required: true }
        : null,
    );
    merge(proxyEnabled.valueChanges, proxyUseSystem.valueChanges)
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe(() => proxyUrl.updateValueAndValidity());
    // Until the stored record is in, a change would be overwritten by it: nothing is editable.
    this.form.disable({ emitEvent: false });
  }

  async ngOnInit(): Promise<void> {
    try {
      const [settings, logPath, status] = await Promise.all([
        // The stored record rather than the client's copy, which may predate backend changes
        // (the active portfolio path) that a save must not undo.
        this.backend.invoke('get_settings'),
        this.backend.getLogPath(),
        this.backend.getJsRuntimeStatus(),
      ]);
      this.loadedSettings.set(settings);
      this.form.setValue(formValuesOf(settings));
      this.form.enable();
      this.logPath.set(logPath);
      this.jsRuntimeStatus.set(status);
    } catch (error) {
      // The form keeps the defaults and Save stays a no-op, so nothing the dialog does not
      // edit can be overwritten by a record built from the form alone.
      console.error('[settings] loading failed', error);
    }
  }

  async save(): Promise<void> {
    const loaded = this.loadedSettings();
    if (this.form.invalid || loaded === null) return;
    await this.store(savedRecord(loaded, this.form.getRawValue()));
  }

  async resetAll(): Promise<void> {
    if (!this.window.confirm(RESET_PROMPT)) return;
    const loaded = this.loadedSettings();
    if (loaded === null) return;
    this.form.reset();
    this.form.setValue({ ...FORM_DEFAULTS });
    await this.store(resetRecord(loaded));
  }

  private async store(record: AppSettings): Promise<void> {
    try {
      const saved = await this.backend.saveSettings(record);
      this.loadedSettings.set(saved);
      this.localeService.setLocale(saved.locale ?? '');
      this.ref.close(saved);
    } catch (error) {
      console.error('[settings] save failed', error);
    }
  }

  protected openLogs(): void {
    void showLogFileOrReport(this.backend, this.dialog, 'Open Logs Failed');
  }

  protected cancel(): void {
    this.ref.close(null);
  }

  async installJavaScriptQuoteUpdateEnvironment(): Promise<void> {
    if (!this.canInstallJsRuntime()) return;
    await installRuntimeFlow(this.dialog, this.backend, SETTINGS_INSTALL, {
      status: this.jsRuntimeStatus(),
      setRunning: (running) => this.installingJsRuntime.set(running),
      setStatus: (status) => this.jsRuntimeStatus.set(status ?? this.jsRuntimeStatus()),
    });
  }

  async uninstallJavaScriptQuoteUpdateEnvironment(): Promise<void> {
    if (!this.canUninstallJsRuntime()) return;
    await uninstallRuntimeFlow(this.dialog, this.backend, {
      status: this.jsRuntimeStatus(),
      setRunning: (running) => this.uninstallingJsRuntime.set(running),
      setStatus: (status) => this.jsRuntimeStatus.set(status),
    });
  }
}
