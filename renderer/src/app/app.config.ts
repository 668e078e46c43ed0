import { ApplicationConfig, ErrorHandler } from '@angular/core';
import { ForwardingErrorHandler } from './core/error-forwarding';
import { provideIsoDateAdapter } from './core/iso-date-adapter';

// Zoneless (Angular's default): change detection follows signals, no zone.js in the bundle.
export const appConfig: ApplicationConfig = {
  providers: [{ provide: ErrorHandler, useClass: ForwardingErrorHandler }, ...provideIsoDateAdapter()],
};
