import { Injectable, signal } from '@angular/core';

export interface HistoricalImportRange {
  fromDate: string;
  toDate: string;
}

/** The last valid date range chosen while the front end runs; not persisted. */
@Injectable({ providedIn: 'root' })
export class HistoricalImportSessionService {
  private readonly _lastRange = signal<HistoricalImportRange | null>(null);
  readonly lastRange = this._lastRange.asReadonly();

  setLastRange(range: HistoricalImportRange): void {
    this._lastRange.set({ ...range });
  }
}
