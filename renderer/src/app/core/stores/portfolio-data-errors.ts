/**
 * Errors that arose while loading portfolio data, shown to the user one at a time. The same
 * error reported by two layers, or again while it is still on screen, is shown once.
 *
 *   errors.report({ title: 'portfolio data', message: describeError(error) });
 *   errors.advance(); // when the user dismissed the current one
 */
import { Injectable, signal } from '@angular/core';

export interface PortfolioDataError {
  title: string;
  message: string;
  filePath: string | null;
}

export const DUPLICATE_WINDOW_MS = 5000;

/** The message of an error object, otherwise the text form (backend errors arrive as text). */
export function describeError(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

@Injectable({ providedIn: 'root' })
export class PortfolioDataErrorsService {
  private readonly _current = signal<PortfolioDataError | null>(null);
  private readonly queue: { entry: PortfolioDataError; key: string }[] = [];
  private currentKey: string | null = null;
  private lastReportedKey: string | null = null;
  private lastReportedAt = 0;

  readonly current = this._current.asReadonly();

  report(error: { title: string; message: string; filePath?: string | null }): void {
    const entry: PortfolioDataError = { title: error.title, message: error.message, filePath: error.filePath ?? null };
    const key = JSON.stringify(entry);
    const now = Date.now();
    if (key === this.lastReportedKey && now - this.lastReportedAt < DUPLICATE_WINDOW_MS) {
      return;
    }
    this.lastReportedKey = key;
    this.lastReportedAt = now;
    if (key === this.currentKey || this.queue.some((queued) => queued.key === key)) {
      return;
    }
    if (this._current() === null) {
      this.show(entry, key);
    } else {
      this.queue.push({ entry, key });
    }
  }

  /** Shows the oldest waiting error, or nothing. */
  advance(): void {
    const next = this.queue.shift();
    if (next) {
      this.show(next.entry, next.key);
    } else {
      this._current.set(null);
      this.currentKey = null;
    }
  }

  private show(entry: PortfolioDataError, key: string): void {
    this.currentKey = key;
    this._current.set(entry);
  }
}
