import { ApplicationConfig, ErrorHandler } from '@angular/core';
import { MATERIAL_ANIMATIONS } from '@angular/material/core';
import { provideRouter, withComponentInputBinding } from '@angular/router';
import { routes } from './app.routes';
import { provideIsoDateAdapter } from './core/logic/iso-date-adapter';
import { ForwardingErrorHandler } from './core/startup/error-forwarding';

// Zoneless (Angular's default): change detection follows signals, no zone.js in the bundle.
// Material's open and close animations start in an animation frame, and WebKitGTK without a
// compositing window manager (Xvfb, some X sessions) may deliver none: a dialog would stay
// invisible and its opener wait for ever. Dialogs and menus therefore appear at once.
export const appConfig: ApplicationConfig = {
  providers: [
    provideRouter(routes, withComponentInputBinding()),
    ...provideIsoDateAdapter(),
    { provide: ErrorHandler, useClass: ForwardingErrorHandler },
    { provide: MATERIAL_ANIMATIONS, useValue: { animationsDisabled: true } },
  ],
};
