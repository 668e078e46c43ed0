/**
 * Waits on files another program holds: the dialog appears only when a wait is still going
 * on a second after it was first reported.
 *
 *   const controller = new FileAccessBlockController(openDialog, () => backend.cancelFileAccessWait());
 *   controller.onBlocked(payload); ... controller.onCleared();
 */
import type { FileAccessBlockedPayload } from '../../../core/records/front-records';

export const FILE_ACCESS_GRACE_MS = 1000;

export function fileAccessTitle(operation: string): string {
  const op = operation.toLowerCase();
  return op.includes('save') || op.includes('create folder') || op.includes('compact')
    ? 'Saving portfolio\u2026'
    : 'Opening portfolio\u2026';
}

export function attemptText(state: FileAccessBlockedPayload): string {
  return `Attempt ${state.attempt} of ${state.maxAttempts}`;
}

export interface FileAccessDialogHandle {
  update(state: FileAccessBlockedPayload): void;
  close(): void;
}

export interface TimerFunctions {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const windowTimers: TimerFunctions = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class FileAccessBlockController {
  latest: FileAccessBlockedPayload | null = null;
  private graceTimer: unknown = null;
  private dialog: FileAccessDialogHandle | null = null;

  constructor(
    private readonly openDialog: (state: FileAccessBlockedPayload, cancel: () => void) => FileAccessDialogHandle,
    private readonly cancelWaiting: () => void,
    private readonly graceMs = FILE_ACCESS_GRACE_MS,
    private readonly timers: TimerFunctions = windowTimers,
  ) {}

  get isDialogOpen(): boolean {
    return this.dialog !== null;
  }

  onBlocked(state: FileAccessBlockedPayload): void {
    this.latest = state;
    if (this.dialog) {
      this.dialog.update(state);
      return;
    }
    if (this.graceTimer === null) {
      this.graceTimer = this.timers.setTimeout(() => {
        this.graceTimer = null;
        if (this.latest && !this.dialog) {
          this.dialog = this.openDialog(this.latest, () => this.cancel());
        }
      }, this.graceMs);
    }
  }

  onCleared(): void {
    this.latest = null;
    if (this.graceTimer !== null) {
      this.timers.clearTimeout(this.graceTimer);
      this.graceTimer = null;
    }
    const dialog = this.dialog;
    this.dialog = null;
    dialog?.close();
  }

  cancel(): void {
    this.cancelWaiting();
    this.onCleared();
  }
}
