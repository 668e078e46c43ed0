/**
 * Keeps this page current while another page (a second tab on the same address), the command
 * line or a background job changes the open portfolio. The backend tells every page of each
 * change ('portfolio:data-changed' with a running revision and the id of the page that made it).
 * A change made here is on screen already; any other is taken in by the same reload as
 * View > Reload, once per burst of changes (a paste of many bookings); while the page is
 * hidden or still starting, only once it is shown or ready. Open dialogs stay open with what is
 * typed in them; the data behind them is reloaded.
 *
 *   const changes = new OtherPageChanges({ ownPage: pageId(), reload, mustWait });
 *   backend.onPortfolioDataChanged((change) => changes.told(change));
 *   changes.reloadBegins();   // at the start of every reload, whatever asked for it
 *   changes.resume();         // when mustWait() turned false
 */
import type { PortfolioDataChangedPayload } from '../../core/records/front-records';

/** Quiet time after the last change before the reload starts. */
export const CHANGE_QUIET_MS = 300;
/** During a long run of changes (a quote update) the page still reloads this often. */
export const CHANGE_MAX_WAIT_MS = 3_000;

export interface OtherPageChangesOptions {
  ownPage: string;
  /** The View > Reload path; it calls `reloadBegins()` itself. */
  reload: () => Promise<void>;
  /** While true (the page is hidden, or still loading its first portfolio) reloads wait. */
  mustWait: () => boolean;
  quietMs?: number;
  maxWaitMs?: number;
}

export class OtherPageChanges {
  /** The highest revision told so far, and the highest one a reload that began has read. */
  private latest = 0;
  private covered = 0;
  private pending = false;
  private firstPendingAt: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private stopped = false;

  constructor(private readonly options: OtherPageChangesOptions) {}

  /** One change as the backend told it. */
  told(change: PortfolioDataChangedPayload): void {
    this.latest = Math.max(this.latest, change.revision);
    if (change.page === this.options.ownPage || change.revision <= this.covered) {
      return;
    }
    this.pending = true;
    this.schedule();
  }

  /** Changes may have gone untold (the event stream broke off and opened again): one reload. */
  mayHaveMissed(): void {
    this.pending = true;
    this.schedule();
  }

  /** A reload is starting (this one's, View > Reload, a switch): it reads every change told so far. */
  reloadBegins(): void {
    this.covered = this.latest;
    this.pending = false;
    this.firstPendingAt = null;
    this.clearTimer();
  }

  /** `mustWait()` may have turned false: a change put off meanwhile is reloaded now. */
  resume(): void {
    if (this.pending && !this.options.mustWait()) {
      this.schedule();
    }
  }

  stop(): void {
    this.stopped = true;
    this.clearTimer();
  }

  private schedule(): void {
    if (this.stopped || this.running || this.options.mustWait()) {
      // Picked up when the running reload ends, or by resume().
      return;
    }
    const now = Date.now();
    this.firstPendingAt ??= now;
    const quiet = this.options.quietMs ?? CHANGE_QUIET_MS;
    const deadline = this.firstPendingAt + (this.options.maxWaitMs ?? CHANGE_MAX_WAIT_MS);
    this.clearTimer();
    this.timer = setTimeout(() => void this.fire(), Math.max(0, Math.min(quiet, deadline - now)));
  }

  private async fire(): Promise<void> {
    this.timer = null;
    if (!this.pending || this.stopped) {
      return;
    }
    if (this.options.mustWait()) {
      this.firstPendingAt = null;
      return;
    }
    this.running = true;
    this.reloadBegins();
    try {
      await this.options.reload();
    } catch (error) {
      // The reload reports its own failures; the next change tries again.
      console.error('[app] reload after a change in another page failed', error);
    } finally {
      this.running = false;
    }
    // Changes told while it ran may have come after it read them.
    if (this.pending) {
      this.firstPendingAt = null;
      this.schedule();
    }
  }

  private clearTimer(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }
}
