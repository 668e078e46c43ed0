import { ChangeDetectionStrategy, Component, inject, OnInit } from '@angular/core';
import { DOCUMENT } from '@angular/common';
import { MatIconModule } from '@angular/material/icon';
import { IsActiveMatchOptions, RouterLink, RouterLinkActive, RouterOutlet } from '@angular/router';

interface AndroidInsets {
  getTopInset(): number;
  getBottomInset(): number;
}

const EXACT: IsActiveMatchOptions = {
  paths: 'exact',
  queryParams: 'exact',
  fragment: 'ignored',
  matrixParams: 'ignored',
};
const PATH_ONLY: IsActiveMatchOptions = { ...EXACT, queryParams: 'ignored' };

/** The phone layout's frame: the scrolling page and the bottom tab bar. */
@Component({
  selector: 'app-mobile-shell',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatIconModule, RouterLink, RouterLinkActive, RouterOutlet],
  templateUrl: './mobile-shell.html',
  styleUrl: './mobile-shell.scss',
})
export class MobileShellComponent implements OnInit {
  private readonly document = inject(DOCUMENT);

  protected readonly tabs = [
    { label: 'Portfolio', icon: 'account_balance_wallet', link: '/m/portfolio', match: EXACT },
    { label: 'Chart', icon: 'show_chart', link: '/m/chart', match: PATH_ONLY },
    { label: 'Settings', icon: 'settings', link: '/m/settings', match: EXACT },
    { label: 'Info', icon: 'info', link: '/m/info', match: EXACT },
  ];

  ngOnInit(): void {
    const insets = (this.document.defaultView as (Window & { AndroidInsets?: AndroidInsets }) | null)?.AndroidInsets;
    if (!insets) {
      return;
    }
    const root = this.document.documentElement;
    const top = insets.getTopInset();
    const bottom = insets.getBottomInset();
    if (top > 0) {
      root.style.setProperty('--android-inset-top', `${top}px`);
    }
    if (bottom > 0) {
      root.style.setProperty('--android-inset-bottom', `${bottom}px`);
    }
  }
}
