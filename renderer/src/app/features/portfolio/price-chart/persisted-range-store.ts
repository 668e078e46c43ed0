/**
 * The chart's default range, kept in the setting `portfolioChartDefaultRange`: read once and
 * shared by concurrent callers, written back only when it changed.
 *
 *   const store = new PersistedRangeStore(() => backend.getSettings(), (s) => backend.saveSettings(s));
 *   const range = await store.read();   await store.persist('1Y');
 */
import type { AppSettings } from '../../../core/records/front-records';
import { ChartRange, normalizePersistedRange } from './price-chart-logic';

type StoredRange = Exclude<ChartRange, 'Custom'>;

export class PersistedRangeStore {
  private cached: StoredRange = 'Max';
  private loaded = false;
  private pending: Promise<StoredRange> | null = null;

  constructor(
    private readonly getSettings: () => Promise<AppSettings>,
    private readonly saveSettings: (settings: AppSettings) => Promise<unknown>,
    /** The settings as the backend holds them now; a write starts from these. */
    private readonly getCurrentSettings: () => Promise<AppSettings> = getSettings,
  ) {}

  read(): Promise<StoredRange> {
    if (this.loaded) {
      return Promise.resolve(this.cached);
    }
    this.pending ??= this.getSettings()
      .then((settings) => {
        this.cached = normalizePersistedRange(settings.portfolioChartDefaultRange);
        this.loaded = true;
        return this.cached;
      })
      .catch((error: unknown) => {
        console.warn('[price-chart] failed to read persisted chart range:', error);
        return this.cached;
      })
      .finally(() => (this.pending = null));
    return this.pending;
  }

  async persist(range: StoredRange): Promise<void> {
    if (this.loaded && this.cached === range) {
      return;
    }
    this.cached = range;
    this.loaded = true;
    try {
      const settings = await this.getCurrentSettings();
      if (normalizePersistedRange(settings.portfolioChartDefaultRange) !== range) {
        await this.saveSettings({ ...settings, portfolioChartDefaultRange: range });
      }
    } catch (error) {
      console.warn('[price-chart] failed to persist chart range setting:', error);
    }
  }
}
