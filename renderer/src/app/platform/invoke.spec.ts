import { FakeBridge, FakeWebSocket, fail, ok, settle } from '../../testing/fake-bridge';
import { Channel } from './channel';
import { EventHub } from './event-hub';
import { activateMenuItem, hostInfo } from './host';
import { invoke } from './invoke';
import { pageId } from './page-id';
import { getCurrentWindow } from './window';

describe('invoke', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    bridge = new FakeBridge();
    vi.stubGlobal('fetch', bridge.fetch);
  });

  afterEach(() => vi.unstubAllGlobals());

  it('posts the JSON argument object to /ipc/<encoded command> with same-origin credentials', async () => {
    bridge.route('platform:window|set_title', () => ok(null));
    await invoke('platform:window|set_title', { title: 'Ä "quoted"' });

    const [call] = bridge.calls;
    expect(call.url).toBe('/ipc/platform%3Awindow%7Cset_title');
    expect(call.init.method).toBe('POST');
    expect(call.init.credentials).toBe('same-origin');
    expect(call.args).toEqual({ title: 'Ä "quoted"' });
  });

  it('names this page on every call, with the id its event socket gives', async () => {
    bridge.route('cmd', () => ok(null));
    await invoke('cmd');
    await invoke('cmd');
    const pages = bridge.calls.map((call) => new Headers(call.init.headers).get('X-Morrowdesk-Page'));
    expect(pages).toEqual([pageId(), pageId()]);
    expect(pageId()).toMatch(/^[\w-]{1,64}$/);
  });

  it('sends {} when there are no arguments', async () => {
    bridge.route('health_status', () => ok({ appVersion: '5.1.2' }));
    await expect(invoke('health_status')).resolves.toEqual({ appVersion: '5.1.2' });
    expect(bridge.calls[0].init.body).toBe('{}');
  });

  it.each([
    ['an object', '{"a":[1,2]}', { a: [1, 2] }],
    ['null', 'null', null],
    ['an empty body', '', null],
    ['a string', '"text"', 'text'],
    ['a number', '42', 42],
  ])('resolves a 200 answer holding %s', async (_name, body, expected) => {
    bridge.route('cmd', () => ({ status: 200, body }));
    await expect(invoke('cmd')).resolves.toEqual(expected);
  });

  it('rejects a 400 answer with the error text unchanged', async () => {
    const text = 'failed to open portfolio: "/tmp/a b.db" (os error 2)\n  second line ';
    bridge.route('open', () => fail(text));
    await expect(invoke('open')).rejects.toBe(text);
  });

  it.each([
    [401, 'unauthorized', /refused command 'cmd' with HTTP 401: unauthorized/],
    [403, '', /refused command 'cmd' with HTTP 403$/],
    [500, 'boom', /HTTP 500: boom/],
  ])('rejects HTTP %i with a text naming command and status', async (status, body, pattern) => {
    bridge.route('cmd', () => ({ status, body }));
    const error = await invoke('cmd').catch((e: unknown) => e);
    expect(typeof error).toBe('string');
    expect(error).toMatch(pattern);
  });

  it('rejects a 200 answer that is not JSON with a clear text', async () => {
    bridge.route('cmd', () => ({ status: 200, body: '<html>' }));
    await expect(invoke('cmd')).rejects.toMatch(/answered command 'cmd' with invalid JSON: <html>/);
  });

  it('rejects with a text when the backend cannot be reached', async () => {
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')));
    await expect(invoke('cmd')).rejects.toBe("Cannot reach the Morrowdesk backend for command 'cmd': Failed to fetch");
  });

  it('serialises a channel argument as {"__channel": id} once the event socket is open', async () => {
    const sockets: FakeWebSocket[] = [];
    const hub = new EventHub({
      url: () => 'ws://x/events',
      createSocket: (url) => {
        sockets.push(new FakeWebSocket(url));
        return sockets.at(-1)!;
      },
      schedule: () => {},
    });
    const channel = new Channel<number>(undefined, hub);
    bridge.route('download', () => ok(null));

    const pending = invoke('download', { rid: 7, onEvent: channel });
    await settle();
    expect(bridge.calls).toHaveLength(0);

    sockets[0].open();
    await pending;
    expect(bridge.calls[0].args).toEqual({ rid: 7, onEvent: { __channel: channel.id } });
    hub.dispose();
  });
});

describe('window and host commands', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    bridge = new FakeBridge({
      'platform:window|set_title': () => ok(null),
      'platform:window|set_background_color': () => ok(null),
      'platform:host|menu_activate': () => ok(null),
      'platform:host|info': () =>
        ok({ host: 'browser', menu: [{ label: 'File', items: [{ id: 'open', label: 'Open' }] }] }),
    });
    vi.stubGlobal('fetch', bridge.fetch);
  });

  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['setTitle', () => getCurrentWindow().setTitle('Morrowdesk'), 'platform:window|set_title', { title: 'Morrowdesk' }],
    [
      'setBackgroundColor',
      () => getCurrentWindow().setBackgroundColor('#f1f1f1'),
      'platform:window|set_background_color',
      { color: '#f1f1f1' },
    ],
    ['activateMenuItem', () => activateMenuItem('file.open'), 'platform:host|menu_activate', { id: 'file.open' }],
  ])('%s sends its platform command', async (_name, act, command, args) => {
    await expect(act()).resolves.toBeUndefined();
    expect(bridge.calls.map((c) => [c.command, c.args])).toEqual([[command, args]]);
  });

  it('hostInfo returns the host kind and the menu model', async () => {
    const info = await hostInfo();
    expect(info.host).toBe('browser');
    expect(info.menu[0].items[0]).toEqual({ id: 'open', label: 'Open' });
  });

  it('passes a platform command error through unchanged', async () => {
    bridge.route('platform:window|set_title', () => fail('window operation not allowed'));
    await expect(getCurrentWindow().setTitle('x')).rejects.toBe('window operation not allowed');
  });
});
