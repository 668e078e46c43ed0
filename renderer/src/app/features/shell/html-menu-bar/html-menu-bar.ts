import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatDividerModule } from '@angular/material/divider';
import { MatMenuModule } from '@angular/material/menu';
import type { MenuItemModel, MenuModel } from '../../../platform';

/** "CmdOrCtrl+Shift+S" → "Ctrl+Shift+S": the page runs on Linux only. */
export function acceleratorLabel(accelerator: string | null | undefined): string {
  if (!accelerator) {
    return '';
  }
  return accelerator
    .split('+')
    .map((key) => (/^(CmdOrCtrl|CommandOrControl|Control|Ctrl)$/i.test(key) ? 'Ctrl' : key))
    .join('+');
}

/** The page's own editing command for a predefined entry's role; none for an unknown role. */
export function editingCommand(role: string | undefined): string | null {
  const commands: Record<string, string> = {
    undo: 'undo',
    redo: 'redo',
    cut: 'cut',
    copy: 'copy',
    paste: 'paste',
    selectAll: 'selectAll',
  };
  return role && Object.hasOwn(commands, role) ? commands[role] : null;
}

/**
 * The application menu drawn in the page when there is no native menu bar (browser host).
 * Labels are shown as given (a recent portfolio's path keeps its underscores). Choosing an item
 * emits its id; the caller sends it to the backend.
 */
@Component({
  selector: 'app-html-menu-bar',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDividerModule, MatMenuModule],
  template: `
    <nav class="menu-bar" data-testid="html-menu-bar" aria-label="Application menu">
      @for (menu of menus(); track $index) {
        <button mat-button class="menu-title" [matMenuTriggerFor]="dropdown">{{ menu.label }}</button>
        <mat-menu #dropdown="matMenu">
          <!-- Entries are made when their menu opens: the bar itself then costs a few buttons. -->
          <ng-template matMenuContent>
            @for (item of menu.items; track $index) {
              @if (item.separator) {
                <mat-divider />
              } @else if (item.items) {
                <button mat-menu-item [matMenuTriggerFor]="submenu" [disabled]="item.enabled === false">
                  <span class="label">{{ item.label }}</span>
                </button>
                <mat-menu #submenu="matMenu">
                  <ng-template matMenuContent>
                    @for (sub of item.items; track $index) {
                      @if (sub.separator) {
                        <mat-divider />
                      } @else {
                        <button
                          mat-menu-item
                          [disabled]="!isActionable(sub)"
                          [attr.data-menu-id]="sub.id || null"
                          (click)="choose(sub)"
                        >
                          <span class="label">{{ sub.label }}</span>
                        </button>
                      }
                    }
                  </ng-template>
                </mat-menu>
              } @else {
                <button
                  mat-menu-item
                  [disabled]="!isActionable(item)"
                  [attr.data-menu-id]="item.id || null"
                  (click)="choose(item)"
                >
                  <span class="label">{{ item.label }}</span>
                  @if (item.accelerator) {
                    <span class="accelerator">{{ acceleratorLabel(item.accelerator) }}</span>
                  }
                </button>
              }
            }
          </ng-template>
        </mat-menu>
      }
    </nav>
  `,
  styles: `
    .menu-bar {
      display: flex;
      gap: 2px;
      padding: 0 4px;
      background: #fff;
      border-bottom: 1px solid #d6d6d6;
    }
    .menu-title {
      min-width: 0;
    }
    .accelerator {
      margin-left: 24px;
      opacity: 0.6;
      font-size: 0.85em;
    }
  `,
})
export class HtmlMenuBar {
  readonly menus = input.required<MenuModel[]>();
  readonly activated = output<string>();

  protected readonly acceleratorLabel = acceleratorLabel;

  protected isActionable(item: MenuItemModel): boolean {
    return (!!item.id || editingCommand(item.role) !== null) && item.enabled !== false;
  }

  protected choose(item: MenuItemModel): void {
    if (item.enabled === false) {
      return;
    }
    const command = editingCommand(item.role);
    if (command) {
      // The page performs the predefined editing entries itself, as the native menu does.
      document.execCommand(command);
    } else if (item.id) {
      this.activated.emit(item.id);
    }
  }
}
