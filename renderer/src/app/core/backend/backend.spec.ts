import { TestBed } from '@angular/core/testing';
import { COMMAND_CASES, MAPPED_ANSWERS } from '../../../testing/client-command-cases';
import { FakePlatform } from '../../../testing/fake-platform';
import { BackendService } from './backend';

function setup() {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  for (const [command, reply] of Object.entries(MAPPED_ANSWERS)) {
    platform.core.answer(command, reply);
  }
  return { backend: TestBed.inject(BackendService), platform };
}

describe('BackendService', () => {
  beforeEach(() => vi.spyOn(console, 'info').mockImplementation(() => {}));
  afterEach(() => vi.restoreAllMocks());

  it.each(COMMAND_CASES)('%s(%j) reaches %s unchanged', async (method, args, command, sent) => {
    const { backend, platform } = setup();
    const name = method === 'cancelFetchQuotes' ? 'cancelQuoteRefresh' : method;
    const member = backend[name as keyof BackendService] as (...a: unknown[]) => Promise<unknown>;
    await member(...args);
    expect(platform.core.calls[0]).toEqual({ command, args: sent });
  });

  it('passes failures and event subscriptions through', async () => {
    const { backend, platform } = setup();
    platform.core.answer('open_portfolio', () => {
      throw 'failed to open portfolio: not a database';
    });
    await expect(backend.openPortfolio()).rejects.toBe('failed to open portfolio: not a database');
    const dirty: boolean[] = [];
    const stop = backend.onPortfolioDirtyChanged((payload) => dirty.push(payload.dirty));
    await new Promise((resolve) => setTimeout(resolve));
    platform.events.emit('portfolio:dirty-changed', { dirty: true });
    stop();
    platform.events.emit('portfolio:dirty-changed', { dirty: false });
    expect(dirty).toEqual([true]);
    expect(
      backend.getUpdaterDownloadPlan({ rid: 1, version: '2', currentVersion: '1', rawJson: { url: 'u' } }).downloadUrl,
    ).toBe('u');
  });

  it('starts with no portfolio switch requested', () => {
    expect(setup().backend.portfolioLoadRequested()).toBe(false);
  });
});
