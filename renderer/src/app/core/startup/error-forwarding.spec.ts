import { FakeBridge, fail, ok, settle } from '../../../testing/fake-bridge';
import {
  describeWindowError,
  formatErrorForLog,
  installGlobalErrorForwarding,
  sanitizeResourceUrl,
} from './error-forwarding';

describe('formatErrorForLog', () => {
  it('writes name, message and stack on one line', () => {
    const error = new TypeError('bad\nvalue');
    error.stack = 'TypeError: bad\n    at f (main.js:1:2)';
    expect(formatErrorForLog(error)).toBe('TypeError: bad value | TypeError: bad at f (main.js:1:2)');
  });

  it.each([
    ['a string', 'plain\t\ttext', 'plain text'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
  ])('gives the text form of %s', (_name, value, expected) => {
    expect(formatErrorForLog(value)).toBe(expected);
  });

  it('cuts to 2048 characters', () => {
    expect(formatErrorForLog('x'.repeat(5000))).toHaveLength(2048);
  });
});

describe('sanitizeResourceUrl', () => {
  it.each([
    ['/main.js?t=secret#x', 'http://127.0.0.1:4000/main.js'],
    ['http://127.0.0.1:4000/auth?t=abc', 'http://127.0.0.1:4000/auth'],
    ['http://[bad/x?y', 'http://[bad/x'],
  ])('%s → %s', (url, expected) => {
    expect(sanitizeResourceUrl(url, 'http://127.0.0.1:4000/')).toBe(expected);
  });
});

describe('global error forwarding', () => {
  let bridge: FakeBridge;
  let remove: () => void;

  beforeEach(() => {
    bridge = new FakeBridge({ log_frontend_error: () => ok(null) });
    vi.stubGlobal('fetch', bridge.fetch);
    remove = installGlobalErrorForwarding(window);
  });

  afterEach(() => {
    remove();
    vi.unstubAllGlobals();
  });

  const messages = () => bridge.callsOf('log_frontend_error').map((c) => c.args['message']);

  it('forwards a window error with its place', async () => {
    const error = new Error('boom');
    error.stack = '';
    window.dispatchEvent(
      new ErrorEvent('error', {
        error,
        message: 'boom',
        filename: 'http://127.0.0.1:4000/main.js?v=1',
        lineno: 3,
        colno: 7,
      }),
    );
    await settle();
    expect(messages()).toEqual(['[window] Error: boom at http://127.0.0.1:4000/main.js:3:7']);
  });

  it('forwards an unhandled rejection', async () => {
    const event = new Event('unhandledrejection') as PromiseRejectionEvent;
    Object.defineProperty(event, 'reason', { value: 'no portfolio' });
    window.dispatchEvent(event);
    await settle();
    expect(messages()).toEqual(['[unhandledrejection] no portfolio']);
  });

  it('names a script that failed to load', () => {
    const script = document.createElement('script');
    script.src = 'http://127.0.0.1:4000/chunk.js?t=1';
    const event = new ErrorEvent('error');
    Object.defineProperty(event, 'target', { value: script });
    expect(describeWindowError(event)).toBe('[resource] failed to load script http://127.0.0.1:4000/chunk.js');
  });

  it('only writes to the console when the backend refuses the log line', async () => {
    bridge.route('log_frontend_error', () => fail('down'));
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    window.dispatchEvent(new ErrorEvent('error', { message: 'x' }));
    await settle();
    expect(consoleError).toHaveBeenCalledWith('[main] Failed to write renderer error to native log:', 'down');
    consoleError.mockRestore();
  });
});
