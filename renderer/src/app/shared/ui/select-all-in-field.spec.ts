import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { SelectAllInFieldDirective } from './select-all-in-field';

@Component({
  imports: [SelectAllInFieldDirective],
  template: `<div tabindex="-1" (keydown)="outer = outer + 1">
    <input appSelectAllInField value="hello" />
    <input appSelectAllInField type="checkbox" />
  </div>`,
})
class Host {
  outer = 0;
}

it.each([
  [{ key: 'a', ctrlKey: true }, 0, true, 0],
  [{ key: 'A', ctrlKey: true, shiftKey: true }, 0, true, 0],
  [{ key: 'a', metaKey: true }, 0, true, 0],
  [{ key: 'a', ctrlKey: true }, 1, true, 0],
  [{ key: 'c', ctrlKey: true }, 0, false, 1],
  [{ key: 'a' }, 0, false, 1],
])('%o on input %i: swallowed=%s', (init, index, swallowed, outerCalls) => {
  const fixture = TestBed.createComponent(Host);
  fixture.detectChanges();
  const input = (fixture.nativeElement as HTMLElement).querySelectorAll('input')[index];
  const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
  input.dispatchEvent(event);
  expect(event.defaultPrevented).toBe(swallowed);
  expect(fixture.componentInstance.outer).toBe(outerCalls);
  if (index === 0 && swallowed) {
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 5]);
  }
});
