import { Directive, ElementRef, inject } from '@angular/core';

const SELECTABLE_INPUTS = new Set(['text', 'search', 'url', 'tel', 'password', 'email', 'number']);

/**
 * Ctrl+A (or Cmd+A) selects the text of the field itself and goes no further, so the page's
 * own shortcuts never see it. Used by the editing dialogs on every input and textarea.
 */
@Directive({
  selector: 'input[appSelectAllInField], textarea[appSelectAllInField]',
  host: { '(keydown)': 'onKeyDown($event)' },
})
export class SelectAllInFieldDirective {
  private readonly element = inject<ElementRef<HTMLInputElement | HTMLTextAreaElement>>(ElementRef);

  onKeyDown(event: Event): void {
    if (!(event instanceof KeyboardEvent)) {
      return;
    }
    if ((!event.ctrlKey && !event.metaKey) || event.key.toLowerCase() !== 'a') {
      return;
    }
    this.selectAllInField();
    event.stopPropagation();
    event.preventDefault();
  }

  selectAllInField(): void {
    const field = this.element.nativeElement;
    if (field instanceof HTMLTextAreaElement || SELECTABLE_INPUTS.has((field.type || 'text').toLowerCase())) {
      field.select();
    }
  }
}
