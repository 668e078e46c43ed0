import { describe, expect, it, vi } from 'vitest';
import type { MatDialog } from '@angular/material/dialog';
import { of } from 'rxjs';
import type { BackendService } from '../../core/backend/backend';
import type { JsRuntimeProgressOut, JsRuntimeStatus } from '../../core/records/records.generated';
import { InfoDialog } from '../../shared/dialogs/info-dialog/info-dialog';
import { ProgressDialog } from '../../shared/dialogs/progress-dialog/progress-dialog';
import {
  RuntimeDownloadConfirmDialog,
  type RuntimeDownloadConfirmData,
} from './runtime-download-confirm-dialog/runtime-download-confirm-dialog';
import {
  ABOUT_INSTALL,
  installRuntimeFlow,
  MIN_PROGRESS_MS,
  QUOTE_EDITOR_INSTALL,
  SETTINGS_INSTALL,
  STATISTICS_EDITOR_INSTALL,
  uninstallRuntimeFlow,
} from './runtime-flows';
import { phaseLabel } from './runtime-logic';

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
  const confirmed: RuntimeDownloadConfirmData[] = [];
  let listener: ((e: JsRuntimeProgressOut) => void) | null = null;
  let progressClosedAt = 0;
  let progressOpenedAt = 0;
  const dialog = {
    open: vi.fn((component: unknown, config: { data: Record<string, string> }) => {
      if (component === RuntimeDownloadConfirmDialog) {
        steps.push(`confirm:${config.data['title']}`);
        confirmed.push(config.data as unknown as RuntimeDownloadConfirmData);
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
      totalDownloadBytes: 3670016,
      components: [
        { name: 'Node.js', downloadBytes: 1048576 },
        { name: 'Chromium', downloadBytes: 2621440 },
      ],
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
  return { dialog, backend, host, steps, infos, confirmed, running, shown: () => progressClosedAt - progressOpenedAt };
}

describe('runtime flows', () => {
  it('install: plan, consent, progress lines from events, at least 300 ms, outcome', async () => {
    const h = harness(true);
    await installRuntimeFlow(h.dialog, h.backend, SETTINGS_INSTALL, h.host);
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
    await installRuntimeFlow(h.dialog, h.backend, SETTINGS_INSTALL, h.host);
    expect(h.steps).toEqual(['confirm:Confirm Runtime Install']);
    expect(h.backend.installJsRuntime).not.toHaveBeenCalled();
  });

  it('a failed plan ends with its own dialog', async () => {
    const h = harness(true);
    vi.mocked(h.backend.getJsRuntimeDownloadPlan).mockRejectedValueOnce('failed to download manifest: offline');
    await installRuntimeFlow(h.dialog, h.backend, SETTINGS_INSTALL, h.host);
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
    await installRuntimeFlow(h.dialog, h.backend, SETTINGS_INSTALL, h.host);
    expect(h.steps.at(-1)).toBe('progress-closed');
    expect(h.infos).toEqual([]);
    expect(h.running).toEqual([true, false]);
  });

  const INSTALLED = { ...STATUS, state: 'installed', source: 'userData', installPath: '/rt/node' };
  const COMPLETED = 'Runtime install/reinstall command completed. See details below.';
  it.each([
    {
      name: 'settings',
      screen: SETTINGS_INSTALL,
      confirm: 'Confirm Runtime Reinstall',
      progress: 'Installing JavaScript Runtime',
      phase: 'Downloading runtime...',
      info: ['JavaScript Runtime', COMPLETED],
      details: 'Install status: completed\nOperation ID: op-1\nError code: n/a\nError: n/a',
    },
    {
      name: 'About',
      screen: ABOUT_INSTALL,
      confirm: 'Confirm Runtime Reinstall',
      progress: 'Installing JavaScript Runtime',
      phase: 'Downloading runtime...',
      info: ['JavaScript Runtime', COMPLETED],
      details:
        'Runtime state: installed\nPlatform: linux-x64\nResolution source: userData\nInstall status: completed\nOperation ID: op-1\nError: n/a',
    },
    {
      name: 'quote server editor',
      screen: QUOTE_EDITOR_INSTALL,
      confirm: 'Confirm Runtime Reinstall',
      progress: 'Reinstalling JavaScript Runtime',
      phase: 'Downloading runtime...',
      info: [
        'JavaScript Runtime Required',
        'This quote source requires JavaScript-rendered runtime support. The installer command has been invoked; see details below.',
      ],
      details: 'Install status: completed\nOperation ID: op-1\nError code: n/a\nError: n/a',
    },
    {
      name: 'statistics server editor',
      screen: STATISTICS_EDITOR_INSTALL,
      confirm: 'Confirm Runtime Install',
      progress: 'Installing JavaScript Runtime',
      phase: 'downloading_archive',
      info: ['JavaScript Runtime', 'The runtime installer has finished.'],
      details: 'Install status: completed',
    },
  ])('the $name install: plan sizes, its own texts', async ({ screen, confirm, progress, phase, info, details }) => {
    const h = harness(true);
    await installRuntimeFlow(h.dialog, h.backend, screen, { ...h.host, status: INSTALLED });
    expect(h.confirmed).toEqual([
      expect.objectContaining({
        title: confirm,
        components: [
          { name: 'Node.js', sizeLabel: '1.00 MB' },
          { name: 'Chromium', sizeLabel: '2.50 MB' },
        ],
        totalLabel: '3.50 MB',
        runtimeVersion: '1',
        platform: 'linux-x64',
      }),
    ]);
    expect(h.steps).toContain(`progress:${progress}`);
    expect(h.steps).toContain(`pct:42.5|${phase}|42 of 100`);
    expect(h.infos.at(-1)).toMatchObject({ title: info[0], message: info[1] });
    expect(h.infos.at(-1)!.details).toContain(details);
  });

  it.each([
    ['verifying_signature', 'Verifying signature...'],
    ['removing_backup', 'Removing runtime backup...'],
    ['completed', 'Completed'],
    ['toString', 'Runtime installation'],
    ['', 'Runtime installation'],
  ])('labels the runtime phase %s', (phase, label) => {
    expect(phaseLabel(phase)).toBe(label);
  });
});
