/**
 * Installing the script-rendering runtime from a server editor whose test failed for want of
 * it: plan, confirmation, a progress dialog fed by the runtime's events, the outcome.
 *
 *   await installRuntimeFromEditor(dialog, backend, 'quote', status);
 */
import { MatDialog } from '@angular/material/dialog';
import type { BackendService } from '../../../core/backend/backend';
import type { JsRuntimeDownloadPlan } from '../../../core/backend/commands.generated';
import type { JsRuntimeStatus } from '../../../core/records/records.generated';
import { closedResult, openConfirmDialog, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { ProgressDialog, ProgressDialogData } from '../../../shared/dialogs/progress-dialog/progress-dialog';
import { formatMegabytes, runtimePhaseLabel } from './server-form-logic';

type RuntimeBackend = Pick<
  BackendService,
  'getJsRuntimeStatus' | 'getJsRuntimeDownloadPlan' | 'installJsRuntime' | 'onJsRuntimeProgressAsync'
>;

const delay = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));
const frame = () => new Promise<void>((done) => requestAnimationFrame(() => done()));

function planRows(plan: JsRuntimeDownloadPlan): string[][] {
  const rows = (plan.components ?? []).map((component) => {
    const c = (component ?? {}) as Record<string, unknown>;
    const bytes = Number(c['sizeBytes'] ?? c['size'] ?? c['bytes'] ?? 0);
    return [String(c['name'] ?? c['id'] ?? 'component'), formatMegabytes(Number.isFinite(bytes) ? bytes : 0)];
  });
  rows.push(['Total', formatMegabytes(plan.totalDownloadBytes ?? 0)]);
  rows.push(['Runtime version', plan.runtimeVersion ?? 'n/a']);
  rows.push(['Platform', plan.platform ?? 'n/a']);
  return rows;
}

function statusDetails(status: JsRuntimeStatus | null, outcome: Record<string, string | null>): string {
  if (!status) {
    return 'Runtime status is currently unavailable.';
  }
  const na = (v: string | null | undefined) => (v === null || v === undefined || v === '' ? 'n/a' : v);
  return [
    `Runtime state: ${status.state}`,
    `Platform: ${status.platform}`,
    `Resolution source: ${status.source}`,
    `Node command: ${status.nodeCommand}`,
    `Install path: ${na(status.installPath)}`,
    '',
    `Install status: ${na(outcome['status'])}`,
    `Operation ID: ${na(outcome['operationId'])}`,
    `Error code: ${na(outcome['errorCode'])}`,
    `Error: ${na(outcome['error'])}`,
  ].join('\n');
}

/** Runs the install; resolves with the runtime status read afterwards (null when unreadable). */
export async function installRuntimeFromEditor(
  dialog: MatDialog,
  backend: RuntimeBackend,
  variant: 'quote' | 'statistics',
  known: JsRuntimeStatus | null,
): Promise<JsRuntimeStatus | null> {
  const readStatus = () => backend.getJsRuntimeStatus().catch(() => null);
  const status = known ?? (await readStatus());
  const reinstall = variant === 'quote' && status?.state === 'installed';
  const request = { manifestUrl: null, forceReinstall: reinstall };
  const infoTitle = variant === 'quote' ? 'JavaScript Runtime Required' : 'JavaScript Runtime';
  let plan: JsRuntimeDownloadPlan;
  try {
    plan = await backend.getJsRuntimeDownloadPlan(request);
  } catch (error) {
    openInfoDialog(dialog, infoTitle, 'Failed to load runtime download plan from manifest.', String(error));
    return status;
  }
  const confirmed = await closedResult(
    openConfirmDialog(dialog, {
      title: reinstall ? 'Confirm Runtime Reinstall' : 'Confirm Runtime Install',
      message: reinstall
        ? 'Reinstallation will download the following components:'
        : 'Installation will download the following components:',
      summaryTable: { headers: ['Component', 'Size'], rows: planRows(plan) },
      confirmLabel: reinstall ? 'Reinstall' : 'Install',
    }),
  );
  if (confirmed !== true) {
    return status;
  }
  const progressRef = dialog.open<ProgressDialog, ProgressDialogData>(ProgressDialog, {
    width: '480px',
    disableClose: true,
    data: { title: reinstall ? 'Reinstalling JavaScript Runtime' : 'Installing JavaScript Runtime' },
  });
  const progress = progressRef.componentInstance;
  progress.setIndeterminate(
    reinstall ? 'Preparing runtime reinstallation...' : 'Preparing runtime installation...',
    variant === 'quote' ? 'Waiting for progress updates from backend.' : '',
  );
  const started = Date.now();
  if (variant === 'quote') {
    await frame();
    await frame();
    await delay(180);
  }
  const unsubscribe = await backend.onJsRuntimeProgressAsync((event) => {
    const label = variant === 'quote' ? runtimePhaseLabel(event.phase) : event.phase;
    if (event.percent === null || event.percent === undefined) {
      progress.setIndeterminate(label, event.message);
    } else {
      progress.setProgress(event.percent, label, event.message);
    }
  });
  const outcome: Record<string, string | null> = {};
  let outcomeText: string;
  try {
    const result = await backend.installJsRuntime(request);
    outcome['status'] = result.status;
    outcome['operationId'] = result.operationId;
    outcome['errorCode'] = result.errorCode;
    outcome['error'] = result.errorMessage;
    outcomeText = `Install status: ${result.status}${result.errorMessage ? ` (${result.errorMessage})` : ''}`;
  } catch (error) {
    outcome['error'] = String(error);
    outcomeText = String(error);
  } finally {
    unsubscribe();
  }
  if (variant === 'quote') {
    await delay(Math.max(0, 300 - (Date.now() - started)));
  }
  progressRef.close();
  const after = await readStatus();
  if (variant === 'quote') {
    openInfoDialog(
      dialog,
      infoTitle,
      'This quote source requires JavaScript-rendered runtime support. The installer command has been invoked; see details below.',
      statusDetails(after, outcome),
    );
  } else {
    openInfoDialog(dialog, infoTitle, 'The runtime installer has finished.', outcomeText);
  }
  return after;
}
