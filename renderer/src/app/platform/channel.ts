import { defaultEventHub, EventHub, Unlisten } from './event-hub';

let nextChannelNumber = 0;

function newChannelId(): string {
  nextChannelNumber += 1;
  const random = globalThis.crypto?.randomUUID?.() ?? Math.random().toString(16).slice(2);
  return `${random}-${nextChannelNumber}`;
}

/**
 * A callback channel passed as a command argument: it is sent as `{"__channel": id}` and the
 * backend streams `{"channel": id, "message": ...}` frames back over the event socket.
 *
 *   const progress = new Channel<Progress>((m) => show(m));
 *   await invoke('plugin:updater|download_and_install', { rid, onEvent: progress });
 *   progress.close();
 */
export class Channel<T = unknown> {
  readonly id = newChannelId();
  onmessage: (message: T) => void;
  private readonly remove: Unlisten;

  constructor(
    onmessage?: (message: T) => void,
    private readonly hub: EventHub = defaultEventHub(),
  ) {
    this.onmessage = onmessage ?? (() => {});
    this.remove = hub.addChannel(this.id, (message) => this.onmessage(message as T));
  }

  /** Resolves once frames for this channel can arrive (the event socket is open). */
  ready(): Promise<void> {
    return this.hub.ready();
  }

  /** Stops delivery; later frames for this id are dropped. */
  close(): void {
    this.remove();
  }

  toJSON(): { __channel: string } {
    return { __channel: this.id };
  }
}
