/**
 * Pull to refresh on a page's scrolling element: a downward pull from the top shows an
 * indicator whose height is `pullDistance`; letting go past PULL_THRESHOLD starts the refresh.
 *
 *   const pull = createPullToRefresh(element, () => this.refresh(), () => this.refreshing());
 *   // template: [style.height.px]="pull.pullDistance()"; ngOnDestroy: pull.destroy()
 *   // or, on a component's own element (a field initialiser; removed with the component):
 *   protected readonly pull = pullToRefreshOnHost(() => this.refresh(), () => this.refreshing());
 */
import { afterNextRender, DestroyRef, ElementRef, inject, signal, Signal } from '@angular/core';
import { pullDistance, PULL_THRESHOLD } from './mobile-logic';

export interface PullToRefresh {
  pullDistance: Signal<number>;
  PULL_THRESHOLD: number;
  destroy(): void;
}

export function createPullToRefresh(
  element: HTMLElement,
  refresh: () => void,
  isRefreshing: () => boolean,
): PullToRefresh {
  const distance = signal(0);
  let startY: number | null = null;

  // The page that scrolls may be the element or a frame around it: a pull starts only when
  // none of them is scrolled down, else the finger is scrolling back up.
  const atTop = () => {
    for (let node: HTMLElement | null = element; node; node = node.parentElement) {
      if (node.scrollTop > 0) {
        return false;
      }
    }
    return true;
  };
  const onStart = (event: TouchEvent) => {
    startY = atTop() ? event.touches[0].clientY : null;
  };
  const onMove = (event: TouchEvent) => {
    if (startY === null || isRefreshing()) {
      return;
    }
    if (!atTop()) {
      startY = null;
      distance.set(0);
      return;
    }
    const delta = event.touches[0].clientY - startY;
    if (delta <= 0) {
      distance.set(0);
      return;
    }
    event.preventDefault();
    distance.set(pullDistance(delta));
  };
  const onEnd = () => {
    if (distance() >= PULL_THRESHOLD && !isRefreshing()) {
      refresh();
    }
    startY = null;
    distance.set(0);
  };

  element.addEventListener('touchstart', onStart, { passive: false });
  element.addEventListener('touchmove', onMove, { passive: false });
  element.addEventListener('touchend', onEnd);
  element.addEventListener('touchcancel', onEnd);
  return {
    pullDistance: distance.asReadonly(),
    PULL_THRESHOLD,
    destroy() {
      element.removeEventListener('touchstart', onStart);
      element.removeEventListener('touchmove', onMove);
      element.removeEventListener('touchend', onEnd);
      element.removeEventListener('touchcancel', onEnd);
    },
  };
}

/** Pull to refresh on the component's own element, made once it is rendered and removed with it. */
export function pullToRefreshOnHost(refresh: () => void, isRefreshing: () => boolean): Signal<PullToRefresh | null> {
  const host = inject<ElementRef<HTMLElement>>(ElementRef).nativeElement;
  const pull = signal<PullToRefresh | null>(null);
  afterNextRender(() => pull.set(createPullToRefresh(host, refresh, isRefreshing)));
  inject(DestroyRef).onDestroy(() => pull()?.destroy());
  return pull.asReadonly();
}
