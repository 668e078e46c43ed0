/**
 * Swipe to delete on the card list: a card follows a horizontal drag to the left and stays open
 * at SWIPE_ACTION_WIDTH when let go far enough; a tap closes an open card or opens the item.
 *
 *   readonly swipe = new MobileSwipe((itemId) => this.openChart(itemId));
 */
import { signal } from '@angular/core';
import { SWIPE_ACTION_WIDTH, swipeDirection, SwipeDirection, swipeOffset, swipeRestingOffset } from '../mobile-logic';

export class MobileSwipe {
  readonly activeSwipeItemId = signal<string | null>(null);
  readonly swipingItemId = signal<string | null>(null);
  readonly swipeOffset = signal(0);

  private start: { x: number; y: number; itemId: string; wasOpen: boolean } | null = null;
  private direction: SwipeDirection = 'undecided';
  private moved = false;

  constructor(private readonly openItem: (itemId: string) => void) {}

  offsetFor(itemId: string): number {
    if (this.swipingItemId() === itemId) {
      return this.swipeOffset();
    }
    return this.activeSwipeItemId() === itemId ? -SWIPE_ACTION_WIDTH : 0;
  }

  close(): void {
    this.activeSwipeItemId.set(null);
    this.swipingItemId.set(null);
    this.swipeOffset.set(0);
  }

  onTouchStart(event: TouchEvent, itemId: string, deletable: boolean): void {
    this.moved = false;
    const open = this.activeSwipeItemId();
    if (open !== null && open !== itemId) {
      this.close();
      this.start = null;
      this.moved = true;
      return;
    }
    if (!deletable) {
      this.start = null;
      return;
    }
    const touch = event.touches[0];
    this.start = { x: touch.clientX, y: touch.clientY, itemId, wasOpen: open === itemId };
    this.direction = 'undecided';
  }

  onTouchMove(event: TouchEvent): void {
    if (this.start === null) {
      return;
    }
    const touch = event.touches[0];
    const dx = touch.clientX - this.start.x;
    const dy = touch.clientY - this.start.y;
    if (this.direction === 'undecided') {
      this.direction = swipeDirection(dx, dy);
    }
    if (this.direction === 'vertical') {
      this.start = null;
      return;
    }
    if (this.direction === 'horizontal') {
      this.moved = true;
      event.preventDefault();
      this.swipingItemId.set(this.start.itemId);
      this.swipeOffset.set(swipeOffset(dx, this.start.wasOpen));
    }
  }

  onTouchEnd(): void {
    if (this.start !== null && this.direction === 'horizontal') {
      const open = swipeRestingOffset(this.swipeOffset()) !== 0;
      this.activeSwipeItemId.set(open ? this.start.itemId : null);
    }
    this.swipingItemId.set(null);
    this.swipeOffset.set(0);
    this.start = null;
  }

  onTap(itemId: string): void {
    if (this.moved) {
      this.moved = false;
      return;
    }
    if (this.activeSwipeItemId() !== null) {
      this.close();
      return;
    }
    this.openItem(itemId);
  }
}
