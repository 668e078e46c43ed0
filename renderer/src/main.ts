import { bootstrapApplication } from '@angular/platform-browser';
import { App } from './app/app';
import { appConfig } from './app/app.config';
import {
  formatErrorForLog,
  forwardFrontendError,
  installGlobalErrorForwarding,
  logStartupBreadcrumb,
} from './app/core/startup/error-forwarding';

// Before the bootstrap, so that errors while loading the application are logged too.
installGlobalErrorForwarding(window);
logStartupBreadcrumb('renderer entry loaded');
logStartupBreadcrumb('angular bootstrap started');

bootstrapApplication(App, appConfig).then(
  () => logStartupBreadcrumb('angular bootstrap completed'),
  (error: unknown) => {
    forwardFrontendError(`[bootstrap] rejected: ${formatErrorForLog(error)}`);
    console.error('[main] Bootstrap error:', error);
  },
);
