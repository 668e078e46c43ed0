import { describe, expect, it } from 'vitest';
import { proxyUrlMissing, resetRecord, savedRecord, FORM_DEFAULTS } from './settings-logic';
import { jsRuntimePaths, jsRuntimeSummary, outcomeDetails, phaseLabel } from '../../runtime/runtime-logic';
import { bytesToMbLabel } from '../../../shared/format/byte-size';
import type { JsRuntimeStatus } from '../../../core/records/records.generated';

const loaded = {
  locale: 'de-DE',
  proxyUseSystem: false,
  proxyEnabled: true,
  proxyUrl: ' http://p:8080 ',
  proxyBypass: 'x',
  disableIntradayQuoteStorage: false,
  autoMirrorClearingTransaction: false,
  recentPortfolios: ['/a.mwdb'],
  portfolioChartDefaultRange: '5Y',
  portfolioStatisticKey: 'beta',
  portfolioColumnOrder: ['name'],
  portfolioColumnWidthsPct: { name: 40 },
  portfolioSortColumn: 'name',
  portfolioSortDirection: 'asc',
  portfolioPanelSplitPct: 55,
  portfolioZoomPct: 110,
};

describe('settings records', () => {
  it('Reset All removes exactly the six layout keys and restores the form defaults', () => {
    const record = resetRecord(loaded);
    expect(Object.keys(loaded).filter((key) => !(key in record))).toEqual([
      'portfolioColumnOrder',
      'portfolioColumnWidthsPct',
      'portfolioSortColumn',
      'portfolioSortDirection',
      'portfolioPanelSplitPct',
      'portfolioZoomPct',
    ]);
    expect(record).toMatchObject({
      ...FORM_DEFAULTS,
      recentPortfolios: ['/a.mwdb'],
      portfolioChartDefaultRange: '5Y',
      portfolioStatisticKey: 'beta',
    });
  });

  it('Save puts the form over the loaded record and keeps texts as typed', () => {
    const record = savedRecord(loaded, { ...FORM_DEFAULTS, locale: 'fr-CH', proxyUrl: '  spaced  ' });
    expect(record).toEqual({ ...loaded, ...FORM_DEFAULTS, locale: 'fr-CH', proxyUrl: '  spaced  ' });
  });

  it.each([
    [{ proxyUseSystem: false, proxyEnabled: true, proxyUrl: '   ' }, true],
    [{ proxyUseSystem: true, proxyEnabled: true, proxyUrl: '   ' }, false],
    [{ proxyUseSystem: false, proxyEnabled: false, proxyUrl: '' }, false],
    [{ proxyUseSystem: false, proxyEnabled: true, proxyUrl: 'http://p:8080' }, false],
  ])('proxy URL missing for %j: %s', (values, missing) => {
    expect(proxyUrlMissing(values)).toBe(missing);
  });
});

describe('runtime texts', () => {
  const status = (over: Partial<JsRuntimeStatus>): JsRuntimeStatus => ({
    featureEnabled: true,
    supported: true,
    state: 'notInstalled',
    platform: 'linux-x64',
    source: 'none',
    nodeCommand: 'node',
    installPath: null,
    ...over,
  });

  it.each<[JsRuntimeStatus | null, string]>([
    [null, 'Unknown'],
    [status({ supported: false }), 'Not supported on this runtime'],
    [status({ state: 'installed', source: 'env' }), 'Installed via env'],
    [status({}), 'Not installed'],
  ])('summary %#', (value, text) => {
    expect(jsRuntimeSummary(value)).toBe(text);
  });

  it('path rows keep the install path separator', () => {
    expect(jsRuntimePaths(status({ installPath: 'C:\\rt\\node-windows\\node.exe' }))[1].value).toBe(
      'C:\\rt\\node-windows\\chromium',
    );
    expect(jsRuntimePaths(status({ installPath: '/rt/node-linux/bin/node' })).map((r) => r.value)).toEqual([
      '/rt/node-linux/bin/node',
      '/rt/node-linux/bin/chromium',
      '/rt/node-linux/bin/node_modules',
    ]);
    expect(jsRuntimePaths(status({}))).toEqual([]);
  });

  it('sizes, phases and outcome details', () => {
    expect([bytesToMbLabel(1572864), bytesToMbLabel(0)]).toEqual(['1.50 MB', '0.00 MB']);
    expect([phaseLabel('extracting'), phaseLabel('whatever')]).toEqual([
      'Extracting runtime...',
      'Runtime installation',
    ]);
    const result = { status: 'failed', operationId: 'op-1', runtimeVersion: null, errorCode: 'E', errorMessage: null };
    expect(outcomeDetails(status({}), result, 'Install status')).toBe(
      'Runtime state: notInstalled\nPlatform: linux-x64\nResolution source: none\nNode command: node\nInstall path: n/a\n\nInstall status: failed\nOperation ID: op-1\nError code: E\nError: n/a',
    );
    expect(outcomeDetails(null, result, 'Uninstall status')).toBe('Runtime status is currently unavailable.');
  });
});
