import { FakeBridge, fail, ok } from '../../testing/fake-bridge';
import { pageAction } from './page-action';

describe('pageAction', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    bridge = new FakeBridge();
    vi.stubGlobal('fetch', bridge.fetch);
    bridge.route('platform:page|action_begin', () => ok(7));
    bridge.route('platform:page|action_end', () => ok(null));
  });

  afterEach(() => vi.unstubAllGlobals());

  const order = () => bridge.calls.map((call) => call.command);

  it('marks the start before the steps and the end after them, with the same id', async () => {
    bridge.route('step', () => ok(1));
    const result = await pageAction('paste', async () => {
      await fetch('/ipc/step', { method: 'POST', body: '{}' });
      return 'pasted';
    });
    expect(result).toBe('pasted');
    expect(order()).toEqual(['platform:page|action_begin', 'step', 'platform:page|action_end']);
    expect(bridge.calls[0].args).toEqual({ name: 'paste' });
    expect(bridge.calls[2].args).toEqual({ id: 7 });
  });

  it('marks the end also when a step fails, and passes the failure on', async () => {
    await expect(pageAction('paste', () => Promise.reject('disk full'))).rejects.toBe('disk full');
    expect(order()).toEqual(['platform:page|action_begin', 'platform:page|action_end']);
  });

  it('runs no step once the close has begun, and passes its text on', async () => {
    const refusal = 'Morrowdesk is closing: the paste was refused and changed nothing';
    bridge.route('platform:page|action_begin', () => fail(refusal));
    const steps = vi.fn(() => Promise.resolve(1));
    await expect(pageAction('paste', steps)).rejects.toBe(refusal);
    expect(steps).not.toHaveBeenCalled();
    expect(order()).toEqual(['platform:page|action_begin']);
  });
});
