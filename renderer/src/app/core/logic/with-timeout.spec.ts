import { withTimeout } from './with-timeout';

describe('withTimeout', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('settles like the promise and clears its timer', async () => {
    await expect(withTimeout(Promise.resolve(5), 'listItems', 30_000)).resolves.toBe(5);
    await expect(withTimeout(Promise.reject('busy'), 'listItems', 30_000)).rejects.toBe('busy');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps waiting until the limit, then rejects with the label and the limit', async () => {
    let late: (value: number) => void = () => {};
    const inTime = withTimeout(new Promise<number>((resolve) => (late = resolve)), 'listItems', 30_000);
    await vi.advanceTimersByTimeAsync(29_999);
    late(1);
    await expect(inTime).resolves.toBe(1);

    const slow = withTimeout(new Promise<number>(() => {}), 'listServers', 30_000);
    const check = expect(slow).rejects.toThrow("Operation 'listServers' timed out after 30000ms");
    await vi.advanceTimersByTimeAsync(30_000);
    await check;
  });
});
