/**
 * The settings dialog's record handling: the seven edited keys, their defaults, and the six
 * layout keys that Reset All removes.
 *
 *   const record = resetRecord(loaded);   // defaults over the form keys, layout keys gone
 */
import type { AppSettings } from '../../../core/records/front-records';

export interface SettingsFormValues {
  locale: string;
  proxyUseSystem: boolean;
  proxyEnabled: boolean;
  proxyUrl: string;
  proxyBypass: string;
  disableIntradayQuoteStorage: boolean;
  autoMirrorClearingTransaction: boolean;
}

export const FORM_DEFAULTS: Readonly<SettingsFormValues> = {
  locale: '',
  proxyUseSystem: true,
  proxyEnabled: false,
  proxyUrl: '',
  proxyBypass: 'localhost,127.0.0.1',
  disableIntradayQuoteStorage: true,
  autoMirrorClearingTransaction: true,
};

export const LAYOUT_KEYS = [
  'portfolioColumnOrder',
  'portfolioColumnWidthsPct',
  'portfolioSortColumn',
  'portfolioSortDirection',
  'portfolioPanelSplitPct',
  'portfolioZoomPct',
] as const;

export const RESET_PROMPT =
  'Reset all settings to defaults? This includes column order, widths, and the portfolio/chart split ratio.';

export function formValuesOf(settings: AppSettings): SettingsFormValues {
  return {
    locale: settings.locale ?? FORM_DEFAULTS.locale,
    proxyUseSystem: settings.proxyUseSystem ?? FORM_DEFAULTS.proxyUseSystem,
    proxyEnabled: settings.proxyEnabled ?? FORM_DEFAULTS.proxyEnabled,
    proxyUrl: settings.proxyUrl ?? FORM_DEFAULTS.proxyUrl,
    proxyBypass: settings.proxyBypass ?? FORM_DEFAULTS.proxyBypass,
    disableIntradayQuoteStorage: settings.disableIntradayQuoteStorage ?? FORM_DEFAULTS.disableIntradayQuoteStorage,
    autoMirrorClearingTransaction:
      settings.autoMirrorClearingTransaction ?? FORM_DEFAULTS.autoMirrorClearingTransaction,
  };
}

/** A blank proxy URL only matters while the manual proxy is on. */
export function proxyUrlMissing(
  values: Pick<SettingsFormValues, 'proxyUseSystem' | 'proxyEnabled' | 'proxyUrl'>,
): boolean {
  return !values.proxyUseSystem && values.proxyEnabled && values.proxyUrl.trim() === '';
}

export function savedRecord(loaded: AppSettings, values: SettingsFormValues): AppSettings {
  return { ...loaded, ...values };
}

export function resetRecord(loaded: AppSettings): AppSettings {
  const record: AppSettings = { ...loaded, ...FORM_DEFAULTS };
  for (const key of LAYOUT_KEYS) delete record[key];
  return record;
}
