import { bootstrapApplication } from '@angular/platform-browser';
import { App } from './app/app';
import { appConfig } from './app/app.config';
import {
  formatErrorForLog,
  forwardFrontendError,
  installGlobalErrorForwarding,
} from './app/core/error-forwarding';

// Before the bootstrap, so that errors while loading the application are logged too.
installGlobalErrorForwarding(window);

bootstrapApplication(App, appConfig).catch((error: unknown) => {
  forwardFrontendError(`[bootstrap] rejected: ${formatErrorForLog(error)}`);
  console.error('[main] Bootstrap error:', error);
});
