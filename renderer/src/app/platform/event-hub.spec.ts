import { FakeWebSocket, ManualScheduler, settle } from '../../testing/fake-bridge';
import { Channel } from './channel';
import { EventHub, EventMessage, EVENTS_RECONNECTED, eventsUrl, listen, resetDefaultEventHub } from './event-hub';
import { pageId } from './page-id';

function makeHub(backoffMs?: number[]) {
  const sockets: FakeWebSocket[] = [];
  const scheduler = new ManualScheduler();
  const hub = new EventHub({
    url: () => 'ws://127.0.0.1:4000/events',
    createSocket: (url) => {
      const socket = new FakeWebSocket(url);
      sockets.push(socket);
      return socket;
    },
    schedule: scheduler.schedule,
    backoffMs,
  });
  return { hub, sockets, scheduler, socket: () => sockets.at(-1)! };
}

describe('EventHub', () => {
  it('shares one socket among listeners and resolves listen once it is open', async () => {
    const { hub, sockets } = makeHub();
    let resolved = false;
    const first = hub.listen('a', () => {}).then((off) => ((resolved = true), off));
    const second = hub.listen('b', () => {});
    await settle();
    expect(resolved).toBe(false);

    sockets[0].open();
    await Promise.all([first, second]);
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe('ws://127.0.0.1:4000/events');

    await hub.listen('c', () => {});
    expect(sockets).toHaveLength(1);
  });

  it('delivers event frames to the handlers of that name only, until removed', async () => {
    const { hub, socket } = makeHub();
    const seen: EventMessage<unknown>[] = [];
    const other: unknown[] = [];
    const pending = hub.listen('menu:about', (e) => seen.push(e));
    void hub.listen('menu:help', (e) => other.push(e));
    socket().open();
    const unlisten = await pending;

    socket().receive({ event: 'menu:about', payload: { version: '5.1.2' } });
    socket().receive({ event: 'menu:about' });
    unlisten();
    socket().receive({ event: 'menu:about', payload: 3 });

    expect(seen).toEqual([
      { event: 'menu:about', payload: { version: '5.1.2' } },
      { event: 'menu:about', payload: null },
    ]);
    expect(other).toEqual([]);
  });

  it('gives the same function listening twice two independent removers', async () => {
    const { hub, socket } = makeHub();
    const calls: number[] = [];
    const handler = () => calls.push(1);
    const a = hub.listen('x', handler);
    const b = hub.listen('x', handler);
    socket().open();
    const [offA] = await Promise.all([a, b]);
    offA();
    socket().receive({ event: 'x', payload: 1 });
    expect(calls).toHaveLength(1);
  });

  it('ignores malformed frames and keeps delivering', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { hub, socket } = makeHub();
    const seen: unknown[] = [];
    const pending = hub.listen('x', (e) => seen.push(e.payload));
    socket().open();
    await pending;

    for (const bad of ['not json', '42', 'null', '{"neither":1}', '{"event":5}']) {
      socket().receive(bad);
    }
    socket().receive({ event: 'x', payload: 'after' });

    expect(seen).toEqual(['after']);
    expect(warn).toHaveBeenCalledTimes(5);
    warn.mockRestore();
  });

  it('keeps calling the other handlers when one throws, and reports the error', async () => {
    const reported: unknown[] = [];
    vi.stubGlobal('reportError', (e: unknown) => reported.push(e));
    const { hub, socket } = makeHub();
    const seen: string[] = [];
    const a = hub.listen('x', () => {
      throw new Error('handler failed');
    });
    const b = hub.listen('x', () => seen.push('second'));
    socket().open();
    await Promise.all([a, b]);

    socket().receive({ event: 'x', payload: null });
    expect(seen).toEqual(['second']);
    expect(reported).toEqual([new Error('handler failed')]);
    vi.unstubAllGlobals();
  });

  it('reconnects with growing delays, resets them after a success, and keeps its listeners', async () => {
    const { hub, sockets, scheduler, socket } = makeHub([10, 20, 40]);
    const seen: unknown[] = [];
    const pending = hub.listen('x', (e) => seen.push(e.payload));
    socket().open();
    await pending;

    socket().drop();
    expect(scheduler.runNext()).toBe(10);
    socket().drop();
    expect(scheduler.runNext()).toBe(20);
    socket().drop();
    expect(scheduler.runNext()).toBe(40);
    socket().drop();
    expect(scheduler.runNext()).toBe(40);
    expect(sockets).toHaveLength(5);
    expect(hub.connected).toBe(false);

    socket().open();
    expect(hub.connected).toBe(true);
    socket().receive({ event: 'x', payload: 'again' });
    expect(seen).toEqual(['again']);

    socket().drop();
    expect(scheduler.runNext()).toBe(10);
  });

  it('tells its listeners when the socket opens again after a break, not when it first opens', async () => {
    const { hub, scheduler, socket } = makeHub([5]);
    const reopened: unknown[] = [];
    const pending = hub.listen(EVENTS_RECONNECTED, (e) => reopened.push(e.payload));
    socket().open();
    await pending;
    expect(reopened).toEqual([]);
    socket().drop();
    scheduler.runNext();
    socket().drop();
    scheduler.runNext();
    expect(reopened).toEqual([]);
    socket().open();
    expect(reopened).toEqual([null]);
  });

  it('makes listen wait through failed attempts until a socket opens', async () => {
    const { hub, scheduler, socket } = makeHub([5]);
    let done = false;
    const pending = hub.listen('x', () => {}).then(() => (done = true));
    socket().drop();
    scheduler.runNext();
    await settle();
    expect(done).toBe(false);
    socket().open();
    await pending;
    expect(done).toBe(true);
  });

  it('ignores events of a replaced socket', async () => {
    const { hub, sockets, scheduler, socket } = makeHub([1]);
    const seen: unknown[] = [];
    const pending = hub.listen('x', (e) => seen.push(e.payload));
    socket().open();
    await pending;
    const old = sockets[0];
    old.drop();
    scheduler.runNext();
    old.receive({ event: 'x', payload: 'stale' });
    old.drop();
    expect(scheduler.pending).toHaveLength(0);
    expect(seen).toEqual([]);
  });

  it('retries when the socket cannot even be created', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const scheduler = new ManualScheduler();
    let attempts = 0;
    const hub = new EventHub({
      url: () => 'ws://x/events',
      createSocket: (url) => {
        attempts += 1;
        if (attempts === 1) {
          throw new Error('SyntaxError');
        }
        return new FakeWebSocket(url);
      },
      schedule: scheduler.schedule,
    });
    void hub.listen('x', () => {});
    expect(attempts).toBe(1);
    scheduler.runNext();
    expect(attempts).toBe(2);
    vi.restoreAllMocks();
  });

  it('stops for good when disposed', async () => {
    const { hub, scheduler, socket } = makeHub();
    const pending = hub.listen('x', () => {});
    socket().open();
    await pending;
    hub.dispose();
    expect(socket().closed).toBe(true);
    socket().drop();
    expect(scheduler.pending).toHaveLength(0);
  });
});

