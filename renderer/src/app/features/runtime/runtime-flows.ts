/**
 * Installing and removing the JavaScript runtime. One install flow serves the settings dialog,
 * the About dialog and the two server editors: plan, consent, a progress dialog that follows the
 * backend's events, a fresh status and a report. The screens differ only in their texts and in
 * pacing, which `InstallScreen` describes.
 *
 *   await installRuntimeFlow(dialog, backend, SETTINGS_INSTALL, { status, setRunning, setStatus });
 */
import type { MatDialog } from '@angular/material/dialog';
import type { BackendService } from '../../core/backend/backend';
import type {
  JsRuntimeOperationResult,
  JsRuntimeProgressOut,
  JsRuntimeStatus,
} from '../../core/records/records.generated';
import { describeError } from '../../core/stores/portfolio-data-errors';
import { closedResult, openInfoDialog } from '../../shared/dialogs/dialog-openers';
import { ProgressDialog, type ProgressDialogData } from '../../shared/dialogs/progress-dialog/progress-dialog';
import { openRuntimeDownloadConfirmDialog } from './runtime-download-confirm-dialog/runtime-download-confirm-dialog';
import { aboutOutcomeLines, confirmData, outcomeDetails, phaseLabel } from './runtime-logic';

export const MIN_PROGRESS_MS = 300;
const PAINT_DELAY_MS = 180;
const WAITING = 'Waiting for progress updates from backend.';

type RuntimeBackend = Pick<
  BackendService,
  | 'getJsRuntimeStatus'
  | 'getJsRuntimeDownloadPlan'
  | 'installJsRuntime'
  | 'uninstallJsRuntime'
  | 'onJsRuntimeProgressAsync'
>;

export interface RuntimeFlowHost {
  /** The status the screen holds, if any. */
  status: JsRuntimeStatus | null;
  setRunning(running: boolean): void;
  /** The status read after the operation; null when that read failed. */
  setStatus(status: JsRuntimeStatus | null): void;
}

/** What the install looked like once it ended. */
export interface InstallOutcome {
  before: JsRuntimeStatus | null;
  after: JsRuntimeStatus | null;
  /** Null when the install command itself failed. */
  result: JsRuntimeOperationResult | null;
  error: unknown;
}

export interface InstallScreen {
  /** Title of the information dialogs: the failed plan and the report. */
  infoTitle: string;
  /** True: always a fresh install, never a reinstall. */
  installOnly: boolean;
  progressTitle(reinstall: boolean): string;
  waitingMessage: string;
  /** Let the progress dialog paint before the work starts and keep it up MIN_PROGRESS_MS. */
  paced: boolean;
  phaseText(phase: string): string;
  /** The closing report; null ends the flow without one. */
  report(outcome: InstallOutcome): { message: string; details: string } | null;
}

const INSTALLING = 'Installing JavaScript Runtime';
const COMPLETED = 'Runtime install/reinstall command completed. See details below.';

export const SETTINGS_INSTALL: InstallScreen = {
  infoTitle: 'JavaScript Runtime',
  installOnly: false,
  progressTitle: () => INSTALLING,
  waitingMessage: WAITING,
  paced: true,
  phaseText: phaseLabel,
  report: ({ before, after, result }) =>
    result && { message: COMPLETED, details: outcomeDetails(after ?? before, result, 'Install status') },
};

export const ABOUT_INSTALL: InstallScreen = {
  infoTitle: 'JavaScript Runtime',
  installOnly: false,
  progressTitle: () => INSTALLING,
  waitingMessage: WAITING,
  paced: false,
  phaseText: phaseLabel,
  report: ({ after, result, error }) =>
    result
      ? { message: COMPLETED, details: aboutOutcomeLines(after, result) }
      : { message: 'Runtime installation failed.', details: describeError(error) },
};

export const QUOTE_EDITOR_INSTALL: InstallScreen = {
  infoTitle: 'JavaScript Runtime Required',
  installOnly: false,
  progressTitle: (reinstall) => (reinstall ? 'Reinstalling JavaScript Runtime' : INSTALLING),
  waitingMessage: WAITING,
  paced: true,
  phaseText: phaseLabel,
  report: ({ before, after, result }) =>
    result && {
      message:
        'This quote source requires JavaScript-rendered runtime support. The installer command has been invoked; see details below.',
      details: outcomeDetails(after ?? before, result, 'Install status'),
    },
};

export const STATISTICS_EDITOR_INSTALL: InstallScreen = {
  infoTitle: 'JavaScript Runtime',
  installOnly: true,
  progressTitle: () => INSTALLING,
  waitingMessage: '',
  paced: false,
  phaseText: (phase) => phase,
  report: ({ result, error }) => ({
    message: 'The runtime installer has finished.',
    details: result
      ? `Install status: ${result.status}${result.errorMessage ? ` (${result.errorMessage})` : ''}`
      : describeError(error),
  }),
};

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

