import { Routes } from '@angular/router';

const mobilePage = () => import('./features/mobile/mobile-shell/mobile-shell').then((m) => m.MobilePageComponent);

export const routes: Routes = [
  {
    path: 'm',
    loadComponent: () => import('./features/mobile/mobile-shell/mobile-shell').then((m) => m.MobileShellComponent),
    children: [
      { path: 'portfolio', loadComponent: mobilePage },
      { path: 'transactions', loadComponent: mobilePage },
      { path: 'chart', loadComponent: mobilePage },
      { path: 'settings', loadComponent: mobilePage },
      { path: 'info', loadComponent: mobilePage },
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
