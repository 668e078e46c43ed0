/**
 * Test doubles for the bridge: a fetch that answers `/ipc/<command>` from a table of routes,
 * a WebSocket whose frames the test pushes by hand, and a scheduler that runs delayed tasks
 * only when the test says so.
 *
 *   const bridge = new FakeBridge({ health_status: () => ok({ appVersion: '5.1.2' }) });
 *   vi.stubGlobal('fetch', bridge.fetch);
 *   vi.stubGlobal('WebSocket', FakeWebSocket);
 */
import type { EventSocket } from '../app/platform/event-hub';

export interface FakeAnswer {
  status: number;
  body: string;
}

export type FakeRoute = (args: Record<string, unknown>) => FakeAnswer | Promise<FakeAnswer>;

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
  url: string;
  init: RequestInit;
}

export const ok = (value: unknown): FakeAnswer => ({ status: 200, body: JSON.stringify(value) });
export const fail = (text: string): FakeAnswer => ({ status: 400, body: text });

export class FakeBridge {
  readonly calls: RecordedCall[] = [];

  constructor(private readonly routes: Record<string, FakeRoute> = {}) {}

  route(command: string, answer: FakeRoute): void {
    this.routes[command] = answer;
  }

  callsOf(command: string): RecordedCall[] {
    return this.calls.filter((call) => call.command === command);
  }

  readonly fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = String(input);
    const match = /^\/ipc\/(.+)$/.exec(url);
    if (!match || init.method !== 'POST') {
      return fakeResponse({ status: 404, body: 'not found' });
    }
    const command = decodeURIComponent(match[1]);
    const args = JSON.parse(String(init.body)) as Record<string, unknown>;
    this.calls.push({ command, args, url, init });
    const route = this.routes[command];
    const answer = route ? await route(args) : fail(`unknown command ${command}`);
    return fakeResponse(answer);
  };
}

// A plain object instead of a real Response keeps every step a microtask, so tests can await
// the caller's promise without timers.
function fakeResponse(answer: FakeAnswer): Response {
  return { status: answer.status, ok: answer.status === 200, text: async () => answer.body } as Response;
}

export class FakeWebSocket implements EventSocket {
  static instances: FakeWebSocket[] = [];

  static latest(): FakeWebSocket {
    const socket = FakeWebSocket.instances.at(-1);
    if (!socket) {
      throw new Error('no WebSocket was opened');
    }
    return socket;
  }

  static reset(): void {
    FakeWebSocket.instances = [];
  }

  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  closed = false;

  constructor(readonly url: string) {
    FakeWebSocket.instances.push(this);
  }

  open(): void {
    this.onopen?.({});
  }

  /** Delivers one frame; objects are sent as their JSON text, strings as they are. */
  receive(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }

  /** The server side went away. */
  drop(): void {
    this.onerror?.({});
    this.onclose?.({});
  }

  close(): void {
    this.closed = true;
  }
}

export class ManualScheduler {
  readonly pending: { task: () => void; delayMs: number }[] = [];

  readonly schedule = (task: () => void, delayMs: number): void => {
    this.pending.push({ task, delayMs });
  };

  runNext(): number {
    const next = this.pending.shift();
    if (!next) {
      throw new Error('nothing is scheduled');
    }
    next.task();
    return next.delayMs;
  }
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i += 1) {
    await Promise.resolve();
  }
}
