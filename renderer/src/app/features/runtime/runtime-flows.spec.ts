import { describe, expect, it, vi } from 'vitest';
import type { MatDialog } from '@angular/material/dialog';
import { of } from 'rxjs';
import type { BackendService } from '../../core/backend/backend';
import type { JsRuntimeProgressOut, JsRuntimeStatus } from '../../core/records/records.generated';
import { InfoDialog } from '../../shared/dialogs/info-dialog/info-dialog';
import { ProgressDialog } from '../../shared/dialogs/progress-dialog/progress-dialog';
import { RuntimeDownloadConfirmDialog } from './runtime-download-confirm-dialog/runtime-download-confirm-dialog';
import { installRuntimeFlow, MIN_PROGRESS_MS, uninstallRuntimeFlow } from './runtime-flows';

const STATUS: JsRuntimeStatus = {
  featureEnabled: true,
  supported: true,
  state: 'notInstalled',
  platform: 'linux-x64',
  source: 'none',
  nodeCommand: 'node',
  installPath: null,
};

function event(phase: string, percent: number | null, message: string): JsRuntimeProgressOut {
  return {
    operationId: 'op',
    operation: 'install',
    phase,
    percent,
    transferredBytes: null,
    totalBytes: null,
    message,
    runtimeVersion: null,
    errorCode: null,
    timestamp: '',
  };
}

function harness(consent: boolean) {
  const steps: string[] = [];
  const infos: { title: string; message: string; details?: string }[] = [];
  let listener: ((e: JsRuntimeProgressOut) => void) | null = null;
  let progressClosedAt = 0;
  let progressOpenedAt = 0;
  const dialog = {
    open: vi.fn((component: unknown, config: { data: Record<string, string> }) => {
      if (component === RuntimeDownloadConfirmDialog) {
        steps.push(`confirm:${config.data['title']}`);
        return { afterClosed: () => of(consent) };
      }
      if (component === ProgressDialog) {
        progressOpenedAt = Date.now();
        steps.push(`progress:${config.data['title']}`);
        return {
          componentInstance: {
            setIndeterminate: (title: string, message: string) => steps.push(`line:${title}|${message}`),
            setProgress: (percent: number, title: string, message: string) =>
              steps.push(`pct:${percent}|${title}|${message}`),
          },
          close: () => {
            progressClosedAt = Date.now();
            steps.push('progress-closed');
          },
        };
      }
      if (component === InfoDialog) {
        infos.push(config.data as unknown as (typeof infos)[number]);
        return { updateSize: () => undefined };
      }
      throw new Error('unexpected dialog');
    }),
  } as unknown as MatDialog;
  const running: boolean[] = [];
  const backend = {
    getJsRuntimeStatus: vi.fn(async () => ({
      ...STATUS,
      state: 'installed',
      source: 'userData',
      installPath: '/rt/node',
    })),
    getJsRuntimeDownloadPlan: vi.fn(async () => ({
      platform: 'linux-x64',
      runtimeVersion: '1',
      manifestSource: 'x',
      manifestUrl: null,
      totalDownloadBytes: 1048576,
      components: [{ name: 'Node.js', downloadBytes: 1048576 }],
    })),
    onJsRuntimeProgressAsync: vi.fn(async (callback: (e: JsRuntimeProgressOut) => void) => {
      listener = callback;
      return () => {
        listener = null;
        steps.push('unlisten');
      };
    }),
    installJsRuntime: vi.fn(async () => {
      listener?.(event('downloading_archive', 42.5, '42 of 100'));
      listener?.(event('extracting', null, 'unpacking'));
      return { status: 'completed', operationId: 'op-1', runtimeVersion: '1', errorCode: null, errorMessage: null };
    }),
    uninstallJsRuntime: vi.fn(async () => ({
      status: 'completed',
      operationId: 'op-2',
      runtimeVersion: null,
      errorCode: null,
      errorMessage: null,
    })),
  } as unknown as BackendService;
  const host = {
    status: STATUS as JsRuntimeStatus | null,
    setRunning: (r: boolean) => running.push(r),
    setStatus: vi.fn(),
  };
  return { dialog, backend, host, steps, infos, running, shown: () => progressClosedAt - progressOpenedAt };
}

describe('runtime flows', () => {
  it('install: plan, consent, progress lines from events, at least 300 ms, outcome', async () => {
    const h = harness(true);
    await installRuntimeFlow(h.dialog, h.backend, h.host);
    expect(h.steps).toEqual([
      'confirm:Confirm Runtime Install',
      'progress:Installing JavaScript Runtime',
      'line:Preparing runtime installation...|Waiting for progress updates from backend.',
      'line:Preparing runtime installation...|Waiting for progress updates from backend.',
      'pct:42.5|Downloading runtime...|42 of 100',
      'line:Extracting runtime...|unpacking',
      'unlisten',
      'progress-closed',
    ]);
    expect(h.shown()).toBeGreaterThanOrEqual(MIN_PROGRESS_MS);
    expect(h.running).toEqual([true, false]);
    expect(h.backend.installJsRuntime).toHaveBeenCalledWith({ manifestUrl: null, forceReinstall: false });
    expect(h.infos.at(-1)!.message).toBe('Runtime install/reinstall command completed. See details below.');
    expect(h.infos.at(-1)!.details).toContain('Install status: completed\nOperation ID: op-1');
    expect(h.infos.at(-1)!.details).toContain('Runtime state: installed');
  });

  it('Cancel at the confirmation starts nothing', async () => {
    const h = harness(false);
    await installRuntimeFlow(h.dialog, h.backend, h.host);
    expect(h.steps).toEqual(['confirm:Confirm Runtime Install']);
    expect(h.backend.installJsRuntime).not.toHaveBeenCalled();
  });

  it('a failed plan ends with its own dialog', async () => {
    const h = harness(true);
    vi.mocked(h.backend.getJsRuntimeDownloadPlan).mockRejectedValueOnce('failed to download manifest: offline');
    await installRuntimeFlow(h.dialog, h.backend, h.host);
    expect(h.infos).toEqual([
      expect.objectContaining({
        message: 'Failed to load runtime download plan from manifest.',
        details: 'failed to download manifest: offline',
      }),
    ]);
    expect(h.steps).toEqual([]);
  });

  it('uninstall: no confirmation, progress, outcome with the uninstall status', async () => {
    const h = harness(true);
    await uninstallRuntimeFlow(h.dialog, h.backend, {
      ...h.host,
      status: { ...STATUS, state: 'installed', source: 'userData' },
    });
    expect(h.steps[0]).toBe('progress:Uninstalling JavaScript Runtime');
    expect(h.steps[1]).toBe('line:Preparing runtime uninstall...|Waiting for progress updates from backend.');
    expect(h.infos.at(-1)!.details).toContain('Uninstall status: completed');
  });

  it('a failed install ends the progress without a result dialog', async () => {
    const h = harness(true);
    vi.mocked(h.backend.installJsRuntime).mockRejectedValueOnce('boom');
    await installRuntimeFlow(h.dialog, h.backend, h.host);
    expect(h.steps.at(-1)).toBe('progress-closed');
    expect(h.infos).toEqual([]);
    expect(h.running).toEqual([true, false]);
  });
});
