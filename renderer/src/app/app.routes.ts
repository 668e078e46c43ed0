import { Routes } from '@angular/router';

export const routes: Routes = [
  {
    path: 'm',
    loadComponent: () => import('./features/mobile/mobile-shell/mobile-shell').then((m) => m.MobileShellComponent),
    children: [
      {
        path: 'portfolio',
        loadComponent: () =>
          import('./features/mobile/mobile-portfolio/mobile-portfolio').then((m) => m.MobilePortfolioComponent),
      },
      {
        path: 'transactions',
        loadComponent: () =>
          import('./features/mobile/mobile-transactions/mobile-transactions').then(
            (m) => m.MobileTransactionsComponent,
          ),
      },
      {
        path: 'chart',
        loadComponent: () => import('./features/mobile/mobile-chart/mobile-chart').then((m) => m.MobileChartComponent),
      },
      {
        path: 'settings',
        loadComponent: () =>
          import('./features/mobile/mobile-settings/mobile-settings').then((m) => m.MobileSettingsComponent),
      },
      {
        path: 'info',
        loadComponent: () => import('./features/mobile/mobile-info/mobile-info').then((m) => m.MobileInfoComponent),
      },
      { path: '', pathMatch: 'full', redirectTo: 'portfolio' },
    ],
  },
  {
    path: 'portfolio',
    loadComponent: () => import('./features/portfolio/portfolio/portfolio').then((m) => m.PortfolioComponent),
  },
  { path: '', pathMatch: 'full', redirectTo: 'portfolio' },
  { path: '**', redirectTo: 'portfolio' },
];
