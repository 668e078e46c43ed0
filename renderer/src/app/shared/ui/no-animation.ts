import { Directive } from '@angular/core';
import { MATERIAL_ANIMATIONS } from '@angular/material/core';

/**
 * Switches off Material's own animations for the component it sits on (a menu that must be
 * gone before a native dialog appears).
 *
 *   <mat-menu #menu="matMenu" appNoAnimation>…</mat-menu>
 */
@Directive({
  selector: '[appNoAnimation]',
  providers: [{ provide: MATERIAL_ANIMATIONS, useValue: { animationsDisabled: true } }],
})
export class NoAnimationDirective {}
