import { ChangeDetectionStrategy, Component, computed, inject, Injectable, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatInputModule } from '@angular/material/input';
import { invoke, listen, Unlisten } from '../../../platform';

/** What the backend asks for with the "platform:dialog" event (browser host only). */
export type PageDialogRequest =
  | {
      id: string;
      kind: 'message';
      level: 'info' | 'warning' | 'error' | 'question';
      title: string;
      message: string;
      buttons: string[];
    }
  | {
      id: string;
      kind: 'open' | 'save';
      title: string;
      defaultFolder: string;
      defaultName: string;
      filters: { name: string; extensions: string[] }[];
    };

/** The path a file dialog starts with: the default folder joined with the default name. */
export function initialPath(folder: string, name: string): string {
  if (!folder) {
    return name;
  }
  if (!name) {
    return folder.endsWith('/') ? folder : `${folder}/`;
  }
  return folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`;
}

/**
 * The in-page stand-in for native dialogs when the front end runs in a browser: a message box
 * closes with the chosen button's label; a file dialog with the typed path, or null on cancel.
 */
@Component({
  selector: 'app-page-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatFormFieldModule, MatInputModule],
  template: `
    <h2 mat-dialog-title>{{ request.title }}</h2>
    <mat-dialog-content>
      @if (request.kind === 'message') {
        <p class="message">{{ request.message }}</p>
      } @else {
        <mat-form-field class="path">
          <mat-label>File path</mat-label>
          <input matInput [value]="path()" (input)="onInput($event)" />
          @if (filterHint()) {
            <mat-hint>{{ filterHint() }}</mat-hint>
          }
        </mat-form-field>
      }
    </mat-dialog-content>
    <mat-dialog-actions align="end">
      @if (request.kind === 'message') {
        @for (label of request.buttons; track label; let last = $last) {
          <button [matButton]="last ? 'filled' : 'text'" (click)="close(label)">{{ label }}</button>
        }
      } @else {
        <button matButton (click)="close(null)">Cancel</button>
        <button matButton="filled" [disabled]="!path().trim()" (click)="close(path().trim())">
          {{ request.kind === 'save' ? 'Save' : 'Open' }}
        </button>
      }
    </mat-dialog-actions>
  `,
  styles: `
    .message {
      white-space: pre-wrap;
    }
    .path {
      width: 100%;
    }
  `,
})
export class PageDialog {
  protected readonly request = inject<PageDialogRequest>(MAT_DIALOG_DATA);
  private readonly dialogRef = inject<MatDialogRef<PageDialog, string | null>>(MatDialogRef);

  protected readonly path = signal(
    this.request.kind === 'message' ? '' : initialPath(this.request.defaultFolder, this.request.defaultName),
  );
  protected readonly filterHint = computed(() =>
    this.request.kind === 'message'
      ? ''
      : this.request.filters.map((f) => `${f.name} (${f.extensions.map((e) => `*.${e}`).join(', ')})`).join('; '),
  );

  protected onInput(event: Event): void {
    this.path.set((event.target as HTMLInputElement).value);
  }

  protected close(answer: string | null): void {
    this.dialogRef.close(answer);
  }
}

/** Shows each "platform:dialog" request and sends the answer back to the waiting backend. */
@Injectable({ providedIn: 'root' })
export class PageDialogs {
  private readonly dialog = inject(MatDialog);

  start(): Promise<Unlisten> {
    return listen<PageDialogRequest>('platform:dialog', (event) => this.show(event.payload));
  }

  private show(request: PageDialogRequest): void {
    this.dialog
      .open<PageDialog, PageDialogRequest, string | null>(PageDialog, {
        data: request,
        autoFocus: 'dialog',
        // File dialogs get room for a long path; the field fills the dialog inside its padding.
        width: request.kind === 'message' ? undefined : '560px',
        maxWidth: '90vw',
      })
      .beforeClosed()
      .subscribe((answer) => {
        // Dismissed (Escape, backdrop): null, which the backend takes as cancel / the safe button.
        invoke('platform:dialog|answer', { id: request.id, answer: answer ?? null }).catch((error: unknown) =>
          console.error('[platform] cannot answer dialog', request.id, error),
        );
      });
  }
}
