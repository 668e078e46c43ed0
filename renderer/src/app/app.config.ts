import { ApplicationConfig, ErrorHandler, provideAppInitializer } from '@angular/core';
import { provideRouter, withComponentInputBinding } from '@angular/router';
import { Chart, registerables } from 'chart.js';
import 'chartjs-adapter-date-fns';
import zoomPlugin from 'chartjs-plugin-zoom';
import { routes } from './app.routes';
import { provideIsoDateAdapter } from './core/logic/iso-date-adapter';
import { ForwardingErrorHandler } from './core/startup/error-forwarding';

function registerCharts(): void {
  Chart.register(...registerables, zoomPlugin);
  Chart.defaults.font.family = "'Roboto', sans-serif";
  Chart.defaults.font.size = 12;
  Chart.defaults.font.weight = 'normal';
}

// Zoneless (Angular's default): change detection follows signals, no zone.js in the bundle.
// Material 21 animates with CSS, so no animations package is needed.
export const appConfig: ApplicationConfig = {
  providers: [
    provideRouter(routes, withComponentInputBinding()),
    provideAppInitializer(registerCharts),
    ...provideIsoDateAdapter(),
    { provide: ErrorHandler, useClass: ForwardingErrorHandler },
  ],
};
