import { ChangeDetectionStrategy, Component } from '@angular/core';
import { RouterOutlet } from '@angular/router';

/** The phone layout's frame; its pages come with the mobile views. */
@Component({
  selector: 'app-mobile-shell',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [RouterOutlet],
  template: `<router-outlet />`,
})
export class MobileShellComponent {}

/** Stands in for each phone page until the mobile views are built. */
@Component({
  selector: 'app-mobile-page',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `<p class="mobile-placeholder">This page belongs to the phone layout.</p>`,
})
export class MobilePageComponent {}
