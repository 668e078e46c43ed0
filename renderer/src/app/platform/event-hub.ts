/**
 * The one WebSocket to the bridge's `/events` endpoint, shared by every event listener and
 * callback channel of the page. Frames are `{"event": name, "payload": ...}` for broadcasts and
 * `{"channel": id, "message": ...}` for callback channels.
 *
 *   const stop = await listen<AboutPayload>('menu:about', (e) => show(e.payload));
 *   stop();
 */

import { pageId } from './page-id';

export interface EventMessage<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (message: EventMessage<T>) => void;
export type Unlisten = () => void;

/** The part of the browser's WebSocket the hub uses; tests hand in a fake. */
export interface EventSocket {
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  close(): void;
}

export interface EventHubOptions {
  url: () => string;
  createSocket: (url: string) => EventSocket;
  /** Runs `task` after `delayMs`; injectable so reconnection can be tested without waiting. */
  schedule: (task: () => void, delayMs: number) => void;
  /** Delays before the 1st, 2nd, ... reconnection attempt; the last one repeats. */
  backoffMs?: readonly number[];
}

export const DEFAULT_BACKOFF_MS: readonly number[] = [250, 500, 1000, 2000, 5000];

/**
 * Delivered by the hub itself (payload null) each time the socket opens again after it was
 * open: what the backend sent in between is lost, so a page that keeps state up to date from
 * events reads it anew.
 */
export const EVENTS_RECONNECTED = 'platform:events-reconnected';

export class EventHub {
  private readonly handlers = new Map<string, Set<EventHandler<unknown>>>();
  private readonly channels = new Map<string, (message: unknown) => void>();
  private readonly openWaiters: (() => void)[] = [];
  private readonly backoffMs: readonly number[];
  private socket: EventSocket | null = null;
  private isOpen = false;
  private reconnectScheduled = false;
  private failedAttempts = 0;
  private everOpened = false;
  private disposed = false;

  constructor(private readonly options: EventHubOptions) {
    this.backoffMs = options.backoffMs?.length ? options.backoffMs : DEFAULT_BACKOFF_MS;
  }

  /**
   * Registers `handler` for `event`. Resolves once the socket is open, i.e. once the
   * subscription is in place and backend broadcasts reach it.
   */
  async listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    const handlers = this.handlers.get(event) ?? new Set<EventHandler<unknown>>();
    this.handlers.set(event, handlers);
    // A wrapper, so that listening twice with the same function gives two independent removers.
    const entry: EventHandler<unknown> = (message) => handler(message as EventMessage<T>);
    handlers.add(entry);
    const unlisten = () => {
      handlers.delete(entry);
      if (handlers.size === 0 && this.handlers.get(event) === handlers) {
        this.handlers.delete(event);
      }
    };
    await this.ready();
    return unlisten;
  }

  /** Routes channel frames with this id to `deliver`; returns the remover. */
  addChannel(id: string, deliver: (message: unknown) => void): Unlisten {
    this.channels.set(id, deliver);
    this.ensureConnected();
    return () => {
      if (this.channels.get(id) === deliver) {
        this.channels.delete(id);
      }
    };
  }

  /** Resolves when the socket is open (at once if it already is). */
  ready(): Promise<void> {
    this.ensureConnected();
    if (this.isOpen) {
      return Promise.resolve();
    }
    return new Promise((resolve) => this.openWaiters.push(resolve));
  }

  get connected(): boolean {
    return this.isOpen;
  }

  /** Closes the socket for good; pending `ready()` promises stay pending. */
  dispose(): void {
    this.disposed = true;
    this.isOpen = false;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onclose = socket.onerror = socket.onmessage = null;
      socket.close();
    }
    this.handlers.clear();
    this.channels.clear();
  }

  private ensureConnected(): void {
    if (this.disposed || this.socket || this.reconnectScheduled) {
      return;
    }
    this.connect();
  }

  private connect(): void {
    this.reconnectScheduled = false;
    if (this.disposed) {
      return;
    }
    let socket: EventSocket;
    try {
      socket = this.options.createSocket(this.options.url());
    } catch (error) {
      console.warn('[platform] cannot open the event socket:', error);
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) {
        return;
      }
      this.isOpen = true;
      this.failedAttempts = 0;
      for (const resolve of this.openWaiters.splice(0)) {
        resolve();
      }
      if (this.everOpened) {
        this.deliver({ event: EVENTS_RECONNECTED, payload: null });
      }
      this.everOpened = true;
    };
    socket.onmessage = (ev) => {
      if (this.socket === socket) {
        this.dispatch(ev.data);
      }
    };
    // Every failure ends in a close event; reconnection is handled there.
    socket.onerror = () => {};
    socket.onclose = () => {
      if (this.socket !== socket) {
        return;
      }
      this.socket = null;
      this.isOpen = false;
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.disposed || this.reconnectScheduled) {
      return;
    }
    const delay = this.backoffMs[Math.min(this.failedAttempts, this.backoffMs.length - 1)];
    this.failedAttempts += 1;
    this.reconnectScheduled = true;
    this.options.schedule(() => this.connect(), delay);
  }

  private deliver(message: EventMessage<unknown>): void {
    // Copy first: a handler may remove itself (or others) while being called.
    for (const handler of [...(this.handlers.get(message.event) ?? [])]) {
      callSafely(() => handler(message));
    }
  }

  private dispatch(data: unknown): void {
    let frame: unknown;
    try {
      frame = JSON.parse(String(data));
    } catch {
      console.warn('[platform] ignoring an event frame that is not JSON:', data);
      return;
    }
    if (typeof frame !== 'object' || frame === null) {
      console.warn('[platform] ignoring an event frame that is not an object:', data);
      return;
    }
    const record = frame as Record<string, unknown>;
    if (typeof record['event'] === 'string') {
      this.deliver({ event: record['event'], payload: record['payload'] ?? null });
    } else if (typeof record['channel'] === 'string') {
      const deliver = this.channels.get(record['channel']);
      if (deliver) {
        callSafely(() => deliver(record['message'] ?? null));
      }
    } else {
      console.warn('[platform] ignoring an event frame of unknown shape:', data);
    }
  }
}

/** One failing handler must not keep the others from their frame; its error still surfaces. */
function callSafely(task: () => void): void {
  try {
    task();
  } catch (error) {
    if (typeof globalThis.reportError === 'function') {
      globalThis.reportError(error);
    } else {
      console.error(error);
    }
  }
}

/** The event socket's address; with a page id, the backend can reach this page alone. */
export function eventsUrl(location: Pick<Location, 'protocol' | 'host'>, page?: string): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const query = page ? `?page=${encodeURIComponent(page)}` : '';
  return `${scheme}//${location.host}/events${query}`;
}

let sharedHub: EventHub | null = null;

/** The page's hub, created on first use with the browser's WebSocket and timers. */
export function defaultEventHub(): EventHub {
  sharedHub ??= new EventHub({
    url: () => eventsUrl(globalThis.location, pageId()),
    createSocket: (url) => new WebSocket(url) as unknown as EventSocket,
    schedule: (task, delayMs) => {
      setTimeout(task, delayMs);
    },
  });
  return sharedHub;
}

/** Drops the page's hub (tests start each case with a fresh one). */
export function resetDefaultEventHub(): void {
  sharedHub?.dispose();
  sharedHub = null;
}

/** Listens to a backend event over the shared socket; resolves with the remover. */
export function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return defaultEventHub().listen(event, handler);
}
