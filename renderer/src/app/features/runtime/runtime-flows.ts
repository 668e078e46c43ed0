/**
 * Installing and removing the JavaScript runtime from the settings dialog: plan, consent,
 * a progress dialog that follows the backend's events (shown at least 300 ms), and a report.
 *
 *   await installRuntimeFlow(dialog, backend, { status, setRunning, setStatus });
 */
import type { MatDialog } from '@angular/material/dialog';
import { firstValueFrom } from 'rxjs';
import type { BackendService } from '../../core/backend/backend';
import type {
  JsRuntimeOperationResult,
  JsRuntimeProgressOut,
  JsRuntimeStatus,
} from '../../core/records/records.generated';
import { describeError } from '../../core/stores/portfolio-data-errors';
import { openInfoDialog } from '../../shared/dialogs/dialog-openers';
import { ProgressDialog, type ProgressDialogData } from '../../shared/dialogs/progress-dialog/progress-dialog';
import {
  RuntimeDownloadConfirmDialog,
  type RuntimeDownloadConfirmData,
} from './runtime-download-confirm-dialog/runtime-download-confirm-dialog';
import { confirmData, outcomeDetails, phaseLabel } from './runtime-logic';

export const MIN_PROGRESS_MS = 300;
const PAINT_DELAY_MS = 180;
const WAITING = 'Waiting for progress updates from backend.';

export interface RuntimeFlowHost {
  status: JsRuntimeStatus | null;
  setRunning(running: boolean): void;
  setStatus(status: JsRuntimeStatus | null): void;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Two frames, then a pause, so the progress dialog is on screen before the work starts. */
async function afterPaint(): Promise<void> {
  await new Promise<void>((resolve) => {
    // A view without frames (hidden tab) must not stall the flow.
    const fallback = setTimeout(resolve, 100);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(fallback);
        resolve();
      }),
    );
  });
  await sleep(PAINT_DELAY_MS);
}

function openInfo(dialog: MatDialog, message: string, details: string): void {
  openInfoDialog(dialog, 'JavaScript Runtime', message, details).updateSize('560px');
}

async function runWithProgress(
  dialog: MatDialog,
  backend: BackendService,
  host: RuntimeFlowHost,
  title: string,
  firstLine: () => Promise<string>,
  call: () => Promise<JsRuntimeOperationResult>,
): Promise<JsRuntimeOperationResult | null> {
  const ref = dialog.open<ProgressDialog, ProgressDialogData>(ProgressDialog, {
    width: '480px',
    maxWidth: '95vw',
    disableClose: true,
    data: { title },
  });
  const progress = ref.componentInstance;
  const initial = await firstLine();
  progress.setIndeterminate(initial, WAITING);
  const started = Date.now();
  await afterPaint();
  host.setRunning(true);
  let stop: (() => void) | null = null;
  try {
    stop = await backend.onJsRuntimeProgressAsync((event: JsRuntimeProgressOut) => {
      const label = phaseLabel(event.phase);
      if (event.percent === null) progress.setIndeterminate(label, event.message);
      else progress.setProgress(event.percent, label, event.message);
    });
    progress.setIndeterminate(await firstLine(), WAITING);
    return await call();
  } catch (error) {
    console.error('[runtime] operation failed', describeError(error));
    return null;
  } finally {
    stop?.();
    const elapsed = Date.now() - started;
    if (elapsed < MIN_PROGRESS_MS) await sleep(MIN_PROGRESS_MS - elapsed);
    ref.close();
    host.setRunning(false);
  }
}

async function freshStatus(backend: BackendService): Promise<JsRuntimeStatus | null> {
  try {
    return await backend.getJsRuntimeStatus();
  } catch {
    return null;
  }
}

export async function installRuntimeFlow(
  dialog: MatDialog,
  backend: BackendService,
  host: RuntimeFlowHost,
): Promise<void> {
  let status = host.status ?? (await freshStatus(backend));
  const reinstall = status?.state === 'installed';
  let plan;
  try {
    plan = await backend.getJsRuntimeDownloadPlan({ manifestUrl: null, forceReinstall: reinstall });
  } catch (error) {
    openInfo(dialog, 'Failed to load runtime download plan from manifest.', describeError(error));
    return;
  }
  const confirm = dialog.open<RuntimeDownloadConfirmDialog, RuntimeDownloadConfirmData, boolean>(
    RuntimeDownloadConfirmDialog,
    { width: '560px', maxWidth: '95vw', disableClose: true, data: confirmData(plan, reinstall) },
  );
  if ((await firstValueFrom(confirm.afterClosed())) !== true) return;
  const result = await runWithProgress(
    dialog,
    backend,
    host,
    'Installing JavaScript Runtime',
    async () => {
      status ??= await freshStatus(backend);
      return status?.state === 'installed'
        ? 'Preparing runtime reinstallation...'
        : 'Preparing runtime installation...';
    },
    () => backend.installJsRuntime({ manifestUrl: null, forceReinstall: status?.state === 'installed' }),
  );
  if (result === null) return;
  const after = await freshStatus(backend);
  host.setStatus(after ?? host.status);
  openInfo(
    dialog,
    'Runtime install/reinstall command completed. See details below.',
    outcomeDetails(after ?? status, result, 'Install status'),
  );
}

export async function uninstallRuntimeFlow(
  dialog: MatDialog,
  backend: BackendService,
  host: RuntimeFlowHost,
): Promise<void> {
  const result = await runWithProgress(
    dialog,
    backend,
    host,
    'Uninstalling JavaScript Runtime',
    async () => 'Preparing runtime uninstall...',
    () => backend.uninstallJsRuntime(),
  );
  if (result === null) return;
  const after = await freshStatus(backend);
  host.setStatus(after);
  openInfo(
    dialog,
    'Runtime uninstall command completed. See details below.',
    outcomeDetails(after, result, 'Uninstall status'),
  );
}
