import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatTooltipModule } from '@angular/material/tooltip';

export const COLOR_PALETTE: readonly string[] = [
  '#f44336',
  '#e91e63',
  '#9c27b0',
  '#673ab7',
  '#3f51b5',
  '#2196f3',
  '#03a9f4',
  '#00bcd4',
  '#009688',
  '#4caf50',
  '#8bc34a',
  '#cddc39',
  '#ffeb3b',
  '#ffc107',
  '#ff9800',
  '#ff5722',
  '#795548',
  '#9e9e9e',
  '#607d8b',
  '#d32f2f',
  '#c2185b',
  '#7b1fa2',
  '#512da8',
  '#303f9f',
  '#1976d2',
  '#0288d1',
  '#0097a7',
  '#00796b',
  '#388e3c',
  '#689f38',
  '#afb42b',
  '#f9a825',
  '#f57c00',
  '#e64a19',
  '#5d4037',
  '#212121',
  '#37474f',
  '#455a64',
  '#546e7a',
  '#78909c',
  '#90a4ae',
  '#b0bec5',
  '#ef9a9a',
  '#f48fb1',
  '#ce93d8',
  '#b39ddb',
  '#9fa8da',
  '#90caf9',
  '#80deea',
];

export interface ColorPickerData {
  current?: string | null;
}

/** "#" and six hexadecimal digits. */
export function isHexColor(text: string): boolean {
  return /^#[0-9a-fA-F]{6}$/.test(text);
}

/** Picks an item colour from the palette or by value. */
@Component({
  selector: 'app-color-picker-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatFormFieldModule, MatIconModule, MatInputModule, MatTooltipModule],
  template: `
    <h2 mat-dialog-title class="dialog-title-with-close">
      <span>Pick a Color</span>
      <button matButton class="dialog-close-btn" aria-label="Close dialog" [mat-dialog-close]="undefined">
        <mat-icon>close</mat-icon>
      </button>
    </h2>
    <mat-dialog-content>
      <div class="preview">
        <span class="preview-swatch" [style.background]="selected()"></span>
        <span data-testid="color-selected">{{ selected() }}</span>
      </div>
      <div class="palette">
        @for (color of palette; track color) {
          <button
            type="button"
            class="swatch"
            [class.selected]="color === selected()"
            [style.background]="color"
            [matTooltip]="color"
            [attr.aria-label]="color"
            (click)="selected.set(color)"
          ></button>
        }
      </div>
      <div class="custom">
        <span>Custom</span>
        <input
          #native
          type="color"
          aria-label="Custom color"
          [value]="selected()"
          (input)="selected.set(native.value)"
        />
        <mat-form-field appearance="outline" subscriptSizing="dynamic">
          <input
            #field
            matInput
            placeholder="#rrggbb"
            maxlength="7"
            aria-label="Color value"
            [value]="selected()"
            (change)="commit(field.value)"
          />
        </mat-form-field>
      </div>
    </mat-dialog-content>
    <mat-dialog-actions align="end">
      <button matButton="outlined" [mat-dialog-close]="undefined">Cancel</button>
      <button matButton="filled" [mat-dialog-close]="selected()">OK</button>
    </mat-dialog-actions>
  `,
  styles: `
    .preview {
      display: flex;
      align-items: center;
      gap: 8px;
      margin: 8px 0;
    }
    .preview-swatch {
      width: 32px;
      height: 32px;
      border-radius: 4px;
      border: 1px solid #0003;
    }
    .palette {
      display: grid;
      grid-template-columns: repeat(7, 28px);
      gap: 6px;
    }
    .swatch {
      width: 28px;
      height: 28px;
      border-radius: 4px;
      border: 1px solid #0002;
      cursor: pointer;
      padding: 0;
    }
    .swatch.selected {
      outline: 3px solid #000;
      outline-offset: 1px;
    }
    .custom {
      display: flex;
      align-items: center;
      gap: 8px;
      margin-top: 12px;
    }
  `,
})
export class ColorPickerDialog {
  private readonly data = inject<ColorPickerData>(MAT_DIALOG_DATA, { optional: true });
  protected readonly palette = COLOR_PALETTE;
  readonly selected = signal(this.data?.current || '#1976d2');

  commit(text: string): void {
    const trimmed = text.trim();
    if (isHexColor(trimmed)) this.selected.set(trimmed);
  }
}
