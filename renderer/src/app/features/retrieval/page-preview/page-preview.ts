import {
  afterRenderEffect,
  ChangeDetectionStrategy,
  Component,
  computed,
  DestroyRef,
  effect,
  ElementRef,
  inject,
  input,
  output,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { DomSanitizer, SafeResourceUrl } from '@angular/platform-browser';
import { MatButtonModule } from '@angular/material/button';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatSelectModule } from '@angular/material/select';
import { MatTabsModule } from '@angular/material/tabs';
import { Subject, debounceTime, distinctUntilChanged } from 'rxjs';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { HighlightLayer, highlightLayers, highlightSearchMatches } from '../preview/highlight';
import { findElementsContainingText, looksLikeJson, suggestSelectors } from '../preview/preview-engine';

/** Keeps one object address for a downloaded page and releases it when replaced or dropped. */
export class PreviewObjectUrl {
  private url: string | null = null;

  set(body: string | null): string | null {
    this.clear();
    if (body !== null) {
      const type = looksLikeJson(body) ? 'application/json' : 'text/html';
      this.url = URL.createObjectURL(new Blob([body], { type: `${type};charset=utf-8` }));
    }
    return this.url;
  }

  clear(): void {
    if (this.url) {
      URL.revokeObjectURL(this.url);
      this.url = null;
    }
  }
}

/**
 * The downloaded page in an editor's test column: a sandboxed "Browser" tab and a "Raw data"
 * tab with the escaped, highlighted text, a search with previous/next and selector proposals.
 * Only generated markup is inserted; the page runs in a frame without scripts and with an
 * origin of its own.
 */
@Component({
  selector: 'app-page-preview',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatSelectModule,
    MatTabsModule,
    SelectAllInFieldDirective,
  ],
  templateUrl: './page-preview.html',
  styleUrl: './page-preview.scss',
})
export class PagePreview {
  private readonly sanitizer = inject(DomSanitizer);

  readonly body = input.required<string>();
  readonly objectUrl = input<string | null>(null);
  readonly showBrowser = input(true);
  readonly layers = input<readonly HighlightLayer[]>([]);
  readonly searchLabel = input('Find text:');
  readonly selectorPicked = output<string>();

  private readonly rawPane = viewChild<ElementRef<HTMLElement>>('rawPane');
  private readonly searchInput$ = new Subject<string>();

  readonly query = signal('');
  readonly activeIndex = signal(0);
  readonly matchCount = signal(0);
  readonly selectedSuggestion = signal<string | null>(null);

  readonly frameUrl = computed<SafeResourceUrl | null>(() => {
    const url = this.objectUrl();
    // A blob address made by this page from the downloaded text; the frame is sandboxed.
    return url ? this.sanitizer.bypassSecurityTrustResourceUrl(url) : null;
  });

  readonly rawHtml = computed(() => {
    const html = highlightLayers(this.body(), this.layers());
    const term = this.query();
    return term === '' ? html : highlightSearchMatches(html, term);
  });

  private readonly hits = computed(() => {
    const term = this.query();
    const body = this.body();
    return term === '' || looksLikeJson(body) ? [] : findElementsContainingText(body, term);
  });

  readonly suggestions = computed(() => {
    const hits = this.hits();
    if (hits.length === 0) {
      return [];
    }
    return suggestSelectors(hits[Math.min(this.activeIndex(), hits.length - 1)]);
  });

  readonly positionText = computed(() => {
    const count = this.matchCount();
    return count === 0 ? '0/0' : `${Math.min(this.activeIndex() + 1, count)}/${count}`;
  });

  constructor() {
    const subscription = this.searchInput$.pipe(debounceTime(300), distinctUntilChanged()).subscribe((term) => {
      this.activeIndex.set(0);
      this.query.set(term);
    });
    inject(DestroyRef).onDestroy(() => subscription.unsubscribe());
    effect(() => {
      const first = this.suggestions()[0] ?? null;
      untracked(() => this.selectedSuggestion.set(first));
    });
    afterRenderEffect(() => {
      this.rawHtml();
      const pane = this.rawPane()?.nativeElement;
      if (!pane) {
        return;
      }
      if (untracked(this.query) !== '') {
        this.matchCount.set(pane.querySelectorAll('mark.search-highlight').length);
        this.sync(0, 'smooth');
      } else {
        this.matchCount.set(0);
        pane
          .querySelector('mark.row-highlight, mark.sel-highlight')
          ?.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
      }
    });
  }

  onSearchInput(text: string): void {
    const trimmed = text.trim();
    if (trimmed === '') {
      this.query.set('');
      this.activeIndex.set(0);
    }
    this.searchInput$.next(trimmed);
  }

  step(delta: -1 | 1): void {
    this.sync(delta, 'instant');
  }

  pick(selector: string): void {
    this.selectedSuggestion.set(selector);
    this.selectorPicked.emit(selector);
  }

  private sync(delta: -1 | 0 | 1, behavior: ScrollBehavior): void {
    const pane = this.rawPane()?.nativeElement;
    const marks = pane ? Array.from(pane.querySelectorAll<HTMLElement>('mark.search-highlight')) : [];
    if (!pane || marks.length === 0) {
      return;
    }
    const index = (untracked(this.activeIndex) + delta + marks.length) % marks.length;
    this.activeIndex.set(index);
    marks.forEach((mark, i) => mark.classList.toggle('search-highlight-active', i === index));
    const target = marks[index];
    const top = target.offsetTop - pane.clientHeight / 2 + target.offsetHeight / 2;
    pane.scrollTo({ top: Math.max(0, top), behavior });
  }
}
