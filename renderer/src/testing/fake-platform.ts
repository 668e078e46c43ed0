/**
 * Fake transport modules for the command client: commands are recorded and answered from a
 * table, events are pushed by the test, and subscriptions resolve when the test says so.
 *
 *   const platform = new FakePlatform();
 *   TestBed.configureTestingModule({ providers: [platform.provider()] });
 *   platform.core.answer('list_items', () => [item]);
 */
import type { Provider } from '@angular/core';
import type { CoreModule, EventModule, PlatformModules, WindowModule } from '../app/core/backend/platform-modules';
import { PLATFORM_MODULES } from '../app/core/backend/platform-modules';
import type { Channel, EventHandler, PlatformWindow, Unlisten } from '../app/platform';

export interface InvokeCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

export class FakeChannel<T = unknown> {
  static readonly instances: FakeChannel[] = [];
  readonly id = `channel-${FakeChannel.instances.length + 1}`;
  closed = false;

  constructor(public onmessage: (message: T) => void = () => {}) {
    FakeChannel.instances.push(this as FakeChannel);
  }

  close(): void {
    this.closed = true;
  }

  toJSON(): { __channel: string } {
    return { __channel: this.id };
  }
}

export class FakeCore implements CoreModule {
  readonly calls: InvokeCall[] = [];
  private readonly answers = new Map<string, (args: Record<string, unknown> | undefined) => unknown>();
  readonly Channel = FakeChannel as unknown as typeof Channel;

  /** Answers `command` with the function's value; a thrown value becomes the rejection. */
  answer(command: string, reply: (args: Record<string, unknown> | undefined) => unknown): void {
    this.answers.set(command, reply);
  }

  readonly invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
    this.calls.push({ command, args });
    const reply = this.answers.get(command);
    return (reply ? await reply(args) : null) as T;
  };

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }
}

export class FakeEvents implements EventModule {
  private readonly handlers = new Map<string, Set<EventHandler<unknown>>>();
  readonly removed: string[] = [];
  /** When set, subscriptions wait until `releaseSubscriptions` is called. */
  holdSubscriptions = false;
  private readonly held: (() => void)[] = [];

  listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    const subscribe = (): Unlisten => {
      const set = this.handlers.get(event) ?? new Set();
      this.handlers.set(event, set);
      const entry = handler as EventHandler<unknown>;
      set.add(entry);
      return () => {
        set.delete(entry);
        this.removed.push(event);
      };
    };
    if (!this.holdSubscriptions) {
      return Promise.resolve(subscribe());
    }
    return new Promise((resolve) => this.held.push(() => resolve(subscribe())));
  }

  releaseSubscriptions(): void {
    this.held.splice(0).forEach((release) => release());
  }

  emit(event: string, payload: unknown = null): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) {
      handler({ event, payload });
    }
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }
}

export class FakeWindow implements WindowModule, PlatformWindow {
  readonly titles: string[] = [];
  readonly colors: string[] = [];
  fail: unknown = null;

  getCurrentWindow(): PlatformWindow {
    return this;
  }

  async setTitle(title: string): Promise<void> {
    if (this.fail !== null) {
      throw this.fail;
    }
    this.titles.push(title);
  }

  async setBackgroundColor(color: string): Promise<void> {
    if (this.fail !== null) {
      throw this.fail;
    }
    this.colors.push(color);
  }
}

export class FakePlatform {
  readonly core = new FakeCore();
  readonly events = new FakeEvents();
  readonly window = new FakeWindow();
  readonly loads = { core: 0, event: 0, window: 0 };
  readonly modules: PlatformModules = {
    core: async () => (this.loads.core++, this.core),
    event: async () => (this.loads.event++, this.events),
    window: async () => (this.loads.window++, this.window),
  };

  provider(): Provider {
    return { provide: PLATFORM_MODULES, useValue: this.modules };
  }
}