describe('Channel', () => {
  it('serialises as {"__channel": id} and receives only its own frames until closed', async () => {
    const { hub, socket } = makeHub();
    const a = new Channel<number>(undefined, hub);
    const b = new Channel<number>(undefined, hub);
    const seenA: number[] = [];
    const seenB: number[] = [];
    a.onmessage = (m) => seenA.push(m);
    b.onmessage = (m) => seenB.push(m);
    expect(a.id).not.toBe(b.id);
    expect(JSON.parse(JSON.stringify({ onEvent: a }))).toEqual({ onEvent: { __channel: a.id } });

    socket().open();
    await a.ready();
    socket().receive({ channel: a.id, message: 1 });
    socket().receive({ channel: b.id, message: 2 });
    socket().receive({ channel: 'unknown', message: 3 });
    a.close();
    socket().receive({ channel: a.id, message: 4 });

    expect(seenA).toEqual([1]);
    expect(seenB).toEqual([2]);
  });
});

describe('listen (page-wide hub)', () => {
  beforeEach(() => {
    FakeWebSocket.reset();
    vi.stubGlobal('WebSocket', FakeWebSocket);
  });

  afterEach(() => {
    resetDefaultEventHub();
    vi.unstubAllGlobals();
  });

  it('connects to /events on the page origin, naming the page', async () => {
    const seen: unknown[] = [];
    const pending = listen('menu:about', (e) => seen.push(e.payload));
    const socket = FakeWebSocket.latest();
    expect(socket.url).toBe(eventsUrl(location, pageId()));
    expect(socket.url).toMatch(/^ws:\/\/[^/]+\/events\?page=[\w-]+$/);
    socket.open();
    await pending;
    socket.receive({ event: 'menu:about', payload: { appName: 'Morrowdesk' } });
    expect(seen).toEqual([{ appName: 'Morrowdesk' }]);
  });

  it.each([
    [{ protocol: 'http:', host: '127.0.0.1:41234' }, 'ws://127.0.0.1:41234/events'],
    [{ protocol: 'https:', host: 'example.test' }, 'wss://example.test/events'],
  ])('eventsUrl(%o) is %s', (location, expected) => {
    expect(eventsUrl(location)).toBe(expected);
  });

  it('puts the page id in the query', () => {
    expect(eventsUrl({ protocol: 'http:', host: '127.0.0.1:4' }, 'a-1')).toBe('ws://127.0.0.1:4/events?page=a-1');
  });
});