function openInfo(dialog: MatDialog, title: string, message: string, details: string): void {
  openInfoDialog(dialog, title, message, details, { width: '560px', maxWidth: '95vw' });
}

async function freshStatus(backend: RuntimeBackend): Promise<JsRuntimeStatus | null> {
  try {
    return await backend.getJsRuntimeStatus();
  } catch {
    return null;
  }
}

interface ProgressRun {
  title: string;
  firstLine: string;
  waiting: string;
  paced: boolean;
  phaseText(phase: string): string;
}

/** Runs `call` under a progress dialog that nobody can close; the error is handed back. */
async function runWithProgress(
  dialog: MatDialog,
  backend: RuntimeBackend,
  host: RuntimeFlowHost,
  run: ProgressRun,
  call: () => Promise<JsRuntimeOperationResult>,
): Promise<{ result: JsRuntimeOperationResult | null; error: unknown }> {
  const ref = dialog.open<ProgressDialog, ProgressDialogData>(ProgressDialog, {
    width: '480px',
    maxWidth: '95vw',
    disableClose: true,
    data: { title: run.title },
  });
  const progress = ref.componentInstance;
  progress.setIndeterminate(run.firstLine, run.waiting);
  const started = Date.now();
  if (run.paced) await afterPaint();
  host.setRunning(true);
  let stop: (() => void) | null = null;
  try {
    stop = await backend.onJsRuntimeProgressAsync((event: JsRuntimeProgressOut) => {
      const label = run.phaseText(event.phase);
      if (event.percent === null || event.percent === undefined) progress.setIndeterminate(label, event.message);
      else progress.setProgress(event.percent, label, event.message);
    });
    if (run.paced) progress.setIndeterminate(run.firstLine, run.waiting);
    return { result: await call(), error: null };
  } catch (error) {
    console.error('[runtime] operation failed', describeError(error));
    return { result: null, error };
  } finally {
    stop?.();
    // A timer may fire a millisecond early against the wall clock, so wait until the
    // clock itself says the minimum has passed.
    for (let elapsed = Date.now() - started; run.paced && elapsed < MIN_PROGRESS_MS; elapsed = Date.now() - started)
      await sleep(MIN_PROGRESS_MS - elapsed);
    ref.close();
    host.setRunning(false);
  }
}

export async function installRuntimeFlow(
  dialog: MatDialog,
  backend: RuntimeBackend,
  screen: InstallScreen,
  host: RuntimeFlowHost,
): Promise<void> {
  const before = host.status ?? (await freshStatus(backend));
  const reinstall = !screen.installOnly && before?.state === 'installed';
  const request = { manifestUrl: null, forceReinstall: reinstall };
  let plan;
  try {
    plan = await backend.getJsRuntimeDownloadPlan(request);
  } catch (error) {
    openInfo(dialog, screen.infoTitle, 'Failed to load runtime download plan from manifest.', describeError(error));
    return;
  }
  if ((await closedResult(openRuntimeDownloadConfirmDialog(dialog, confirmData(plan, reinstall)))) !== true) return;
  const { result, error } = await runWithProgress(
    dialog,
    backend,
    host,
    {
      title: screen.progressTitle(reinstall),
      firstLine: reinstall ? 'Preparing runtime reinstallation...' : 'Preparing runtime installation...',
      waiting: screen.waitingMessage,
      paced: screen.paced,
      phaseText: screen.phaseText,
    },
    () => backend.installJsRuntime(request),
  );
  const after = await freshStatus(backend);
  host.setStatus(after);
  const report = screen.report({ before, after, result, error });
  if (report) openInfo(dialog, screen.infoTitle, report.message, report.details);
}

export async function uninstallRuntimeFlow(
  dialog: MatDialog,
  backend: RuntimeBackend,
  host: RuntimeFlowHost,
): Promise<void> {
  const { result } = await runWithProgress(
    dialog,
    backend,
    host,
    {
      title: 'Uninstalling JavaScript Runtime',
      firstLine: 'Preparing runtime uninstall...',
      waiting: WAITING,
      paced: true,
      phaseText: phaseLabel,
    },
    () => backend.uninstallJsRuntime(),
  );
  if (result === null) return;
  const after = await freshStatus(backend);
  host.setStatus(after);
  openInfo(
    dialog,
    'JavaScript Runtime',
    'Runtime uninstall command completed. See details below.',
    outcomeDetails(after, result, 'Uninstall status'),
  );
}
