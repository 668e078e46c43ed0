/**
 * Texts of the JavaScript runtime screens: sizes, phase labels, the status summary and the
 * outcome details.
 *
 *   phaseLabel('extracting');         // "Extracting runtime..."
 *   jsRuntimeSummary(status);         // "Installed via userData"
 */
import type { JsonValue, JsRuntimeOperationResult, JsRuntimeStatus } from '../../core/records/records.generated';
import type { JsRuntimeDownloadPlan } from '../../core/backend/commands.generated';
import { bytesToMbLabel } from '../../shared/format/byte-size';
import type { RuntimeDownloadConfirmData } from './runtime-download-confirm-dialog/runtime-download-confirm-dialog';

const PHASES: Record<string, string> = {
  starting: 'Starting...',
  downloading_manifest: 'Downloading manifest...',
  downloading_archive: 'Downloading runtime...',
  verifying_signature: 'Verifying signature...',
  verifying_checksum: 'Verifying checksum...',
  extracting: 'Extracting runtime...',
  activating: 'Activating runtime...',
  removing_runtime: 'Removing active runtime...',
  removing_backup: 'Removing runtime backup...',
  finalizing: 'Finalizing...',
  completed: 'Completed',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

/** The progress dialog's title line for a runtime event's phase, on every runtime screen. */
export function phaseLabel(phase: string): string {
  return Object.hasOwn(PHASES, phase) ? PHASES[phase] : 'Runtime installation';
}

export function jsRuntimeSummary(status: JsRuntimeStatus | null): string {
  if (!status) return 'Unknown';
  if (!status.supported) return 'Not supported on this runtime';
  if (status.state === 'installed') return `Installed via ${status.source}`;
  return 'Not installed';
}

export function jsRuntimePaths(status: JsRuntimeStatus | null): { label: string; value: string }[] {
  const path = status?.installPath;
  if (!path) return [];
  const separator = path.includes('\\') ? '\\' : '/';
  const parent = path.slice(0, Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/')));
  return [
    { label: 'NodeJs', value: path },
    { label: 'Chromium Headless', value: `${parent}${separator}chromium` },
    { label: 'Playwright', value: `${parent}${separator}node_modules` },
  ];
}

export function confirmData(plan: JsRuntimeDownloadPlan, reinstall: boolean): RuntimeDownloadConfirmData {
  const components = plan.components.map((entry: JsonValue) => {
    const record = (entry && typeof entry === 'object' && !Array.isArray(entry) ? entry : {}) as Record<
      string,
      JsonValue | undefined
    >;
    return {
      name: String(record['name'] ?? ''),
      sizeLabel: bytesToMbLabel(typeof record['downloadBytes'] === 'number' ? record['downloadBytes'] : 0),
    };
  });
  return {
    title: reinstall ? 'Confirm Runtime Reinstall' : 'Confirm Runtime Install',
    message: reinstall
      ? 'Reinstallation will download the following components:'
      : 'Installation will download the following components:',
    components,
    totalLabel: bytesToMbLabel(plan.totalDownloadBytes),
    runtimeVersion: plan.runtimeVersion,
    platform: plan.platform,
  };
}

export function outcomeDetails(
  status: JsRuntimeStatus | null,
  result: JsRuntimeOperationResult,
  statusLabel: 'Install status' | 'Uninstall status',
): string {
  if (!status) return 'Runtime status is currently unavailable.';
  return [
    `Runtime state: ${status.state}`,
    `Platform: ${status.platform}`,
    `Resolution source: ${status.source}`,
    `Node command: ${status.nodeCommand}`,
    `Install path: ${status.installPath ?? 'n/a'}`,
    '',
    `${statusLabel}: ${result.status}`,
    `Operation ID: ${result.operationId}`,
    `Error code: ${result.errorCode ?? 'n/a'}`,
    `Error: ${result.errorMessage ?? 'n/a'}`,
  ].join('\n');
}

/** The About dialog's shorter report of an install. */
export function aboutOutcomeLines(status: JsRuntimeStatus | null, result: JsRuntimeOperationResult): string {
  return [
    `Runtime state: ${status?.state ?? 'n/a'}`,
    `Platform: ${status?.platform ?? 'n/a'}`,
    `Resolution source: ${status?.source ?? 'n/a'}`,
    `Install status: ${result.status}`,
    `Operation ID: ${result.operationId}`,
    `Error: ${result.errorMessage ?? 'n/a'}`,
  ].join('\n');
}
