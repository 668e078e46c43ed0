import type { AppSettings } from '../../../core/records/front-records';
import { PersistedRangeStore } from './persisted-range-store';

describe('PersistedRangeStore', () => {
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => vi.restoreAllMocks());

  it('reads once for concurrent callers; a failed read is tried again', async () => {
    const stored: AppSettings = { portfolioChartDefaultRange: '1y' };
    const read = vi.fn().mockRejectedValueOnce('busy').mockResolvedValue(stored);
    const store = new PersistedRangeStore(read, vi.fn());
    expect(await store.read()).toBe('Max');
    expect(await Promise.all([store.read(), store.read()])).toEqual(['1Y', '1Y']);
    expect(await store.read()).toBe('1Y');
    expect(read).toHaveBeenCalledTimes(2);
  });

  it('writes the whole current record only when the normalised value differs', async () => {
    const current: AppSettings = { locale: 'de-DE', portfolioChartDefaultRange: ' 5y' };
    const save = vi.fn().mockResolvedValue(undefined);
    const store = new PersistedRangeStore(vi.fn(), save, async () => current);
    await store.persist('5Y');
    expect(save).not.toHaveBeenCalled();
    await store.persist('1M');
    expect(save).toHaveBeenCalledWith({ locale: 'de-DE', portfolioChartDefaultRange: '1M' });
    await store.persist('1M');
    expect(save).toHaveBeenCalledTimes(1);
    expect(await store.read()).toBe('1M');
  });
});
