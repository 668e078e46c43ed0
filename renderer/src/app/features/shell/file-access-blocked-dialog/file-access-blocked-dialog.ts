import { ChangeDetectionStrategy, Component, computed, inject, Injectable } from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule } from '@angular/material/dialog';
import { MatProgressBarModule } from '@angular/material/progress-bar';
import { BehaviorSubject, Observable } from 'rxjs';
import { BackendService } from '../../../core/backend/backend';
import type { FileAccessBlockedPayload } from '../../../core/records/front-records';
import type { Unlisten } from '../../../platform';
import { attemptText, FileAccessBlockController, fileAccessTitle } from './file-access-blocked-logic';

export interface FileAccessBlockedDialogData {
  state: Observable<FileAccessBlockedPayload>;
  onCancel: () => void;
}

/** "The file is in use by another program", with the attempt count and Cancel. */
@Component({
  selector: 'app-file-access-blocked-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatProgressBarModule],
  templateUrl: './file-access-blocked-dialog.html',
  styleUrl: './file-access-blocked-dialog.scss',
})
export class FileAccessBlockedDialog {
  private readonly data = inject<FileAccessBlockedDialogData>(MAT_DIALOG_DATA);
  private readonly state = toSignal(this.data.state, { requireSync: true });

  protected readonly title = computed(() => fileAccessTitle(this.state().operation));
  protected readonly path = computed(() => this.state().path);
  protected readonly attemptText = computed(() => attemptText(this.state()));

  cancel(): void {
    this.data.onCancel();
  }
}

/** Subscribes to the backend's file-access events and shows the waiting dialog for long waits. */
@Injectable({ providedIn: 'root' })
export class FileAccessBlockService {
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private unsubscribers: Unlisten[] = [];
  readonly controller = new FileAccessBlockController(
    (state, cancel) => {
      const subject = new BehaviorSubject(state);
      const ref = this.dialog.open<FileAccessBlockedDialog, FileAccessBlockedDialogData>(FileAccessBlockedDialog, {
        width: 'min(560px, 95vw)',
        disableClose: true,
        autoFocus: false,
        data: { state: subject, onCancel: cancel },
      });
      return { update: (next) => subject.next(next), close: () => ref.close() };
    },
    () => {
      // The answer is not awaited; a failure changes nothing the user can act on.
      this.backend.cancelFileAccessWait().catch(() => undefined);
    },
  );

  start(): void {
    this.stop();
    this.unsubscribers = [
      this.backend.onFileAccessBlocked((payload) => this.controller.onBlocked(payload)),
      this.backend.onFileAccessCleared(() => this.controller.onCleared()),
    ];
  }

  stop(): void {
    this.unsubscribers.splice(0).forEach((unsubscribe) => unsubscribe());
    this.controller.onCleared();
  }
}
